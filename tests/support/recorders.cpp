/*
 * These bodies make up the recording side of the sequencer tests: what the sequencer sends or
 * shows is appended to plain containers, and the readers boil it down to short strings a test can
 * compare. A refused write throws, as a closed port would. The timer never runs by itself; it only
 * works out due times on the shared clock, which the driver moves on by calling Fire.
 */
#include "recorders.h"

#include <algorithm>

#include <stdexcept>

namespace velta::test {

void RecordingLine::WriteByte(uint8_t b) {
  // Tested before the byte is kept or forwarded, so a refused byte leaves no trace. With 2, two
  // writes pass and the third throws; the count then stays at 0, so later writes throw too. A
  // negative count is never decremented.
  if (writes_before_failure == 0) throw std::runtime_error("Port is not open");
  if (writes_before_failure > 0) --writes_before_failure;
  bytes.push_back(static_cast<char>(b));
  if (forward) forward(b);
}

std::string RecordingLine::TakeHex() {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = taken_; i < bytes.size(); ++i) {
    const auto b = static_cast<uint8_t>(bytes[i]);
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  // Only the mark moves; `bytes` stays whole for checks on the full traffic.
  taken_ = bytes.size();
  return out;
}

void RecordingView::ShowDevice(const std::string& name, const std::string& hint) {
  device_name = name;
  device_hint = hint;
  ++device_updates;
}

std::vector<std::string> RecordingView::StatusPath() const {
  static const std::string kProgram = "Program + Verify";
  std::vector<std::string> path;
  for (const std::string& s : statuses) {
    const std::string folded = s.rfind(kProgram + " 0x", 0) == 0 ? kProgram : s;
    if (path.empty() || path.back() != folded) path.push_back(folded);
  }
  return path;
}

std::string RecordingView::PhaseMismatch() const {
  for (size_t i = 0; i < statuses.size(); ++i) {
    const std::string& text = statuses[i];
    // A status with no phase stored beside it counts as kNone and is reported.
    const RunPhase phase = i < phases.size() ? phases[i] : RunPhase::kNone;
    const std::string word = RunPhaseWord(phase);
    // The 11 is the blank, "0x" and eight digits: a five-letter word needs 16 characters. The
    // digits start at word size + 3.
    const bool addressed =
        text.size() == word.size() + 11 && text.rfind(word + " 0x", 0) == 0 &&
        text.find_first_not_of("0123456789ABCDEF", word.size() + 3) == std::string::npos;
    if (phase == RunPhase::kNone || (text != word && !addressed))
      return text + " (phase " + std::to_string(static_cast<int>(phase)) + ")";
  }
  return "";
}

void FakeTimer::Arm(uint32_t ms) {
  armed = true;
  period_us = uint64_t{ms} * 1000;
  next_tick_us = clock_.now_us + period_us;
  ++arms;
}

void FakeTimer::Stop() {
  armed = false;
  ++stops;
}

void FakeTimer::Fire() {
  // A tick delivered late (the program was busy) comes at the clock's time; the next one a
  // period after it.
  clock_.now_us = std::max(clock_.now_us, next_tick_us);
  // Missed ticks are not made up: with a 100 ms period armed at 0 and the clock at 250 ms, the
  // next tick is due at 350 ms.
  next_tick_us = clock_.now_us + period_us;
  ++ticks;
}

}  // namespace velta::test
