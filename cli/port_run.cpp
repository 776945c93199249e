/*
 * Runs one port through its life: connect, work on the chip, report a result and, in repeat mode,
 * wait for the next board. The sequencer reports through the Show and SetProgress methods, from
 * which PortRun derives progress, success and failure. Finish records the outcome and queues
 * Conclude, which stops the link and tells the observer. The watchdog timer ends runs that stand
 * still, and the probe timer notices when a finished board is taken away and calls BeginRun again.
 */
#include "port_run.h"

#include <QMetaObject>
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "com_table.h"

namespace velta::cli {

namespace {

// These texts, like "Done" and "Error" in ShowStatus, are compared with the status shown, so a
// change of wording in the sequencer must be made here too.
constexpr const char* kConnecting = "Connecting";
constexpr const char* kProgramPrefix = "Program + Verify ";

bool StartsWith(const std::string& text, const char* prefix) {
  return text.rfind(prefix, 0) == 0;
}

std::string FormatSeconds(double s) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", s);
  return text;
}

}  // namespace

// Drops leading zeros and lowers the case: "0410" becomes "0x410". Text that is empty or all zeros
// gives "0x0".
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
      settings_(settings),
      observer_(observer),
      port_(QString::fromStdString(given_)),
      seq_(link_, *this, link_, image.records, image.srec) {
  // ParseComName gives 0 for anything that is not a COM name, and the text is then used as a
  // device path.
  if (const int com = ParseComName(given_)) {
    port_.SetComNumber(com);
  } else {
    port_.SetDevicePath(given_);
  }
  link_.SetSequencer(&seq_);
  link_.SetReplyPacing(true);
  link_.SetRunner([this](const std::function<void()>& handler) { RunHandler(handler); });
  // Probe judges by last_rx_ whether a board is still there, so the time of incoming bytes is
  // noted here.
  link_.SetReceiveHook([this] {
    if (port_.BytesWaiting() > 0) last_rx_ = Clock::now();
  });
  // Neither check needs precision; coarse timers let the system bundle their wake-ups.
  watchdog_.setTimerType(Qt::CoarseTimer);
  watchdog_.setInterval(250);
  connect(&watchdog_, &QTimer::timeout, this, [this] { CheckStall(); });
  probe_.setTimerType(Qt::CoarseTimer);
  probe_.setInterval(kProbeMs);
  connect(&probe_, &QTimer::timeout, this, [this] { Probe(); });
}

// The timers and the link call back into this object, so they are stopped before its members go.
PortRun::~PortRun() {
  watchdog_.stop();
  probe_.stop();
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
    if (phase_ == Phase::kRunning && !ending_ && !port_.IsOpen()) Finish(false, last_error_);
  }
}

void PortRun::Start() {
  BeginRun();
}

// Everything learned from the previous board is cleared, so a repeat run cannot report an old chip
// or error. If the link fails to start, Finish only queues the result, so the observer hears of it
// after this call has returned.
void PortRun::BeginRun() {
  phase_ = Phase::kRunning;
  ending_ = false;
  status_.clear();
  previous_status_.clear();
  seen_.clear();
  answered_ = false;
  programming_ = false;
  last_error_.clear();
  chip_.reset();
  chip_id_.reset();
  bootloader_.reset();
  run_start_ = last_progress_ = Clock::now();
  watchdog_.start();
  try {
    link_.Start(settings_.baud);
  } catch (const std::exception& e) {
    Finish(false, e.what());
  }
}

// True in repeat mode until a board answers. Meanwhile CheckStall does not time out and Interrupt
// reports no result, since no board is being worked on.
bool PortRun::WaitingForBoard() const {
  return settings_.repeat && !answered_;
}

void PortRun::Progressed() {
  last_progress_ = Clock::now();
  observer_.OnProgress(*this);
}

void PortRun::ShowStatus(const std::string& text) {
  if (phase_ != Phase::kRunning || ending_) return;
  // Repeats of one text leave previous_status_ alone, so when "Error" arrives it still holds the
  // step before it. "Program + Verify X" followed by "Error" gives "read-back differs at X".
  if (text != status_) {
    previous_status_ = status_;
    status_ = text;
  }
  if (!answered_ && text != kConnecting) {
    answered_ = true;
    // In a production loop the board's time starts when it answers.
    if (settings_.repeat) run_start_ = Clock::now();
  }
  if (!programming_ && StartsWith(text, kProgramPrefix)) {
    programming_ = true;
    program_start_ = Clock::now();
  }
  if (text == "Done") {
    Finish(true, "");
    return;
  }
  if (text == "Error") {
    std::string error = "read-back differs";
    if (StartsWith(previous_status_, kProgramPrefix)) {
      error += " at ";
      error += previous_status_.substr(std::char_traits<char>::length(kProgramPrefix));
    }
    Finish(false, error);
    return;
  }
  // A step not seen before in this run is progress; a retry that comes back to a step is not.
  if (seen_.try_emplace(text, position_).second) Progressed();
}

void PortRun::ShowDevice(const std::string& name, const std::string& hint) {
  if (name.empty()) {
    chip_.reset();
    chip_id_.reset();
  } else {
    chip_ = name;
    chip_id_ = FormatChipId(hint);
  }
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
  // A position beyond the highest one reached in this step is progress (a record verified,
  // a second of the erase counted).
  auto it = seen_.find(status_);
  // seen_ keeps the highest position per step. If a step reached 5 and a retry goes from 2 back to
  // 5, nothing counts as progress until 6, so endless retries still run into the stall timeout.
  if (it != seen_.end() && position_ > it->second) {
    it->second = position_;
    Progressed();
  }
}

