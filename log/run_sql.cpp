#include "run_sql.h"

#include <QSqlQuery>
#include <QStringList>
#include <QVariant>
#include <type_traits>
#include <variant>

#include "line_report_sql.h"
#include "run_columns.h"

namespace velta {
namespace {

// "name definition, ..." of the run columns a schema version added; `definition` picks the
// dialect.
std::string ColumnDefinitions(int version, const char* RunColumn::*definition) {
  std::string out;
  for (const RunColumn& c : RunColumns()) {
    if (c.since != version) continue;
    if (!out.empty()) out += ",\n";
    out += std::string(c.name) + " " + (c.*definition);
  }
  return out;
}

// The ALTER TABLE statements that add a later version's run columns to `table`.
std::vector<std::string> AddColumns(const std::string& table, int version,
                                    const char* RunColumn::*definition) {
  std::vector<std::string> out;
  for (const RunColumn& c : RunColumns())
    if (c.since == version)
      out.push_back("ALTER TABLE " + table + " ADD COLUMN " + c.name + " " + (c.*definition));
  return out;
}

// The report's hour (ReportHourSql) in PostgreSQL, inside the quoted text an EXECUTE runs: its
// quotes doubled.
std::string QuotedReportHour() {
  std::string out;
  for (char c : ReportHourSql(true)) {
    out += c;
    if (c == '\'') out += c;
  }
  return out;
}

QVariant Text(const std::string& s) {
  return QVariant(QString::fromStdString(s));
}
QVariant Text(const std::optional<std::string>& s) {
  return s ? Text(*s) : QVariant(QMetaType::fromType<QString>());
}
QVariant Integer(const std::optional<int64_t>& v) {
  return v ? QVariant(static_cast<qlonglong>(*v)) : QVariant(QMetaType::fromType<qlonglong>());
}

// One row per run, the error as the run's cause; the same in both dialects.
constexpr const char* kRunsView =
    "CREATE VIEW velta_runs_v1 AS SELECT id AS run_id, started_at, finished_at, bench, slot, "
    "host, port, chip_id, chip_name, bootloader, uid, serial, image_sha256, image_name, kind, "
    "result, error AS cause, seconds, baud, record_size, protected FROM programming_runs";

// The benches' statuses for dashboards, with whether each is online now (its status younger
// than kBenchOnlineSeconds); `postgres` picks the dialect.
std::string BenchStatusView(bool postgres) {
  const std::string online = std::to_string(kBenchOnlineSeconds);
  return "CREATE VIEW velta_bench_status_v1 AS SELECT bench, host, updated_at, " +
         std::string(postgres ? "updated_at > now() - interval '" + online + " seconds'"
                              : "(julianday('now') - julianday(updated_at)) * 86400 < " + online) +
         " AS online, slots, last_board, spool_rows, version, image_name FROM bench_status";
}

}  // namespace

const std::vector<Migration>& TargetMigrations() {
  static const std::vector<Migration> migrations = {
      {1,
       {
           "CREATE TABLE programming_runs (" + ColumnDefinitions(1, &RunColumn::sqlite) +
               ",\nlogged_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')))",
           "CREATE INDEX programming_runs_uid ON programming_runs (uid)",
           "CREATE INDEX programming_runs_started_at ON programming_runs (started_at)",
           // AUTOINCREMENT: a number is never handed out again, even after its row is deleted.
           R"(CREATE TABLE serial_numbers (
                serial INTEGER PRIMARY KEY AUTOINCREMENT,
                run_id TEXT NOT NULL,
                host TEXT NOT NULL,
                allocated_at TEXT NOT NULL)
           )",
       },
       {
           "CREATE TABLE programming_runs (" + ColumnDefinitions(1, &RunColumn::postgres) +
               ",\nlogged_at timestamptz NOT NULL DEFAULT now())",
           "CREATE INDEX programming_runs_uid ON programming_runs (uid)",
           "CREATE INDEX programming_runs_started_at ON programming_runs (started_at)",
           // One sequence for the whole factory: nextval never gives a number twice.
           "CREATE SEQUENCE serial_number_seq",
           R"(CREATE TABLE serial_numbers (
                serial bigint PRIMARY KEY DEFAULT nextval('serial_number_seq'),
                run_id uuid NOT NULL,
                host text NOT NULL,
                allocated_at timestamptz NOT NULL)
           )",
       }},
      // kind and protected
      {2, AddColumns("programming_runs", 2, &RunColumn::sqlite),
       AddColumns("programming_runs", 2, &RunColumn::postgres)},
      // result: 'removed' and 'interrupted' as well. SQLite cannot change a check in place: the
      // table is built again with every column (the check as RunColumns has it now) and its rows
      // copied over, in the migration's transaction.
      {3,
       {
           "CREATE TABLE programming_runs_3 (" + ColumnDefinitions(1, &RunColumn::sqlite) + ",\n" +
               ColumnDefinitions(2, &RunColumn::sqlite) +
               ",\nlogged_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')))",
           "INSERT INTO programming_runs_3 (" + ColumnList(2).toStdString() +
               ", logged_at) SELECT " + ColumnList(2).toStdString() +
               ", logged_at FROM programming_runs",
           "DROP TABLE programming_runs",
           "ALTER TABLE programming_runs_3 RENAME TO programming_runs",
           "CREATE INDEX programming_runs_uid ON programming_runs (uid)",
           "CREATE INDEX programming_runs_started_at ON programming_runs (started_at)",
       },
       {
           "ALTER TABLE programming_runs DROP CONSTRAINT IF EXISTS programming_runs_result_check",
           "ALTER TABLE programming_runs ADD CONSTRAINT programming_runs_result_check "
           "CHECK (result IN ('done', 'error', 'removed', 'interrupted'))",
       }},
      // Indexes that let a report read a day of a busy line from indexes alone. SQLite has no
      // hash aggregation: it sorts what it groups, and it read every run's row in full for
      // each pass. Now the breakdown by hour, bench, port, chip and image walks
      // programming_runs_report in the order it groups by (its hour is ReportHourSql, the
      // expression the report groups by), the cycle times, causes and first runs walk the
      // window's runs in programming_runs_started_at, and whether a board ran before is
      // answered inside programming_runs_uid. PostgreSQL aggregates by hashing, but only when
      // it knows the groups are few: without statistics on the report's hour it guessed a
      // group per run and sorted a day's rows on disk. Expression statistics need
      // PostgreSQL 14; an older server keeps the slower plan.
      {4,
       {
           "CREATE INDEX programming_runs_report ON programming_runs (" + ReportHourSql(false) +
               ", host, port, chip_id, chip_name, image_sha256, image_name, kind, result, "
               "started_at)",
           "DROP INDEX programming_runs_started_at",
           "CREATE INDEX programming_runs_started_at ON programming_runs (started_at, kind, "
           "result, seconds, error, uid, id)",
           "DROP INDEX programming_runs_uid",
           "CREATE INDEX programming_runs_uid ON programming_runs (uid, started_at, id, kind, "
           "result)",
       },
       {
           "DO $$ BEGIN IF current_setting('server_version_num')::int >= 140000 THEN "
           "EXECUTE 'CREATE STATISTICS programming_runs_report (ndistinct) ON (" +
               QuotedReportHour() +
               "), host, port, chip_id, chip_name, image_sha256, image_name FROM "
               "programming_runs'; END IF; END $$",
           "ANALYZE programming_runs",
       }},
      // bench and slot: a row names the fixture and its slot, not only the machine and the
      // device, and result 'bench' for runs that reached no chip. Older rows were written by
      // one bench per host: their bench is their host, their slot unknown. The report's index
      // and statistics group by bench and slot now instead of host.
      {5,
       {
           "CREATE TABLE programming_runs_5 (" + ColumnDefinitions(1, &RunColumn::sqlite) + ",\n" +
               ColumnDefinitions(2, &RunColumn::sqlite) + ",\n" +
               ColumnDefinitions(5, &RunColumn::sqlite) +
               ",\nlogged_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')))",
           "INSERT INTO programming_runs_5 (" + ColumnList(2).toStdString() +
               ", bench, logged_at) SELECT " + ColumnList(2).toStdString() +
               ", host, logged_at FROM programming_runs",
           "DROP TABLE programming_runs",
           "ALTER TABLE programming_runs_5 RENAME TO programming_runs",
           "CREATE INDEX programming_runs_report ON programming_runs (" + ReportHourSql(false) +
               ", bench, slot, port, chip_id, chip_name, image_sha256, image_name, kind, "
               "result, started_at)",
           "CREATE INDEX programming_runs_started_at ON programming_runs (started_at, kind, "
           "result, seconds, error, uid, id)",
           "CREATE INDEX programming_runs_uid ON programming_runs (uid, started_at, id, kind, "
           "result)",
       },
       [] {
         std::vector<std::string> out = AddColumns("programming_runs", 5, &RunColumn::postgres);
         out.insert(out.end(),
                    {
                        "UPDATE programming_runs SET bench = host",
                        "ALTER TABLE programming_runs DROP CONSTRAINT IF EXISTS "
                        "programming_runs_result_check",
                        "ALTER TABLE programming_runs ADD CONSTRAINT programming_runs_result_check "
                        "CHECK (result IN ('done', 'error', 'removed', 'interrupted', 'bench'))",
                        "DROP STATISTICS IF EXISTS programming_runs_report",
                        "DO $$ BEGIN IF current_setting('server_version_num')::int >= 140000 THEN "
                        "EXECUTE 'CREATE STATISTICS programming_runs_report (ndistinct) ON (" +
                            QuotedReportHour() +
                            "), bench, slot, port, chip_id, chip_name, image_sha256, image_name "
                            "FROM programming_runs'; END IF; END $$",
                        "ANALYZE programming_runs",
                    });
         return out;
       }()},
      // Views for dashboards (Grafana and the like), named with their own version: their
      // columns stay as they are, and a change of meaning makes a _v2 beside them. A reader
      // role may be granted them alone (`log grant-reader`). A later migration that builds
      // programming_runs again drops them first and creates them after.
      {6,
       {
           kRunsView,
           "CREATE VIEW velta_hourly_v1 AS SELECT substr(started_at, 1, 13) || ':00:00.000Z' AS "
           "hour, bench, slot, image_sha256, image_name, COUNT(*) AS runs, "
           "SUM(result = 'done') AS done, SUM(result = 'error') AS failed, "
           "SUM(result = 'bench') AS bench_faults, "
           "SUM(result IN ('removed', 'interrupted')) AS cut_short, "
           "AVG(CASE WHEN result = 'done' THEN seconds END) AS mean_seconds "
           "FROM programming_runs WHERE kind = 'program' "
           "GROUP BY substr(started_at, 1, 13), bench, slot, image_sha256, image_name",
       },
       {
           kRunsView,
           "CREATE VIEW velta_hourly_v1 AS SELECT date_trunc('hour', started_at AT TIME ZONE "
           "'UTC') AT TIME ZONE 'UTC' AS hour, bench, slot, image_sha256, image_name, "
           "COUNT(*) AS runs, COUNT(*) FILTER (WHERE result = 'done') AS done, "
           "COUNT(*) FILTER (WHERE result = 'error') AS failed, "
           "COUNT(*) FILTER (WHERE result = 'bench') AS bench_faults, "
           "COUNT(*) FILTER (WHERE result IN ('removed', 'interrupted')) AS cut_short, "
           "AVG(seconds) FILTER (WHERE result = 'done') AS mean_seconds "
           "FROM programming_runs WHERE kind = 'program' "
           "GROUP BY 1, bench, slot, image_sha256, image_name",
       }},
      // What each bench is doing now, one row per bench that its newest status replaces: its
      // slots and their states (a JSON array, as SlotsJson writes it), its newest board, the
      // rows waiting in its spool, its version and image. Times as the runs store them.
      {7,
       {
           R"(CREATE TABLE bench_status (
                bench TEXT PRIMARY KEY NOT NULL,
                host TEXT NOT NULL,
                updated_at TEXT NOT NULL,
                slots TEXT NOT NULL DEFAULT '[]',
                last_board TEXT,
                spool_rows INTEGER NOT NULL DEFAULT 0,
                version TEXT NOT NULL DEFAULT '',
                image_name TEXT NOT NULL DEFAULT '')
           )",
           BenchStatusView(false),
       },
       {
           R"(CREATE TABLE bench_status (
                bench text PRIMARY KEY,
                host text NOT NULL,
                updated_at timestamptz NOT NULL,
                slots text NOT NULL DEFAULT '[]',
                last_board timestamptz,
                spool_rows bigint NOT NULL DEFAULT 0,
                version text NOT NULL DEFAULT '',
                image_name text NOT NULL DEFAULT '')
           )",
           BenchStatusView(true),
           // A dashboard asks velta_hourly_v1 for a time range, which PostgreSQL applies to
           // this expression of every run before grouping: without an index on it, each
           // panel read the whole log.
           "CREATE INDEX programming_runs_hour ON programming_runs ((date_trunc('hour', "
           "started_at AT TIME ZONE 'UTC') AT TIME ZONE 'UTC'))",
       }},
  };
  return migrations;
}

