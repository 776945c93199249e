/*
 * Starts a metrics server for a run that wants one.
 */
#include "station_metrics.h"

#include "velta_version.h"

namespace velta::station {

StationMetrics::StationMetrics() : metrics(kVersion), server(metrics) {}

std::unique_ptr<StationMetrics> ServeStationMetrics(StationRun& run) {
  if (!run.MetricsWanted()) return nullptr;
  auto served = std::make_unique<StationMetrics>();
  // Listening comes before feeding, so a throw here leaves the run unfed.
  served->server.Listen(*run.MetricsWanted());
  run.FeedMetrics(served->metrics);
  return served;
}

}  // namespace velta::station
