// Reading the log: the daily summary, export as CSV and JSON, the history of one chip, and the
// `log` command over a small SQLite fixture.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <map>
#include <sstream>

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

#include "line_figures.h"
#include "line_runs.h"
#include "log_command.h"
#include "log_report.h"
#include "production_log.h"
#include "test_runs.h"

namespace velta {
namespace {

using testing::SampleRun;

// A short session: on day 1 chip X fails once then passes, Y passes, Z only fails, one chip
// without a readable ID passes; another image runs once; on day 2 X is programmed again, with
// read-out protection, and verified.
std::vector<RunRecord> Session() {
  struct Row {
    int n;
    const char* started_at;
    const char* uid;  // nullptr: not read
    const char* image;
    const char* result;
    double seconds;
  } rows[] = {
      {1, "2026-12-15T09:00:00.000Z", "0000000000000000000000aa", "demo.s19", "error", 3.0},
      {2, "2026-12-15T09:01:00.000Z", "0000000000000000000000aa", "demo.s19", "done", 21.0},
      {3, "2026-12-15T09:02:00.000Z", "0000000000000000000000bb", "demo.s19", "done", 20.0},
      {4, "2026-12-15T09:03:00.000Z", "0000000000000000000000cc", "demo.s19", "error", 5.0},
      {5, "2026-12-15T09:04:00.000Z", nullptr, "demo.s19", "done", 24.0},
      {6, "2026-12-15T10:00:00.000Z", "0000000000000000000000dd", "boot.hex", "done", 8.5},
      {7, "2026-12-16T07:00:00.000Z", "0000000000000000000000aa", "demo.s19", "done", 22.0},
      {8, "2026-12-16T07:30:00.000Z", "0000000000000000000000aa", "demo.s19", "done", 4.0},
      // A port where nothing answered, and a board taken away mid-run: neither is a board's
      // result.
      {9, "2026-12-16T08:00:00.000Z", nullptr, "demo.s19", "bench", 10.0},
      {10, "2026-12-16T08:01:00.000Z", "0000000000000000000000ee", "demo.s19", "removed", 6.0},
  };
  std::vector<RunRecord> runs;
  for (const Row& row : rows) {
    RunRecord r = SampleRun(row.n);
    r.started_at = r.finished_at = row.started_at;
    r.uid = row.uid ? std::optional<std::string>(row.uid) : std::nullopt;
    r.image_name = row.image;
    r.image_sha256 = std::string(64, row.image[0] == 'd' ? 'd' : 'b');
    r.result = row.result;
    r.error = r.result == "error"  ? "Error at 0x08000400, \"read back\""
              : r.result == "done" ? ""
                                   : "no progress for 10 s at Connecting (no answer)";
    r.seconds = row.seconds;
    r.serial = std::nullopt;
    r.kind = row.n == 8 ? "verify" : "program";  // X read back the next day; not a device run
    r.read_protected = row.n == 7;
    r.bench = "bench-a";  // one fixture's first slot
    r.slot = 1;
    runs.push_back(r);
  }
  return runs;
}

TEST(LogReport, SummaryPerDayAndImage) {
  const std::vector<SummaryRow> rows = Summarise(Session());
  ASSERT_EQ(rows.size(), 3u);
  const SummaryRow& demo = rows[1];  // day 1 sorts "boot.hex" first
  EXPECT_EQ(demo.day, "2026-12-15");
  EXPECT_EQ(demo.image_name, "demo.s19");
  // Boards, runs done and failed, and first passes in the line report's words: the empty port
  // and the board taken away are no boards and change no yield.
  EXPECT_EQ(demo.boards, 4);  // X, Y, Z and the chip without an ID
  EXPECT_EQ(demo.done, 3);    // runs
  EXPECT_EQ(demo.failed, 2);  // runs
  EXPECT_EQ(rows[2].bench_faults, 1);
  EXPECT_EQ(demo.first_pass_boards, 4);
  EXPECT_DOUBLE_EQ(demo.first_pass_yield.value(), 0.5);  // Y and the one without an ID
  EXPECT_DOUBLE_EQ(demo.median_seconds.value(), 21.0);   // of 20, 21, 24
  // X on day 2 is a board of that day, but its first pass was on day 1; its verify run is in
  // neither its boards nor its median.
  EXPECT_EQ(rows[2].first_pass_yield, std::nullopt);
  EXPECT_EQ(
      SummaryText(rows),
      "day         bench    slot  image     sha256         boards  done  failed  bench  "
      "first-pass  median s\n"
      "2026-12-15  bench-a  1     boot.hex  bbbbbbbbbbbb        1     1       0      0     "
      "100.0 %       8.5\n"
      "2026-12-15  bench-a  1     demo.s19  dddddddddddd        4     3       2      0      "
      "50.0 %      21.0\n"
      "2026-12-16  bench-a  1     demo.s19  dddddddddddd        1     1       0      1      "
      "     -      22.0\n"
      "boards: chips by unique ID with a run done or failed; done, failed, bench: runs "
      "(bench: no chip answered);\nfirst-pass: boards whose first run in the log was done.\n");
  // From day 2 on, X's first pass still lies on day 1.
  const std::vector<SummaryRow> later = Summarise(Session(), "2026-12-16T00:00:00.000Z");
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].first_pass_boards, 0);
  EXPECT_EQ(SummaryText({}), "no runs\n");
}

