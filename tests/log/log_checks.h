// Checks the SQLite and the PostgreSQL tests share: many benches at once on one log.
#pragma once

#include <gtest/gtest.h>

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>
#include <algorithm>
#include <set>
#include <sstream>
#include <string>

#include "log_command.h"
#include "log_connection.h"
#include "log_report.h"
#include "processes.h"
#include "production_log.h"
#include "run_sql.h"
#include "test_runs.h"

namespace velta::testing {

// A log with runs as schema version 6 left it: a reader finds its runs and no statuses, and
// changes nothing; a writer brings it to the newest version with its runs as they were. Each
// bench's status then reads back as its newest: one that arrives late never replaces a newer
// one. The dashboards' view shows them, offline long since. `url` names a new log.
inline void ExpectBenchStatuses(const std::string& url, const std::string& folder) {
  const LogTarget target = ParseLogTarget(url);
  {
    const std::unique_ptr<LogConnection> db =
        target.kind == LogTarget::Kind::kSqlite ? OpenSqlite(target.path) : OpenPostgres(target, 5);
    std::vector<Migration> up_to_6;
    for (const Migration& m : TargetMigrations())
      if (m.version <= 6) up_to_6.push_back(m);
    db->Migrate(up_to_6);
    for (int n : {0, 1}) {
      QSqlQuery q = db->Prepare(QStringLiteral("INSERT INTO programming_runs (%1) VALUES (%2)")
                                    .arg(ColumnList(), Placeholders()));
      BindRun(q, SampleRun(n));
      LogConnection::Run(q);
    }
  }
  const std::vector<RunRecord> runs = {SampleRun(0), SampleRun(1)};
  ProductionLog::Options reading;
  reading.spool_path = folder + "/spool.db";
  reading.read_only = true;
  {
    ProductionLog reader(target, reading);
    EXPECT_TRUE(reader.BenchStatuses().empty());
    EXPECT_EQ(reader.Runs(), runs);
    EXPECT_EQ(reader.SchemaVersion(), 6);
  }

  ProductionLog::Options writing;
  writing.spool_path = folder + "/spool.db";
  ProductionLog log(target, writing);
  const BenchStatus first = SampleStatus("bench-a", "2026-12-16T10:00:05.000Z", "working");
  // In another zone: stored in UTC, 10:00:10.
  const BenchStatus newer = SampleStatus("bench-a", "2026-12-16T11:00:10+01:00", "done");
  const BenchStatus late = SampleStatus("bench-a", "2026-12-16T10:00:07.000Z", "waiting");
  BenchStatus other = SampleStatus("bench-b", "2026-12-16T10:00:06.000Z", "idle");
  other.slot_states.resize(1);
  other.last_board.reset();
  other.spool_rows = 0;
  for (const BenchStatus& s : {first, other, newer, late})
    EXPECT_EQ(log.WriteStatus(s), ProductionLog::WriteResult::kDelivered) << s.updated_at;
  EXPECT_EQ(log.SchemaVersion(), kLogSchemaVersion);
  EXPECT_EQ(log.Runs(), runs);
  BenchStatus stored = newer;
  stored.updated_at = "2026-12-16T10:00:10.000Z";
  ProductionLog reader(target, reading);
  EXPECT_EQ(reader.BenchStatuses(), (std::vector<BenchStatus>{stored, other}));

  const auto view = log.Aggregate([](bool) {
    return ProductionLog::Statement{
        "SELECT bench, online, spool_rows FROM velta_bench_status_v1 ORDER BY bench", {}};
  });
  ASSERT_EQ(view.size(), 2u);
  EXPECT_EQ(view[0][0], "bench-a");
  EXPECT_TRUE(view[0][1] == "0" || view[0][1] == "false") << view[0][1].value_or("NULL");
  EXPECT_EQ(view[0][2], "3");
  EXPECT_EQ(view[1][0], "bench-b");

  EXPECT_THROW(log.WriteStatus(SampleStatus("", "2026-12-16T10:00:00Z", "idle")),
               std::invalid_argument);
  EXPECT_THROW(log.WriteStatus(SampleStatus("bench-c", "2026-12-16T10:00:00", "idle")),
               std::invalid_argument);
}

// 8 writer processes start together on one log (a new database: they also race to create the
// schema); each writes its own runs and then sends half of them again. Every run must be there
// exactly once, with its fields.
inline void ExpectConcurrentWritersLoseAndDoubleNothing(const std::string& url,
                                                        const std::string& folder) {
  constexpr int kWriters = 8;
  constexpr int kRuns = 30;
  std::vector<pid_t> pids;
  for (int k = 1; k <= kWriters; ++k)
    pids.push_back(Spawn({VELTA_LOG_TEST_WRITER, url, folder + "/spool.db", "write",
                          std::to_string(k), std::to_string(kRuns)},
                         folder + "/writer" + std::to_string(k) + ".out"));
  for (int k = 1; k <= kWriters; ++k)
    EXPECT_EQ(Wait(pids[k - 1]), 0)
        << "writer " << k << ": " << ReadFile(folder + "/writer" + std::to_string(k) + ".out");

  ProductionLog log(ParseLogTarget(url));
  const std::vector<RunRecord> runs = log.Runs();
  EXPECT_EQ(runs.size(), size_t{kWriters * kRuns});
  std::set<std::string> ids;
  for (const RunRecord& r : runs) ids.insert(r.id);
  EXPECT_EQ(ids.size(), runs.size()) << "a run stored twice";
  for (int k = 1; k <= kWriters; ++k) {
    for (int i = 0; i < kRuns; ++i) {
      const RunRecord expected = SampleRun(k * 1000 + i);
      const auto found = std::find_if(runs.begin(), runs.end(),
                                      [&](const RunRecord& r) { return r.id == expected.id; });
      ASSERT_NE(found, runs.end()) << "lost: writer " << k << " run " << i;
      EXPECT_EQ(*found, expected);
    }
  }
  EXPECT_EQ(log.SpooledCount(), 0u);
}

// Two benches take serial numbers at the same time: every number once, none shared.
inline void ExpectDisjointSerials(const std::string& url, const std::string& folder) {
  constexpr int kEach = 60;
  pid_t a = Spawn(
      {VELTA_LOG_TEST_WRITER, url, folder + "/spool.db", "serial", "1", std::to_string(kEach)},
      folder + "/bench1.out");
  pid_t b = Spawn(
      {VELTA_LOG_TEST_WRITER, url, folder + "/spool.db", "serial", "2", std::to_string(kEach)},
      folder + "/bench2.out");
  ASSERT_EQ(Wait(a), 0) << ReadFile(folder + "/bench1.out");
  ASSERT_EQ(Wait(b), 0) << ReadFile(folder + "/bench2.out");
  std::set<long long> first, all;
  for (const char* name : {"/bench1.out", "/bench2.out"}) {
    std::istringstream in(ReadFile(folder + name));
    long long n;
    int count = 0;
    while (in >> n) {
      EXPECT_TRUE(all.insert(n).second) << "serial " << n << " handed out twice";
      ++count;
    }
    EXPECT_EQ(count, kEach) << name;
  }
  EXPECT_EQ(all.size(), size_t{2 * kEach});
}

// A log and a spool as the first schema version made them, each with runs in it: opened by
// this program they take the new columns, and the old runs read as program runs that set no
// protection (the spooled one too, once delivered); new runs keep their kind.
inline void ExpectFirstVersionLogMigrates(const std::string& url, const std::string& folder) {
  const LogTarget target = ParseLogTarget(url);
  const bool postgres = target.kind == LogTarget::Kind::kPostgres;
  const std::string time = postgres ? "timestamptz" : "TEXT";
  const std::string columns =
      "id, started_at, finished_at, host, port, chip_id, chip_name, bootloader, uid, "
      "image_sha256, image_name, result, error, seconds, baud, record_size, serial";
  const std::string types =
      std::string(postgres ? "uuid" : "TEXT") + " NOT NULL, started_at " + time +
      " NOT NULL, finished_at " + time +
      " NOT NULL, host TEXT NOT NULL, port TEXT NOT NULL, "
      "chip_id TEXT NOT NULL, chip_name TEXT NOT NULL, bootloader TEXT NOT "
      "NULL, uid TEXT, image_sha256 TEXT NOT NULL, image_name TEXT NOT "
      "NULL, result TEXT NOT NULL RESULT_CHECK, error TEXT NOT NULL, seconds REAL NOT "
      "NULL, baud BIGINT NOT NULL, record_size BIGINT NOT NULL, serial "
      "BIGINT";
  // Runs 1 and 2 of SampleRun, which the first version could hold: a program run, no
  // protection.
  auto old_run = [](int n) {
    RunRecord r = SampleRun(n);
    r.kind = "program";
    r.read_protected = false;
    return r;
  };
  auto make = [&](const char* driver, const std::vector<std::string>& statements,
                  const std::string& table, const std::string& key_value, const RunRecord& r) {
    {
      QSqlDatabase db = QSqlDatabase::addDatabase(driver, "velta-test-v1");
      if (std::string(driver) == "QPSQL") {
        db.setHostName(QString::fromStdString(target.host));
        db.setPort(target.port);
        db.setDatabaseName(QString::fromStdString(target.database));
        db.setUserName(QString::fromStdString(target.user));
      } else {
        db.setDatabaseName(
            QString::fromStdString(table == "spooled_runs" ? folder + "/spool.db" : target.path));
      }
      ASSERT_TRUE(db.open()) << db.lastError().text().toStdString();
      QSqlQuery q(db);
      for (const std::string& sql : statements)
        ASSERT_TRUE(q.exec(QString::fromStdString(sql)))
            << sql << ": " << q.lastError().text().toStdString();
      const bool keyed = !key_value.empty();
      ASSERT_TRUE(q.prepare(QString::fromStdString(
          "INSERT INTO " + table + " (" + (keyed ? "target, " : "") + columns +
          (keyed ? ", spooled_at" : "") + ") VALUES (" + (keyed ? "?, " : "") +
          "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?" + (keyed ? ", ?" : "") + ")")));
      if (keyed) q.addBindValue(QString::fromStdString(key_value));
      for (const QVariant& v :
           {QVariant(QString::fromStdString(r.id)), QVariant(QString::fromStdString(r.started_at)),
            QVariant(QString::fromStdString(r.finished_at)),
            QVariant(QString::fromStdString(r.host)), QVariant(QString::fromStdString(r.port)),
            QVariant(QString::fromStdString(r.chip_id)),
            QVariant(QString::fromStdString(r.chip_name)),
            QVariant(QString::fromStdString(r.bootloader)),
            QVariant(QString::fromStdString(r.uid.value())),
            QVariant(QString::fromStdString(r.image_sha256)),
            QVariant(QString::fromStdString(r.image_name)),
            QVariant(QString::fromStdString(r.result)), QVariant(QString::fromStdString(r.error)),
            QVariant(r.seconds), QVariant(static_cast<qlonglong>(r.baud)),
            QVariant(static_cast<qlonglong>(r.record_size)),
            r.serial ? QVariant(static_cast<qlonglong>(*r.serial))
                     : QVariant(QMetaType::fromType<qlonglong>())})
        q.addBindValue(v);
      if (keyed) q.addBindValue(QString("2026-12-16T09:00:00.000Z"));
      ASSERT_TRUE(q.exec()) << q.lastError().text().toStdString();
    }
    QSqlDatabase::removeDatabase("velta-test-v1");
  };
  const std::string schema =
      "CREATE TABLE velta_schema (version INTEGER PRIMARY KEY, applied_at TEXT NOT NULL)";
  const std::string version1 =
      "INSERT INTO velta_schema (version, applied_at) VALUES (1, '2026-12-01T00:00:00.000Z')";
  // The first versions' table allowed only these two results; the spool never checked them.
  auto with_check = [&types](const std::string& check) {
    std::string out = types;
    return out.replace(out.find("RESULT_CHECK"), std::string("RESULT_CHECK").size(), check);
  };
  make(postgres ? "QPSQL" : "QSQLITE",
       {schema, version1,
        "CREATE TABLE programming_runs (id " + with_check("CHECK (result IN ('done', 'error'))") +
            ", logged_at " + time + " NOT NULL DEFAULT " +
            (postgres ? "now()" : "'2026-12-01T00:00:00.000Z'") + ", PRIMARY KEY (id))",
        postgres ? "CREATE SEQUENCE serial_number_seq"
                 : "CREATE TABLE serial_numbers (serial INTEGER PRIMARY KEY AUTOINCREMENT, "
                   "run_id TEXT NOT NULL, host TEXT NOT NULL, allocated_at TEXT NOT NULL)"},
       "programming_runs", "", old_run(1));
  if (::testing::Test::HasFatalFailure()) return;
  // The spool is SQLite whatever the target: a row of the first version waits there.
  const std::string plain = with_check("");
  const std::string spool_types = "TEXT NOT NULL" + plain.substr(plain.find(','));
  make("QSQLITE",
       {schema, version1,
        "CREATE TABLE spooled_runs (target TEXT NOT NULL, id " + spool_types +
            ", spooled_at TEXT NOT NULL, PRIMARY KEY (target, id))"},
       "spooled_runs", target.DatabaseUrl(), old_run(2));
  if (::testing::Test::HasFatalFailure()) return;

  // Reading changes nothing: each try says the schema is older than this program reads and how
  // to bring it up to date, and leaves it so.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::ostringstream out, err;
    EXPECT_EQ(RunLogCommand({"summary", "--log", url}, out, err), 1);
    EXPECT_NE(err.str().find("its schema is version 1, older than this program reads (versions " +
                             std::to_string(kOldestReadableSchemaVersion) + " to " +
                             std::to_string(kLogSchemaVersion) + ")"),
              std::string::npos)
        << err.str();
    EXPECT_NE(err.str().find("'velta-cli log migrate --log " + target.Url() + "'"),
              std::string::npos)
        << err.str();
    EXPECT_EQ(out.str(), "");
  }

