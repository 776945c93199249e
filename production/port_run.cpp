#include "port_run.h"

#include <QMetaObject>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <utility>

#include "com_table.h"
#include "log_row.h"
#include "log_worker.h"
#include "production_log.h"
#include "run_result.h"
#include "text.h"

namespace velta::production {

namespace {

constexpr const char* kConnecting = RunPhaseWord(RunPhase::kConnecting);
constexpr const char* kNoSerialText = "no serial number from the log: ";

std::string FormatSeconds(double s) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", s);
  return text;
}

}  // namespace

// The log's result words come in the order of RunEnd.
static_assert(kRunResults.size() == kRunEndCount);
static_assert(kRunResults[static_cast<size_t>(RunEnd::kDone)] == kResultDone &&
              kRunResults[static_cast<size_t>(RunEnd::kError)] == kResultError &&
              kRunResults[static_cast<size_t>(RunEnd::kRemoved)] == kResultRemoved &&
              kRunResults[static_cast<size_t>(RunEnd::kInterrupted)] == kResultInterrupted &&
              kRunResults[static_cast<size_t>(RunEnd::kBench)] == kResultBench);

const char* RunEndWord(RunEnd end) {
  const auto index = static_cast<size_t>(end);
  return index < kRunResults.size() ? kRunResults[index] : kResultError;
}

std::string BenchAdvice(const std::string& error, bool port_open) {
  if (error.starts_with(kNoSerialText)) return "no serial number: check the log's server";
  if (error.find(": busy") != std::string::npos)
    return "the port is busy: close the program that holds it";
  if (error.find("DTR/RTS") != std::string::npos)
    return "the fixture's lines cannot be set: use an adapter with DTR and RTS";
  if (!port_open) return "no port: check the adapter and its USB cable";
  return "no board answers: check BOOT0, reset, the cable";
}