TEST(LogReport, ExportKeepsEveryFieldAndItsAbsence) {
  const std::vector<RunRecord> runs = Session();
  const std::string csv = RunsToCsv(runs);
  std::istringstream lines(csv);
  std::string header, first;
  std::getline(lines, header);
  std::getline(lines, first);
  EXPECT_EQ(header,
            "id,started_at,finished_at,host,port,chip_id,chip_name,bootloader,uid,image_sha256,"
            "image_name,result,error,seconds,baud,record_size,serial,kind,protected,bench,slot\r");
  EXPECT_EQ(first, runs[0].id +
                       ",2026-12-15T09:00:00.000Z,2026-12-15T09:00:00.000Z,bench-1,"
                       "/dev/ttyUSB1,0410,STM32F10x MD 128k,2.2,0000000000000000000000aa," +
                       std::string(64, 'd') +
                       ",demo.s19,error,\"Error at 0x08000400, \"\"read back\"\"\",3.000,115200,"
                       "64,,program,false,bench-a,1\r");
  EXPECT_NE(csv.find(",," + std::string(64, 'd') + ",demo.s19,done,"), std::string::npos);

  const QJsonArray array =
      QJsonDocument::fromJson(QByteArray::fromStdString(RunsToJson(runs))).array();
  ASSERT_EQ(array.size(), 10);
  const QJsonObject o = array[0].toObject();
  EXPECT_EQ(o.keys().size(), 21);
  EXPECT_EQ(o["kind"].toString(), "program");
  EXPECT_EQ(o["protected"], QJsonValue(false));
  EXPECT_EQ(array[6].toObject()["protected"], QJsonValue(true));
  EXPECT_EQ(array[7].toObject()["kind"].toString(), "verify");
  EXPECT_NE(csv.find(",64,,verify,false,bench-a,1\r\n"), std::string::npos);
  EXPECT_EQ(o["error"].toString().toStdString(), runs[0].error);
  EXPECT_EQ(o["seconds"].toDouble(), 3.0);
  EXPECT_EQ(o["baud"].toInt(), 115200);
  EXPECT_TRUE(o["serial"].isNull());
  EXPECT_TRUE(array[4].toObject()["uid"].isNull());
  EXPECT_EQ(array[3].toObject()["uid"].toString(), "0000000000000000000000cc");
  // Keys in the columns' order, as in the CSV header.
  const std::string json = RunsToJson({runs[0]});
  std::string keys;
  for (size_t at = json.find("\n    \""); at != std::string::npos;
       at = json.find("\n    \"", at + 1)) {
    const size_t from = at + 6;
    keys += (keys.empty() ? "" : ",") + json.substr(from, json.find('"', from) - from);
  }
  EXPECT_EQ(keys + "\r", header);
  EXPECT_EQ(RunsToJson({}), "[]\n");
}

class LogCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    url_ = "sqlite:" + dir_.filePath("production.db").toStdString();
    ProductionLog::Options o;
    o.spool_path = dir_.filePath("spool.db").toStdString();
    ProductionLog log(ParseLogTarget(url_), o);
    for (const RunRecord& r : Session()) log.Write(r);
    qputenv("XDG_DATA_HOME", dir_.path().toUtf8());  // the command's spool: the fixture's
  }
  void TearDown() override { qunsetenv("XDG_DATA_HOME"); }
  int Command(std::vector<std::string> args) {
    out_.str("");
    err_.str("");
    return RunLogCommand(args, out_, err_);
  }
  QTemporaryDir dir_;
  std::string url_;
  std::ostringstream out_, err_;
};

