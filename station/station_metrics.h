// A station's live figures: the registry and its HTTP server, made once at start from the
// first profile's address and kept for as long as the program runs, whatever profile the
// window reloads (each new StationRun is fed to the same registry).
#pragma once

#include <memory>

#include "metrics.h"
#include "metrics_server.h"
#include "station_run.h"

namespace velta::station {

struct StationMetrics {
  production::Metrics metrics;
  production::MetricsServer server;
  StationMetrics();
};

// Serves `run`'s figures where its profile (or the command line) asks, or gives null when it
// asks for none. Throws SetupError when the port cannot be had.
std::unique_ptr<StationMetrics> ServeStationMetrics(StationRun& run);

}  // namespace velta::station
