// Parses arbitrary text as a control-line sequence. The parser either refuses it with its own
// error naming the step (never another exception) or returns steps that keep the grammar's
// limits, one per comma-separated step, and that read back the same from their canonical text.
#include <cstdint>
#include <string>
#include <vector>

#include "fixture_lines.h"
#include "fuzz_check.h"

namespace {

std::string Canonical(const std::vector<velta::FixtureStep>& steps) {
  std::string text;
  for (const velta::FixtureStep& s : steps) {
    if (!text.empty()) text += ',';
    switch (s.kind) {
      case velta::FixtureStep::Kind::kDtr:
        text += "dtr=";
        break;
      case velta::FixtureStep::Kind::kRts:
        text += "rts=";
        break;
      case velta::FixtureStep::Kind::kWait:
        text += "wait=";
        break;
    }
    text += std::to_string(s.value);
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<velta::FixtureStep> steps;
  try {
    steps = velta::ParseFixtureSequence(text);
  } catch (const velta::TFixtureSequenceError& e) {
    const std::string what = e.what();
    FUZZ_CHECK(what.rfind("step ", 0) == 0 || what.rfind("empty sequence", 0) == 0, "message '%s'",
               what.c_str());
    return 0;
  }
  size_t commas = 0;
  for (char c : text) commas += c == ',';
  FUZZ_CHECK(steps.size() == commas + 1, "%zu steps from %zu commas", steps.size(), commas);
  for (const velta::FixtureStep& s : steps) {
    if (s.kind == velta::FixtureStep::Kind::kWait) {
      FUZZ_CHECK(s.value >= 1 && s.value <= velta::kFixtureMaxWaitMs, "wait of %u ms", s.value);
    } else {
      FUZZ_CHECK(s.value <= 1, "line level %u", s.value);
    }
  }
  const std::string canonical = Canonical(steps);
  FUZZ_CHECK(velta::ParseFixtureSequence(canonical) == steps, "'%s' reads back otherwise",
             canonical.c_str());
  return 0;
}
