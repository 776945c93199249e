// One production port: its serial port, retry timer, sequencer link and sequencer, and what
// the sequencer shows, turned into progress and exactly one result per run. A run that makes no
// progress for the time-out ends in error naming its step. With repeat, a port that ended waits
// until its board stops answering or a freshly started bootloader answers (another board put in
// its place), then runs again for the next board; a port whose device went away is watched and
// runs the next board once it is back. It prints nothing: what a user should read goes to the
// observer.
//
// One board, one done: after a done run a repeating port waits for that board to go (or for a
// freshly started bootloader) before it runs again, and front-ends ask before starting a done
// port. A board done on this port already that still reaches a run (it restarted in place) is
// programmed again, with a notice, unless the run was started with `again`: the chip tells its
// unique ID only after the erase, and a good board is never left blank. Serial numbers are
// drawn at the hold before programming, so a run that writes nothing takes none.
//
// Everything runs on the one event loop of the program; a port's errors stay with that port.
#pragma once

#include <QObject>
#include <QTimer>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "com_port.h"
#include "fixture_lines.h"
#include "image_source.h"
#include "run_rules.h"
#include "sequencer.h"
#include "sequencer_io.h"
#include "sequencer_link.h"

namespace velta::production {

class LogWorker;

struct RunSettings {
  int32_t baud = 115200;
  double timeout_s = 10;
  bool repeat = false;
  uint32_t max_write_bytes = 0;  // records joined into writes up to this size (0: none)
  uint32_t record_cut = 64;      // data bytes per record of the image
  bool go = false;               // start the firmware after a verified run
  std::vector<FixtureStep> boot_sequence;
  std::vector<FixtureStep> exit_sequence;
  // The production log (owned by the caller), or nullptr: serial numbers come from it. Runs
  // read the chip's unique ID either way.
  LogWorker* log = nullptr;
  std::optional<uint32_t> serial_at;  // with a log: each board's serial number goes here
  SerialFormat serial_format;
  // What each run does once the chip is identified; programming unless told otherwise.
  Operation operation = Operation::kProgram;
  bool protect = false;  // Readout Protect once every record is verified
  // kRead: the range (unset: the chip's flash from the catalogue).
  std::optional<uint32_t> read_start;
  std::optional<uint32_t> read_length;
  // kRead: takes the bytes of a run that read them all (from `address`) before its result is
  // reported; gives an error text that ends the run in error instead, or "".
  std::function<std::string(uint32_t address, const std::string& data)> read_sink;
};

// How a run ended. Only kError is a failure of the board or the image; a board taken away, a
// run the operator cut short and a fault of the bench are none.
enum class RunEnd : uint8_t {
  kDone,
  kError,
  kRemoved,      // the board went away mid-run: it stopped answering, or another board answered
  kInterrupted,  // cut short by the operator: a restart, quitting, Ctrl+C
  // The run never reached a chip: nothing answered on the port, the port could not be opened
  // or went away before a chip answered, the fixture's lines could not be set, or the log gave
  // no serial number. Whatever the board is, it was not tried.
  kBench,
};
inline constexpr size_t kRunEndCount = 5;

// The word of a result in JSON lines, the log's `result` column and the station's tiles.
const char* RunEndWord(RunEnd end);
// Whether a result says something about a board: done or failed. Yields, failure causes and
// boards per hour count these alone.
inline bool CountsForBoard(RunEnd end) {
  return end == RunEnd::kDone || end == RunEnd::kError;
}
// What the operator does next about a bench result whose error text is `error`, on a port that
// is still open or not: "no board answers: check BOOT0, reset, the cable", ...
std::string BenchAdvice(const std::string& error, bool port_open);

struct PortResult {
  bool done = false;
  RunEnd end = RunEnd::kError;         // how a run that is not done ended; see Ending()
  std::optional<std::string> chip_id;  // "0x410"
  std::optional<std::string> chip;     // catalogue name
  std::optional<std::string> bootloader;
  std::optional<std::string> chip_hex;  // Get ID as packed hex: "0410"
  std::optional<std::string> uid;       // 24 lower-case hex digits
  std::optional<int64_t> serial;        // the serial number handed to this run
  uint64_t bytes = 0;                   // bytes written and read back equal
  double seconds = 0;
  // How hard the line was: the run's resynchronisations and frames sent again (the sequencer's
  // ResyncCount and RetryCount).
  int32_t resyncs = 0;
  int32_t retries = 0;
  std::string error;   // empty when done; why, for the other ends
  std::string advice;  // kBench: what the operator does next (BenchAdvice)
  std::string run_id;
  std::string started_at;
  std::string finished_at;
  Operation operation = Operation::kProgram;
  bool protected_set = false;  // the chip acknowledged Readout Protect in this run
  // kInfo: what the chip told, from the run's sequencer.
  std::optional<bool> read_protected;   // kInfo: Read Memory refused
  std::optional<uint32_t> option_word;  // kInfo: the option-byte word, where known
  std::vector<uint8_t> commands;        // kInfo: codes of the Get reply, ascending

