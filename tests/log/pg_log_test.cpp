// The production log on a real PostgreSQL server that the test starts itself: rows with their
// fields, the server going away in mid-session and coming back, 8 benches writing at once,
// serial numbers from two benches, the password that only libpq sees, and TLS with a
// certificate authority made by the test.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <fstream>
#include <sstream>

#include "line_report_json.h"
#include "line_runs.h"
#include "log_checks.h"
#include "log_command.h"
#include "processes.h"
#include "production_log.h"
#include "test_runs.h"

namespace velta {
namespace {

using testing::SampleRun;

// In `folder`: ca.crt, an authority that signed server.crt (with server.key) for "localhost",
// and other-ca.crt, one that signed nothing. False with `why` when openssl failed.
bool MakeCertificates(const std::string& folder, std::string* why) {
  const std::string log = folder + "/openssl.log";
  const std::vector<std::string> key = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                        "-nodes"};
  auto run = [&](std::vector<std::string> argv) {
    argv.insert(argv.begin(), "openssl");
    if (testing::Run(argv, log) == 0) return true;
    *why = "openssl " + argv[1] + " failed: " + testing::ReadFile(log);
    return false;
  };
  auto authority = [&](const std::string& name) {
    std::vector<std::string> argv = {"req",     "-x509",
                                     "-days",   "2",
                                     "-subj",   "/CN=" + name,
                                     "-keyout", folder + "/" + name + ".key",
                                     "-out",    folder + "/" + name + ".crt"};
    argv.insert(argv.begin() + 2, key.begin(), key.end());
    return run(argv);
  };
  std::ofstream(folder + "/san.ext") << "subjectAltName=DNS:localhost\n";
  std::vector<std::string> request = {"req",
                                      "-subj",
                                      "/CN=localhost",
                                      "-keyout",
                                      folder + "/server.key",
                                      "-out",
                                      folder + "/server.csr"};
  request.insert(request.begin() + 1, key.begin(), key.end());
  return authority("ca") && authority("other-ca") && run(request) &&
         run({"x509", "-req", "-days", "2", "-in", folder + "/server.csr", "-CA",
              folder + "/ca.crt", "-CAkey", folder + "/ca.key", "-CAcreateserial", "-extfile",
              folder + "/san.ext", "-out", folder + "/server.crt"});
}

class PgLog : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    available_ = testing::PgServer::Available(&why_);
    if (available_) server_ = testing::PgServer::Create(&why_).release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    // Skipped only where PostgreSQL is not installed; a server that fails to start fails.
    if (!available_) GTEST_SKIP() << "PostgreSQL cases skipped: " << why_;
    ASSERT_NE(server_, nullptr) << why_;
  }
  ProductionLog::Options Options() {
    ProductionLog::Options o;
    o.spool_path = dir_.filePath("spool.db").toStdString();
    o.notice = [this](const std::string& m) { notices_.push_back(m); };
    o.retry_after_s = 0;
    o.connect_timeout_s = 2;
    return o;
  }
  static inline bool available_ = false;
  static inline testing::PgServer* server_ = nullptr;
  static inline std::string why_;
  QTemporaryDir dir_;
  std::vector<std::string> notices_;
};

// PostgreSQL's dialect of the report's aggregates gives the figures SQLite's does.
TEST_F(PgLog, LineReportFiguresAsInSqlite) {
  const std::string url = server_->NewDatabase("report");
  ProductionLog log(ParseLogTarget(url), Options());
  for (const RunRecord& r : testing::LineRuns())
    ASSERT_EQ(log.Write(r), ProductionLog::WriteResult::kDelivered);
  testing::ExpectLineFigures(BuildLineReport(log, testing::LineWindow()));
  testing::ExpectLineFilters(log);
  testing::ExpectDashboardViews(log);
  testing::ExpectLiveFigures(log);

  // Over a day PostgreSQL finds the first runs by hashing the log's unique IDs rather than
  // asking the uid index run by run, as it does over the hours above: the same figures as SQLite.
  QTemporaryDir dir;
  ProductionLog sqlite(ParseLogTarget("sqlite:" + dir.filePath("report.db").toStdString()),
                       Options());
  for (const RunRecord& r : testing::LineRuns())
    ASSERT_EQ(sqlite.Write(r), ProductionLog::WriteResult::kDelivered);
  ReportWindow day;
  day.since = "2026-12-15T10:00:00.000Z";
  day.until = testing::kLineUntil;
  const std::string pg_day = LineReportJson(BuildLineReport(log, day));
  EXPECT_EQ(pg_day, LineReportJson(BuildLineReport(sqlite, day)));
  EXPECT_NE(pg_day, LineReportJson(BuildLineReport(log, testing::LineWindow())));
}