const std::vector<std::string>& DashboardViews() {
  static const std::vector<std::string> views = {"velta_runs_v1", "velta_hourly_v1",
                                                 "velta_bench_status_v1"};
  return views;
}

// The spool: rows waiting for their target, keyed by the target's URL and the run id.
const std::vector<Migration>& SpoolMigrations() {
  static const std::vector<Migration> migrations = {
      {1,
       {"CREATE TABLE spooled_runs (target TEXT NOT NULL,\n" +
        ColumnDefinitions(1, &RunColumn::spool) +
        ",\nspooled_at TEXT NOT NULL,\nPRIMARY KEY (target, id))"},
       {}},
      {2, AddColumns("spooled_runs", 2, &RunColumn::spool), {}},
      {5, AddColumns("spooled_runs", 5, &RunColumn::spool), {}},
      // Statuses waiting for their target: the newest of each bench.
      {7,
       {R"(CREATE TABLE spooled_status (
             target TEXT NOT NULL,
             bench TEXT NOT NULL,
             host TEXT NOT NULL,
             updated_at TEXT NOT NULL,
             slots TEXT NOT NULL,
             last_board TEXT,
             spool_rows INTEGER NOT NULL,
             version TEXT NOT NULL,
             image_name TEXT NOT NULL,
             PRIMARY KEY (target, bench))
        )"},
       {}},
  };
  return migrations;
}

