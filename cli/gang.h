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

class Gang : public PortObserver {
 public:
  Gang(const Image& image, const RunSettings& settings, const std::vector<std::string>& ports,
       Reporter& reporter);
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

  RunSettings settings_;
  Reporter& reporter_;
  std::vector<std::unique_ptr<PortRun>> runs_;
  std::function<void(int)> finished_;
  Totals totals_;
  QElapsedTimer clock_;
  bool over_ = false;
};

}  // namespace velta::cli
