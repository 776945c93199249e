// velta-cli killed or cut off in the middle of a production loop: `kill -9` while ports write
// rows, rows spooled while the log's server was away delivered once by a later process, and a
// PostgreSQL server restarted under a session that hands out serial numbers. Boards are swapped
// (SIGUSR2 to their simulator) after every result, as an operator takes them out.
#include <gtest/gtest.h>

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QVariant>
#include <set>

#include "cli_rig.h"
#include "log_target.h"
#include "processes.h"
#include "production_log.h"

namespace velta {
namespace {

namespace fs = std::filesystem;
using test::JsonObject;

constexpr const char* kSerialAt = "0x08001000";

class CliCrash : public test::CliEndToEnd {
 protected:
  // `ports` simulators whose swapped boards come back after 1.5 s (the loop counts a board as
  // removed after a second of silence).
  std::vector<std::string> StartBoards(int ports) {
    std::vector<std::string> ttys;
    for (int k = 0; k < ports; ++k) ttys.push_back(StartSim("0410", {"--swap-ms", "1500"}).tty);
    return ttys;
  }

  // A production loop on `ttys` with a 2 KiB image (short runs, many rows) and `extra` options.
  std::unique_ptr<test::Child> StartLoop(const std::vector<std::string>& ttys,
                                         std::vector<std::string> extra) {
    const fs::path image = dir_ / "small.bin";
    std::string bytes(2048, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 256);
    std::ofstream(image, std::ios::binary) << bytes;
    std::vector<std::string> args = {"program",    "--json",        "--repeat",
                                     "--image",    image.string(),  "--base",
                                     "0x08000000", "--record-size", "256"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), ttys.begin(), ttys.end());
    return StartCli(args);
  }

  // Reads events until `count` more results were printed, swapping each result's board; every
  // result goes to `results`. False when the output ended or stalled first.
  bool RunBoards(test::Child& cli, size_t count, std::vector<JsonObject>& results) {
    for (size_t got = 0; got < count;) {
      const auto line = cli.Line(60000);
      if (!line) return false;
      const auto event = test::ParseJsonLine(*line);
      EXPECT_TRUE(event) << "not a JSON object: " << *line;
      if (!event || test::Text(*event, "event") != "result") continue;
      results.push_back(*event);
      ++got;
      for (test::CliEndToEnd::Sim& sim : sims_) {
        if (sim.tty == test::Text(*event, "port")) sim.process->Signal(SIGUSR2);
      }
    }
    return true;
  }

  // What the process printed before it died but the test had not read yet.
  static void Drain(test::Child& cli, std::vector<JsonObject>& results) {
    while (const auto line = cli.Line(2000)) {
      const auto event = test::ParseJsonLine(*line);
      if (event && test::Text(*event, "event") == "result") results.push_back(*event);
    }
  }

  // Every printed result has its row: one per board (by unique ID) with the same result and
  // serial number. A run that failed before the ID was read is matched by port and error. Rows
  // of runs that ended after the last printed line may be there too.
  static void ExpectOneRowPerResult(const std::vector<JsonObject>& results,
                                    const std::vector<RunRecord>& rows) {
    std::set<std::string> ids;
    for (const RunRecord& row : rows) EXPECT_TRUE(ids.insert(row.id).second) << "run " << row.id;
    std::map<std::string, int> unidentified;  // port and error -> results less rows
    for (const JsonObject& r : results) {
      if (test::IsNull(r, "uid")) {
        ++unidentified[test::Text(r, "port") + ": " + test::Text(r, "error")];
        continue;
      }
      const std::string uid = test::Text(r, "uid");
      size_t found = 0;
      for (const RunRecord& row : rows) {
        if (row.uid != uid) continue;
        ++found;
        EXPECT_EQ(row.result, test::Text(r, "result")) << uid;
        if (r.count("serial")) {
          EXPECT_EQ(row.serial, static_cast<int64_t>(test::Number(r, "serial"))) << uid;
        }
      }
      EXPECT_EQ(found, 1u) << "rows of board " << uid;
    }
    for (const RunRecord& row : rows) {
      if (!row.uid) --unidentified[row.port + ": " + row.error];
    }
    for (const auto& [what, missing] : unidentified)
      EXPECT_LE(missing, 0) << missing << " rows missing of runs without an ID, " << what;
  }

