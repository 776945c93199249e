/*
 * Serves a live page of the production line over HTTP, with a background thread doing the log
 * reading. LineReader's thread refreshes one shared reading while somebody asks for it, and the
 * request handlers take copies of it under a mutex, so more browsers do not mean more reads. A
 * failed read travels as text in the reading, turns back into a LogError in Figures, and ends as a
 * 503 answer or, at start-up, as an exit status. ServeLine runs the event loop until a signal
 * stops it.
 */
#include "line_server.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QHttpServerResponse>
#include <QSocketNotifier>
#include <stdexcept>

#include "line_live.h"
#include "line_report_html.h"
#include "log_target.h"
#include "metrics.h"
#include "metrics_server.h"

namespace velta {
namespace {

using Status = QHttpServerResponse::StatusCode;

QHttpServerResponse Text(const char* text, Status status) {
  return QHttpServerResponse("text/plain; charset=utf-8", QByteArray(text), status);
}

// The page's headers: nothing may load from elsewhere, whatever a text in the log holds.
QHttpServerResponse Guarded(QHttpServerResponse response) {
  // default-src also covers kinds not listed, such as fetch requests, so the page can ask this
  // server for its figures but no other host.
  response.setHeader("Content-Security-Policy",
                     "default-src 'self'; script-src 'self' 'unsafe-inline'; "
                     "style-src 'self' 'unsafe-inline'; img-src 'self' data:");
  response.setHeader("X-Content-Type-Options", "nosniff");
  // Keeps browsers from storing answers, so a repeated request for the figures reaches the server.
  response.setHeader("Cache-Control", "no-store");
  return response;
}

// A route that answers GET without a query string with `answer`; 405 and 400 otherwise.
template <typename Answer>
auto GetOnly(Answer answer) {
  // The answer is copied into the handler, which lives on in the route after this call has
  // returned. The method is checked first, so a POST with a query gets 405, not 400.
  return [answer](const QHttpServerRequest& request) {
    if (request.method() != QHttpServerRequest::Method::Get) {
      QHttpServerResponse refused = Text("only GET answers here\n", Status::MethodNotAllowed);
      refused.setHeader("Allow", "GET");
      return refused;
    }
    if (!request.query().isEmpty() || request.url().hasFragment())
      return Text("this page takes no query\n", Status::BadRequest);
    return Guarded(answer());
  };
}

// OnStopSignal writes to [1] and ServeLine's notifier watches [0]. They are global because a
// signal handler can be given no context of its own.
int g_stop_pipe[2] = {-1, -1};

void OnStopSignal(int) {
  // write is among the few calls allowed in a signal handler. Its result is ignored because a full
  // pipe already holds a byte that will stop the loop.
  const char c = 1;
  [[maybe_unused]] const ssize_t n = write(g_stop_pipe[1], &c, 1);
}

}  // namespace

LineReader::LineReader(const LogTarget& target, ProductionLog::Options options) {
  LogTarget named = target;
  // As the log names itself: a SQLite file by its absolute path.
  if (named.kind == LogTarget::Kind::kSqlite)
    named.path = QFileInfo(QString::fromStdString(named.path)).absoluteFilePath().toStdString();
  url_ = named.Url();
  // Set before the thread starts, so it needs no lock here, and it counts as a first request.
  asked_at_ = std::chrono::steady_clock::now();
  thread_ = std::thread([this, target, options] { Run(target, options); });
}

LineReader::~LineReader() {
  {
    // Setting the flag under the mutex keeps the thread from missing it between testing its
    // condition and going to sleep.
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  // Waits for a reading in progress to finish.
  thread_.join();
}

void LineReader::Run(const LogTarget& target, ProductionLog::Options options) {
  // A ProductionLog belongs to the thread that made it.
  std::unique_ptr<ProductionLog> log;
  // A log that fails to open does not end the thread: the reason is kept and handed out with every
  // reading, so Latest gets an answer instead of waiting forever.
  std::string broken;
  try {
    log = std::make_unique<ProductionLog>(target, std::move(options));
  } catch (const std::exception& e) {
    broken = e.what();
  }
  LineLiveMemory memory;
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    // Taken before the read, so a reading's age counts from the moment its data may be from, not
    // from when it was finished.
    const auto began = std::chrono::steady_clock::now();
    // The read runs unlocked, so Latest can hand out the previous reading meanwhile.
    lock.unlock();
    Reading reading;
    try {
      if (!log) throw LogError(broken);
      reading.json = LineLiveJson(BuildLineLive(*log, UtcNow(), &memory));
    } catch (const std::exception& e) {
      reading.error = e.what();
    }
    lock.lock();
    latest_ = std::move(reading);
    read_at_ = began;
    have_ = true;
    changed_.notify_all();
    // The next reading a second after this one began, and only while someone is watching.
    changed_.wait_until(lock, began + kEvery, [this] { return stop_; });
    // Passes at once if someone asked within kIdleAfter. Otherwise the thread sleeps with no
    // timeout until Latest renews asked_at_ and notifies, or the destructor sets stop_.
    changed_.wait(lock, [this] {
      return stop_ || std::chrono::steady_clock::now() - asked_at_ < kIdleAfter;
    });
  }
}

LineReader::Reading LineReader::Latest() {
  std::unique_lock<std::mutex> lock(mutex_);
  // Fixed on entry and not renewed while waiting: a reading that begins after this call gives a
  // negative age and is accepted, however long it takes.
  const auto now = std::chrono::steady_clock::now();
  asked_at_ = now;
  changed_.notify_all();
  // After a quiet spell the latest reading is old: wait for the one this call set off.
  changed_.wait(lock, [this, now] { return have_ && now - read_at_ < kStaleAfter; });
  return latest_;
}

LineServer::LineServer(LineReader& reader, std::string title, const std::string& chartjs_path)
    : reader_(reader), page_(LineLivePage(title)), http_(std::make_unique<QHttpServer>()) {
  QFile library(QString::fromStdString(chartjs_path));
  // Read once at start. A file that cannot be opened leaves chartjs_ empty; /chart.js then answers
  // 404 and the other routes work as usual.
  if (library.open(QIODevice::ReadOnly)) chartjs_ = library.readAll().toStdString();
  // The handlers capture this, so the server must not be moved while http_ exists.
  http_->route("/", GetOnly([this] {
                 return QHttpServerResponse("text/html; charset=utf-8",
                                            QByteArray::fromStdString(page_));
               }));
  http_->route(
      "/api/line", GetOnly([this] {
        try {
          return QHttpServerResponse("application/json", QByteArray::fromStdString(Figures()));
        } catch (const LogError& e) {
          return QHttpServerResponse("text/plain; charset=utf-8",
                                     QByteArray::fromStdString(std::string(e.what()) + "\n"),
                                     Status::ServiceUnavailable);
        }
      }));
  http_->route("/chart.js", GetOnly([this, chartjs_path] {
                 if (chartjs_.empty())
                   return QHttpServerResponse(
                       "text/plain; charset=utf-8",
                       QByteArray::fromStdString("Chart.js is not installed at " + chartjs_path +
                                                 " (Debian package libjs-chart.js)\n"),
                       Status::NotFound);
                 return QHttpServerResponse("text/javascript", QByteArray::fromStdString(chartjs_));
               }));
  http_->setMissingHandler([](const QHttpServerRequest&, QHttpServerResponder&& responder) {
    responder.write("not found: the line is at /, its figures at /api/line\n",
                    "text/plain; charset=utf-8", QHttpServerResponder::StatusCode::NotFound);
  });
}

// Defined here because unique_ptr needs the full type of QHttpServer to destroy it.
LineServer::~LineServer() = default;

std::string LineServer::Listen(const std::string& listen) {
  const production::MetricsAddress address = production::ParseMetricsAddress(listen, "--listen");
  return production::ListenHttp(*http_, address, "--listen");
}

std::string LineServer::Figures() {
  LineReader::Reading reading = reader_.Latest();
  if (!reading.error.empty()) throw LogError(reading.error);
  // Latest returned a copy, so moving the text out leaves the shared reading intact.
  return std::move(reading.json);
}

int ServeLine(const LogRequest& a, std::ostream& out, std::ostream& err) {
  const std::string me = "velta-cli log serve: ";
  LogTarget target;
  if (const int status = RequestedLogTarget(a, true, me, err, target)) return status;
  ProductionLog::Options options;
  // The reader's thread may call this, so it refers only to err and me, which both outlive the
  // reader.
  options.notice = [&err, &me](const std::string& message) { err << me << message << "\n"; };
  // The page only reads: the log is neither created nor migrated, so a role that may only
  // SELECT serves it.
  options.read_only = true;
  // Declared before the server, which uses it, and therefore destroyed after it.
  LineReader reader(target, options);
  try {
    LineServer server(reader, "Line " + reader.Url(),
                      a.chartjs_path.empty() ? kChartJsPath : a.chartjs_path);
    server.Figures();  // a log that cannot be read is said now, not on the first page
    const std::string where = server.Listen(a.listen);
    out << "serving the line at http://" << where << "/ (Ctrl-C stops)" << std::endl;

    // The pipe must exist before the handlers are installed, as they write to it. O_NONBLOCK keeps
    // a full pipe from blocking the handler.
    if (pipe2(g_stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
      err << me << "cannot watch for signals\n";
      return 1;
    }
    struct sigaction action = {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // Brings the signal into the event loop, where quit may be called. A signal that comes before
    // exec is not lost: its byte waits in the pipe and the notifier fires once the loop runs.
    QSocketNotifier stop(g_stop_pipe[0], QSocketNotifier::Read);
    QObject::connect(&stop, &QSocketNotifier::activated, [] { QCoreApplication::quit(); });
    QCoreApplication::exec();
    out << "stopped\n";
    return 0;
  } catch (const production::SetupError& e) {
    // Setup errors exit with 2, log errors with 1, so a calling script can tell them apart.
    err << me << e.what() << "\n";
    return 2;
  } catch (const LogError& e) {
    err << me << e.what() << "\n";
    return 1;
  }
}

}  // namespace velta
