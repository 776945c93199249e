// `velta-cli log serve` as a shift lead's browser meets it: the program runs over a log written
// a moment ago, its figures are those of `log report` over the same hour, it follows new rows,
// refuses bad requests without falling over, and Debian's chromium, headless and with
// networking off, draws the page, refreshes it and shows a log's HTML as text.
#include <gtest/gtest.h>
#include <signal.h>

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <sstream>

#include "log_command.h"
#include "processes.h"
#include "test_runs.h"

namespace velta {
namespace {

constexpr const char* kScriptCause = "<script>document.title='owned'</script> stalled";

std::string MinutesAgo(const QDateTime& now, int minutes) {
  return now.addSecs(-60 * minutes).toString("yyyy-MM-ddTHH:mm:ss.zzzZ").toStdString();
}

// A line as it was a moment ago: bench-a's two slots in the hour, bench-b (rows without slots)
// once, bench-c last two hours ago. Board a fails then passes, b passes, c fails with HTML in
// its error; bench-a's last run reached no chip.
std::vector<RunRecord> RecentRuns(const QDateTime& now) {
  struct Row {
    int minutes_ago;
    const char* bench;
    int slot;  // 0: none
    const char* uid;
    const char* result;
    const char* error;
  } rows[] = {
      {50, "bench-a", 1, "a", "error", "read-back differs at 0x08000400"},
      {45, "bench-a", 1, "a", "done", ""},
      {40, "bench-a", 2, "b", "done", ""},
      {30, "bench-a", 2, "c", "error", kScriptCause},
      {20, "bench-b", 0, "d", "done", ""},
      {120, "bench-c", 1, "e", "done", ""},
      {10, "bench-a", 1, nullptr, "bench", "no answer"},
  };
  std::vector<RunRecord> runs;
  int n = 500;
  for (const Row& row : rows) {
    RunRecord r = testing::SampleRun(n++);
    r.kind = "program";
    r.started_at = r.finished_at = MinutesAgo(now, row.minutes_ago);
    r.host = r.bench = row.bench;
    r.slot = row.slot ? std::optional<int64_t>(row.slot) : std::nullopt;
    r.port = row.slot ? "/dev/ttyUSB" + std::to_string(row.slot - 1) : "COM 7";
    r.uid = row.uid ? std::optional<std::string>(std::string(23, '0') + row.uid) : std::nullopt;
    r.result = row.result;
    r.error = row.error;
    r.seconds = 20;
    r.chip_id = "0410";
    r.chip_name = "STM32F10x MD 128k";
    runs.push_back(r);
  }
  return runs;
}

struct Reply {
  int status = 0;  // 0: no answer
  QByteArray body;
};

// One request as raw bytes over a new connection; its answer, read up to its Content-Length
// (or to the connection's end). No answer: status 0.
Reply Send(quint16 port, const QByteArray& request) {
  QTcpSocket socket;
  socket.connectToHost("127.0.0.1", port);
  if (!socket.waitForConnected(10000)) return {};
  socket.write(request);
  socket.waitForBytesWritten(10000);
  QByteArray answer;
  Reply reply;
  for (;;) {
    answer += socket.readAll();
    const qsizetype end_of_head = answer.indexOf("\r\n\r\n");
    if (end_of_head >= 0 && answer.startsWith("HTTP/1.1 ")) {
      const QRegularExpression length("\r\ncontent-length: *(\\d+)",
                                      QRegularExpression::CaseInsensitiveOption);
      const auto m = length.match(QString::fromLatin1(answer.left(end_of_head)));
      const qsizetype body = answer.size() - end_of_head - 4;
      if (m.hasMatch() && body >= m.captured(1).toLongLong()) {
        reply.status = answer.mid(9, 3).toInt();
        reply.body = answer.mid(end_of_head + 4);
        return reply;
      }
    }
    if (socket.state() != QAbstractSocket::ConnectedState || !socket.waitForReadyRead(10000)) break;
  }
  answer += socket.readAll();
  const qsizetype end_of_head = answer.indexOf("\r\n\r\n");
  if (!answer.startsWith("HTTP/1.1 ") || end_of_head < 0) return reply;
  reply.status = answer.mid(9, 3).toInt();
  reply.body = answer.mid(end_of_head + 4);
  return reply;
}

Reply Get(quint16 port, const QByteArray& target, const QByteArray& method = "GET") {
  return Send(port, method + " " + target +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                        "Content-Length: 0\r\n\r\n");
}

QJsonObject JsonOf(const QByteArray& text) {
  return QJsonDocument::fromJson(text).object();
}

class LineServe : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    url_ = "sqlite:" + dir_.filePath("production.db").toStdString();
    for (const RunRecord& r : RecentRuns(QDateTime::currentDateTimeUtc())) Write(r);
    // A free port: the kernel's choice, given back for the server to take.
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    port_ = probe.serverPort();
    probe.close();
    output_ = dir_.filePath("serve.txt").toStdString();
    pid_ = testing::Spawn({VELTA_CLI_PATH, "log", "serve", "--listen",
                           "127.0.0.1:" + std::to_string(port_), "--log", url_},
                          output_);
    ASSERT_GT(pid_, 0);
    for (int i = 0; i < 600 && testing::ReadFile(output_).find("serving") == std::string::npos; ++i)
      QThread::msleep(100);
    ASSERT_NE(testing::ReadFile(output_).find("serving the line at http://127.0.0.1:"),
              std::string::npos)
        << testing::ReadFile(output_);
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      EXPECT_EQ(testing::Wait(pid_), 0) << "a signal stops the server cleanly\n"
                                        << testing::ReadFile(output_);
    }
  }
  void Write(const RunRecord& r) {
    ProductionLog::Options o;
    o.spool_path = dir_.filePath("spool.db").toStdString();
    ProductionLog log(ParseLogTarget(url_), o);
    ASSERT_EQ(log.Write(r), ProductionLog::WriteResult::kDelivered);
  }

  QTemporaryDir dir_;
  std::string url_, output_;
  quint16 port_ = 0;
  pid_t pid_ = -1;
};

