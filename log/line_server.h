// `velta-cli log serve`: the live line page (line_live.h) over HTTP with Qt HttpServer, on the
// command's event loop. GET / is the page, GET /api/line its figures as JSON, GET /chart.js the
// packaged Chart.js; any other path is 404, any other method 405, a query string 400. The
// figures are read once a second at most, however many browsers ask.
#pragma once

#include <chrono>
#include <memory>
#include <ostream>
#include <string>

#include "log_command.h"
#include "production_log.h"

class QHttpServer;

namespace velta {

class LineServer {
 public:
  // `log` outlives the server. `title` heads the page; `chartjs_path` is the Chart.js it serves.
  LineServer(ProductionLog& log, std::string title, const std::string& chartjs_path);
  ~LineServer();
  LineServer(const LineServer&) = delete;
  LineServer& operator=(const LineServer&) = delete;

  // Listens on `listen` ("ADDR:PORT", ":PORT" or "PORT", as --metrics takes); returns where
  // ("127.0.0.1:8080"). Throws std::runtime_error naming --listen when it cannot.
  std::string Listen(const std::string& listen);

  // The figures' JSON, read again when the last reading is a second old or more. Throws
  // LogError.
  const std::string& Figures();

 private:
  ProductionLog& log_;
  std::string page_;
  std::string chartjs_;  // empty: not installed
  std::unique_ptr<QHttpServer> http_;
  std::string figures_;
  std::chrono::steady_clock::time_point read_at_{};
};

// Runs `log serve` for `request` until SIGINT or SIGTERM; needs a QCoreApplication. Returns the
// exit status: 0 after a signal, 1 when the log cannot be read, 2 for a bad --listen or --log.
int ServeLine(const LogRequest& request, std::ostream& out, std::ostream& err);

}  // namespace velta
