// The three narrow interfaces through which the sequencer acts: the line, the view and the
// retry timer. The serial link (SequencerLink) implements the line and the timer for every
// front-end; the view is the one-port window (TFSTProg) or a production port (PortRun); tests
// implement all three with recorders.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace velta {

// Output to the serial line. WriteByte queues one byte and never waits; it throws
// (std::runtime_error with the port's message) when the port is closed or its queue is full.
class SequencerLine {
 public:
  virtual ~SequencerLine() = default;
  virtual void WriteByte(uint8_t b) = 0;
};

// How a run ended: every record verified (with Go after it when asked), or a record's
// read-back differed from what was written, or an operation could not be done (a protected
// chip refused a read, a verify found differences), or another board answered after a restart
// (with Sequencer::EndOnOtherBoard; `reason` names it).
struct RunOutcome {
  enum Kind { kDone, kMismatch, kFailed, kOtherBoard };
  RunOutcome(Kind k = kDone, uint32_t at = 0, std::string why = {})
      : kind(k), address(at), reason(std::move(why)) {}
  Kind kind = kDone;
  uint32_t address = 0;  // kMismatch: the address of the write whose read-back differed
  std::string reason;    // kFailed, kOtherBoard: why, as a user reads it
};

// What the sequencer shows. All calls come on the user-interface thread.
class SequencerView {
 public:
  virtual ~SequencerView() = default;
  virtual void ShowTitle(const std::string& text) = 0;
  virtual void ShowStatus(const std::string& text) = 0;
  virtual void ShowDevice(const std::string& name, const std::string& hint) = 0;
  virtual void ShowVersion(const std::string& text) = 0;
  virtual void SetProgressMax(int32_t n) = 0;
  virtual void SetProgressPosition(int32_t n) = 0;
  virtual int32_t ProgressPosition() const = 0;
  virtual int32_t ProgressMax() const = 0;
  virtual void IncrementCounter() = 0;
  virtual void PulseTxLamp() = 0;
  // The run ended; called once per run, just before the status shows "Done" or "Error".
  virtual void RunEnded(const RunOutcome& /*outcome*/) {}
};

// The retry timer. Arm restarts it with a period of `ms` from the moment of the call and makes
// it periodic; the owner calls Sequencer::tTimerTimer on every tick until Stop.
class RetryTimer {
 public:
  virtual ~RetryTimer() = default;
  virtual void Arm(uint32_t ms) = 0;
  virtual void Stop() = 0;
  // Microseconds on the clock the timer runs on (steady, any origin). The sequencer times the
  // chip's answers with it to learn how quickly this line answers.
  virtual uint64_t NowUs() const = 0;
};

}  // namespace velta