// A bench or slot of /api/line by its name (and slot number; 0 for a row without one).
QJsonObject PlaceOf(const QJsonArray& list, const QString& bench, int slot = -1) {
  for (const QJsonValue& v : list) {
    const QJsonObject o = v.toObject();
    if (o["bench"].toString() == bench && (slot < 0 || o["slot"].toInt(0) == slot)) return o;
  }
  return {};
}

TEST_F(LineServe, ItsFiguresAreTheReportsOverTheSameHourWithWhoIsThere) {
  const Reply reply = Get(port_, "/api/line");
  ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
  const QJsonObject live = JsonOf(reply.body);
  const QJsonObject report = live["report"].toObject();

  // One code path: `log report --json` over the hour the page shows says the same.
  std::ostringstream out, err;
  ASSERT_EQ(RunLogCommand({"report", "--json", "--log", url_, "--since",
                           report["since"].toString().toStdString(), "--until",
                           report["until"].toString().toStdString()},
                          out, err),
            0)
      << err.str();
  EXPECT_EQ(report, JsonOf(QByteArray::fromStdString(out.str())));
  EXPECT_EQ(report["total"].toObject()["runs"].toInt(), 5);

  // Boards of the hour (its rate per hour) and first passes per bench and slot, worked out from
  // the rows by hand; bench-c, idle for two hours, is there with none.
  const struct {
    const char* bench;
    int slot;  // -1: the bench; 0: a row without a slot
    int boards_per_hour, errors, first_pass_boards;
    double first_pass_yield;  // -1: none
  } places[] = {
      {"bench-a", -1, 4, 2, 3, 0.3333}, {"bench-a", 1, 2, 1, 1, 0.0}, {"bench-a", 2, 2, 1, 2, 0.5},
      {"bench-b", -1, 1, 0, 1, 1.0},    {"bench-b", 0, 1, 0, 1, 1.0}, {"bench-c", -1, 0, 0, 0, -1},
      {"bench-c", 1, 0, 0, 0, -1},
  };
  for (const auto& p : places) {
    const QJsonObject o = p.slot < 0 ? PlaceOf(live["benches"].toArray(), p.bench)
                                     : PlaceOf(live["slots"].toArray(), p.bench, p.slot);
    SCOPED_TRACE(std::string(p.bench) + " slot " + std::to_string(p.slot));
    ASSERT_FALSE(o.isEmpty());
    EXPECT_EQ(o["boards_per_hour"].toInt(), p.boards_per_hour);
    EXPECT_EQ(o["errors"].toInt(), p.errors);
    EXPECT_EQ(o["first_pass_boards"].toInt(), p.first_pass_boards);
    if (p.first_pass_yield < 0) {
      EXPECT_TRUE(o["first_pass_yield"].isNull());
    } else {
      EXPECT_DOUBLE_EQ(o["first_pass_yield"].toDouble(), p.first_pass_yield);
    }
  }
  // How long since each bench's last run: bench-a's is the run that reached no chip.
  const auto idle = [&](const char* bench) {
    return PlaceOf(live["benches"].toArray(), bench)["idle_s"].toDouble();
  };
  EXPECT_GE(idle("bench-a"), 600);
  EXPECT_LT(idle("bench-a"), 1200);
  EXPECT_GE(idle("bench-c"), 7200);
  // The newest failures first, with their causes as the report words them.
  const QJsonArray failures = live["failures"].toArray();
  ASSERT_EQ(failures.size(), 2);
  EXPECT_EQ(failures[0].toObject()["cause"].toString().toStdString(), kScriptCause);
  EXPECT_EQ(failures[0].toObject()["slot"].toInt(), 2);
  EXPECT_EQ(failures[1].toObject()["cause"].toString(), "read-back differs at 0x0800xxxx");
  EXPECT_EQ(failures[1].toObject()["chip"].toString(), "STM32F10x MD 128k");
}

