// The production log on SQLite files: rows with their fields, one copy per run id, the spool
// when the file cannot be written, serial numbers, many processes on one file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <fstream>
#include <sstream>

#include "log_checks.h"
#include "log_command.h"
#include "production_log.h"
#include "test_runs.h"

namespace velta {
namespace {

using testing::SampleRun;

class SqliteLog : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const {
    return dir_.filePath(QString::fromStdString(name)).toStdString();
  }
  ProductionLog::Options Options() {
    ProductionLog::Options o;
    o.spool_path = Path("spool.db");
    o.notice = [this](const std::string& m) { notices_.push_back(m); };
    o.retry_after_s = 0;
    return o;
  }
  QTemporaryDir dir_;
  std::vector<std::string> notices_;
};

TEST_F(SqliteLog, RowsLandWithTheirFieldsOncePerRunId) {
  const LogTarget target = ParseLogTarget("sqlite:" + Path("bench/production.db"));
  std::vector<RunRecord> written;
  {
    ProductionLog log(target, Options());
    for (int n = 0; n < 7; ++n) {
      written.push_back(SampleRun(n));
      EXPECT_EQ(log.Write(written.back()), ProductionLog::WriteResult::kDelivered);
    }
    // Delivered again (a spool flushed twice): still one row.
    EXPECT_EQ(log.Write(SampleRun(3)), ProductionLog::WriteResult::kDelivered);
    // A time in another zone is stored in UTC.
    RunRecord zoned = SampleRun(7);
    zoned.started_at = "2026-12-16T10:00:00.5+02:00";
    zoned.finished_at = "2026-12-16T10:00:12+02:00";
    log.Write(zoned);
    zoned.started_at = "2026-12-16T08:00:00.500Z";
    zoned.finished_at = "2026-12-16T08:00:12.000Z";
    written.push_back(zoned);
    EXPECT_EQ(log.SchemaVersion(), kLogSchemaVersion);
  }
  ProductionLog reopened(target, Options());  // migrations are not applied twice
  EXPECT_EQ(reopened.SchemaVersion(), kLogSchemaVersion);
  std::sort(written.begin(), written.end(), [](const RunRecord& a, const RunRecord& b) {
    return std::tie(a.started_at, a.id) < std::tie(b.started_at, b.id);
  });
  EXPECT_EQ(reopened.Runs(), written);
  EXPECT_EQ(reopened.Runs("2026-12-16T08:00:05Z").size(), 2u);
  ASSERT_EQ(reopened.RunsOfUid(SampleRun(2).uid.value()).size(), 1u);
  EXPECT_EQ(reopened.RunsOfUid("0000000000000000000A0002").size(), 1u);  // either case
  EXPECT_EQ(reopened.RunsOfUid("0000000000000000000b0002").size(), 0u);
  EXPECT_EQ(reopened.RunsOfUid("000A0002").size(), 1u);  // the last 8 digits or more
  EXPECT_THROW(reopened.RunsOfUid("00A0002"), std::invalid_argument);
  EXPECT_TRUE(notices_.empty());
}

TEST_F(SqliteLog, BrokenRecordsAreRefusedBeforeTheyReachTheLog) {
  struct Case {
    const char* what;
    void (*mutate)(RunRecord&);
  } cases[] = {
      {"upper-case id", [](RunRecord& r) { r.id = "00000000-0000-4000-8000-00000000000A"; }},
      {"no id", [](RunRecord& r) { r.id.clear(); }},
      {"time without zone", [](RunRecord& r) { r.started_at = "2026-12-16T08:00:00"; }},
      {"no finish time", [](RunRecord& r) { r.finished_at.clear(); }},
      {"short uid", [](RunRecord& r) { r.uid = "0011"; }},
      {"upper-case uid", [](RunRecord& r) { r.uid = "00112233445566778899AABB"; }},
      {"result", [](RunRecord& r) { r.result = "ok"; }},
      {"kind", [](RunRecord& r) { r.kind = "erase"; }},
      {"hash", [](RunRecord& r) { r.image_sha256 = "abc"; }},
      {"seconds", [](RunRecord& r) { r.seconds = -1; }},
  };
  ProductionLog log(ParseLogTarget("sqlite:" + Path("p.db")), Options());
  for (const Case& c : cases) {
    RunRecord r = SampleRun(1);
    c.mutate(r);
    EXPECT_THROW(log.Write(r), std::invalid_argument) << c.what;
  }
  EXPECT_FALSE(QFile::exists(QString::fromStdString(Path("spool.db"))));
}

// The log file's folder is blocked by a plain file: rows go to the spool, the user hears it
// once; with the folder back, the next run delivers them, each once.
TEST_F(SqliteLog, UnwritableTargetSpoolsTellsOnceAndDeliversLater) {
  const std::string blocker = Path("share");
  std::ofstream(blocker) << "not a folder";
  const LogTarget target = ParseLogTarget("sqlite:" + blocker + "/production.db");
  ProductionLog log(target, Options());
  for (int n = 0; n < 3; ++n)
    EXPECT_EQ(log.Write(SampleRun(n)), ProductionLog::WriteResult::kSpooled);
  ASSERT_EQ(notices_.size(), 1u);
  EXPECT_NE(notices_[0].find("spool.db"), std::string::npos) << notices_[0];
  EXPECT_EQ(log.SpooledCount(), 3u);
  EXPECT_THROW(log.Flush(), LogError);

  ASSERT_EQ(std::remove(blocker.c_str()), 0);
  EXPECT_EQ(log.Write(SampleRun(3)), ProductionLog::WriteResult::kDelivered);
  ASSERT_EQ(notices_.size(), 2u);  // and it takes rows again
  EXPECT_NE(notices_[1].find("takes rows again; 3 spooled rows delivered"), std::string::npos)
      << notices_[1];
  EXPECT_EQ(log.SpooledCount(), 0u);
  const auto runs = log.Runs();
  ASSERT_EQ(runs.size(), 4u);
  for (int n = 0; n < 4; ++n) EXPECT_EQ(runs[n], SampleRun(n));
}

// Rows an earlier program left in the spool go out with the next run of another one, which
// says so (it spooled nothing itself).
TEST_F(SqliteLog, RowsSpooledByAnEarlierProgramAreDeliveredAndSaidSo) {
  const std::string blocker = Path("share");
  std::ofstream(blocker) << "not a folder";
  const LogTarget target = ParseLogTarget("sqlite:" + blocker + "/production.db");
  {
    ProductionLog earlier(target, Options());
    EXPECT_EQ(earlier.Write(SampleRun(0)), ProductionLog::WriteResult::kSpooled);
  }
  ASSERT_EQ(std::remove(blocker.c_str()), 0);
  notices_.clear();
  ProductionLog log(target, Options());
  EXPECT_EQ(log.Write(SampleRun(1)), ProductionLog::WriteResult::kDelivered);
  ASSERT_EQ(notices_.size(), 1u);
  EXPECT_NE(notices_[0].find("1 spooled row delivered"), std::string::npos) << notices_[0];
  EXPECT_EQ(log.Runs().size(), 2u);
}

// After a failed connection the next runs do not wait for the log again (a server that does
// not answer costs its time-out); an explicit flush always tries.
TEST_F(SqliteLog, RunsRightAfterAFailedConnectionGoStraightToTheSpool) {
  const std::string blocker = Path("share");
  std::ofstream(blocker) << "not a folder";
  ProductionLog::Options o = Options();
  o.retry_after_s = 3600;
  ProductionLog log(ParseLogTarget("sqlite:" + blocker + "/production.db"), o);
  EXPECT_EQ(log.Write(SampleRun(0)), ProductionLog::WriteResult::kSpooled);
  ASSERT_EQ(std::remove(blocker.c_str()), 0);
  EXPECT_EQ(log.Write(SampleRun(1)), ProductionLog::WriteResult::kSpooled);
  EXPECT_FALSE(QFile::exists(QString::fromStdString(blocker)));  // not even tried
  EXPECT_EQ(log.Flush().delivered, 2u);
  EXPECT_EQ(log.Write(SampleRun(2)), ProductionLog::WriteResult::kDelivered);
  EXPECT_EQ(log.Runs().size(), 3u);
  EXPECT_EQ(notices_.size(), 1u);
}

TEST_F(SqliteLog, SpoolThatCannotBeWrittenEitherLosesTheRowLoudly) {
  std::ofstream(Path("share")) << "not a folder";
  ProductionLog::Options o = Options();
  o.spool_path = Path("share/spool.db");
  ProductionLog log(ParseLogTarget("sqlite:" + Path("share/production.db")), o);
  EXPECT_EQ(log.Write(SampleRun(0)), ProductionLog::WriteResult::kLost);
  EXPECT_EQ(log.Write(SampleRun(1)), ProductionLog::WriteResult::kLost);
  ASSERT_EQ(notices_.size(), 2u);  // each lost row is told
  EXPECT_NE(notices_[1].find(SampleRun(1).id), std::string::npos);
}

TEST_F(SqliteLog, SerialNumbersCountUpAndAreNeverHandedOutAgain) {
  const LogTarget target = ParseLogTarget("sqlite:" + Path("p.db"));
  {
    ProductionLog log(target, Options());
    EXPECT_EQ(log.AllocateSerial(SampleRun(0).id), 1);
    EXPECT_EQ(log.AllocateSerial(SampleRun(1).id), 2);
    RunRecord failed = SampleRun(1);
    failed.result = "error";
    failed.error = "Error at 0x08000000";
    failed.serial = 2;
    log.Write(failed);
  }
  ProductionLog log(target, Options());
  EXPECT_EQ(log.AllocateSerial(SampleRun(2).id), 3);
  ASSERT_EQ(log.Runs().size(), 1u);
  EXPECT_EQ(log.Runs()[0].serial, 2);
  EXPECT_EQ(log.Runs()[0].result, "error");
  EXPECT_THROW(log.AllocateSerial("run-7"), std::invalid_argument);

  // Without a reachable log there is no number: none is made up on the bench.
  std::ofstream(Path("blocked")) << "x";
  ProductionLog blocked(ParseLogTarget("sqlite:" + Path("blocked/p.db")), Options());
  EXPECT_THROW(blocked.AllocateSerial(SampleRun(3).id), LogError);
}

TEST_F(SqliteLog, FirstVersionLogAndSpoolReadAsProgramRuns) {
  testing::ExpectFirstVersionLogMigrates("sqlite:" + Path("v1.db"), dir_.path().toStdString());
}

// Reading commands create nothing and read only the schema versions they know; migrate (a
// writing command) creates the log, and writing goes on over a newer schema, which only adds.
TEST_F(SqliteLog, ReadingCommandsRefuseASchemaTheyCannotReadAndCreateNothing) {
  qputenv("XDG_DATA_HOME", dir_.path().toUtf8());  // the commands' spool is the test's
  const std::string path = Path("empty.db");
  const std::string url = "sqlite:" + path;
  std::ofstream(path).flush();
  auto run = [](std::vector<std::string> args, std::string* err_text = nullptr) {
    std::ostringstream out, err;
    const int status = RunLogCommand(args, out, err);
    if (err_text) *err_text = err.str();
    return status;
  };
  std::string err;
  for (const char* command : {"export", "summary", "report"}) {
    std::vector<std::string> args = {command, "--log", url};
    if (std::string(command) == "report") args.push_back("--json");
    EXPECT_EQ(run(args, &err), 1) << command;
    EXPECT_NE(err.find(ParseLogTarget(url).Url() + ": it holds no production log"),
              std::string::npos)
        << err;
  }
  EXPECT_EQ(run({"find", "000A0002", "--log", url}, &err), 1);
  EXPECT_EQ(QFileInfo(QString::fromStdString(path)).size(), 0);  // still empty

  std::ostringstream out, err_out;
  EXPECT_EQ(RunLogCommand({"migrate", "--log", url}, out, err_out), 0) << err_out.str();
  EXPECT_EQ(out.str(), ParseLogTarget(url).Url() + ": schema version " +
                           std::to_string(kLogSchemaVersion) + "\n");
  EXPECT_EQ(run({"summary", "--log", url}, &err), 0) << err;

  {
    QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "velta-test-newer");
    db.setDatabaseName(QString::fromStdString(path));
    ASSERT_TRUE(db.open());
    QSqlQuery q(db);
    ASSERT_TRUE(q.exec("INSERT INTO velta_schema VALUES (99, '2027-01-01T00:00:00.000Z')"));
  }
  QSqlDatabase::removeDatabase("velta-test-newer");
  EXPECT_EQ(run({"summary", "--log", url}, &err), 1);
  EXPECT_NE(err.find("its schema is version 99, newer than this program reads"), std::string::npos)
      << err;
  ProductionLog log(ParseLogTarget(url), Options());
  EXPECT_EQ(log.Write(SampleRun(0)), ProductionLog::WriteResult::kDelivered);
  EXPECT_EQ(log.SchemaVersion(), 99);
  qunsetenv("XDG_DATA_HOME");
}

