// Puts a sequencer in one state directly, for tests and benchmarks of that state's handling
// without the run that leads to it. Product code changes the state only through the
// sequencer's own functions (Start, Idle and the run itself).
#pragma once

#include <cstdint>

#include "sequencer.h"

namespace velta {

struct SequencerTestAccess {
  static void SetState(Sequencer& seq, uint8_t state) { seq.state_ = state; }
};

}  // namespace velta
