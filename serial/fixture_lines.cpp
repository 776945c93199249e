/*
 * Turns a comma-separated text into an ordered list of steps, throwing at the first bad one, so a
 * caller gets the whole list or nothing. Each piece is trimmed, split at its first equals sign and
 * checked by its name. Errors carry the step's position, counted from 1.
 */
#include "fixture_lines.h"

#include <cctype>

namespace velta {
namespace {

std::string Trim(const std::string& text) {
  size_t first = 0;
  size_t last = text.size();
  while (first < last && std::isspace(static_cast<unsigned char>(text[first]))) ++first;
  while (last > first && std::isspace(static_cast<unsigned char>(text[last - 1]))) --last;
  return text.substr(first, last - first);
}

[[noreturn]] void Fail(size_t number, const std::string& step, const std::string& what) {
  throw TFixtureSequenceError("step " + std::to_string(number) + " '" + step + "': " + what);
}

}  // namespace

std::vector<FixtureStep> ParseFixtureSequence(const std::string& text) {
  if (Trim(text).empty()) {
    throw TFixtureSequenceError("empty sequence (steps: dtr=0|1, rts=0|1, wait=MS)");
  }
  std::vector<FixtureStep> steps;
  size_t start = 0;
  for (size_t number = 1;; ++number) {
    const size_t comma = text.find(',', start);
    const std::string step =
        Trim(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    const size_t equals = step.find('=');
    if (step.empty()) Fail(number, step, "empty step");
    if (equals == std::string::npos) Fail(number, step, "expected dtr=0|1, rts=0|1 or wait=MS");
    const std::string name = Trim(step.substr(0, equals));
    // Later equals signs stay in the value, so "dtr=1=0" is refused for its value "1=0".
    const std::string value = Trim(step.substr(equals + 1));
    // Five digits at most keep std::stoul from throwing out of range below; "00050" passes as 50,
    // while "-1" and "+5" fail.
    const bool digits = !value.empty() && value.size() <= 5 &&
                        value.find_first_not_of("0123456789") == std::string::npos;
    if (name == "dtr" || name == "rts") {
      if (value != "0" && value != "1") Fail(number, step, name + " takes 0 or 1");
      steps.push_back({name == "dtr" ? FixtureStep::Kind::kDtr : FixtureStep::Kind::kRts,
                       value == "1" ? 1u : 0u});
    } else if (name == "wait") {
      const uint32_t ms = digits ? static_cast<uint32_t>(std::stoul(value)) : 0;
      if (!digits || ms < 1 || ms > kFixtureMaxWaitMs) {
        Fail(number, step, "wait takes 1 to " + std::to_string(kFixtureMaxWaitMs) + " ms");
      }
      steps.push_back({FixtureStep::Kind::kWait, ms});
    } else {
      Fail(number, step, "unknown line '" + name + "' (dtr, rts or wait)");
    }
    if (comma == std::string::npos) break;
    // After a trailing comma, start equals text.size(), where substr still yields an empty string:
    // "rts=1," fails at step 2 as an empty step.
    start = comma + 1;
  }
  return steps;
}

}  // namespace velta