// A role granted only CONNECT, USAGE and SELECT runs every reading command with the owner's
// output, and cannot write: its rows go to the spool, migrate and flush are refused.
TEST_F(PgLog, SelectOnlyRoleRunsEveryReadingCommandAndCannotWrite) {
  const std::string url = server_->NewDatabase("readonly");
  {
    ProductionLog log(ParseLogTarget(url), Options());
    for (const RunRecord& r : testing::LineRuns())
      ASSERT_EQ(log.Write(r), ProductionLog::WriteResult::kDelivered);
  }
  for (const char* sql :
       {"CREATE ROLE reader LOGIN PASSWORD 's3cret-Pw'",
        "GRANT CONNECT ON DATABASE readonly TO reader", "GRANT USAGE ON SCHEMA public TO reader",
        "GRANT SELECT ON ALL TABLES IN SCHEMA public TO reader"})
    server_->QueryText("readonly", sql);
  ASSERT_EQ(server_->QueryText(
                "readonly", "SELECT has_table_privilege('reader', 'programming_runs', 'INSERT')"),
            "false");
  std::string reader_url = url;
  reader_url.replace(reader_url.find("velta@"), 6, "reader@");
  qputenv("XDG_DATA_HOME", dir_.path().toUtf8());
  const std::vector<std::vector<std::string>> commands = {
      {"export"},
      {"export", "--format", "json", "--since", "2026-12-16T09:00:00Z"},
      {"summary"},
      {"find", "0000000b"},  // board b: two runs, two benches
      {"report", "--json", "--since", testing::kLineSince, "--until", testing::kLineUntil},
  };
  for (std::vector<std::string> args : commands) {
    std::ostringstream owner_out, owner_err, out, err;
    args.insert(args.end(), {"--log", url});
    ASSERT_EQ(RunLogCommand(args, owner_out, owner_err), 0) << args[0] << owner_err.str();
    args.back() = reader_url;
    EXPECT_EQ(RunLogCommand(args, out, err), 0) << args[0] << ": " << err.str();
    EXPECT_EQ(out.str(), owner_out.str()) << args[0];
    EXPECT_GT(out.str().size(), 100u) << args[0];
  }

  ProductionLog reader(ParseLogTarget(reader_url), Options());
  EXPECT_EQ(reader.Write(SampleRun(900)), ProductionLog::WriteResult::kSpooled);
  ASSERT_EQ(notices_.size(), 1u);
  EXPECT_NE(notices_[0].find("permission denied"), std::string::npos) << notices_[0];
  for (const char* command : {"migrate", "flush"}) {
    std::ostringstream out, err;
    EXPECT_EQ(RunLogCommand({command, "--log", reader_url}, out, err), 1) << command;
    EXPECT_NE(err.str().find("permission denied"), std::string::npos) << err.str();
  }
  EXPECT_EQ(server_->QueryText("readonly", "SELECT COUNT(*) FROM programming_runs"),
            std::to_string(testing::LineRuns().size()));
  qunsetenv("XDG_DATA_HOME");
}