  ProductionLog::Options options;
  options.spool_path = folder + "/spool.db";
  ProductionLog log(target, options);
  EXPECT_EQ(log.SchemaVersion(), kLogSchemaVersion);
  // Rows from before benches had names read with their host as bench and no slot.
  auto migrated = [&old_run](int n) {
    RunRecord r = old_run(n);
    r.bench = r.host;
    r.slot.reset();
    return r;
  };
  ASSERT_EQ(log.Runs(), std::vector<RunRecord>{migrated(1)});
  RunRecord verify = SampleRun(5);
  verify.kind = "verify";
  RunRecord locked = SampleRun(6);
  locked.read_protected = true;
  // A board taken off mid-run and a run cut short have results of their own now.
  RunRecord removed = SampleRun(7);
  removed.result = "removed";
  removed.error = "the board stopped answering at Program + Verify 0x08000400";
  RunRecord interrupted = SampleRun(8);
  interrupted.result = "interrupted";
  interrupted.error = "interrupted";
  EXPECT_EQ(log.Write(verify), ProductionLog::WriteResult::kDelivered);
  EXPECT_EQ(log.Write(locked), ProductionLog::WriteResult::kDelivered);
  EXPECT_EQ(log.Write(removed), ProductionLog::WriteResult::kDelivered);
  EXPECT_EQ(log.Write(interrupted), ProductionLog::WriteResult::kDelivered);
  EXPECT_EQ(log.SpooledCount(), 0u);
  EXPECT_EQ(log.Runs(), (std::vector<RunRecord>{migrated(1), migrated(2), verify, locked, removed,
                                                interrupted}));
}