TEST_F(LineServe, ANewRowIsInTheNextFigures) {
  const int before =
      JsonOf(Get(port_, "/api/line").body)["report"].toObject()["total"].toObject()["runs"].toInt();
  RunRecord r = RecentRuns(QDateTime::currentDateTimeUtc())[2];
  r.id = NewRunId();
  r.uid = std::string(23, '0') + "f";
  r.started_at = r.finished_at = UtcNow();
  Write(r);
  // The figures are read again once a second at most: ask until they move.
  int after = before;
  for (int i = 0; i < 300 && after == before; ++i) {
    QThread::msleep(100);
    after = JsonOf(Get(port_, "/api/line").body)["report"]
                .toObject()["total"]
                .toObject()["runs"]
                .toInt();
  }
  EXPECT_EQ(after, before + 1);
}

TEST_F(LineServe, BadRequestsAre4xxAndTheServerGoesOn) {
  const struct {
    const char* method;
    const char* target;
    int status;
  } cases[] = {
      {"GET", "/", 200},
      {"GET", "/api/line", 200},
      {"GET", "/nowhere", 404},
      {"GET", "/api/line/x", 404},
      {"POST", "/api/line", 405},
      {"DELETE", "/", 405},
      {"GET", "/api/line?since=1", 400},
      {"GET", "/?x", 400},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Get(port_, c.target, c.method).status, c.status) << c.method << " " << c.target;
  // Chart.js comes from us, or a 404 that names the package when it is not installed.
  const int chart = Get(port_, "/chart.js").status;
  EXPECT_TRUE(chart == 200 || chart == 404) << chart;

  // Requests no browser sends: each answered 4xx or closed, and the next request is served.
  for (const QByteArray& junk :
       {QByteArray("BLAH\r\n\r\n"), QByteArray("GET\r\n\r\n"),
        QByteArray("GET /\x01 HTTP/1.1\r\nHost: x\r\n\r\n"), QByteArray(8192, 'A') + "\r\n\r\n",
        QByteArray("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)}) {
    const Reply reply = Send(port_, junk);
    EXPECT_TRUE(reply.status == 0 || (reply.status >= 400 && reply.status < 500))
        << reply.status << " for " << junk.left(20).toStdString();
    EXPECT_EQ(Get(port_, "/api/line").status, 200) << "after " << junk.left(20).toStdString();
  }
}

// A bad or taken --listen, or no log, stops it before it serves, saying why.
TEST_F(LineServe, RefusesABadOrTakenAddressAndAMissingLog) {
  const std::string taken = "127.0.0.1:" + std::to_string(port_);
  const struct {
    std::vector<std::string> args;
    int status;
    std::string says;
  } cases[] = {
      {{"--listen", "nonsense", "--log", url_}, 2, "bad value for --listen: 'nonsense'"},
      {{"--listen", "1.2.3:80", "--log", url_}, 2, "bad value for --listen"},
      {{"--listen", taken, "--log", url_}, 2, "--listen " + taken + ": "},
      {{"--listen", "9", "--log", "sqlite:" + dir_.filePath("none.db").toStdString()},
       1,
       "no production log at"},
  };
  for (const auto& c : cases) {
    const std::string output = dir_.filePath("refused.txt").toStdString();
    std::remove(output.c_str());
    std::vector<std::string> argv = {VELTA_CLI_PATH, "log", "serve"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(testing::Run(argv, output), c.status) << c.args[1];
    EXPECT_NE(testing::ReadFile(output).find(c.says), std::string::npos)
        << testing::ReadFile(output);
  }
}

TEST_F(LineServe, ChromiumDrawsRefreshesAndShowsTheLogsHtmlAsText) {
  const QString chromium = QStandardPaths::findExecutable("chromium");
  ASSERT_FALSE(chromium.isEmpty()) << "chromium is not installed (scripts/setup installs it)";
  const QString page = QString("http://127.0.0.1:%1/").arg(port_);
  // A bench without runs that told its status long ago, with HTML in its texts.
  {
    BenchStatus quiet = testing::SampleStatus("bench-z", "2026-12-16T10:00:00Z", "<b>odd</b>");
    quiet.version = "<i>9</i>";
    ProductionLog::Options o;
    o.spool_path = dir_.filePath("spool.db").toStdString();
    ProductionLog log(ParseLogTarget(url_), o);
    ASSERT_EQ(log.WriteStatus(quiet), ProductionLog::WriteResult::kDelivered);
  }
  for (int i = 0; i < 100 && !Get(port_, "/api/line").body.contains("bench-z"); ++i)
    QThread::msleep(100);
  // Nothing from elsewhere: the page names no other host.
  const QByteArray html = Get(port_, "/").body;
  EXPECT_FALSE(html.contains("http://") || html.contains("https://")) << html.toStdString();
  QProcess browser;
  browser.start(chromium,
                {"--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                 "--user-data-dir=" + dir_.filePath("chromium-profile"),
                 // No network: names resolve to nothing, requests go to a proxy that
                 // is not there; only loopback, where the page is, is reached.
                 "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
                 "--proxy-server=127.0.0.1:9", "--virtual-time-budget=16000", "--dump-dom", page});
  ASSERT_TRUE(browser.waitForFinished(180000)) << "chromium did not finish";
  const std::string errors = browser.readAllStandardError().toStdString();
  EXPECT_EQ(browser.exitCode(), 0) << errors;
  const QString dom = QString::fromUtf8(browser.readAllStandardOutput());
  ASSERT_FALSE(dom.isEmpty()) << errors;

  // It fetched the figures more than once (every 5 s of the page's time).
  const QRegularExpression refreshes("data-refreshes=\"(\\d+)\"");
  EXPECT_GE(refreshes.match(dom).captured(1).toInt(), 2) << dom.toStdString();
  // Its figures are the log's, in the tiles and the tables.
  for (const char* shown : {
           "id=\"k-boards\">5</b>",
           "id=\"k-fpy\">50.0 %</b>",
           "<td>bench-a</td><td class=\"idle\">idle</td>",
           "<td>bench-c</td><td class=\"away\">away</td>",
           "<td>bench-a</td><td>2</td><td class=\"idle\">idle</td>",
           "<td class=\"n\">2</td><td class=\"n\">1</td><td class=\"n\">50.0 %</td>",
           "<td>bench-a</td><td>1</td><td>STM32F10x MD 128k</td>"
           "<td>read-back differs at 0x0800xxxx</td>",
       }) {
    EXPECT_TRUE(dom.contains(QString::fromUtf8(shown))) << shown << "\n" << dom.toStdString();
  }
  // A bench's status: offline, its slots' states, its version, as text.
  EXPECT_TRUE(dom.contains("<td>bench-z</td><td class=\"away\">offline</td>"));
  EXPECT_TRUE(dom.contains("<td>1: &lt;b&gt;odd&lt;/b&gt;, 2: no port</td>"));
  EXPECT_TRUE(dom.contains("<td>&lt;i&gt;9&lt;/i&gt;</td>"));
  EXPECT_FALSE(dom.contains("<i>9</i>"));
  // The HTML in a log row is text on the page, never an element: the title is untouched.
  EXPECT_TRUE(dom.contains("<td>&lt;script&gt;document.title='owned'&lt;/script&gt; stalled</td>"));
  EXPECT_FALSE(dom.contains("<script>document.title"));
  EXPECT_FALSE(dom.contains("<title>owned"));
  // With Chart.js installed the chart drew the hour's boards of every bench.
  if (Get(port_, "/chart.js").status == 200) {
    EXPECT_TRUE(dom.contains("data-chart-total=\"5\""));
  }
}

}  // namespace
}  // namespace velta