std::string PortRun::StepPhase() const {
  return StartsWith(status_, kProgramPrefix) ? std::string("Program + Verify") : status_;
}

int PortRun::Percent() const {
  if (phase_ != Phase::kRunning) return 0;
  // Widened to 64 bits because position times 100 overflows 32 bits above about 21 million. The
  // result is rounded down: 150 of 400 gives 37.
  return max_ > 0 ? static_cast<int>(int64_t{position_} * 100 / max_) : 0;
}

// bytes_before is indexed by progress position and clamped to its last entry. It must hold at
// least one entry, since size() - 1 would wrap on an empty one.
uint64_t PortRun::BytesDone() const {
  if (!programming_) return 0;
  const size_t i =
      std::min(static_cast<size_t>(std::max(position_, 0)), image_.bytes_before.size() - 1);
  return image_.bytes_before[i];
}

// An average since the first program step, not a momentary speed: 2048 bytes after 4 seconds give
// 512.
double PortRun::Rate() const {
  if (!programming_) return 0;
  const double s = SecondsSince(program_start_);
  return s > 0 ? static_cast<double>(BytesDone()) / s : 0;
}

double PortRun::SecondsSince(Clock::time_point t) const {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Example of the message: "no progress for 30 s at Connecting (no answer)", followed by the last
// exception caught in this run, if there was one.
void PortRun::CheckStall() {
  if (phase_ != Phase::kRunning || ending_ || WaitingForBoard()) return;
  if (SecondsSince(last_progress_) < settings_.timeout_s) return;
  std::string error = "no progress for ";
  error += FormatSeconds(settings_.timeout_s);
  error += " s at ";
  error += status_.empty() ? std::string(kConnecting) : status_;
  if (!answered_) error += " (no answer)";
  if (!last_error_.empty()) {
    error += "; ";
    error += last_error_;
  }
  Finish(false, error);
}

// The first outcome wins; ending_ turns later calls away and also silences ShowStatus and
// CheckStall until Conclude runs. Time and bytes are taken now, so the wait in the event queue
// does not count.
void PortRun::Finish(bool done, const std::string& error) {
  if (ending_) return;
  ending_ = true;
  PortResult result;
  result.done = done;
  result.chip_id = chip_id_;
  result.chip = chip_;
  result.bootloader = bootloader_;
  result.bytes = done ? image_.bytes_before.back() : BytesDone();
  result.seconds = SecondsSince(run_start_);
  result.error = error;
  pending_ = result;
  // Called from inside the sequencer: the rest waits until it has returned.
  QMetaObject::invokeMethod(
      this, [this] { Conclude(); }, Qt::QueuedConnection);
}

void PortRun::Conclude() {
  // Interrupt may have ended the run and reported pending_ while this call was queued.
  if (phase_ != Phase::kRunning) return;
  const PortResult result = pending_;
  seq_.State = stIdle;
  link_.Stop();
  watchdog_.stop();
  ++boards_;
  // A port that has closed cannot be probed, so it ends the run even in repeat mode.
  if (settings_.repeat && port_.IsOpen()) {
    phase_ = Phase::kAwaitRemoval;
    // The silence that means removal is counted from here, not from the last byte of the run.
    last_rx_ = Clock::now();
    probe_.start();
  } else {
    phase_ = Phase::kEnded;
    link_.Close();
  }
  observer_.OnResult(*this, result);
}

// Sends a sync byte at each tick; bytes coming back renew last_rx_ through the receive hook. Once
// nothing has arrived for kRemovedAfterMs, the board counts as removed.
void PortRun::Probe() {
  if (phase_ != Phase::kAwaitRemoval) return;
  if (SecondsSince(last_rx_) * 1000 >= kRemovedAfterMs) {
    probe_.stop();
    phase_ = Phase::kAwaitBoard;
    // kAwaitBoard lasts only for this call, as BeginRun sets kRunning straight away.
    observer_.OnWaiting(*this);
    BeginRun();
    return;
  }
  try {
    const ComPort::Hold hold(port_);
    link_.WriteByte(kSyncByte);
  } catch (const std::exception& e) {
    last_error_ = e.what();
  }
}

// Returns whether a board was in work. Between boards it is false, as the last result has already
// been reported, and a second call also gives false.
bool PortRun::Interrupt() {
  const bool active = phase_ == Phase::kRunning && !WaitingForBoard();
  if (active && ending_) {
    // The run had ended; its result was on its way.
    ++boards_;
    observer_.OnResult(*this, pending_);
  } else if (active) {
    PortResult result;
    result.chip_id = chip_id_;
    result.chip = chip_;
    result.bootloader = bootloader_;
    result.bytes = BytesDone();
    result.seconds = SecondsSince(run_start_);
    result.error = "interrupted";
    ++boards_;
    observer_.OnResult(*this, result);
  }
  // With the phase ended, a Conclude still in the queue returns at once, so the result reported
  // above is not sent twice.
  phase_ = Phase::kEnded;
  ending_ = true;
  seq_.State = stIdle;
  watchdog_.stop();
  probe_.stop();
  link_.Stop();
  link_.Close();
  return active;
}

}  // namespace velta::cli
