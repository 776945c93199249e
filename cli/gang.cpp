#include "gang.h"

#include <cstdio>

namespace velta::cli {

Gang::Gang(const Image& image, const RunSettings& settings, const std::vector<std::string>& ports,
           Reporter& reporter, LogContext log_context)
    : settings_(settings), reporter_(reporter), log_context_(std::move(log_context)) {
  if (settings_.log != nullptr) host_ = HostName();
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

void Gang::LogRun(PortRun& run, const PortResult& result) {
  if (settings_.log == nullptr || result.run_id.empty()) return;
  RunRecord row;
  row.id = result.run_id;
  row.started_at = result.started_at;
  row.finished_at = result.finished_at;
  row.host = host_;
  row.port = run.Device();
  row.chip_id = result.chip_hex.value_or("");
  row.chip_name = result.chip.value_or("");
  row.bootloader = result.bootloader.value_or("");
  row.uid = result.uid;
  row.image_sha256 = log_context_.image_sha256;
  row.image_name = log_context_.image_name;
  row.result = result.done ? "done" : "error";
  row.error = result.done ? "" : result.error;
  row.seconds = result.seconds;
  row.baud = settings_.baud;
  row.record_size = log_context_.record_size;
  row.serial = result.serial;
  try {
    settings_.log->Write(row);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velta-cli: production log: %s\n", e.what());
  }
}

void Gang::OnResult(PortRun& run, const PortResult& result) {
  ++(result.done ? totals_.done : totals_.errors);
  LogRun(run, result);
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
