// Puts a sequencer in one state directly, for tests and benchmarks of that state's handling
// without the run that leads to it. Product code changes the state only through the
// sequencer's own functions (Start, Idle and the run itself).
#pragma once

#include <cstdint>

#include "sequencer.h"

namespace velta {

struct SequencerTestAccess {
  static void SetState(Sequencer& seq, uint8_t state) { seq.state_ = state; }
  // Stops the retry timer, so that a test's own waits fire no tick.
  static void StopTimer(Sequencer& seq) { seq.timer_.Stop(); }
  // The sync step with the screen reset, without the resynchronisation Start adds after a run
  // that Idle cut short.
  static void StartConnect(Sequencer& seq) { seq.StartConnect(true); }
  // Programming from its first record, as after the option-word step (State below stProgram).
  static void StartProgramming(Sequencer& seq) { seq.ProgramVerifyStep(); }
};

}  // namespace velta
