// Every port of one `velta-cli program` on one event loop: a production session whose results
// go to the reporter; ends the loop with the exit status once every port has ended (or on
// Ctrl+C).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "image_source.h"
#include "port_run.h"
#include "reporter.h"
#include "session.h"
#include "status_poster.h"

namespace velta::cli {

inline constexpr int kExitDone = 0;
inline constexpr int kExitError = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitInterrupted = 130;

class Gang : public production::SessionObserver {
 public:
  Gang(const production::Image& image, const production::RunSettings& settings,
       const std::vector<std::string>& ports, Reporter& reporter,
       production::LogWorker* log = nullptr, production::LogContext log_context = {});
  ~Gang() override;

  // Starts every port; `finished` is called once with the exit status.
  void Start(std::function<void(int status)> finished);
  // Ctrl+C: ends the runs under way, prints the totals in a production loop, finishes 130.
  void Interrupt();

  production::Totals Results() const { return session_.CurrentTotals(); }
  // Counts every result in `metrics` too and sets its gauges before each scrape, until the gang
  // is gone; `metrics` outlives the gang.
  void FeedMetrics(production::Metrics& metrics);
  // Notices that matter only now and then (no low-latency mode on a port that needs none) are
  // printed too.
  void SetVerbose(bool on) { verbose_ = on; }

  void OnProgress(production::PortRun& run) override;
  void OnResult(production::PortRun& run, const production::PortResult& result) override;
  void OnWaiting(production::PortRun& run) override;
  void OnNotice(production::PortRun& run, const std::string& text) override;
  void OnAllEnded() override;

 private:
  void Finish(int status);

  Reporter& reporter_;
  production::Session session_;
  std::function<void(int)> finished_;
  bool over_ = false;
  bool verbose_ = false;
  production::Metrics* metrics_ = nullptr;
  // The bench's status in the log, for a production loop (--repeat) with a log.
  std::unique_ptr<production::StatusPoster> status_;
};

// A result's error in words that say what to do: a port that is not there points to
// `velta-cli ports`, a port where nothing answered to the bootloader's wiring and speed.
std::string ErrorAdvice(const std::string& error);

// Whether a low-latency notice matters for `device`: on a USB serial adapter (ttyUSB) a
// missing low-latency mode costs every turn of the protocol; built-in UARTs, CDC-ACM and
// pseudo-terminals have no latency timer.
bool LowLatencyMatters(const std::string& device);

}  // namespace velta::cli