// grant-reader lets a role read the dashboard views and nothing else: not the table, not the
// reading commands, no write. A name that is no plain identifier never reaches the server.
TEST_F(PgLog, GrantReaderGivesTheViewsOnly) {
  const std::string url = server_->NewDatabase("dashboard");
  {
    ProductionLog log(ParseLogTarget(url), Options());
    for (const RunRecord& r : testing::LineRuns())
      ASSERT_EQ(log.Write(r), ProductionLog::WriteResult::kDelivered);
  }
  server_->QueryText("dashboard", "CREATE ROLE \"Grafana\" LOGIN PASSWORD 's3cret-Pw'");
  qputenv("XDG_DATA_HOME", dir_.path().toUtf8());
  std::ostringstream out, err;
  ASSERT_EQ(RunLogCommand({"grant-reader", "Grafana", "--log", url}, out, err), 0) << err.str();
  EXPECT_EQ(out.str(), "Grafana may read velta_runs_v1 velta_hourly_v1 velta_bench_status_v1 of " +
                           url + "\n");

  auto as_grafana = [&](const std::string& sql, std::string* error = nullptr) {
    return server_->QueryText("dashboard", sql, "Grafana", error);
  };
  EXPECT_EQ(as_grafana("SELECT COUNT(*) FROM velta_runs_v1"), "16");
  EXPECT_EQ(as_grafana("SELECT SUM(runs) FROM velta_hourly_v1"), "15");
  EXPECT_EQ(as_grafana("SELECT COUNT(*) FROM velta_bench_status_v1"), "0");
  // A panel's time range reaches the runs through the hour index, not by reading every run:
  // the plan may use it (with sequential scans off, as a large log makes them dear).
  server_->QueryText("dashboard", "ALTER ROLE \"Grafana\" SET enable_seqscan = off");
  const std::string plan = as_grafana(
      "EXPLAIN (FORMAT JSON) SELECT hour, bench, SUM(failed) FROM velta_hourly_v1 WHERE hour "
      "BETWEEN '2026-12-16T09:00:00Z' AND '2026-12-16T10:00:00Z' GROUP BY 1, 2");
  EXPECT_NE(plan.find("programming_runs_hour"), std::string::npos) << plan;
  for (const char* sql :
       {"SELECT COUNT(*) FROM programming_runs", "SELECT COUNT(*) FROM velta_schema",
        "SELECT COUNT(*) FROM serial_numbers", "SELECT COUNT(*) FROM bench_status",
        "DELETE FROM velta_runs_v1",
        "INSERT INTO programming_runs (id) VALUES (gen_random_uuid())"}) {
    std::string error;
    EXPECT_EQ(as_grafana(sql, &error), "") << sql;
    EXPECT_NE(error.find("permission denied"), std::string::npos) << sql << ": " << error;
  }
  out.str("");
  err.str("");
  std::string grafana_url = url;
  grafana_url.replace(grafana_url.find("velta@"), 6, "Grafana@");
  EXPECT_EQ(RunLogCommand({"summary", "--log", grafana_url}, out, err), 1);
  EXPECT_NE(err.str().find("permission denied"), std::string::npos) << err.str();

  struct Refused {
    std::vector<std::string> args;
    int status;
    const char* says;
  } refused[] = {
      {{"grant-reader", "x; DROP TABLE programming_runs", "--log", url}, 2, "ROLE: a letter"},
      {{"grant-reader", "Grafana\"", "--log", url}, 2, "ROLE: a letter"},
      {{"grant-reader", "9lives", "--log", url}, 2, "ROLE: a letter"},
      {{"grant-reader", "--log", url}, 2, "needs a ROLE"},
      {{"grant-reader", "nobody_here", "--log", url}, 1, "role \"nobody_here\" does not exist"},
      {{"grant-reader", "grafana", "--log", "sqlite:" + dir_.filePath("p.db").toStdString()},
       2,
       "for a PostgreSQL log"},
  };
  for (const Refused& r : refused) {
    err.str("");
    EXPECT_EQ(RunLogCommand(r.args, out, err), r.status) << r.args[1];
    EXPECT_NE(err.str().find(r.says), std::string::npos) << r.args[1] << ": " << err.str();
  }
  EXPECT_EQ(server_->QueryText("dashboard", "SELECT COUNT(*) FROM programming_runs"), "16");
  qunsetenv("XDG_DATA_HOME");
}

TEST_F(PgLog, BenchStatusesNewestPerBenchOverASchemaSixLog) {
  testing::ExpectBenchStatuses(server_->NewDatabase("status"), dir_.path().toStdString());
}

TEST_F(PgLog, PruneKeepsFirstPasses) {
  testing::ExpectPruneKeepsFirstPasses(server_->NewDatabase("prune"), dir_.path().toStdString());
}

