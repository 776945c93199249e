// `velta-cli log serve`: the live line page (line_live.h) over HTTP with Qt HttpServer, on the
// command's event loop. GET / is the page, GET /api/line its figures as JSON, GET /chart.js the
// packaged Chart.js; any other path is 404, any other method 405, a query string 400.
//
// The figures are read on a thread of their own (LineReader), once a second at most however
// many browsers ask, so that answering never waits for the log's queries while someone watches.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

#include "log_command.h"
#include "production_log.h"

class QHttpServer;

namespace velta {

// Reads the line's figures (BuildLineLive, as JSON) again and again on a thread of its own,
// with a ProductionLog it makes there, while they are asked for: a reading starts a second
// after the one before it started, or when that one ends if it took longer, and the readings
// stop once nobody has asked for kIdleAfter. Latest() hands out the newest reading at once
// while it is fresh; an older one (nobody asked for a while) is read again first.
class LineReader {
 public:
  static constexpr std::chrono::seconds kEvery{1};
  static constexpr std::chrono::seconds kIdleAfter{60};
  // A reading this old or older is not handed out: Latest() waits for the next.
  static constexpr std::chrono::seconds kStaleAfter{10};

  struct Reading {
    std::string json;   // LineLiveJson of the reading, when it worked
    std::string error;  // why the log could not be read, when it did not
  };

  LineReader(const LogTarget& target, ProductionLog::Options options);
  ~LineReader();  // waits for a reading under way
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The title of the log's page: "Line " and the target's URL (no password).
  const std::string& Url() const { return url_; }
  Reading Latest();

 private:
  void Run(const LogTarget& target, ProductionLog::Options options);

  std::string url_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stop_ = false;
  bool have_ = false;  // a reading is there
  Reading latest_;
  std::chrono::steady_clock::time_point read_at_{};   // when the latest reading began
  std::chrono::steady_clock::time_point asked_at_{};  // the last Latest()
  std::thread thread_;
};

class LineServer {
 public:
  // `reader` outlives the server. `title` heads the page; `chartjs_path` is the Chart.js it
  // serves.
  LineServer(LineReader& reader, std::string title, const std::string& chartjs_path);
  ~LineServer();
  LineServer(const LineServer&) = delete;
  LineServer& operator=(const LineServer&) = delete;

  // Listens on `listen` ("ADDR:PORT", ":PORT" or "PORT", as --metrics takes); returns where
  // ("127.0.0.1:8080"). Throws std::runtime_error naming --listen when it cannot.
  std::string Listen(const std::string& listen);

  // The figures' JSON (LineReader::Latest). Throws LogError when the log could not be read.
  std::string Figures();

 private:
  LineReader& reader_;
  std::string page_;
  std::string chartjs_;  // empty: not installed
  std::unique_ptr<QHttpServer> http_;
};

// Runs `log serve` for `request` until SIGINT or SIGTERM; needs a QCoreApplication. Returns the
// exit status: 0 after a signal, 1 when the log cannot be read, 2 for a bad --listen or --log.
int ServeLine(const LogRequest& request, std::ostream& out, std::ostream& err);

}  // namespace velta