  // How the run ended: kDone when `done`, else `end` (kError where it says kDone).
  RunEnd Ending() const {
    if (done) return RunEnd::kDone;
    return end == RunEnd::kDone ? RunEnd::kError : end;
  }
};

class PortRun;

class PortObserver {
 public:
  virtual ~PortObserver() = default;
  // The step or the position of a run changed.
  virtual void OnProgress(PortRun& run) = 0;
  // A run ended; called once per run.
  virtual void OnResult(PortRun& run, const PortResult& result) = 0;
  // Repeat: the board is gone and the port waits for the next one.
  virtual void OnWaiting(PortRun& run) = 0;
  // Something the user should read that is not a result: the port has no low-latency mode,
  // the exit sequence could not be set after a run. `text` does not name the port.
  virtual void OnNotice(PortRun& /*run*/, const std::string& /*text*/) {}
};

// The chip ID of Get ID as the programmer prints it: "0410" -> "0x410".
std::string FormatChipId(const std::string& hex);

class PortRun : public QObject, public SequencerView {
 public:
  enum class Phase { kIdle, kRunning, kAwaitRemoval, kAwaitBoard, kEnded };

  // How often a port whose run ended asks whether the board is still there, and how long it
  // stays quiet before the board counts as removed. A probe is two sync bytes: a listening
  // bootloader answers each with NACK (0x7F taken as a command whose complement is wrong); one
  // that has just started acknowledges the first (another board was put in).
  static constexpr int kProbeMs = 250;
  static constexpr int kRemovedAfterMs = 1000;
  // A board whose unique ID was read in a run and that then sent nothing for this long was
  // taken away: a bootloader on the line answers every resynchronisation within about a second
  // and a half. A run that then ends by its time-out ends "removed", not in error.
  static constexpr int kGoneAfterMs = 2000;

  PortRun(std::string given, const Image& image, const RunSettings& settings,
          PortObserver& observer);
  ~PortRun() override;

  // Opens the port and starts a run; an open failure ends it in error at once. A run under
  // way ends "interrupted" first (a restart). With `again`, a board already done on this port
  // is programmed once more (the operator asked for it); without, it is left as it is.
  void Start(bool again = false);
  // Repeat: the port opens and waits for the board in it to go (or for another board to
  // answer), then runs the next board. For a port that ended with a board still in place
  // (continuous mode switched on after a run): that board is not run again. A port that cannot
  // be opened is watched until it can.
  void AwaitNextBoard();
  // Ctrl+C, quitting: a run under way ends "interrupted" (true is returned); every timer stops
  // and the port closes.
  bool Interrupt();
  // Continuous mode at run time. Turned off, a port waiting for its next board (or for its
  // board to go) ends without a result; a run under way finishes as an ordinary run.
  void SetRepeat(bool on);
  bool Repeat() const { return settings_.repeat; }
  // A run is under way (not waiting for a board to come or go, not ended).
  bool Working() const;
  // Repeat: the port waits for its board to be removed or for the next board to answer.
  bool WaitingForBoard() const;
  // This run waits for its serial number from the log before programming.
  bool WaitingForSerial() const { return serial_request_ != 0 && !serial_; }
  // Repeat: the port's device went away; the port waits for it to come back.
  bool PortMissing() const { return port_missing_; }

  const std::string& Given() const { return given_; }
  // The device the port opens ("/dev/ttyUSB0"), for the log.
  std::string Device() const;
  Phase CurrentPhase() const { return phase_; }
  const std::string& Step() const { return status_; }
  // The sequencer's step as it told it (kNone before the first in a run), and its word: the
  // step without the record's address, "Program + Verify" for every record. Progress reports
  // are limited per step, not per record.
  RunPhase CurrentStep() const { return run_phase_; }
  std::string StepPhase() const;
  int32_t Position() const { return position_; }
  int32_t Maximum() const { return max_; }
  int Percent() const;
  const std::optional<std::string>& Chip() const { return chip_; }
  // The chip's unique ID once read (24 hex digits), and the serial number of this run.
  std::optional<std::string> Uid() const;
  const std::optional<int64_t>& Serial() const { return serial_; }
  // Bytes written and verified so far in this run, and their rate since programming began.
  uint64_t BytesDone() const;
  double Rate() const;
  int Boards() const { return boards_; }
  // Results of this port so far, by how they ended (indexed by RunEnd).
  int Ended(RunEnd end) const { return ended_[static_cast<size_t>(end)]; }