TEST_F(SqliteLog, BenchStatusesNewestPerBenchOverASchemaSixLog) {
  testing::ExpectBenchStatuses("sqlite:" + Path("status.db"), dir_.path().toStdString());
}

// Statuses written while the target is away wait in the spool, without a notice: one per
// bench, its newest. They are no rows, and go to the target with Flush.
TEST_F(SqliteLog, StatusesWaitInTheSpoolNewestPerBenchAndArriveWithFlush) {
  using testing::SampleStatus;
  const std::string blocker = Path("share");
  std::ofstream(blocker) << "not a folder";
  ProductionLog log(ParseLogTarget("sqlite:" + blocker + "/production.db"), Options());
  const BenchStatus newest = SampleStatus("bench-a", "2026-12-16T10:00:10.000Z", "done");
  const BenchStatus other = SampleStatus("bench-b", "2026-12-16T10:00:01.000Z", "idle");
  for (const BenchStatus& s :
       {SampleStatus("bench-a", "2026-12-16T10:00:00.000Z", "working"), newest, other,
        SampleStatus("bench-a", "2026-12-16T10:00:05.000Z", "waiting")})
    EXPECT_EQ(log.WriteStatus(s), ProductionLog::WriteResult::kSpooled) << s.updated_at;
  EXPECT_TRUE(notices_.empty()) << notices_[0];
  EXPECT_EQ(log.SpooledCount(), 0u);
  {
    QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "velta-test-spool");
    db.setDatabaseName(QString::fromStdString(Path("spool.db")));
    ASSERT_TRUE(db.open());
    QSqlQuery q(db);
    ASSERT_TRUE(q.exec("SELECT bench, updated_at FROM spooled_status ORDER BY bench"));
    std::vector<std::string> waiting;
    while (q.next())
      waiting.push_back(q.value(0).toString().toStdString() + " " +
                        q.value(1).toString().toStdString());
    EXPECT_EQ(waiting, (std::vector<std::string>{"bench-a 2026-12-16T10:00:10.000Z",
                                                 "bench-b 2026-12-16T10:00:01.000Z"}));
  }
  QSqlDatabase::removeDatabase("velta-test-spool");

  ASSERT_EQ(std::remove(blocker.c_str()), 0);
  EXPECT_EQ(log.Flush().delivered, 0u);  // no rows: statuses only
  EXPECT_EQ(log.BenchStatuses(), (std::vector<BenchStatus>{newest, other}));
  // Delivered once: the spool holds none now, and a newer status replaces the delivered one.
  const BenchStatus next = SampleStatus("bench-b", "2026-12-16T10:00:15.000Z", "working");
  EXPECT_EQ(log.WriteStatus(next), ProductionLog::WriteResult::kDelivered);
  EXPECT_EQ(log.BenchStatuses(), (std::vector<BenchStatus>{newest, next}));
}

TEST_F(SqliteLog, PruneKeepsFirstPassesAndCompacts) {
  const std::string path = Path("prune.db");
  testing::ExpectPruneKeepsFirstPasses("sqlite:" + path, dir_.path().toStdString());
  {
    QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "velta-test-pruned");
    db.setDatabaseName(QString::fromStdString(path));
    ASSERT_TRUE(db.open());
    QSqlQuery q(db);
    ASSERT_TRUE(q.exec("PRAGMA freelist_count") && q.next());
    EXPECT_EQ(q.value(0).toInt(), 0);  // compacted: no free pages left behind
  }
  QSqlDatabase::removeDatabase("velta-test-pruned");
}

TEST_F(SqliteLog, ConcurrentWritersLoseAndDoubleNothing) {
  testing::ExpectConcurrentWritersLoseAndDoubleNothing("sqlite:" + Path("shared.db"),
                                                       dir_.path().toStdString());
}

TEST_F(SqliteLog, TwoBenchesGetDisjointSerialNumbers) {
  testing::ExpectDisjointSerials("sqlite:" + Path("shared.db"), dir_.path().toStdString());
}

}  // namespace
}  // namespace velta
