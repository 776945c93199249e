#include "line_report_sql.h"

#include <QDateTime>

namespace velta {
namespace {

// Windows up to this long ask PostgreSQL's uid index about each run's earlier runs; longer ones
// leave it to hash the whole log's unique IDs (an anti-join). The probes grow with the window's
// runs, the hash with the log's: over a 10,000,000-row log the hash took seconds for an hour's
// 140,000 runs, the probes a fraction of that, and over a day of a 1,000,000-row log the hash
// is the faster.
constexpr qint64 kProbeWindowSeconds = 6 * 3600;

bool ShortWindow(const ReportWindow& w) {
  const QDateTime since = QDateTime::fromString(QString::fromStdString(w.since), Qt::ISODateWithMs);
  const QDateTime until = QDateTime::fromString(QString::fromStdString(w.until), Qt::ISODateWithMs);
  return since.isValid() && until.isValid() && since.secsTo(until) <= kProbeWindowSeconds;
}

// One dialect's spelling of what the queries share.
struct Dialect {
  bool postgres;

  // A bound date-time compared with started_at: text in SQLite, timestamptz in PostgreSQL.
  std::string Time() const { return postgres ? "CAST(? AS timestamptz)" : "?"; }
  // The hour a run started, as the queries group by it (ReportHourSql).
  std::string HourKey(const std::string& table) const {
    return ReportHourSql(postgres, table + "started_at");
  }
  // The hour as the report names it, "2026-12-16T03" (UTC), from HourKey.
  std::string Hour(const std::string& table) const {
    return postgres ? "to_char(" + HourKey(table) + ", 'YYYY-MM-DD\"T\"HH24')" : HourKey(table);
  }
  // CycleTimes::BucketOf in SQL: tenths of a second, cut down.
  std::string Bucket() const {
    return postgres ? "CAST(FLOOR(seconds * 10 + 1e-9) AS bigint)"
                    : "CAST(seconds * 10 + 1e-9 AS INTEGER)";
  }
  // FailureCause in SQL: PostgreSQL masks every address; SQLite, which has no regular
  // expressions, the first one (FailureCause merges what is left).
  std::string Cause() const {
    if (postgres)
      return "regexp_replace(error, '0x([0-9A-Fa-f]{4})[0-9A-Fa-f]{4}', '0x\\1xxxx', 'g')";
    std::string hex8;
    for (int i = 0; i < 8; ++i) hex8 += "[0-9A-Fa-f]";
    return "CASE WHEN instr(error, '0x') > 0 AND substr(error, instr(error, '0x') + 2, 8) GLOB '" +
           hex8 +
           "' THEN substr(error, 1, instr(error, '0x') + 5) || 'xxxx' || "
           "substr(error, instr(error, '0x') + 10) ELSE error END";
  }
};

constexpr const char* kDone = "SUM(CASE WHEN result = 'done' THEN 1 ELSE 0 END)";
constexpr const char* kErrors = "SUM(CASE WHEN result = 'error' THEN 1 ELSE 0 END)";

// SELECT `select` FROM programming_runs r WHERE (the runs a report counts) `and`. A report
// counts program runs that ended done or in error, in the window, of the bench and image asked
// for.
ProductionLog::Statement Runs(const Dialect& d, const ReportWindow& w, const std::string& select,
                              const std::string& and_where, bool every_result = false) {
  ProductionLog::Statement q;
  q.sql = "SELECT " + select + " FROM programming_runs r WHERE r.kind = 'program' AND " +
          (every_result ? "" : "r.result IN ('done', 'error') AND ") +
          "r.started_at >= " + d.Time() + " AND r.started_at < " + d.Time();
  q.values = {w.since, w.until};
  if (!w.bench.empty()) {
    q.sql += " AND r.bench = ?";
    q.values.push_back(w.bench);
  }
  if (!w.image_prefix.empty()) {
    // The prefix is checked to be hex: no '%' or '_' of LIKE's own in it.
    q.sql += " AND r.image_sha256 LIKE ?";
    q.values.push_back(w.image_prefix + "%");
  }
  q.sql += and_where;
  return q;
}

// Runs(...) GROUP BY `group`.
ProductionLog::Statement Query(const Dialect& d, const ReportWindow& w, const std::string& select,
                               const std::string& and_where, const std::string& group,
                               bool every_result = false) {
  ProductionLog::Statement q = Runs(d, w, select, and_where, every_result);
  q.sql += " GROUP BY " + group;
  return q;
}

// Whether no earlier program run of the run's unique ID is in the log. A run without one
// matches no other (NULL = NULL is not true), so it counts as a first run. OFFSET 0 keeps
// PostgreSQL from turning the subquery into an anti-join: it asks the uid index run by run.
std::string NoEarlierRun(const Dialect& d, const ReportWindow& w) {
  return std::string(
             "NOT EXISTS (SELECT 1 FROM programming_runs p WHERE p.uid = r.uid AND p.kind = "
             "'program' AND p.result IN ('done', 'error') AND (p.started_at < r.started_at OR "
             "(p.started_at = r.started_at AND p.id < r.id))") +
         (d.postgres && ShortWindow(w) ? " OFFSET 0)" : ")");
}

// Done and error runs by hour, bench, port, chip and image. In SQLite the hours of the window,
// bounded too, let it read the groups in order from the log's report index instead of sorting
// the window's rows.
ProductionLog::Statement Breakdown(const Dialect& d, const ReportWindow& w) {
  ProductionLog::Statement q =
      Query(d, w,
            d.Hour("r.") + ", bench, slot, port, chip_id, chip_name, image_sha256, image_name, " +
                kDone + ", " + kErrors + ", MAX(started_at)",
            d.postgres ? "" : " AND " + d.HourKey("r.") + " >= ? AND " + d.HourKey("r.") + " <= ?",
            d.HourKey("r.") + ", bench, slot, port, chip_id, chip_name, image_sha256, image_name");
  if (!d.postgres) q.values.insert(q.values.end(), {w.since.substr(0, 13), w.until.substr(0, 13)});
  return q;
}

// Cycle times, causes and first runs as rows of (hour, result, cycle bucket, cause, runs, first
// runs): in SQLite one pass over the window that asks the uid index for each run whether its
// board ran before (a subquery with a LIMIT is not merged into the grouping, so the question is
// asked once a run, in the order of the window); in PostgreSQL two, whose first runs come from
// an anti-join over a long window, which it plans only for a NOT EXISTS in WHERE.
ProductionLog::Statement RunsAndFirstRuns(const Dialect& d, const ReportWindow& w) {
  const std::string bucket = "CASE WHEN r.result = 'done' THEN " + d.Bucket() + " END";
  const std::string cause = "CASE WHEN r.result = 'error' THEN " + d.Cause() + " END";
  if (!d.postgres) {
    ProductionLog::Statement q =
        Runs(d, w,
             d.Hour("r.") + " AS h, r.result AS result, " + bucket + " AS b, " + cause + " AS c, " +
                 NoEarlierRun(d, w) + " AS first",
             " LIMIT -1");
    q.sql = "SELECT h, result, b, c, COUNT(*), SUM(first) FROM (" + q.sql +
            ") GROUP BY h, result, b, c";
    return q;
  }
  ProductionLog::Statement all =
      Query(d, w, "NULL, r.result, " + bucket + ", " + cause + ", COUNT(*), 0", "", "2, 3, 4");
  const ProductionLog::Statement first =
      Query(d, w, d.Hour("r.") + ", r.result, NULL, NULL, 0, COUNT(*)",
            " AND " + NoEarlierRun(d, w), d.HourKey("r.") + ", r.result");
  all.sql += " UNION ALL " + first.sql;
  all.values.insert(all.values.end(), first.values.begin(), first.values.end());
  return all;
}

// Program runs of the window by result, and the boards among the done and failed ones: those
// with a unique ID counted once each, plus every run without one.
ProductionLog::Statement Results(const Dialect& d, const ReportWindow& w) {
  ProductionLog::Statement q = Query(d, w, "r.result, COUNT(*), NULL, NULL", "", "r.result", true);
  ProductionLog::Statement boards = Runs(
      d, w, "'boards', NULL, COUNT(DISTINCT r.uid), SUM(CASE WHEN r.uid IS NULL THEN 1 ELSE 0 END)",
      "");
  q.sql += " UNION ALL " + boards.sql;
  q.values.insert(q.values.end(), boards.values.begin(), boards.values.end());
  return q;
}

// First runs of the window by bench and slot (a row without a slot by its port).
ProductionLog::Statement FirstRunsByPlace(const Dialect& d, const ReportWindow& w) {
  return Query(d, w,
               "r.bench, r.slot, CASE WHEN r.slot IS NULL THEN r.port END, r.result, COUNT(*)",
               " AND " + NoEarlierRun(d, w), "1, 2, 3, 4");
}

}  // namespace

std::string ReportHourSql(bool postgres, const std::string& started_at) {
  return postgres ? "date_trunc('hour', " + started_at + " AT TIME ZONE 'UTC')"
                  : "substr(" + started_at + ", 1, 13)";
}

ProductionLog::Statement BreakdownQuery(const ReportWindow& window, bool postgres) {
  return Breakdown(Dialect{postgres}, window);
}

ProductionLog::Statement RunsAndFirstRunsQuery(const ReportWindow& window, bool postgres) {
  return RunsAndFirstRuns(Dialect{postgres}, window);
}

ProductionLog::Statement ResultsQuery(const ReportWindow& window, bool postgres) {
  return Results(Dialect{postgres}, window);
}

ProductionLog::Statement FirstRunsByPlaceQuery(const ReportWindow& window, bool postgres) {
  return FirstRunsByPlace(Dialect{postgres}, window);
}

std::vector<ProductionLog::Statement> LineReportStatements(const ReportWindow& window,
                                                           bool postgres) {
  const Dialect d{postgres};
  return {Breakdown(d, window), RunsAndFirstRuns(d, window), Results(d, window)};
}

}  // namespace velta
