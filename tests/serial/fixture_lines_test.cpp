// The fixture control-line grammar: what a sequence means, and the message a bad one gets.
#include <gtest/gtest.h>

#include "fixture_lines.h"

namespace velta {
namespace {

using Kind = FixtureStep::Kind;

TEST(FixtureSequence, StepsInOrder) {
  // Whole vectors are compared, so kind, value and order must all match; the closing wait stays a
  // step though nothing follows it.
  EXPECT_EQ(ParseFixtureSequence("rts=1,dtr=0,wait=50,dtr=1,wait=100"),
            (std::vector<FixtureStep>{{Kind::kRts, 1},
                                      {Kind::kDtr, 0},
                                      {Kind::kWait, 50},
                                      {Kind::kDtr, 1},
                                      {Kind::kWait, 100}}));
  // Blanks around names, values and separators are ignored, and 10000 is the longest wait
  // accepted.
  EXPECT_EQ(ParseFixtureSequence(" dtr = 1 , wait=10000 "),
            (std::vector<FixtureStep>{{Kind::kDtr, 1}, {Kind::kWait, 10000}}));
}

// Steps count from 1 and empty pieces count too: "dtr=1," splits into "dtr=1" and "", so the error
// names step 2. The eleven-digit wait exceeds 32 bits and must still get the range message.
TEST(FixtureSequence, BadSequencesNameTheStep) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"", "empty sequence (steps: dtr=0|1, rts=0|1, wait=MS)"},
      {"dtr=1,,rts=0", "step 2 '': empty step"},
      {"dtr=1,", "step 2 '': empty step"},
      {"dtr=2", "step 1 'dtr=2': dtr takes 0 or 1"},
      {"rts", "step 1 'rts': expected dtr=0|1, rts=0|1 or wait=MS"},
      {"wait=0", "step 1 'wait=0': wait takes 1 to 10000 ms"},
      {"wait=10001", "step 1 'wait=10001': wait takes 1 to 10000 ms"},
      {"wait=-5", "step 1 'wait=-5': wait takes 1 to 10000 ms"},
      {"wait=99999999999", "step 1 'wait=99999999999': wait takes 1 to 10000 ms"},
      {"dtr=1,cts=1", "step 2 'cts=1': unknown line 'cts' (dtr, rts or wait)"},
  };
  for (const auto& c : cases) {
    try {
      ParseFixtureSequence(c.text);
      // Reached only if parsing did not throw; the failure is recorded and the remaining cases
      // still run.
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const TFixtureSequenceError& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.text;
    }
  }
}

}  // namespace
}  // namespace velta
