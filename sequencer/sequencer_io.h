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

// How a run ended: it did what it was asked (every record verified, with Go or Readout Protect
// after it when asked; an operation completed), or a record's read-back differed from what was
// written, or the run could not go on (the image or range does not fit the flash, a protected
// chip refused a read or an erase, a verify found differences, the line lost step with the
// chip for good), or another board answered after a restart (with
// Sequencer::EndOnOtherBoard). `reason` says why, as a user reads it.
struct RunOutcome {
  enum Kind { kDone, kMismatch, kFailed, kOtherBoard };
  RunOutcome(Kind k = kDone, uint32_t at = 0, std::string why = {})
      : kind(k), address(at), reason(std::move(why)) {}
  Kind kind = kDone;
  uint32_t address = 0;  // kMismatch: the address of the write whose read-back differed
  std::string reason;    // kFailed, kOtherBoard: why
};

// The step a run is at, as its status line names it. The sequencer tells it with every status
// text, so that a view keeps the step without reading the text.
enum class RunPhase : uint8_t {
  kNone,             // no step shown yet in this run
  kConnecting,       // sync bytes until the bootloader answers
  kCheckingVersion,  // Get
  kGettingId,        // Get ID
  kErase,            // the Erase command, or Readout Unprotect (which erases the flash)
  kErasing,          // the erase's argument sent, waiting for its answer
  kOptionWord,       // reading and maybe writing the option-byte word
  kProgramming,      // writes and their read-backs; the text carries the write's address
  kProtecting,       // Readout Protect
  kReadingChip,      // the reads of info: protection probe, unique ID, option word
  kReading,          // a read operation's block; the text carries its address
  kVerifying,        // a verify operation's block; the text carries its address
  kDone,
  kError,
};

// The word of a phase: the status text without an address ("" for kNone). A status text is
// this word, or this word, a blank and the address in hand ("Program + Verify 0x08000000").
constexpr const char* RunPhaseWord(RunPhase phase) {
  switch (phase) {
    case RunPhase::kNone:
      return "";
    case RunPhase::kConnecting:
      return "Connecting";
    case RunPhase::kCheckingVersion:
      return "Checking version";
    case RunPhase::kGettingId:
      return "Getting ID";
    case RunPhase::kErase:
      return "Erase";
    case RunPhase::kErasing:
      return "Erasing...";
    case RunPhase::kOptionWord:
      return "Updating Opt...";
    case RunPhase::kProgramming:
      return "Program + Verify";
    case RunPhase::kProtecting:
      return "Code Protect";
    case RunPhase::kReadingChip:
      return "Reading chip";
    case RunPhase::kReading:
      return "Reading";
    case RunPhase::kVerifying:
      return "Verify";
    case RunPhase::kDone:
      return "Done";
    case RunPhase::kError:
      return "Error";
  }
  return "";
}

// What the sequencer shows. All calls come on the user-interface thread. The sequencer keeps
// its own progress; the view is only told it.
class SequencerView {
 public:
  virtual ~SequencerView() = default;
  virtual void ShowTitle(const std::string& text) = 0;
  // A step begins or its address changes: `text` is RunPhaseWord(phase), with the address in
  // hand after a blank for the phases that carry one.
  virtual void ShowStatus(RunPhase phase, const std::string& text) = 0;
  virtual void ShowDevice(const std::string& name, const std::string& hint) = 0;
  virtual void ShowVersion(const std::string& text) = 0;
  // The progress bar's range is 0..n; a position outside it is shown at its nearest end.
  virtual void SetProgressMax(int32_t n) = 0;
  virtual void SetProgressPosition(int32_t n) = 0;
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
