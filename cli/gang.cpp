/*
 * Runs a set of ports through one session and turns the session's callbacks into reports and a
 * single exit status. The constructor adds the ports, Start sets them going, and the callbacks
 * pass progress and results on to the reporter. The run is over either when the session says all
 * ports have ended or on Interrupt; over_ lets the first of the two win.
 */
#include "gang.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "log_worker.h"

namespace velta::cli {

Gang::Gang(const production::Image& image, const production::RunSettings& settings,
           const std::vector<std::string>& ports, Reporter& reporter, production::LogWorker* log,
           production::LogContext log_context)
    : reporter_(reporter), session_(image, settings, log, std::move(log_context), *this) {
  std::vector<production::PortRun*> list;
  for (const std::string& port : ports) list.push_back(&session_.AddPort(port));
  reporter_.SetPorts(list);
  // Posting needs both a log to write to and a production loop; otherwise status_ stays null and
  // Start skips it.
  if (log != nullptr && settings.repeat)
    status_ = std::make_unique<production::StatusPoster>(
        session_, [this] { return production::SessionSlots(session_); });
}

// The refresh callback captures this, so it must be dropped before the session it reads is
// destroyed.
Gang::~Gang() {
  if (metrics_ != nullptr) metrics_->DropRefresh(this);
}

void Gang::FeedMetrics(production::Metrics& metrics) {
  metrics_ = &metrics;
  session_.SetMetrics(&metrics);
  metrics.SetRefresh(this, [this] {
    // Index i runs from 0 over the session's ports, while the gauge is keyed by the slot number
    // the session gives for it.
    for (size_t i = 0; i < session_.Ports().size(); ++i)
      metrics_->SetSlotActivity(session_.Slot(i), session_.Activity(i));
    if (const production::LogWorker* log = session_.Log())
      metrics_->SetSpoolRows(log->State().rows_waiting);
  });
}

// The callback is stored before the ports start, so an end reported during StartAll would still
// reach it.
void Gang::Start(std::function<void(int status)> finished) {
  finished_ = std::move(finished);
  session_.StartAll();
  if (status_) status_->Start();
}

void Gang::OnProgress(production::PortRun& run) {
  reporter_.OnProgress(run);
}

// Failed results are copied so the advice is added for the reporter alone; the session's own
// result keeps the bare error.
void Gang::OnResult(production::PortRun& run, const production::PortResult& result) {
  if (result.done) return reporter_.OnResult(run, result);
  production::PortResult advised = result;
  advised.error = ErrorAdvice(result.error);
  reporter_.OnResult(run, advised);
}

void Gang::OnAllEnded() {
  if (over_) return;
  // Every port has ended for good (in a production loop: every port was lost).
  const production::Totals totals = session_.CurrentTotals();
  if (session_.Repeat()) reporter_.Summary(totals);
  // A board taken away was not programmed either.
  // A port where no chip answered programmed nothing: not a success either.
  Finish(totals.errors == 0 && totals.removed == 0 && totals.bench == 0 ? kExitDone : kExitError);
}

void Gang::OnWaiting(production::PortRun& run) {
  reporter_.OnWaiting(run);
}

void Gang::OnNotice(production::PortRun& run, const std::string& text) {
  const bool low_latency = text.rfind("low-latency mode not available", 0) == 0;
  if (low_latency && !verbose_ && !LowLatencyMatters(run.Device())) return;
  std::fprintf(stderr, "velta-cli: %s: %s\n", run.Given().c_str(), text.c_str());
}

std::string ErrorAdvice(const std::string& error) {
  if (error.starts_with("no such port: ") || error.starts_with("not a serial port: ")) {
    return error + "; velta-cli ports lists the ports of this machine";
  }
  if (error.find("(no answer)") != std::string::npos) {
    return error +
           "; nothing answered: is BOOT0 high and was the chip reset since (or a --boot-sequence "
           "given)? Is the baud rate one its bootloader takes (--baud)?";
  }
  return error;
}

bool LowLatencyMatters(const std::string& device) {
  std::error_code error;
  const std::filesystem::path real = std::filesystem::canonical(device, error);
  const std::string name = (error ? std::filesystem::path(device) : real).filename().string();
  return name.rfind("ttyUSB", 0) == 0;
}

// over_ is set before the session is interrupted, so an OnAllEnded raised by that neither prints a
// second summary nor finishes with another status.
void Gang::Interrupt() {
  if (over_) return;
  over_ = true;
  session_.Interrupt();
  if (session_.Repeat()) reporter_.Summary(session_.CurrentTotals());
  Finish(kExitInterrupted);
}

void Gang::Finish(int status) {
  over_ = true;
  if (finished_) {
    // Moved out and cleared before the call, so a second Finish, even from inside the callback,
    // does nothing more.
    auto finished = std::move(finished_);
    finished_ = nullptr;
    finished(status);
  }
}

}  // namespace velta::cli
