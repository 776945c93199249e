#include "gang.h"

namespace velta::cli {

Gang::Gang(const Image& image, const RunSettings& settings, const std::vector<std::string>& ports,
           Reporter& reporter)
    : settings_(settings), reporter_(reporter) {
  std::vector<PortRun*> list;
  for (const std::string& port : ports) {
    runs_.push_back(std::make_unique<PortRun>(port, image, settings, *this));
    list.push_back(runs_.back().get());
  }
  reporter_.SetPorts(list);
}

Gang::~Gang() = default;

void Gang::Start(std::function<void(int status)> finished) {
  finished_ = std::move(finished);
  clock_.start();
  for (auto& run : runs_) run->Start();
}

void Gang::OnProgress(PortRun& run) {
  reporter_.OnProgress(run);
}

void Gang::OnResult(PortRun& run, const PortResult& result) {
  ++(result.done ? totals_.done : totals_.errors);
  reporter_.OnResult(run, result);
  if (over_) return;
  for (const auto& r : runs_) {
    if (r->CurrentPhase() != PortRun::Phase::kEnded) return;
  }
  // Every port has ended for good (in a production loop: every port was lost).
  if (settings_.repeat) {
    totals_.seconds = clock_.elapsed() / 1000.0;
    reporter_.Summary(totals_);
  }
  Finish(totals_.errors == 0 ? kExitDone : kExitError);
}

void Gang::OnWaiting(PortRun& run) {
  reporter_.OnWaiting(run);
}

void Gang::Interrupt() {
  if (over_) return;
  over_ = true;
  for (auto& run : runs_) run->Interrupt();
  totals_.seconds = clock_.elapsed() / 1000.0;
  if (settings_.repeat) reporter_.Summary(totals_);
  Finish(kExitInterrupted);
}

void Gang::Finish(int status) {
  over_ = true;
  if (finished_) {
    auto finished = std::move(finished_);
    finished_ = nullptr;
    finished(status);
  }
}

}  // namespace velta::cli