TEST_F(LogCommand, ExportSummaryFindAndFlush) {
  EXPECT_EQ(Command({"export", "--log", url_}), 0) << err_.str();
  EXPECT_EQ(out_.str(), RunsToCsv(Session()));
  EXPECT_EQ(Command({"export", "--format=json", "--since", "2026-12-16", "--log=" + url_}), 0);
  EXPECT_EQ(QJsonDocument::fromJson(QByteArray::fromStdString(out_.str())).array().size(), 4);
  EXPECT_EQ(Command({"export", "--since", "2026-12-15T11:00:00+01:00", "--log", url_}), 0);
  const std::string csv = out_.str();
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 6);  // header and 5 runs

  EXPECT_EQ(Command({"summary", "--log", url_}), 0);
  EXPECT_EQ(out_.str(), SummaryText(Summarise(Session())));

  EXPECT_EQ(Command({"find", "0000000000000000000000AA", "--log", url_}), 0);
  std::istringstream history(out_.str());
  std::string line;
  std::getline(history, line);
  EXPECT_EQ(line, "chip 0000000000000000000000aa: STM32F10x MD 128k (0410), 4 runs");
  std::getline(history, line);
  EXPECT_EQ(line.substr(0, 39), "2026-12-15T09:00:00.000Z  error  demo.s");
  std::getline(history, line);
  std::getline(history, line);
  EXPECT_NE(
      line.find("  done   demo.s19 dddddddddddd  bench-1 /dev/ttyUSB1  22.000 s  protected  run"),
      std::string::npos)
      << line;
  std::getline(history, line);
  EXPECT_EQ(line.substr(0, 47), "2026-12-16T07:30:00.000Z  done   verify  demo.s");
  EXPECT_EQ(Command({"find", "0000000000000000000000ff", "--log", url_}), 1);
  EXPECT_EQ(out_.str(), "no runs of chip 0000000000000000000000ff\n");

  EXPECT_EQ(Command({"flush", "--log", url_}), 0);
  EXPECT_EQ(out_.str(), "delivered 0 spooled runs to " + url_ + "\n");
}

// The station's tile shows the last 8 digits of a unique ID: they find every chip that ends so.
TEST_F(LogCommand, FindTakesTheLastDigitsOfAUniqueId) {
  {
    ProductionLog::Options o;
    o.spool_path = dir_.filePath("spool.db").toStdString();
    ProductionLog log(ParseLogTarget(url_), o);
    int n = 20;
    for (const char* uid : {"aaaa000000000000b784a3a9", "bbbb000000000000b784a3a9"}) {
      RunRecord r = SampleRun(n++);
      r.uid = uid;
      log.Write(r);
    }
  }
  EXPECT_EQ(Command({"find", "B784A3A9", "--log", url_}), 0) << err_.str();
  const std::string both = out_.str();
  EXPECT_EQ(
      both.rfind("2 chips whose unique ID ends in b784a3a9\n\nchip aaaa000000000000b784a3a9: ", 0),
      0u)
      << both;
  EXPECT_NE(both.find("\n\nchip bbbb000000000000b784a3a9: "), std::string::npos) << both;

  EXPECT_EQ(Command({"find", "b000000000000b784a3a9", "--log", url_}), 0);
  EXPECT_EQ(out_.str().rfind("chip bbbb000000000000b784a3a9: ", 0), 0u) << out_.str();
  EXPECT_EQ(out_.str().find("chip aaaa"), std::string::npos);

  EXPECT_EQ(Command({"find", "00b784a3", "--log", url_}), 1);
  EXPECT_EQ(out_.str(), "no chip whose unique ID ends in 00b784a3\n");
}

