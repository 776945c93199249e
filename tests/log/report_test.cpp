// Reading the log: the daily summary, export as CSV and JSON, the history of one chip, and the
// `log` command over a small SQLite fixture.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <sstream>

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
  };
  std::vector<RunRecord> runs;
  for (const Row& row : rows) {
    RunRecord r = SampleRun(row.n);
    r.started_at = r.finished_at = row.started_at;
    r.uid = row.uid ? std::optional<std::string>(row.uid) : std::nullopt;
    r.image_name = row.image;
    r.image_sha256 = std::string(64, row.image[0] == 'd' ? 'd' : 'b');
    r.result = row.result;
    r.error = r.result == "error" ? "Error at 0x08000400, \"read back\"" : "";
    r.seconds = row.seconds;
    r.serial = std::nullopt;
    r.kind = row.n == 8 ? "verify" : "program";  // X read back the next day; not a device run
    r.read_protected = row.n == 7;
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
  EXPECT_EQ(demo.devices, 4);       // X, Y, Z and the chip without an ID
  EXPECT_EQ(demo.devices_done, 3);  // Z never passed
  EXPECT_EQ(demo.runs, 5);
  EXPECT_EQ(demo.errors, 2);
  EXPECT_DOUBLE_EQ(demo.first_pass_yield, 0.5);         // Y and the one without an ID
  EXPECT_DOUBLE_EQ(demo.median_seconds.value(), 21.0);  // of 20, 21, 24
  // The verify run of X on day 2 is in neither its devices nor its median.
  EXPECT_EQ(SummaryText(rows),
            "day         image     sha256        devices  done  errors  first-pass  median s\n"
            "2026-12-15  boot.hex  bbbbbbbbbbbb        1     1       0     100.0 %       8.5\n"
            "2026-12-15  demo.s19  dddddddddddd        4     3       2      50.0 %      21.0\n"
            "2026-12-16  demo.s19  dddddddddddd        1     1       0     100.0 %      22.0\n");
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
            "image_name,result,error,seconds,baud,record_size,serial,kind,protected\r");
  EXPECT_EQ(first, runs[0].id +
                       ",2026-12-15T09:00:00.000Z,2026-12-15T09:00:00.000Z,bench-1,"
                       "/dev/ttyUSB1,0410,STM32F10x MD 128k,2.2,0000000000000000000000aa," +
                       std::string(64, 'd') +
                       ",demo.s19,error,\"Error at 0x08000400, \"\"read back\"\"\",3.000,115200,"
                       "64,,program,false\r");
  EXPECT_NE(csv.find(",," + std::string(64, 'd') + ",demo.s19,done,"), std::string::npos);

  const QJsonArray array =
      QJsonDocument::fromJson(QByteArray::fromStdString(RunsToJson(runs))).array();
  ASSERT_EQ(array.size(), 8);
  const QJsonObject o = array[0].toObject();
  EXPECT_EQ(o.keys().size(), 19);
  EXPECT_EQ(o["kind"].toString(), "program");
  EXPECT_EQ(o["protected"], QJsonValue(false));
  EXPECT_EQ(array[6].toObject()["protected"], QJsonValue(true));
  EXPECT_EQ(array[7].toObject()["kind"].toString(), "verify");
  EXPECT_NE(csv.find(",64,,verify,false\r\n"), std::string::npos);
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
  EXPECT_EQ(QJsonDocument::fromJson(QByteArray::fromStdString(out_.str())).array().size(), 2);
  EXPECT_EQ(Command({"export", "--since", "2026-12-15T11:00:00+01:00", "--log", url_}), 0);
  const std::string csv = out_.str();
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 4);  // header and 3 runs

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
  EXPECT_EQ(Command({"find", "0000000000000000000000ee", "--log", url_}), 1);
  EXPECT_EQ(out_.str(), "no runs of chip 0000000000000000000000ee\n");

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
  EXPECT_EQ(both.rfind("2 chips whose unique ID ends in b784a3a9\n\nchip aaaa000000000000b784a3a9: ",
                       0),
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

}  // namespace
}  // namespace velta
