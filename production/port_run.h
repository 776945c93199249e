// One port of velta-cli: its serial port, retry timer, sequencer link and sequencer, and what
// the sequencer shows, turned into progress and exactly one result per run. A run that makes no
// progress for the time-out ends in error naming its step. With repeat, a port that ended waits
// until its board stops answering, then runs again for the next board.
//
// Everything runs on the one event loop of the program; a port's errors stay with that port.
#pragma once

#include <QObject>
#include <QTimer>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "com_port.h"
#include "fixture_lines.h"
#include "image_source.h"
#include "options.h"
#include "production_log.h"
#include "sequencer.h"
#include "sequencer_io.h"
#include "sequencer_link.h"

namespace velta::cli {

struct RunSettings {
  int32_t baud = 115200;
  double timeout_s = 10;
  bool repeat = false;
  uint32_t max_write_bytes = 0;  // records joined into writes up to this size (0: none)
  uint32_t record_cut = 64;      // data bytes per record of the image
  bool go = false;               // start the firmware after a verified run
  std::vector<FixtureStep> boot_sequence;
  std::vector<FixtureStep> exit_sequence;
  // The production log (owned by the caller), or nullptr. Runs read the chip's unique ID
  // either way.
  ProductionLog* log = nullptr;
  std::optional<uint32_t> serial_at;  // with a log: each board's serial number goes here
  SerialFormat serial_format;
};

// The bytes of a serial number as the format writes them.
std::string SerialBytes(int64_t serial, const SerialFormat& format);

struct PortResult {
  bool done = false;
  std::optional<std::string> chip_id;  // "0x410"
  std::optional<std::string> chip;     // catalogue name
  std::optional<std::string> bootloader;
  std::optional<std::string> chip_hex;  // Get ID as packed hex: "0410"
  std::optional<std::string> uid;       // 24 lower-case hex digits
  std::optional<int64_t> serial;        // the serial number handed to this run
  uint64_t bytes = 0;                   // bytes written and read back equal
  double seconds = 0;
  std::string error;  // empty when done
  std::string run_id;
  std::string started_at;
  std::string finished_at;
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
};

// The chip ID of Get ID as the programmer prints it: "0410" -> "0x410".
std::string FormatChipId(const std::string& hex);

class PortRun : public QObject, public SequencerView {
 public:
  enum class Phase { kIdle, kRunning, kAwaitRemoval, kAwaitBoard, kEnded };

  // How often a port whose run ended asks whether the board is still there, and how long it
  // stays quiet before the board counts as removed. A listening bootloader answers every
  // second probe (0x7F taken as a command whose complement is wrong: NACK).
  static constexpr int kProbeMs = 250;
  static constexpr int kRemovedAfterMs = 1000;

  PortRun(std::string given, const Image& image, const RunSettings& settings,
          PortObserver& observer);
  ~PortRun() override;

  // Opens the port and starts the first run; an open failure ends it in error at once.
  void Start();
  // Ctrl+C: a run under way ends in error "interrupted" (true is returned); every timer stops
  // and the port closes.
  bool Interrupt();

  const std::string& Given() const { return given_; }
  // The device the port opens ("/dev/ttyUSB0"), for the log.
  std::string Device() const;
  Phase CurrentPhase() const { return phase_; }
  const std::string& Step() const { return status_; }
  // The step without the record's address: "Program + Verify" for every record. Progress
  // reports are limited per phase, not per record.
  std::string StepPhase() const;
  int32_t Position() const { return position_; }
  int32_t Maximum() const { return max_; }
  int Percent() const;
  const std::optional<std::string>& Chip() const { return chip_; }
  // Bytes written and verified so far in this run, and their rate since programming began.
  uint64_t BytesDone() const;
  double Rate() const;
  int Boards() const { return boards_; }

  // SequencerView.
  void ShowTitle(const std::string&) override {}
  void ShowStatus(const std::string& text) override;
  void ShowDevice(const std::string& name, const std::string& hint) override;
  void ShowVersion(const std::string& text) override;
  void SetProgressMax(int32_t n) override;
  void SetProgressPosition(int32_t n) override;
  int32_t ProgressPosition() const override { return position_; }
  int32_t ProgressMax() const override { return max_; }
  void IncrementCounter() override {}
  void PulseTxLamp() override {}

 private:
  using Clock = std::chrono::steady_clock;

  void BeginRun();
  // Sets the control lines step by step (waits on the event loop), then calls `then`; a port
  // without the lines ends the run in error.
  void RunSteps(const std::vector<FixtureStep>& steps, size_t from, std::function<void()> then);
  // Takes this board's serial number from the log and puts it into the run's records.
  bool TakeSerial();
  void Progressed();
  void CheckStall();
  void Finish(bool done, const std::string& error);
  void Conclude();
  void Probe();
  void RunHandler(const std::function<void()>& handler);
  double SecondsSince(Clock::time_point t) const;
  bool WaitingForBoard() const;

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
  QTimer watchdog_;  // stall check of a run
  QTimer probe_;     // repeat: is the board still there

  Phase phase_ = Phase::kIdle;
  bool ending_ = false;  // the run's result is fixed; its conclusion is on its way
  std::string status_;
  std::string previous_status_;
  int32_t position_ = 0;
  int32_t max_ = 100;
  std::optional<std::string> chip_, chip_id_, chip_hex_, bootloader_;
  std::map<std::string, int32_t> seen_;  // step -> highest position reached in it, this run
  bool answered_ = false;                // the board has answered in this run
  std::string last_error_;
  PortResult pending_;  // the result of a run that ended, until it is concluded
  Clock::time_point run_start_{}, last_progress_{}, program_start_{}, last_rx_{};
  std::string run_id_, started_at_;
  std::optional<int64_t> serial_;
  bool noted_ = false;      // the port's low-latency note was printed
  bool exit_done_ = false;  // the exit sequence of the run that ended has been set
  bool programming_ = false;
  int boards_ = 0;
};

}  // namespace velta::cli