TEST_F(PgLog, RowsLandWithTheirFieldsOncePerRunId) {
  const std::string url = server_->NewDatabase("rows");
  ProductionLog log(ParseLogTarget(url), Options());
  std::vector<RunRecord> written;
  for (int n = 0; n < 7; ++n) {
    written.push_back(SampleRun(n));
    ASSERT_EQ(log.Write(written.back()), ProductionLog::WriteResult::kDelivered)
        << (notices_.empty() ? "" : notices_[0]);
  }
  EXPECT_EQ(log.Write(SampleRun(2)), ProductionLog::WriteResult::kDelivered);
  RunRecord zoned = SampleRun(7);
  zoned.started_at = "2026-12-16T03:00:00.750-05:00";
  log.Write(zoned);
  zoned.started_at = "2026-12-16T08:00:00.750Z";
  written.push_back(zoned);
  std::sort(written.begin(), written.end(), [](const RunRecord& a, const RunRecord& b) {
    return std::tie(a.started_at, a.id) < std::tie(b.started_at, b.id);
  });
  EXPECT_EQ(log.Runs(), written);
  EXPECT_EQ(log.Runs("2026-12-16T08:00:05Z").size(), 2u);
  EXPECT_EQ(log.RunsOfUid("0000000000000000000A0003").size(), 1u);
  EXPECT_EQ(log.SchemaVersion(), kLogSchemaVersion);
  EXPECT_TRUE(notices_.empty());

  std::ostringstream out, err;
  EXPECT_EQ(RunLogCommand({"find", "0000000000000000000a0003", "--log", url}, out, err), 0)
      << err.str();
  EXPECT_NE(out.str().find(SampleRun(3).id), std::string::npos);
}

TEST_F(PgLog, ServerDownInMidSessionThenUpDeliversTheSpoolOnce) {
  const std::string url = server_->NewDatabase("outage");
  qputenv("XDG_DATA_HOME", dir_.path().toUtf8());  // `log flush` finds the same spool
  ProductionLog::Options options = Options();
  options.spool_path = LogDataDir() + "/spool.db";
  ProductionLog log(ParseLogTarget(url), options);
  ASSERT_EQ(log.Write(SampleRun(0)), ProductionLog::WriteResult::kDelivered);
  ProductionLog::Options reading = Options();
  reading.read_only = true;
  ProductionLog reader(ParseLogTarget(url), reading);
  ASSERT_EQ(reader.Runs().size(), 1u);

  ASSERT_TRUE(server_->Stop());
  for (int n = 1; n <= 3; ++n)
    EXPECT_EQ(log.Write(SampleRun(n)), ProductionLog::WriteResult::kSpooled);
  ASSERT_EQ(notices_.size(), 1u);  // told once, not per row
  EXPECT_NE(notices_[0].find("cannot write to " + url), std::string::npos) << notices_[0];
  EXPECT_EQ(notices_[0].find(testing::PgServer::kPassword), std::string::npos);
  std::ostringstream out, err;
  EXPECT_EQ(RunLogCommand({"flush", "--log", url}, out, err), 1);  // still down
  EXPECT_EQ(log.SpooledCount(), 3u);

  ASSERT_TRUE(server_->Start());
  out.str("");
  EXPECT_EQ(RunLogCommand({"flush", "--log", url}, out, err), 0) << err.str();
  EXPECT_EQ(out.str(), "delivered 3 spooled runs to " + url + "\n");
  // A reader's connection died with the server as well: it reads on through a fresh one.
  EXPECT_EQ(reader.Runs().size(), 4u);
  // The session's own connection died with the server; the next run still gets through.
  EXPECT_EQ(log.Write(SampleRun(4)), ProductionLog::WriteResult::kDelivered);

  // Down once more: a row that already arrived is spooled again (as after a crash between
  // delivery and removal from the spool) and stays one row when delivered.
  ASSERT_TRUE(server_->Stop());
  EXPECT_EQ(log.Write(SampleRun(2)), ProductionLog::WriteResult::kSpooled);
  EXPECT_EQ(log.Write(SampleRun(5)), ProductionLog::WriteResult::kSpooled);
  ASSERT_TRUE(server_->Start());
  const ProductionLog::FlushResult flushed = log.Flush();
  EXPECT_EQ(flushed.delivered, 2u);
  EXPECT_EQ(flushed.left, 0u);

  const auto runs = log.Runs();
  ASSERT_EQ(runs.size(), 6u);
  for (int n = 0; n < 6; ++n) EXPECT_EQ(runs[n], SampleRun(n));
  qunsetenv("XDG_DATA_HOME");
}