QString ColumnList(int up_to) {
  QString out;
  for (const RunColumn& c : RunColumns()) {
    if (c.since > up_to) continue;
    if (!out.isEmpty()) out += ", ";
    out += QLatin1StringView(c.name);
  }
  return out;
}

QString Placeholders() {
  QStringList marks;
  for (size_t i = 0; i < RunColumns().size(); ++i) marks << "?";
  return marks.join(", ");
}

QString PostgresColumnList() {
  QStringList out;
  for (const RunColumn& c : RunColumns()) {
    if (c.utc_time) {
      out << QString::fromStdString(UtcTimeSql(true, c.name));
    } else {
      out << QLatin1StringView(c.postgres_text ? c.postgres_text : c.name);
    }
  }
  return out.join(", ");
}

std::string UtcTimeSql(bool postgres, const std::string& column) {
  return postgres
             ? "to_char(" + column + " AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')"
             : column;
}

void BindRun(QSqlQuery& q, const RunRecord& run) {
  for (const RunColumn& c : RunColumns()) {
    std::visit(
        [&](auto member) {
          const auto& value = run.*member;
          using T = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<T, std::string>) {
            q.addBindValue(Text(c.utc_time ? NormaliseUtc(value).value_or(value) : value));
          } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
            q.addBindValue(Text(value));
          } else if constexpr (std::is_same_v<T, std::optional<int64_t>>) {
            q.addBindValue(Integer(value));
          } else if constexpr (std::is_same_v<T, int64_t>) {
            q.addBindValue(QVariant(static_cast<qlonglong>(value)));
          } else {
            q.addBindValue(QVariant(value));  // double, bool
          }
        },
        c.field);
  }
}

RunRecord ReadRun(const QSqlQuery& q) {
  RunRecord r;
  int i = 0;
  for (const RunColumn& c : RunColumns()) {
    const QVariant v = q.value(i++);
    std::visit(
        [&](auto member) {
          auto& field = r.*member;
          using T = std::decay_t<decltype(field)>;
          if constexpr (std::is_same_v<T, std::string>) {
            field = v.toString().toStdString();
          } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
            if (!v.isNull()) field = v.toString().toStdString();
          } else if constexpr (std::is_same_v<T, std::optional<int64_t>>) {
            if (!v.isNull()) field = v.toLongLong();
          } else if constexpr (std::is_same_v<T, int64_t>) {
            field = v.toLongLong();
          } else if constexpr (std::is_same_v<T, double>) {
            field = v.toDouble();
          } else {
            field = v.toBool();
          }
        },
        c.field);
  }
  // A row an older program wrote (here or in a spool) was its host's only bench.
  if (r.bench.empty()) r.bench = r.host;
  return r;
}

}  // namespace velta