// Prune over three days: boards A, C and D run on after the date, so their first runs before it
// stay (D's twice: an old-style "interrupted" error is a first run to the report, not to the
// summary); B, a verify run of C, a run without a unique ID and a bench fault go. The figures
// from the date on are the same before and after, the export holds exactly the removed runs,
// and the newest day is refused. `url` names a new log.
inline void ExpectPruneKeepsFirstPasses(const std::string& url, const std::string& folder) {
  struct Row {
    const char* time;
    const char* uid;  // nullptr: none read
    const char* result;
    const char* error;
    bool verify;
    bool removed;  // by prune --before 2026-12-16
  } rows[] = {
      {"2026-12-15T12:00", "a", "error", "read-back differs at 0x08000400", false, false},
      {"2026-12-15T12:05", "b", "done", "", false, true},
      {"2026-12-15T12:10", "c", "done", "", true, true},
      {"2026-12-15T12:20", "c", "done", "", false, false},
      {"2026-12-15T12:30", "d", "error", "interrupted", false, false},
      {"2026-12-15T12:40", "d", "error", "read-back differs at 0x08000000", false, false},
      {"2026-12-15T12:50", nullptr, "done", "", false, true},
      {"2026-12-15T12:55", nullptr, "bench", "no progress for 10 s at Connecting", false, true},
      {"2026-12-16T08:00", "a", "done", "", false, false},
      {"2026-12-16T08:10", "c", "error", "read-back differs at 0x08000400", false, false},
      {"2026-12-16T08:20", "d", "done", "", false, false},
      {"2026-12-16T08:30", "e", "done", "", false, false},
      {"2026-12-17T09:00", "e", "done", "", false, false},
  };
  std::vector<RunRecord> all, removed, kept;
  {
    ProductionLog::Options options;
    options.spool_path = folder + "/spool.db";
    ProductionLog log(ParseLogTarget(url), options);
    int n = 300;
    for (const Row& row : rows) {
      RunRecord r = SampleRun(n++);
      r.started_at = r.finished_at = std::string(row.time) + ":00.000Z";
      r.uid = row.uid ? std::optional<std::string>(std::string(23, '0') + row.uid) : std::nullopt;
      r.result = row.result;
      r.error = row.error;
      r.kind = row.verify ? "verify" : "program";
      ASSERT_EQ(log.Write(r), ProductionLog::WriteResult::kDelivered);
      all.push_back(r);
      (row.removed ? removed : kept).push_back(r);
    }
  }
  qputenv("XDG_DATA_HOME", QByteArray::fromStdString(folder));
  auto run = [](std::vector<std::string> args, std::string* out_text = nullptr,
                std::string* err_text = nullptr) {
    std::ostringstream out, err;
    const int status = RunLogCommand(args, out, err);
    if (out_text) *out_text = out.str();
    if (err_text) *err_text = err.str();
    return status;
  };
  auto figures = [&] {
    std::string summary, report, err;
    EXPECT_EQ(run({"summary", "--since", "2026-12-16", "--log", url}, &summary, &err), 0) << err;
    EXPECT_EQ(
        run({"report", "--json", "--since", "2026-12-16", "--until", "2026-12-18", "--log", url},
            &report, &err),
        0)
        << err;
    return summary + report;
  };
  const std::string before = figures();
  EXPECT_NE(before.find("\"first_pass\""), std::string::npos) << before;

  std::string out, err;
  // Refused: the newest day, a missing date; an export that cannot be written removes nothing.
  EXPECT_EQ(run({"prune", "--before", "2026-12-17T09:30:00Z", "--log", url}, &out, &err), 2);
  EXPECT_NE(err.find("2026-12-17, the newest day in the log"), std::string::npos) << err;
  EXPECT_EQ(run({"prune", "--before", "2026-12-18", "--log", url}, &out, &err), 2);
  EXPECT_EQ(run({"prune", "--log", url}, &out, &err), 2);
  EXPECT_EQ(run({"prune", "--before", "2026-12-16", "--export", folder + "/no/such/folder/x.csv",
                 "--log", url},
                &out, &err),
            1);
  EXPECT_NE(err.find("nothing was removed"), std::string::npos) << err;
  {
    ProductionLog log(ParseLogTarget(url));
    EXPECT_EQ(log.Runs(), all);
  }

  const std::string file = folder + "/pruned.csv";
  ASSERT_EQ(run({"prune", "--before", "2026-12-16", "--export", file, "--log", url}, &out, &err), 0)
      << err;
  EXPECT_EQ(out, "removed 4 runs started before 2026-12-16T00:00:00.000Z from " +
                     ParseLogTarget(url).Url() +
                     "; kept 4 earlier runs that first-pass figures of later boards need; "
                     "written to " +
                     file + "\n");
  EXPECT_EQ(ReadFile(file), RunsToCsv(removed));
  {
    ProductionLog log(ParseLogTarget(url));
    EXPECT_EQ(log.Runs(), kept);
  }
  EXPECT_EQ(figures(), before);
  // Nothing left to remove: again is a no-op, and JSON is the other export format.
  ASSERT_EQ(run({"prune", "--before", "2026-12-16", "--export", folder + "/again.json", "--format",
                 "json", "--log", url},
                &out, &err),
            0)
      << err;
  EXPECT_EQ(ReadFile(folder + "/again.json"), RunsToJson({}));
  qunsetenv("XDG_DATA_HOME");
}

}  // namespace velta::testing
