// Answer timing: how long the line takes to carry a frame and how long the chip's answer to it
// may take. Free functions of numbers only, so that they can be tested without a run.
#pragma once

#include <cstdint>

namespace velta {

// Wire time of `bytes` characters at `baud`, 11 bit times each (8 data bits, even parity); 0
// when the baud rate is unknown (0).
inline uint64_t WireUs(uint64_t bytes, uint32_t baud) {
  return baud == 0 ? 0 : bytes * 11 * 1'000'000 / baud;
}

}  // namespace velta