TEST_F(PgLog, FirstVersionLogReadsAsProgramRuns) {
  testing::ExpectFirstVersionLogMigrates(server_->NewDatabase("version1"),
                                         dir_.path().toStdString());
}

TEST_F(PgLog, ConcurrentWritersLoseAndDoubleNothing) {
  testing::ExpectConcurrentWritersLoseAndDoubleNothing(server_->NewDatabase("writers"),
                                                       dir_.path().toStdString());
}

TEST_F(PgLog, TwoBenchesGetDisjointSerialNumbers) {
  const std::string url = server_->NewDatabase("serials");
  testing::ExpectDisjointSerials(url, dir_.path().toStdString());
  // A failed run keeps its number; the sequence goes on past it.
  ProductionLog log(ParseLogTarget(url), Options());
  const int64_t n = log.AllocateSerial(SampleRun(1).id);
  EXPECT_EQ(n, 121);
  RunRecord failed = SampleRun(1);
  failed.result = "error";
  failed.serial = n;
  log.Write(failed);
  EXPECT_EQ(log.AllocateSerial(SampleRun(2).id), 122);
}

TEST_F(PgLog, PasswordComesFromTheEnvironmentAndIsNeverShown) {
  const std::string url = server_->NewDatabase("password");
  qputenv("PGPASSWORD", "wrong-Pw-123");
  ProductionLog log(ParseLogTarget(url), Options());
  EXPECT_EQ(log.Write(SampleRun(0)), ProductionLog::WriteResult::kSpooled);
  ASSERT_EQ(notices_.size(), 1u);
  EXPECT_NE(notices_[0].find("password authentication failed"), std::string::npos) << notices_[0];
  EXPECT_EQ(notices_[0].find("wrong-Pw-123"), std::string::npos);
  EXPECT_THROW(log.AllocateSerial(SampleRun(1).id), LogError);

  qputenv("PGPASSWORD", testing::PgServer::kPassword);
  EXPECT_EQ(log.Flush().delivered, 1u);
  EXPECT_EQ(log.Runs().size(), 1u);
}

// TLS on TCP to "localhost" with the server's name checked (verify-full): the authority that
// signed its certificate lets the row in, another one is refused with libpq's reason and the
// row waits in the spool. Both URLs name one database, so the spooled row follows.
TEST_F(PgLog, TlsVerifyFullTakesOnlyTheRightAuthority) {
  const std::string folder = dir_.path().toStdString();
  std::string why;
  ASSERT_TRUE(MakeCertificates(folder, &why)) << why;
  const testing::PgServer::Tls tls{folder + "/server.crt", folder + "/server.key"};
  const auto server = testing::PgServer::Create(&why, &tls);
  ASSERT_NE(server, nullptr) << why;
  server->NewDatabase("tls");
  const std::string url = server->TcpUrl("tls") + "?sslmode=verify-full&sslrootcert=" + folder;
  {
    ProductionLog log(ParseLogTarget(url + "/other-ca.crt"), Options());
    EXPECT_EQ(log.Write(SampleRun(0)), ProductionLog::WriteResult::kSpooled);
    ASSERT_EQ(notices_.size(), 1u);
    EXPECT_NE(notices_[0].find("certificate verify failed"), std::string::npos) << notices_[0];
    EXPECT_EQ(log.SpooledCount(), 1u);
  }
  notices_.clear();
  ProductionLog log(ParseLogTarget(url + "/ca.crt&application_name=bench%203%20o%27clock"),
                    Options());
  EXPECT_EQ(log.Write(SampleRun(1)), ProductionLog::WriteResult::kDelivered)
      << (notices_.empty() ? "" : notices_[0]);
  EXPECT_EQ(log.Runs(), (std::vector<RunRecord>{SampleRun(0), SampleRun(1)}));
  EXPECT_EQ(log.SpooledCount(), 0u);
  // The session is encrypted, and the name with its space and quote arrived whole.
  EXPECT_EQ(server->QueryText("tls",
                              "SELECT s.ssl FROM pg_stat_ssl s JOIN pg_stat_activity a USING (pid) "
                              "WHERE a.application_name = 'bench 3 o''clock'"),
            "true");
}

}  // namespace
}  // namespace velta