TEST_F(LogCommand, BadUsageAndMissingLogs) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* message;
  } cases[] = {
      {{}, 2, "which log command"},
      {{"frob"}, 2, "argument was not expected: frob"},
      {{"export", "--format", "xml"}, 2, "--format: xml not in {csv,json}"},
      {{"export", "--since", "yesterday"}, 2, "bad --since 'yesterday'"},
      {{"export", "--since", "2026-12-16T08:00:00"}, 2, "bad --since"},  // no zone
      {{"summary", "--format", "json"}, 2, "arguments were not expected: json --format"},
      {{"find"}, 2, "needs a UID"},
      {{"find", "0011"}, 2, "last 8 or more hex digits, is asked for, not '0011'"},
      {{"find", "b784a3a"}, 2, "last 8 or more hex digits"},
      {{"find", "b784a3a9%"}, 2, "last 8 or more hex digits"},
      {{"export", "--log"}, 2, "--log: 1 required URL missing"},
      {{"export", "stray"}, 2, "argument was not expected: stray"},
      {{"export", "--log", "postgresql://op:hunter2@db/prod"}, 2, "password in the URL"},
      {{"export", "--log", "sqlite:/nonexistent/velta/p.db"}, 1, "no production log at"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Command(c.args), c.status) << c.message;
    EXPECT_NE(err_.str().find(c.message), std::string::npos) << err_.str();
    EXPECT_EQ(err_.str().find("hunter2"), std::string::npos);
    EXPECT_EQ(out_.str(), "");
  }
  EXPECT_EQ(Command({"--help"}), 0);
  EXPECT_NE(out_.str().find("velta-cli log export"), std::string::npos);
}

TEST(LineFigures, CausesPercentilesAndBins) {
  const struct {
    const char* error;
    const char* cause;
  } causes[] = {
      {"read-back differs at 0x08003C40", "read-back differs at 0x0800xxxx"},
      {"differs at 0x08000000 (12 bytes differ), at 0x1FFF7800 too",
       "differs at 0x0800xxxx (12 bytes differ), at 0x1FFFxxxx too"},
      {"unknown chip 0x466", "unknown chip 0x466"},  // not an address
      {"at 0x0800", "at 0x0800"},
      {"", ""},
  };
  for (const auto& c : causes) EXPECT_EQ(FailureCause(c.error), c.cause);

  CycleTimes t;
  EXPECT_FALSE(t.Median());
  EXPECT_TRUE(t.Histogram(10).empty());
  for (double s : {2.3, 2.0, 9.99, 2.0}) t.Add(s);
  EXPECT_DOUBLE_EQ(*t.Median(), 2.0);
  EXPECT_DOUBLE_EQ(*t.Percentile(0.75), 2.3);
  EXPECT_DOUBLE_EQ(*t.Percentile(1), 9.9);
  const auto bins = t.Histogram(4);  // 2.0 to 9.9: 80 tenths in 4 bins of 2 s
  ASSERT_EQ(bins.size(), 4u);
  EXPECT_DOUBLE_EQ(bins[0].from, 2.0);
  EXPECT_DOUBLE_EQ(bins[0].to, 4.0);
  EXPECT_EQ(bins[0].count, 3);
  EXPECT_EQ(bins[3].count, 1);
  EXPECT_FALSE(BoardTally{}.Yield());
}

class LineReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    url_ = "sqlite:" + dir_.filePath("production.db").toStdString();
    ProductionLog::Options o;
    o.spool_path = dir_.filePath("spool.db").toStdString();
    ProductionLog log(ParseLogTarget(url_), o);
    for (const RunRecord& r : testing::LineRuns()) log.Write(r);
    qputenv("XDG_DATA_HOME", dir_.path().toUtf8());
  }
  void TearDown() override { qunsetenv("XDG_DATA_HOME"); }
  LogRequest Report() {
    LogRequest a;
    a.command = "report";
    a.log_url = url_;
    a.since = testing::kLineSince;
    a.until = testing::kLineUntil;
    return a;
  }
  QTemporaryDir dir_;
  std::string url_;
  std::ostringstream out_, err_;
};

TEST_F(LineReportTest, FiguresAggregatedBySqlite) {
  ProductionLog log(ParseLogTarget(url_));
  testing::ExpectLineFigures(BuildLineReport(log, testing::LineWindow()));
  testing::ExpectLineFilters(log);
  testing::ExpectDashboardViews(log);
  testing::ExpectLiveFigures(log);
}

