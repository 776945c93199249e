// Test doubles for the sequencer's three interfaces: a line that records (and can refuse) what
// is written, a view that keeps every text it was shown, and a periodic timer on a virtual
// clock. Shared by the sequencer tests, the full runs against the simulator, the fault matrix,
// the fuzz harnesses and the benchmarks.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sequencer_io.h"

namespace velta::test {

// The line. Keeps every byte written; optionally hands each byte on (the rig forwards to the
// simulator) and can be made to throw like a closed port.
class RecordingLine : public SequencerLine {
 public:
  void WriteByte(uint8_t b) override;

  // Spaced upper-case hex ("7F 00 FF") of the bytes written since the last call, which are
  // then forgotten by the next call. The handy form for byte-exact assertions.
  std::string TakeHex();

  std::string bytes;  // every byte written, in order (byte string)
  // Number of further writes that succeed before WriteByte throws std::runtime_error; -1 means
  // never throw. 0 makes the very next write throw (a closed port).
  int64_t writes_before_failure = -1;
  // Called with each byte accepted (after it was recorded); empty for none.
  std::function<void(uint8_t)> forward;

 private:
  size_t taken_ = 0;
};

// The view. Keeps the sequence of titles and status texts exactly as shown (repeats included),
// the phase told with each status, and the current value of everything else.
class RecordingView : public SequencerView {
 public:
  void ShowTitle(const std::string& text) override { titles.push_back(text); }
  void ShowStatus(RunPhase phase, const std::string& text) override {
    statuses.push_back(text);
    phases.push_back(phase);
  }
  void ShowDevice(const std::string& name, const std::string& hint) override;
  void ShowVersion(const std::string& text) override { version = text; }
  void SetProgressMax(int32_t n) override { progress_max = n; }
  void SetProgressPosition(int32_t n) override { progress_position = n; }
  void IncrementCounter() override { ++counter; }
  void PulseTxLamp() override { ++tx_pulses; }
  void RunEnded(const RunOutcome& outcome) override { outcomes.push_back(outcome); }

  // The last title or status shown, or "" before any.
  std::string Title() const { return titles.empty() ? "" : titles.back(); }
  std::string Status() const { return statuses.empty() ? "" : statuses.back(); }

  // The status texts with consecutive repeats folded into one and every
  // "Program + Verify 0x........" text folded into "Program + Verify": the path a run took,
  // e.g. Connecting, Checking version, Getting ID, Erase, Erasing..., Program + Verify, Done.
  std::vector<std::string> StatusPath() const;
  // The first status whose phase was told wrong, as "text (phase N)", or "" when every status
  // is its phase's word, or that word, a blank and an address "0x" plus eight hex digits.
  std::string PhaseMismatch() const;

  std::vector<std::string> titles;
  std::vector<std::string> statuses;
  std::vector<RunPhase> phases;  // one for each of `statuses`
  std::string device_name, device_hint, version;
  int device_updates = 0;
  int32_t progress_max = 100;  // the window's bar starts at 0..100, position 0
  int32_t progress_position = 0;
  int counter = 0;
  int tx_pulses = 0;                 // one per frame sent (command, block or sync byte)
  std::vector<RunOutcome> outcomes;  // how each run ended, in order
};

// Virtual time in microseconds. Nothing advances it but the test (or the rig).
struct VirtualClock {
  uint64_t now_us = 0;
};

// A periodic timer on a VirtualClock. Arm(ms) restarts the period from the clock's current
// time, as the window's timer does; the driver (test or rig) fires it with Fire() when the
// clock reaches next_tick_us.
class FakeTimer : public RetryTimer {
 public:
  explicit FakeTimer(VirtualClock& clock) : clock_(clock) {}

  void Arm(uint32_t ms) override;
  void Stop() override;
  uint64_t NowUs() const override { return clock_.now_us; }

  // True when armed and due at or before `t_us`.
  bool DueBy(uint64_t t_us) const { return armed && next_tick_us <= t_us; }
  // Moves the clock to the tick's time and schedules the following tick; the caller then
  // delivers the tick (Sequencer::tTimerTimer), which may re-arm or stop the timer.
  void Fire();

  bool armed = false;
  uint64_t period_us = 0;
  uint64_t next_tick_us = 0;
  int arms = 0;   // calls of Arm
  int stops = 0;  // calls of Stop
  int ticks = 0;  // calls of Fire

 private:
  VirtualClock& clock_;
};

}  // namespace velta::test
