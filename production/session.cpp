/*
 * Sits between the port runs and one observer, counting each result as it arrives but showing it
 * only when its log row is stored. OnResult updates the totals and either reports at once or
 * queues the result under a ticket; the log's callback then releases the queue through RowsStored
 * and Report. The queue keeps results in arrival order, and a non-empty one also delays
 * OnAllEnded. Interrupt drains it, Abandon discards it.
 */
#include "session.h"

#include "convert.h"
#include "log_worker.h"

namespace velta::production {

double BoardsPerHour(const Totals& totals) {
  // 45 done and 5 errors in 1800 seconds give 100 boards per hour.
  return totals.seconds > 0 ? (totals.done + totals.errors) * 3600.0 / totals.seconds : 0;
}

namespace {

// The unique ID's hex digits as bytes; any other text as it is (unique IDs are hex).
std::string PackedUniqueId(const std::string& uid) {
  if (uid.size() % 2 != 0) return uid;
  std::string bytes;
  for (size_t i = 0; i < uid.size(); i += 2) {
    const uint8_t high = HexDigitValue(uid[i]), low = HexDigitValue(uid[i + 1]);
    // One bad digit returns the whole text unpacked, so a half-converted ID never becomes a key;
    // 24 valid digits become 12 bytes.
    if (high > 15 || low > 15) return uid;
    bytes.push_back(static_cast<char>(high << 4 | low));
  }
  return bytes;
}

}  // namespace

std::optional<double> FirstPassYield(const Totals& totals) {
  if (totals.boards_with_uid == 0) return std::nullopt;
  return static_cast<double>(totals.first_pass_done) / totals.boards_with_uid;
}

Session::Session(const Image& image, const RunSettings& settings, LogWorker* log,
                 LogContext context, SessionObserver& observer)
    : image_(image),
      settings_(settings),
      log_(log),
      context_(std::move(context)),
      observer_(observer) {
  // Replaces whatever log the caller's settings named, so runs and session use the same one.
  settings_.log = log_;
  context_.baud = settings_.baud;
  if (log_ != nullptr && context_.host.empty()) context_.host = HostName();
}

Session::~Session() = default;

PortRun& Session::AddPort(const std::string& given, int slot) {
  runs_.push_back(std::make_unique<PortRun>(given, image_, settings_, *this));
  // runs_, slots_ and last_ends_ share one index and must grow together. The size is taken after
  // the push, so a third port added with slot 0 becomes slot 3.
  slots_.push_back(slot > 0 ? slot : static_cast<int>(runs_.size()));
  last_ends_.emplace_back();
  if (metrics_ != nullptr) metrics_->AddSlot(slots_.back());
  return *runs_.back();
}

void Session::StartAll() {
  // A later start leaves the clock running, so the session's seconds include the pauses between
  // runs.
  if (!clock_.isValid()) clock_.start();
  interrupted_ = false;
  for (auto& run : runs_) {
    if (!run->Working()) run->Start();
  }
}

void Session::StartPort(size_t index, bool again) {
  if (index >= runs_.size()) return;
  if (!clock_.isValid()) clock_.start();
  interrupted_ = false;
  runs_[index]->Start(again);
}

void Session::AwaitNextBoard(size_t index) {
  if (index >= runs_.size()) return;
  if (!clock_.isValid()) clock_.start();
  interrupted_ = false;
  runs_[index]->AwaitNextBoard();
}

void Session::Interrupt() {
  // Set before the runs are told to stop, because Report and OnWaiting test it: ports that end now
  // must not trigger OnAllEnded.
  interrupted_ = true;
  for (auto& run : runs_) run->Interrupt();
  // Results are held only when there is a log, so past this line `log_` is not null.
  if (held_.empty()) return;
  // The front-end ends after this: every row first, then every result it has not shown.
  log_->WaitIdle();
  // The newest ticket releases the whole queue; a callback that comes later for one of these rows
  // finds nothing of its own left to report.
  RowsStored(tickets_);
}

void Session::Abandon() {
  interrupted_ = true;
  for (auto& run : runs_) run->Interrupt();
  // tickets_ is not reset, so a late callback for a dropped row carries a lower number than any
  // new row and cannot release it early.
  held_.clear();
}

void Session::SetRepeat(bool on) {
  // The stored setting serves ports added later; the loop reaches those already there.
  settings_.repeat = on;
  for (auto& run : runs_) run->SetRepeat(on);
}

int Session::SlotOf(const PortRun& run) const {
  for (size_t i = 0; i < runs_.size(); ++i)
    if (runs_[i].get() == &run) return slots_[i];
  return 0;
}

void Session::SetMetrics(Metrics* metrics) {
  metrics_ = metrics;
  if (metrics_ == nullptr) return;
  // Announces the ports added so far; AddPort announces later ones, so metrics may be set before
  // or after the ports.
  for (const int slot : slots_) metrics_->AddSlot(slot);
}

SlotActivity Session::Activity(size_t index) const {
  const std::optional<RunEnd>& last = last_ends_.at(index);
  return ActivityOf(*runs_.at(index), last ? &*last : nullptr);
}

Totals Session::CurrentTotals() const {
  Totals totals = totals_;
  totals.seconds = clock_.isValid() ? static_cast<double>(clock_.elapsed()) / 1000.0 : 0;
  return totals;
}

void Session::OnProgress(PortRun& run) {
  observer_.OnProgress(run);
}

void Session::OnResult(PortRun& run, const PortResult& result) {
  // Totals, last ends and metrics change at once, even if the result is then held, so
  // CurrentTotals and Activity can be ahead of what the observer has been shown.
  switch (result.Ending()) {
    case RunEnd::kDone:
      ++totals_.done;
      break;
    case RunEnd::kError:
      ++totals_.errors;
      break;
    case RunEnd::kRemoved:
      ++totals_.removed;
      break;
    case RunEnd::kInterrupted:
      ++totals_.interrupted;
      break;
    case RunEnd::kBench:
      ++totals_.bench;
      break;
  }
  for (size_t i = 0; i < runs_.size(); ++i) {
    if (runs_[i].get() == &run) last_ends_[i] = result.Ending();
  }
  if (metrics_ != nullptr) metrics_->CountResult(SlotOf(run), result);
  const bool finished = CountsForBoard(result.Ending());
  // Compared as text, which follows time only while every finished_at has the same fixed-width
  // form.
  if (finished && !result.finished_at.empty() &&
      (!last_board_ || *last_board_ < result.finished_at))
    last_board_ = result.finished_at;
  // A board that fails and then passes adds 1 to boards_with_uid and nothing to first_pass_done.
  if (result.uid && finished) {
    // A board's first run in this session decides its first pass; later runs change nothing.
    if (boards_seen_.insert(PackedUniqueId(*result.uid)).second) {
      ++totals_.boards_with_uid;
      if (result.done) ++totals_.first_pass_done;
    }
  }
  const bool row = log_ != nullptr && !result.run_id.empty();
  // A result without a row still queues behind held ones, so the observer gets results in the
  // order they came.
  if (!row && held_.empty()) {
    Report(run, result);
    return;
  }
  // Held until the log has stored the row (and the rows before it): a result that was shown is
  // in the log even when the process is killed right after.
  held_.push_back({&run, result, row ? ++tickets_ : 0});
  // The entry is queued before the write, so its callback finds it however soon it runs. The
  // ticket is captured by value because tickets_ moves on with the next row.
  if (row) {
    log_->Write(MakeRunRecord(result, context_, run.Given(), SlotOf(run)), this,
                [this, ticket = tickets_] { RowsStored(ticket); });
  }
}

void Session::RowsStored(uint64_t ticket) {
  // Ticket 0 passes any test: with 4, 0, 5 held, RowsStored(4) reports the first two and stops at
  // 5.
  while (!held_.empty() && held_.front().ticket <= ticket) {
    const Held held = std::move(held_.front());
    // Removed before reporting, since Report looks for an empty queue: left in place, the last
    // result would keep OnAllEnded from being called.
    held_.pop_front();
    Report(*held.run, held.result);
  }
}

void Session::Report(PortRun& run, const PortResult& result) {
  observer_.OnResult(run, result);
  if (!interrupted_ && held_.empty() && AllEnded()) observer_.OnAllEnded();
}

void Session::OnWaiting(PortRun& run) {
  observer_.OnWaiting(run);
  // A port can end without a result (a board it had done already, left as it is).
  if (!interrupted_ && held_.empty() && AllEnded()) observer_.OnAllEnded();
}

void Session::OnNotice(PortRun& run, const std::string& text) {
  observer_.OnNotice(run, text);
}

// True for a session without ports, but it is asked only when a port reports.
bool Session::AllEnded() const {
  for (const auto& run : runs_) {
    if (run->CurrentPhase() != PortRun::Phase::kEnded) return false;
  }
  return true;
}

}  // namespace velta::production
