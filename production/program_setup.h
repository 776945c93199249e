// What a production front-end makes of `program` options before any port is touched, the same
// for velta-cli and velta-station: refuses a port given twice, loads the image, checks where a
// serial number goes, opens the production log on its worker thread, and derives the ports'
// run settings and what every log row says about the image and the line.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "image_source.h"
#include "log_row.h"
#include "log_worker.h"
#include "port_run.h"
#include "program_options.h"

namespace velta::production {

struct ProgramSetup {
  Image image;
  std::unique_ptr<LogWorker> log;  // null with no_log
  RunSettings settings;            // its log is `log`
  LogContext context;
};

// The production log `choice` names (the default SQLite one, a URL, or none with no_log),
// opened on its worker thread; its notices go to `notice`. Throws SetupError for a bad URL.
std::unique_ptr<LogWorker> OpenProductionLog(const LogChoice& choice, LogWorker::Notice notice);

// Fills `setup` from `options`; the log's notices go to `notice`. Throws SetupError for a port
// given twice, options that exclude each other, a bad log URL or a serial number over the image,
// ImageError for an image that cannot be programmed. `setup` must stay where it is: sessions
// keep references.
void PrepareProgram(const ProgramOptions& options, ProgramSetup& setup, LogWorker::Notice notice);

}  // namespace velta::production