std::string FormatChipId(const std::string& hex) {
  const size_t first = hex.find_first_not_of('0');
  std::string out = "0x";
  out += first == std::string::npos ? std::string("0") : hex.substr(first);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

PortRun::PortRun(std::string given, const Image& image, const RunSettings& settings,
                 PortObserver& observer)
    : given_(std::move(given)),
      image_(image),
      records_(image.records),
      srec_(image.srec),
      settings_(settings),
      observer_(observer),
      port_(QString::fromStdString(given_)),
      seq_(link_, *this, link_, records_, srec_) {
  seq_.ReadUniqueId = true;
  // A board put on the line in place of this run's board gets a run (and a row) of its own.
  seq_.EndOnOtherBoard = true;
  seq_.GoAfterProgramming = settings_.go;
  seq_.MaxWriteBytes = settings_.max_write_bytes;
  seq_.Mode = settings_.operation;
  seq_.ProtectAfterProgramming = settings_.protect;
  seq_.ReadStart = settings_.read_start;
  seq_.ReadLength = settings_.read_length;
  link_.SetNoticeHook([this](const std::string& note) {
    if (noted_) return;
    noted_ = true;
    observer_.OnNotice(*this, note);
  });
  port_.SetPort(given_);
  link_.SetSequencer(&seq_);
  link_.SetReplyPacing(true);
  link_.SetRunner([this](const std::function<void()>& handler) { RunHandler(handler); });
  link_.SetReceiveHook([this] {
    if (port_.BytesWaiting() <= 0) return;
    const Clock::time_point now = Clock::now();
    if (phase_ == Phase::kRunning && answered_ && !went_silent_ &&
        now - last_rx_ >= std::chrono::milliseconds(kGoneAfterMs)) {
      // Answers again after a silence: the board was away, whatever answers now.
      went_silent_ = true;
      silent_step_ = status_;
    }
    last_rx_ = now;
    if (phase_ == Phase::kAwaitRemoval && FreshBootloaderAnswered()) {
      // Another board sits where the last one was: it gets a run of its own. The run begins
      // once the link has returned from this arrival.
      probe_.stop();
      phase_ = Phase::kAwaitBoard;
      QMetaObject::invokeMethod(
          this,
          [this, run = run_number_] {
            if (run != run_number_ || phase_ != Phase::kAwaitBoard) return;
            observer_.OnWaiting(*this);
            BeginRun();
          },
          Qt::QueuedConnection);
    }
  });
  // Neither check needs precision; coarse timers let the system bundle their wake-ups.
  watchdog_.setTimerType(Qt::CoarseTimer);
  watchdog_.setInterval(250);
  connect(&watchdog_, &QTimer::timeout, this, [this] { CheckStall(); });
  probe_.setTimerType(Qt::CoarseTimer);
  probe_.setInterval(kProbeMs);
  connect(&probe_, &QTimer::timeout, this, [this] { Probe(); });
  port_watch_.setTimerType(Qt::CoarseTimer);
  port_watch_.setInterval(kProbeMs);
  connect(&port_watch_, &QTimer::timeout, this, [this] { CheckPort(); });
}

PortRun::~PortRun() {
  watchdog_.stop();
  probe_.stop();
  port_watch_.stop();
  link_.Stop();
  link_.Close();
}

void PortRun::RunHandler(const std::function<void()>& handler) {
  try {
    handler();
  } catch (const std::exception& e) {
    // The sequencer tries the step again on its next tick; a port that is gone will not
    // come back, so its run ends here.
    last_error_ = e.what();
    // A port that went away is the bench's fault, whether or not a chip had answered.
    if (phase_ == Phase::kRunning && !ending_ && !port_.IsOpen())
      Finish(RunEnd::kBench, last_error_);
  }
  CheckHold();
}

void PortRun::Start(bool again) {
  // A restart: the run under way ends first, and whatever it still had on its way is dropped.
  if (phase_ == Phase::kRunning || phase_ == Phase::kAwaitRemoval) Interrupt();
  BeginRun(again);
}

void PortRun::AwaitNextBoard() {
  if (!settings_.repeat || (phase_ != Phase::kIdle && phase_ != Phase::kEnded)) return;
  // Whatever an earlier run still had queued is dropped; no run is under way.
  ++run_number_;
  ending_ = true;
  try {
    link_.Open(settings_.baud);
    opened_ = true;
  } catch (const std::exception&) {
    WatchPort();
    return;
  }
  AwaitRemoval();
  observer_.OnWaiting(*this);
}

void PortRun::AwaitRemoval() {
  phase_ = Phase::kAwaitRemoval;
  last_rx_ = Clock::now();
  probe_.start();
}

bool PortRun::DeviceExists() const {
  return !PortOpenPath(given_).empty();
}

void PortRun::WatchPort() {
  seq_.Idle();
  watchdog_.stop();
  probe_.stop();
  link_.Stop();
  link_.Close();
  ending_ = true;
  phase_ = Phase::kAwaitBoard;
  port_missing_ = true;
  port_watch_.start();
  observer_.OnNotice(*this, "the port went away: waiting for it to come back");
  observer_.OnWaiting(*this);
}

void PortRun::CheckPort() {
  if (phase_ != Phase::kAwaitBoard || !port_missing_) {
    port_watch_.stop();
    return;
  }
  if (!DeviceExists()) return;
  try {
    link_.Open(settings_.baud);
  } catch (const std::exception&) {
    // There, but not yet usable (its permissions are still being set): the next poll tries.
    return;
  }
  port_watch_.stop();
  port_missing_ = false;
  observer_.OnNotice(*this, "the port is back");
  BeginRun();
}

bool PortRun::FreshBootloaderAnswered() {
  std::string bytes;
  try {
    port_.ReadAll(bytes);
  } catch (const std::exception&) {
    return false;
  }
  // A bootloader that waits for commands answers the probes with NACK; only one that has just
  // started takes a probe as its first byte and acknowledges it.
  return bytes.find(static_cast<char>(kAck)) != std::string::npos;
}

void PortRun::CheckHold() {
  if (phase_ != Phase::kRunning || ending_ || hold_checked_ || !seq_.Held()) return;
  hold_checked_ = true;
  const bool again = std::exchange(again_, false);
  const std::string uid = seq_.UniqueIdHex;
  if (!uid.empty() && done_uids_.count(uid) != 0 && !again) {
    // The chip tells its unique ID only after the erase: a board done on this port already that
    // got this far (it restarted in place, or its port was started without the operator asking
    // for it again) is blank now. Stopping here would leave a good board erased in the fixture,
    // so it is programmed again, and the operator is told.
    observer_.OnNotice(*this, Cat({"board ", uid,
                                   " was done on this port already and started again in place: "
                                   "its flash was erased, so it is programmed again"}));
  }
  // The board is going to be programmed: only now is its serial number drawn.
  if (SerialWanted()) {
    RequestSerial();
    return;
  }
  RunHandler([this] { seq_.ReleaseHold(); });
}

bool PortRun::Working() const {
  return phase_ == Phase::kRunning && !WaitingForBoard();
}

std::optional<std::string> PortRun::Uid() const {
  if (seq_.UniqueIdHex.empty()) return std::nullopt;
  return seq_.UniqueIdHex;
}

void PortRun::SetRepeat(bool on) {
  const bool waiting =
      phase_ == Phase::kAwaitRemoval || phase_ == Phase::kAwaitBoard || WaitingForBoard();
  settings_.repeat = on;
  if (on || !waiting) return;
  // No board is in hand: the port is done with.
  EndForGood();
}

void PortRun::EndForGood() {
  phase_ = Phase::kEnded;
  ending_ = true;
  seq_.Idle();
  watchdog_.stop();
  probe_.stop();
  port_watch_.stop();
  port_missing_ = false;
  link_.Stop();
  link_.Close();
}

std::string PortRun::Device() const {
  if (!port_.DevicePath().empty()) return port_.DevicePath();
  const std::string path = ComOpenPath(port_.ComNumber());
  return path.empty() ? given_ : path;
}

void PortRun::RunSteps(const std::vector<FixtureStep>& steps, size_t from,
                       std::function<void()> then) {
  for (size_t i = from; i < steps.size(); ++i) {
    const FixtureStep& step = steps[i];
    if (step.kind == FixtureStep::Kind::kWait) {
      QTimer::singleShot(static_cast<int>(step.value), Qt::PreciseTimer, this,
                         [this, &steps, i, then, run = run_number_] {
                           // A restart meanwhile began another run; this one is over.
                           if (run == run_number_) RunSteps(steps, i + 1, then);
                         });
      return;
    }
    try {
      if (step.kind == FixtureStep::Kind::kDtr) {
        port_.SetDtr(step.value != 0);
      } else {
        port_.SetRts(step.value != 0);
      }
    } catch (const std::exception& e) {
      if (!ending_) {
        if (phase_ == Phase::kRunning) Finish(false, e.what());
        return;
      }
      // After the run its result stands; the lines are only reported.
      observer_.OnNotice(*this, Cat({"exit sequence: ", e.what()}));
      break;
    }
  }
  then();
}

bool PortRun::SerialWanted() const {
  return settings_.serial_at && settings_.log != nullptr;
}

void PortRun::PlaceSerial(int64_t serial) {
  const std::string bytes = SerialBytes(serial, settings_.serial_format);
  std::string line = TSrecFile::MakeRecord(*settings_.serial_at, bytes);
  // MakeRecord leaves out whole groups of 0xFF; a serial number of that kind is written all the
  // same, as one record the page store would not keep.
  srec_ = image_.srec;
  srec_.ParseLine(line);
  records_.clear();
  srec_.SaveToLines(records_, static_cast<uint8_t>(settings_.record_cut));
}

void PortRun::RequestSerial() {
  if (!SerialWanted() || serial_request_ != 0) return;
  const uint64_t request = serial_request_ = ++requests_;
  settings_.log->RequestSerial(
      run_id_, this, [this, request](std::optional<int64_t> serial, const std::string& error) {
        SerialArrived(request, serial, error);
      });
}

void PortRun::SerialArrived(uint64_t request, std::optional<int64_t> serial,
                            const std::string& error) {
  if (request != serial_request_ || phase_ != Phase::kRunning || ending_) return;
  if (!serial) {
    Finish(RunEnd::kBench, Cat({kNoSerialText, error}));
    return;
  }
  try {
    PlaceSerial(*serial);
  } catch (const std::out_of_range& e) {
    // The number stays with this failed run in the log and is never handed out again.
    serial_ = serial;
    Finish(false, e.what());
    return;
  }
  serial_ = serial;
  // Programming starts now if the run already waits for the number, else when it gets there.
  RunHandler([this] { seq_.ReleaseHold(); });
}

void PortRun::BeginRun(bool again) {
  ++run_number_;
  probe_.stop();
  port_watch_.stop();
  port_missing_ = false;
  again_ = again;
  hold_checked_ = false;
  if (settings_.repeat && opened_ && !DeviceExists()) {
    // The device went away while the port waited for a board: no run, the port waits for it.
    WatchPort();
    return;
  }
  phase_ = Phase::kRunning;
  run_id_ = NewRunId();
  started_at_ = UtcNow();
  serial_.reset();
  serial_request_ = 0;
  records_ = image_.records;
  srec_ = image_.srec;
  // The serial number's place is in the records from the start (a zero until the number
  // comes), so that the erase covers its page; programming waits for the number.
  if (SerialWanted()) PlaceSerial(0);
  // Every programming run holds before its first write: the board's unique ID is known there,
  // and a board done on this port already is left as it is (CheckHold).
  seq_.HoldBeforeProgramming = settings_.operation == Operation::kProgram;
  ending_ = false;
  exit_done_ = false;
  status_.clear();
  run_phase_ = RunPhase::kNone;
  seen_.clear();
  answered_ = false;
  went_silent_ = false;
  silent_step_.clear();
  run_uid_.reset();
  programming_ = false;
  bytes_reached_ = 0;
  last_error_.clear();
  chip_.reset();
  chip_id_.reset();
  chip_hex_.reset();
  bootloader_.reset();
  run_start_ = last_progress_ = last_rx_ = Clock::now();
  watchdog_.start();
  auto start = [this, run = run_number_] {
    if (run != run_number_ || phase_ != Phase::kRunning || ending_) return;
    try {
      link_.Start(settings_.baud);
      opened_ = true;
    } catch (const std::exception& e) {
      Finish(false, e.what());
    }
  };
  if (settings_.boot_sequence.empty()) {
    start();
    return;
  }
  // The fixture puts the chip into its bootloader first; the port must be open for that.
  try {
    link_.Open(settings_.baud);
    opened_ = true;
  } catch (const std::exception& e) {
    Finish(false, e.what());
    return;
  }
  RunSteps(settings_.boot_sequence, 0, start);
}

bool PortRun::WaitingForBoard() const {
  return settings_.repeat && !answered_;
}

void PortRun::Progressed() {
  last_progress_ = Clock::now();
  // A silence the run went on after (a long erase) was no removal.
  went_silent_ = false;
  observer_.OnProgress(*this);
}

void PortRun::ShowStatus(RunPhase phase, const std::string& text) {
  if (phase_ != Phase::kRunning || ending_) return;
  status_ = text;
  run_phase_ = phase;
  // "Connecting" begins a run, before the sequencer forgets the last board's unique ID.
  const bool connecting = phase == RunPhase::kConnecting;
  if (!run_uid_ && !connecting && !seq_.UniqueIdHex.empty()) run_uid_ = seq_.UniqueIdHex;
  if (!answered_ && !connecting) {
    answered_ = true;
    // In a production loop the board's time starts when it answers.
    if (settings_.repeat) run_start_ = Clock::now();
  }
  if (!programming_ && (seq_.State == stProgram || seq_.State == stMemoryRead)) {
    programming_ = true;
    program_start_ = Clock::now();
  }
  // A step not seen before in this run is progress; a retry that comes back to a step is not.
  if (seen_.try_emplace(text, position_).second) Progressed();
}

void PortRun::ShowDevice(const std::string& name, const std::string& hint) {
  if (name.empty()) {
    chip_.reset();
    chip_id_.reset();
    chip_hex_.reset();
  } else {
    chip_ = name;
    chip_id_ = FormatChipId(hint);
    chip_hex_ = hint;
  }
}

void PortRun::RunEnded(const RunOutcome& outcome) {
  if (phase_ != Phase::kRunning || ending_) return;
  if (outcome.kind == RunOutcome::kDone) {
    if (settings_.operation == Operation::kRead && settings_.read_sink) {
      const std::string error = settings_.read_sink(seq_.ReadAddress, seq_.ReadData);
      if (!error.empty()) {
        Finish(false, error);
        return;
      }
    }
    Finish(true, "");
    return;
  }
  if (outcome.kind == RunOutcome::kOtherBoard) {
    Finish(RunEnd::kRemoved, outcome.reason);
    return;
  }
  Finish(false, OutcomeError(outcome));
}

void PortRun::ShowVersion(const std::string& text) {
  if (text.empty()) {
    bootloader_.reset();
  } else {
    bootloader_ = text;
  }
}

void PortRun::SetProgressMax(int32_t n) {
  max_ = std::max(n, 0);
  position_ = std::clamp(position_, 0, max_);
}

void PortRun::SetProgressPosition(int32_t n) {
  position_ = std::clamp(n, 0, max_);
  if (phase_ != Phase::kRunning || ending_) return;
  bytes_reached_ = std::max(bytes_reached_, BytesDone());
  // A position beyond the highest one reached in this step is progress (a record verified,
  // a second of the erase counted).
  auto it = seen_.find(status_);
  if (it != seen_.end() && position_ > it->second) {
    it->second = position_;
    Progressed();
  }
}

std::string PortRun::StepPhase() const {
  return RunPhaseWord(run_phase_);
}

int PortRun::Percent() const {
  if (phase_ != Phase::kRunning) return 0;
  return max_ > 0 ? static_cast<int>(int64_t{position_} * 100 / max_) : 0;
}

uint64_t PortRun::BytesDone() const {
  if (!programming_) return 0;
  if (settings_.operation == Operation::kRead) return seq_.ReadData.size();
  if (settings_.operation == Operation::kVerify) return seq_.VerifiedBytes;
  const size_t i =
      std::min(static_cast<size_t>(std::max(position_, 0)), image_.bytes_before.size() - 1);
  return image_.bytes_before[i];
}

double PortRun::Rate() const {
  if (!programming_) return 0;
  const double s = SecondsSince(program_start_);
  return s > 0 ? static_cast<double>(BytesDone()) / s : 0;
}

double PortRun::SecondsSince(Clock::time_point t) const {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

void PortRun::CheckStall() {
  if (phase_ != Phase::kRunning || ending_ || WaitingForBoard()) return;
  if (SecondsSince(last_progress_) < settings_.timeout_s) return;
  // Once the board is known by its unique ID, silence is the board going away, not a stall of
  // it; before that a silent chip ends in error at its step (nothing tells it from a chip that
  // hangs, and a row without the ID would name no board).
  const bool identified = run_uid_.has_value() || Uid().has_value();
  if (answered_ && identified && !WaitingForSerial() &&
      (went_silent_ || SecondsSince(last_rx_) * 1000 >= kGoneAfterMs)) {
    const std::string& step = went_silent_ ? silent_step_ : status_;
    Finish(RunEnd::kRemoved,
           Cat({"the board stopped answering at ", step.empty() ? kConnecting : step}));
    return;
  }
  std::string error = "no progress for ";
  error += FormatSeconds(settings_.timeout_s);
  error += " s at ";
  error += status_.empty() ? std::string(kConnecting) : status_;
  if (!answered_) error += " (no answer)";
  if (WaitingForSerial()) error += " (waiting for a serial number from the log)";
  if (!last_error_.empty()) {
    error += "; ";
    error += last_error_;
  }
  Finish(false, error);
}

void PortRun::Finish(bool done, const std::string& error) {
  Finish(done ? RunEnd::kDone : RunEnd::kError, error);
}

void PortRun::Finish(RunEnd end, const std::string& error) {
  if (ending_) return;
  ending_ = true;
  // A run in which no chip ever answered tried no board: it is the bench's result, whatever
  // stopped it (the port, the fixture's lines, a silent line).
  if (end == RunEnd::kError && !answered_) end = RunEnd::kBench;
  // The port's own words for a node with nothing to open ("Invalid port number (COM33)", which
  // the one-port window shows as they are) become the text that says what the name stands for.
  const bool no_port = error.starts_with("Invalid port");
  pending_ = ResultNow(end, no_port ? NoPortText(given_) : error);
  if (end == RunEnd::kBench) pending_.advice = BenchAdvice(pending_.error, port_.IsOpen());
  // Called from inside the sequencer: the rest waits until it has returned.
  QMetaObject::invokeMethod(
      this,
      [this, run = run_number_] {
        if (run == run_number_) Conclude();
      },
      Qt::QueuedConnection);
}

PortResult PortRun::ResultNow(RunEnd end, const std::string& error) const {
  const bool done = end == RunEnd::kDone;
  PortResult result;
  result.done = done;
  result.end = end;
  result.chip_id = chip_id_;
  result.chip = chip_;
  result.bootloader = bootloader_;
  result.bytes = done && settings_.operation == Operation::kProgram
                     ? image_.bytes_before.back()
                     : std::max(BytesDone(), bytes_reached_);
  result.operation = settings_.operation;
  result.protected_set = seq_.ProtectDone;
  if (settings_.operation == Operation::kInfo && done) {
    result.read_protected = seq_.ReadoutProtected;
    result.option_word = seq_.OptionWordRead;
    for (size_t code = 0; code < seq_.SupportedCommands.size(); ++code) {
      if (seq_.SupportedCommands.test(code)) result.commands.push_back(static_cast<uint8_t>(code));
    }
  }

  result.seconds = SecondsSince(run_start_);
  result.resyncs = seq_.ResyncCount;
  result.retries = seq_.RetryCount;
  result.error = error;
  // The board this run began with, even when another one has answered since.
  result.uid = run_uid_ ? run_uid_ : Uid();
  result.chip_hex = chip_hex_;
  result.serial = serial_;
  result.run_id = run_id_;
  result.started_at = started_at_;
  result.finished_at = UtcNow();
  return result;
}

void PortRun::Conclude() {
  if (phase_ != Phase::kRunning) return;
  seq_.Idle();
  link_.Stop();
  watchdog_.stop();
  if (!settings_.exit_sequence.empty() && port_.IsOpen() && !exit_done_) {
    // The fixture's lines after the run (start the firmware, release the board); the result
    // is reported once they are set.
    exit_done_ = true;
    RunSteps(settings_.exit_sequence, 0, [this] { Conclude(); });
    return;
  }
  exit_done_ = false;
  const PortResult result = pending_;
  const bool next_now = settings_.repeat && port_.IsOpen() && result.Ending() == RunEnd::kRemoved;
  // The device went away (an adapter pulled): with repeat the port waits for it to come back.
  const bool watch =
      settings_.repeat && !port_.IsOpen() && opened_ && result.Ending() != RunEnd::kInterrupted;
  if (next_now) {
    // The board is gone already: whichever board answers next (one put in its place may be
    // answering now) starts a run of its own.
    phase_ = Phase::kAwaitBoard;
  } else if (settings_.repeat && port_.IsOpen()) {
    AwaitRemoval();
  } else if (watch) {
    link_.Close();
    phase_ = Phase::kAwaitBoard;
    port_missing_ = true;
  } else {
    phase_ = Phase::kEnded;
    link_.Close();
  }
  Report(result);
  if (next_now && phase_ == Phase::kAwaitBoard) BeginRun();
  if (watch && phase_ == Phase::kAwaitBoard && port_missing_) {
    port_watch_.start();
    observer_.OnNotice(*this, "the port went away: waiting for it to come back");
  }
}

void PortRun::Report(const PortResult& result) {
  ++boards_;
  ++ended_[static_cast<size_t>(result.Ending())];
  if (result.done && result.uid && result.operation == Operation::kProgram)
    done_uids_.insert(*result.uid);
  observer_.OnResult(*this, result);
}

void PortRun::Probe() {
  if (phase_ != Phase::kAwaitRemoval) return;
  if (!port_.IsOpen()) {
    // No board in hand and no device: the port waits for it to come back.
    WatchPort();
    return;
  }
  if (SecondsSince(last_rx_) * 1000 >= kRemovedAfterMs) {
    probe_.stop();
    phase_ = Phase::kAwaitBoard;
    observer_.OnWaiting(*this);
    BeginRun();
    return;
  }
  try {
    // Two bytes: a bootloader waiting for a command takes them as one with a wrong complement
    // and answers NACK, and is left holding no byte of its own; a run that begins next finds
    // it waiting for a command, not halfway through one.
    const ComPort::Hold hold(port_);
    link_.WriteByte(kSyncByte);
    link_.WriteByte(kSyncByte);
  } catch (const std::exception& e) {
    last_error_ = e.what();
    if (!port_.IsOpen()) WatchPort();
  }
}

bool PortRun::Interrupt() {
  const bool active = phase_ == Phase::kRunning && !WaitingForBoard();
  if (active && ending_) {
    // The run had ended; its result was on its way.
    Report(pending_);
  } else if (active) {
    Report(ResultNow(RunEnd::kInterrupted, "interrupted"));
  }
  EndForGood();
  return active;
}

}  // namespace velta::production