// A day of a busy line is read from indexes: the breakdown in the order it groups by (no sort
// of the window's runs), the rest from the window's index, asking the uid index whether a board
// ran before. A change to the hour's expression or to an index that loses this keeps every
// figure and makes a report of a million runs several times slower.
TEST_F(LineReportTest, SqliteReadsTheWindowFromIndexes) {
  std::vector<std::string> plans;
  {
    QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "report-plans");
    db.setDatabaseName(dir_.filePath("production.db"));
    ASSERT_TRUE(db.open());
    for (const ProductionLog::Statement& s : LineReportStatements(testing::LineWindow(), false)) {
      QSqlQuery q(db);
      ASSERT_TRUE(q.prepare(QString::fromStdString("EXPLAIN QUERY PLAN " + s.sql)));
      for (const std::string& v : s.values) q.addBindValue(QString::fromStdString(v));
      ASSERT_TRUE(q.exec()) << q.lastError().text().toStdString();
      std::string plan;
      while (q.next()) plan += q.value(3).toString().toStdString() + "\n";
      plans.push_back(plan);
    }
  }
  QSqlDatabase::removeDatabase("report-plans");
  ASSERT_EQ(plans.size(), 3u);
  EXPECT_NE(plans[0].find("COVERING INDEX programming_runs_report"), std::string::npos) << plans[0];
  EXPECT_EQ(plans[0].find("TEMP B-TREE"), std::string::npos) << plans[0];
  EXPECT_NE(plans[1].find("COVERING INDEX programming_runs_started_at"), std::string::npos)
      << plans[1];
  EXPECT_NE(plans[1].find("COVERING INDEX programming_runs_uid"), std::string::npos) << plans[1];
}

// The live figures give each bench its status: online up to kBenchOnlineSeconds after it, then
// offline. A bench with a status and no run is listed all the same; one with runs and no
// status has none, and its other figures are what they were.
TEST_F(LineReportTest, LiveFiguresCarryEachBenchsStatusOnlineOrNot) {
  ProductionLog log(ParseLogTarget(url_));
  // At kLineUntil, bench-a told its status 15 s before, bench-quiet (no run at all) 16 s.
  const BenchStatus a = testing::SampleStatus("bench-a", "2026-12-16T09:59:45.000Z", "working");
  BenchStatus quiet = testing::SampleStatus("bench-quiet", "2026-12-16T09:59:44.000Z", "idle");
  quiet.last_board.reset();
  ASSERT_EQ(log.WriteStatus(a), ProductionLog::WriteResult::kDelivered);
  ASSERT_EQ(log.WriteStatus(quiet), ProductionLog::WriteResult::kDelivered);

  const QJsonObject live =
      QJsonDocument::fromJson(
          QByteArray::fromStdString(LineLiveJson(BuildLineLive(log, testing::kLineUntil))))
          .object();
  std::map<std::string, QJsonObject> benches;
  for (const QJsonValue& b : live["benches"].toArray())
    benches[b.toObject()["bench"].toString().toStdString()] = b.toObject();
  ASSERT_EQ(benches.size(), 3u);
  EXPECT_EQ(benches["bench-a"]["last_run"].toString(), "2026-12-16T10:00:00.000Z");
  EXPECT_EQ(benches["bench-a"]["done"].toInt(), 2);
  EXPECT_TRUE(benches["bench-b"]["status"].isNull());

  const QJsonObject on = benches["bench-a"]["status"].toObject();
  EXPECT_TRUE(on["online"].toBool());
  EXPECT_EQ(on["age_s"].toDouble(), 15);
  EXPECT_EQ(on["last_board_age_s"].toDouble(), 2);  // 1.75 s
  EXPECT_EQ(on["spool_rows"].toInt(), 3);
  EXPECT_EQ(on["version"].toString(), "1.4.0");
  EXPECT_EQ(on["host"].toString(), "host-1");
  const QJsonArray told = on["slots"].toArray();
  ASSERT_EQ(told.size(), 2);
  EXPECT_EQ(told[0].toObject()["state"].toString(), "working");
  EXPECT_EQ(told[0].toObject()["step"].toString(), "Program + Verify 0x08001200");
  EXPECT_EQ(told[1].toObject()["port"].toString(), "/dev/ttyUSB1");
  EXPECT_EQ(told[1].toObject()["step"].toString(), "<b>\"gone\"</b>");

  const QJsonObject off = benches["bench-quiet"]["status"].toObject();
  EXPECT_FALSE(off["online"].toBool());
  EXPECT_EQ(off["age_s"].toDouble(), 16);
  EXPECT_TRUE(off["last_board"].isNull());
  EXPECT_TRUE(off["last_board_age_s"].isNull());
  EXPECT_TRUE(benches["bench-quiet"]["last_run"].isNull());
  EXPECT_EQ(benches["bench-quiet"]["boards_per_hour"].toInt(), 0);
}

