// Fixture control lines: bench fixtures wire the adapter's DTR and RTS to the chip's reset and
// BOOT0 pins, so that a program can put the chip into its bootloader (and start its firmware
// afterwards) without anyone pressing buttons. A sequence says what to do with the lines:
//
//   rts=1,dtr=0,wait=50,dtr=1,wait=100
//
// Steps are separated by commas and run in order: `dtr=0|1` and `rts=0|1` set a line (1:
// asserted), `wait=MS` waits 1 to 10000 milliseconds. Blanks around steps are allowed. What a
// level does to the chip depends on the fixture's wiring (the common one: RTS asserted puts
// BOOT0 high, DTR not asserted holds the reset).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace velta {

struct FixtureStep {
  enum class Kind { kDtr, kRts, kWait };
  Kind kind;
  uint32_t value;  // 0 or 1 for a line; milliseconds for a wait

  bool operator==(const FixtureStep&) const = default;
};

// A sequence that does not follow the grammar; the message names the step and what is wrong.
class TFixtureSequenceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr uint32_t kFixtureMaxWaitMs = 10000;

// Parses a sequence; throws TFixtureSequenceError. An empty text is an error too.
std::vector<FixtureStep> ParseFixtureSequence(const std::string& text);

}  // namespace velta
