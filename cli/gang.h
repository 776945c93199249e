// Every port of one `velta-cli program` on one event loop: starts them together, passes what
// they report to the reporter, counts results and ends the loop with the exit status once
// every port has ended (or on Ctrl+C).
#pragma once

#include <QElapsedTimer>
#include <memory>
#include <string>
#include <vector>

#include "image_source.h"
#include "port_run.h"
#include "reporter.h"

namespace velta::cli {

inline constexpr int kExitDone = 0;
inline constexpr int kExitError = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitInterrupted = 130;

// What every row of the production log says about the image and the line.
struct LogContext {
  std::string image_name;
  std::string image_sha256;  // of the image's 64-byte records: one value per image
  int64_t record_size = 64;
};

class Gang : public PortObserver {
 public:
  Gang(const Image& image, const RunSettings& settings, const std::vector<std::string>& ports,
       Reporter& reporter, LogContext log_context = {});
  ~Gang() override;

  // Starts every port; `finished` is called once with the exit status.
  void Start(std::function<void(int status)> finished);
  // Ctrl+C: ends the runs under way, prints the totals in a production loop, finishes 130.
  void Interrupt();

  const Totals& Results() const { return totals_; }

  void OnProgress(PortRun& run) override;
  void OnResult(PortRun& run, const PortResult& result) override;
  void OnWaiting(PortRun& run) override;

 private:
  void Finish(int status);

  // One row in the production log, when there is one.
  void LogRun(PortRun& run, const PortResult& result);

  RunSettings settings_;
  Reporter& reporter_;
  LogContext log_context_;
  std::string host_;
  std::vector<std::unique_ptr<PortRun>> runs_;
  std::function<void(int)> finished_;
  Totals totals_;
  QElapsedTimer clock_;
  bool over_ = false;
};

}  // namespace velta::cli