  // SequencerView.
  void ShowTitle(const std::string&) override {}
  void ShowStatus(RunPhase phase, const std::string& text) override;
  void ShowDevice(const std::string& name, const std::string& hint) override;
  void ShowVersion(const std::string& text) override;
  void SetProgressMax(int32_t n) override;
  void SetProgressPosition(int32_t n) override;
  void IncrementCounter() override {}
  void PulseTxLamp() override {}
  void RunEnded(const RunOutcome& outcome) override;

 private:
  using Clock = std::chrono::steady_clock;

  void BeginRun(bool again = false);
  // Called after every event of the link: a run that reached the hold before programming is
  // let on (or stopped, for a board done already) once.
  void CheckHold();
  // Repeat: waits for the board in place to go, probing it.
  void AwaitRemoval();
  // Repeat: the device is gone; polls for it and begins the next run once it opens.
  void WatchPort();
  void CheckPort();
  bool DeviceExists() const;
  // The receive hook while waiting for a board to go: reads what came and tells whether a
  // freshly started bootloader acknowledged a probe (another board, or this one restarted).
  bool FreshBootloaderAnswered();
  // Sets the control lines step by step (waits on the event loop), then calls `then`; a port
  // without the lines ends the run in error.
  void RunSteps(const std::vector<FixtureStep>& steps, size_t from, std::function<void()> then);
  // Asks the log for this board's serial number; the sequencer holds before programming until
  // it is in the run's records.
  void RequestSerial();
  bool SerialWanted() const;
  // Puts `serial` into the run's records and page store (a placeholder before it is known).
  void PlaceSerial(int64_t serial);
  void SerialArrived(uint64_t request, std::optional<int64_t> serial, const std::string& error);
  PortResult ResultNow(RunEnd end, const std::string& error) const;
  void Progressed();
  void CheckStall();
  void Finish(bool done, const std::string& error);
  void Finish(RunEnd end, const std::string& error);
  // Counts the result and passes it to the observer.
  void Report(const PortResult& result);
  void Conclude();
  // The port ends for good: no run, no timer, the port closed.
  void EndForGood();
  void Probe();
  void RunHandler(const std::function<void()>& handler);
  double SecondsSince(Clock::time_point t) const;

  std::string given_;
  const Image& image_;
  // The run's own records and pages: the image's, plus a board's serial number.
  std::vector<std::string> records_;
  TSrecFile srec_;
  RunSettings settings_;
  PortObserver& observer_;

  ComPort port_;
  QTimer retry_;
  SequencerLink link_{port_, retry_};
  Sequencer seq_;
  QTimer watchdog_;    // stall check of a run
  QTimer probe_;       // repeat: is the board still there
  QTimer port_watch_;  // repeat: is the device back

  Phase phase_ = Phase::kIdle;
  bool ending_ = false;  // the run's result is fixed; its conclusion is on its way
  std::string status_;
  RunPhase run_phase_ = RunPhase::kNone;
  int32_t position_ = 0;
  int32_t max_ = 100;
  std::optional<std::string> chip_, chip_id_, chip_hex_, bootloader_;
  std::map<std::string, int32_t> seen_;  // step -> highest position reached in it, this run
  bool answered_ = false;                // the board has answered in this run
  // The board answered, then nothing came for kGoneAfterMs since the last progress: the step it
  // was at then.
  bool went_silent_ = false;
  std::string silent_step_;
  std::optional<std::string> run_uid_;  // the first unique ID read in this run
  std::string last_error_;
  PortResult pending_;  // the result of a run that ended, until it is concluded
  Clock::time_point run_start_{}, last_progress_{}, program_start_{}, last_rx_{};
  std::string run_id_, started_at_;
  std::optional<int64_t> serial_;
  uint64_t serial_request_ = 0;  // the request of this run (0: none); older answers are dropped
  uint64_t requests_ = 0;
  bool noted_ = false;      // the port's low-latency note was printed
  bool exit_done_ = false;  // the exit sequence of the run that ended has been set
  bool programming_ = false;
  // The most bytes this run wrote (or read) so far: what a board taken away mid-run carried,
  // once the sequencer's progress went back to the identification of the board that answers
  // in its place.
  uint64_t bytes_reached_ = 0;
  int boards_ = 0;
  std::array<int, kRunEndCount> ended_{};  // results by RunEnd
  // Another board answered in this run: once this run's result is out, a run of the new board
  // begins at once (with repeat).
  bool other_board_ = false;
  uint64_t run_number_ = 0;  // counts runs; work queued for an earlier run is dropped
  // Unique IDs with a done run on this port, and whether the next run may program one of
  // them again.
  std::set<std::string> done_uids_;
  bool again_ = false;
  bool hold_checked_ = false;  // this run's hold before programming was dealt with
  bool port_missing_ = false;
  bool opened_ = false;  // the port was open at least once: a device that goes is watched
};

}  // namespace velta::production
