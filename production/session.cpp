#include "session.h"

#include "log_worker.h"

namespace velta::production {

double BoardsPerHour(const Totals& totals) {
  return totals.seconds > 0 ? (totals.done + totals.errors) * 3600.0 / totals.seconds : 0;
}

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
  settings_.log = log_;
  context_.baud = settings_.baud;
  if (log_ != nullptr && context_.host.empty()) context_.host = HostName();
}

Session::~Session() = default;

PortRun& Session::AddPort(const std::string& given) {
  runs_.push_back(std::make_unique<PortRun>(given, image_, settings_, *this));
  return *runs_.back();
}

void Session::StartAll() {
  if (!clock_.isValid()) clock_.start();
  interrupted_ = false;
  for (auto& run : runs_) {
    if (!run->Working()) run->Start();
  }
}

void Session::StartPort(size_t index) {
  if (index >= runs_.size()) return;
  if (!clock_.isValid()) clock_.start();
  interrupted_ = false;
  runs_[index]->Start();
}

void Session::Interrupt() {
  interrupted_ = true;
  for (auto& run : runs_) run->Interrupt();
}

void Session::SetRepeat(bool on) {
  settings_.repeat = on;
  for (auto& run : runs_) run->SetRepeat(on);
}

Totals Session::CurrentTotals() const {
  Totals totals = totals_;
  totals.seconds = clock_.isValid() ? clock_.elapsed() / 1000.0 : 0;
  return totals;
}

void Session::OnProgress(PortRun& run) {
  observer_.OnProgress(run);
}

void Session::LogRun(PortRun& run, const PortResult& result) {
  if (log_ == nullptr || result.run_id.empty()) return;
  log_->Write(MakeRunRecord(result, context_, run.Device()));
}

void Session::OnResult(PortRun& run, const PortResult& result) {
  ++(result.done ? totals_.done : totals_.errors);
  if (result.uid) {
    // A board's first run in this session decides its first pass; later runs change nothing.
    if (first_pass_.try_emplace(*result.uid, result.done).second) {
      ++totals_.boards_with_uid;
      if (result.done) ++totals_.first_pass_done;
    }
  }
  LogRun(run, result);
  observer_.OnResult(run, result);
  if (!interrupted_ && AllEnded()) observer_.OnAllEnded();
}

void Session::OnWaiting(PortRun& run) {
  observer_.OnWaiting(run);
}

void Session::OnNotice(PortRun& run, const std::string& text) {
  observer_.OnNotice(run, text);
}

bool Session::AllEnded() const {
  for (const auto& run : runs_) {
    if (run->CurrentPhase() != PortRun::Phase::kEnded) return false;
  }
  return true;
}

}  // namespace velta::production