TEST_F(LineReportTest, JsonAndAPageThatSaysWhenChartJsIsMissing) {
  LogRequest a = Report();
  a.json = true;
  a.html_path = dir_.filePath("report.html").toStdString();
  a.chartjs_path = dir_.filePath("no-chart.js").toStdString();
  // The JSON comes out all the same; the page has its tables and says why it has no charts.
  EXPECT_EQ(RunLogRequest(a, out_, err_), 1);
  EXPECT_NE(err_.str().find("Chart.js is missing (" + a.chartjs_path), std::string::npos)
      << err_.str();
  const QJsonObject json = QJsonDocument::fromJson(QByteArray::fromStdString(out_.str())).object();
  EXPECT_EQ(json["total"].toObject()["runs"].toInt(), 9);
  EXPECT_EQ(json["distinct_boards"].toInt(), 7);
  const QJsonObject runs = json["runs"].toObject();
  EXPECT_EQ(runs["bench"].toInt(), 1);
  EXPECT_EQ(runs["removed"].toInt(), 1);
  EXPECT_EQ(runs["interrupted"].toInt(), 1);
  EXPECT_EQ(json["first_pass"].toObject()["yield"].toDouble(), 0.5);
  EXPECT_EQ(json["hours"].toArray().size(), 2);
  EXPECT_EQ(json["cycle_time"].toObject()["p95"].toDouble(), 30.0);
  EXPECT_EQ(json["failures"].toArray()[0].toObject()["cause"].toString(),
            "read-back differs at 0x0800xxxx");

  QFile page(QString::fromStdString(a.html_path));
  ASSERT_TRUE(page.open(QIODevice::ReadOnly));
  const std::string html = page.readAll().toStdString();
  page.close();
  EXPECT_NE(html.find("Charts are missing"), std::string::npos);
  // The log's texts are escaped, in the tables and in the figures for the charts.
  EXPECT_EQ(html.find("<b>Erasing"), std::string::npos);
  EXPECT_NE(html.find("&lt;b&gt;Erasing&lt;/b&gt; &amp; &quot;&#39;"), std::string::npos);
  EXPECT_NE(html.find("\\u003cb\\u003eErasing"), std::string::npos);

  // With Chart.js the page holds it and its status is 0.
  QFile library(dir_.filePath("chart.js"));
  ASSERT_TRUE(library.open(QIODevice::WriteOnly));
  library.write("/*! a chart library */ window.Chart=function(){};");
  library.close();
  a.chartjs_path = library.fileName().toStdString();
  a.json = false;
  out_.str("");
  err_.str("");
  EXPECT_EQ(RunLogRequest(a, out_, err_), 0) << err_.str();
  EXPECT_EQ(out_.str(), "");
  ASSERT_TRUE(page.open(QIODevice::ReadOnly));
  EXPECT_NE(page.readAll().indexOf("window.Chart=function(){};"), -1);
}

TEST_F(LineReportTest, BadUsage) {
  const struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"report"}, "log report needs --html FILE, --json or both"},
      {{"report", "--json", "--image", "xyz"}, "--image takes the start of an image's SHA-256"},
      {{"report", "--json", "--since", "2026-12-16", "--until", "2026-12-15"},
       "--since must come before --until"},
      {{"report", "--json", "--until", "noon"}, "bad --until 'noon'"},
  };
  for (const auto& c : cases) {
    out_.str("");
    err_.str("");
    EXPECT_EQ(RunLogCommand(c.args, out_, err_), 2);
    EXPECT_NE(err_.str().find(c.message), std::string::npos) << err_.str();
  }
  // The default window is the last day, up to now.
  out_.str("");
  EXPECT_EQ(RunLogCommand({"report", "--json", "--log", url_}, out_, err_), 0) << err_.str();
  const QJsonObject json = QJsonDocument::fromJson(QByteArray::fromStdString(out_.str())).object();
  const QDateTime since = QDateTime::fromString(json["since"].toString(), Qt::ISODateWithMs);
  const QDateTime until = QDateTime::fromString(json["until"].toString(), Qt::ISODateWithMs);
  EXPECT_EQ(since.secsTo(until), 24 * 3600);
  EXPECT_LT(std::abs(until.secsTo(QDateTime::currentDateTimeUtc())), 600);
}

}  // namespace
}  // namespace velta