  // No serial number on two boards or in two rows, and every one of them handed out by the
  // log's own table (never made up by the process).
  static void ExpectNoSerialTwice(const std::vector<JsonObject>& results,
                                  const std::vector<RunRecord>& rows,
                                  const std::vector<int64_t>& handed_out) {
    const std::set<int64_t> table(handed_out.begin(), handed_out.end());
    std::set<int64_t> printed, logged;
    for (const JsonObject& r : results) {
      if (!r.count("serial") || test::Text(r, "result") != "done") continue;
      const auto n = static_cast<int64_t>(test::Number(r, "serial"));
      EXPECT_TRUE(printed.insert(n).second) << "serial " << n << " on two boards";
      EXPECT_TRUE(table.count(n)) << "serial " << n << " not from the log";
    }
    for (const RunRecord& row : rows) {
      if (row.serial) {
        EXPECT_TRUE(logged.insert(*row.serial).second) << "serial " << *row.serial << " twice";
      }
    }
    EXPECT_FALSE(printed.empty());
  }
};

// The same on a PostgreSQL server of the test's own.
class CliCrashPg : public CliCrash {
 protected:
  static void SetUpTestSuite() {
    available_ = testing::PgServer::Available(&why_);
    if (available_) pg_ = testing::PgServer::Create(&why_).release();
  }
  static void TearDownTestSuite() {
    delete pg_;
    pg_ = nullptr;
  }
  void SetUp() override {
    // Skipped only where PostgreSQL is not installed; a server that fails to start fails.
    if (!available_) GTEST_SKIP() << "PostgreSQL cases skipped: " << why_;
    ASSERT_NE(pg_, nullptr) << why_;
    CliCrash::SetUp();
  }
  static inline bool available_ = false;
  static inline testing::PgServer* pg_ = nullptr;
  static inline std::string why_;
};

// The serial numbers a log's table has handed out, in order.
std::vector<int64_t> HandedOut(QSqlDatabase db) {
  std::vector<int64_t> numbers;
  QSqlQuery q(db);
  EXPECT_TRUE(q.exec("SELECT serial FROM serial_numbers ORDER BY serial"));
  while (q.next()) numbers.push_back(q.value(0).toLongLong());
  return numbers;
}

TEST_F(CliCrash, KillNineLeavesAnIntactLogWithEveryPrintedBoard) {
  const fs::path db = dir_ / "production.db";
  auto cli =
      StartLoop(StartBoards(4), {"--log", "sqlite:" + db.string(), "--serial-at", kSerialAt});
  std::vector<JsonObject> results;
  ASSERT_TRUE(RunBoards(*cli, 16, results)) << CliErrors();
  // At once after a result: the other three ports are in the middle of their runs.
  cli->Signal(SIGKILL);
  EXPECT_EQ(cli->Wait(10000), -1);
  Drain(*cli, results);

  std::vector<int64_t> handed_out;
  {
    QSqlDatabase check = QSqlDatabase::addDatabase("QSQLITE", "integrity");
    check.setDatabaseName(QString::fromStdString(db.string()));
    ASSERT_TRUE(check.open());
    QSqlQuery q(check);
    ASSERT_TRUE(q.exec("PRAGMA integrity_check") && q.next());
    EXPECT_EQ(q.value(0).toString().toStdString(), "ok");
    q.finish();
    handed_out = HandedOut(check);
    check.close();
  }
  QSqlDatabase::removeDatabase("integrity");

  ProductionLog log(ParseLogTarget("sqlite:" + db.string()));
  const std::vector<RunRecord> rows = log.Runs();
  ExpectOneRowPerResult(results, rows);
  ExpectNoSerialTwice(results, rows, handed_out);
}

TEST_F(CliCrashPg, SpooledRowsAreDeliveredOnceByTheNextProcess) {
  const std::string url = pg_->NewDatabase("spooled");
  ASSERT_TRUE(pg_->Stop());

  // The server is away: every row goes to the spool; the process dies with rows spooled.
  auto cli = StartLoop(StartBoards(2), {"--log", url});
  std::vector<JsonObject> results;
  ASSERT_TRUE(RunBoards(*cli, 6, results)) << CliErrors();
  cli->Signal(SIGKILL);
  cli->Wait(10000);
  Drain(*cli, results);
  EXPECT_NE(CliErrors().find("cannot write to " + url), std::string::npos) << CliErrors();

  const fs::path spool = dir_ / "data" / "velta" / "spool.db";
  ProductionLog::Options options;
  options.spool_path = spool.string();
  size_t spooled = 0;
  {
    ProductionLog local(ParseLogTarget(url), options);
    spooled = local.SpooledCount();
  }
  EXPECT_GE(spooled, results.size());

  // A new process delivers them. Then the spool as it was before that flush, as a flush killed
  // between the server's commit and the spool's clean-up leaves it: delivered again, stored once.
  ASSERT_TRUE(pg_->Start());
  fs::copy_file(spool, dir_ / "spool.before");
  auto flush = StartCli({"log", "flush", "--log", url});
  EXPECT_EQ(flush->Wait(60000), 0) << CliErrors();
  fs::copy_file(dir_ / "spool.before", spool, fs::copy_options::overwrite_existing);
  auto again = StartCli({"log", "flush", "--log", url});
  EXPECT_EQ(again->Wait(60000), 0) << CliErrors();

  ProductionLog log(ParseLogTarget(url), options);
  const std::vector<RunRecord> rows = log.Runs();
  EXPECT_EQ(rows.size(), spooled);
  EXPECT_EQ(log.SpooledCount(), 0u);
  ExpectOneRowPerResult(results, rows);
}

TEST_F(CliCrashPg, ServerRestartedInASerialNumberSessionLosesNoRowAndRepeatsNoSerial) {
  const std::string url = pg_->NewDatabase("restart");
  auto cli = StartLoop(StartBoards(3), {"--log", url, "--serial-at", kSerialAt});
  std::vector<JsonObject> results;
  ASSERT_TRUE(RunBoards(*cli, 6, results)) << CliErrors();

  // Down under the running session, then up again: runs go on taking numbers.
  ASSERT_TRUE(pg_->Stop());
  ASSERT_TRUE(RunBoards(*cli, 3, results)) << CliErrors();
  ASSERT_TRUE(pg_->Start());
  const size_t before = results.size();
  size_t done_after = 0;
  while (done_after < 6) {
    ASSERT_TRUE(RunBoards(*cli, 1, results)) << CliErrors();
    if (test::Text(results.back(), "result") == "done") ++done_after;
    ASSERT_LT(results.size(), before + 30) << "no run is done after the restart";
  }
  cli->Signal(SIGINT);
  Drain(*cli, results);
  EXPECT_EQ(cli->Wait(30000), 130) << CliErrors();

  // Every board the session printed is on the server, nothing waits in the spool.
  ProductionLog::Options options;
  options.spool_path = (dir_ / "data" / "velta" / "spool.db").string();
  ProductionLog log(ParseLogTarget(url), options);
  const std::vector<RunRecord> rows = log.Runs();
  EXPECT_EQ(log.SpooledCount(), 0u);
  ExpectOneRowPerResult(results, rows);

  std::vector<int64_t> handed_out;
  {
    const LogTarget target = ParseLogTarget(url);
    QSqlDatabase db = QSqlDatabase::addDatabase("QPSQL", "serials");
    db.setHostName(QString::fromStdString(target.host));
    db.setPort(target.port);
    db.setDatabaseName(QString::fromStdString(target.database));
    db.setUserName(QString::fromStdString(target.user));
    ASSERT_TRUE(db.open());
    handed_out = HandedOut(db);
    db.close();
  }
  QSqlDatabase::removeDatabase("serials");
  ExpectNoSerialTwice(results, rows, handed_out);
}

}  // namespace
}  // namespace velta
