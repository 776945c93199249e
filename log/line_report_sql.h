// The SQL of the line report: which program runs a report covers, and the statements that
// aggregate them in the log's database (GROUP BY in SQLite or PostgreSQL, never every row in
// memory), each in its dialect's spelling. BuildLineReport reads their rows into figures.
#pragma once

#include <string>
#include <vector>

#include "production_log.h"

namespace velta {

// Which program runs the report covers.
struct ReportWindow {
  std::string since;         // UTC (NormaliseUtc form), inclusive
  std::string until;         // UTC, exclusive
  std::string bench;         // one bench; empty: every bench
  std::string image_prefix;  // lower-case hex, the start of image_sha256; empty: every image
};

// The hour a run started, as the report groups by it: substr(started_at, 1, 13) in SQLite (the
// text "2026-12-16T03"), date_trunc to the hour in UTC in PostgreSQL. `started_at` is the
// column, with its table's prefix if the statement needs one. SQLite's index
// programming_runs_report and PostgreSQL's statistics of the same name (run_sql.cpp) are built
// on this very expression: changing it takes a schema version that builds them again.
std::string ReportHourSql(bool postgres, const std::string& started_at = "started_at");

// Each statement is for `window` with its times as NormaliseUtc gives them, in PostgreSQL's
// spelling when `postgres`, else SQLite's. Runs that ended done or in error only, unless said.

// Done and error runs by hour, bench, slot, port, chip and image. Rows: hour ("2026-12-16T03"),
// bench, slot, port, chip_id, chip_name, image_sha256, image_name, done, errors, the newest
// started_at.
ProductionLog::Statement BreakdownQuery(const ReportWindow& window, bool postgres);

// Cycle times, causes and first runs. Rows: hour, result, cycle bucket (CycleTimes::BucketOf) of
// a done run, cause of a failed one (FailureCause, the first address masked in SQLite), runs,
// first runs (no earlier program run of the same unique ID in the log).
ProductionLog::Statement RunsAndFirstRunsQuery(const ReportWindow& window, bool postgres);

// Program runs of every result, and the boards. Rows: result, runs, NULL, NULL for each result;
// then 'boards', NULL, distinct unique IDs, done and error runs without a unique ID.
ProductionLog::Statement ResultsQuery(const ReportWindow& window, bool postgres);

// First runs by place: the boards of FirstPass (same definition) split by bench and slot.
// Rows: bench, slot, port (of a row without a slot, else NULL), result, first runs.
ProductionLog::Statement FirstRunsByPlaceQuery(const ReportWindow& window, bool postgres);

// The three statements above, in that order, for reading their plans.
std::vector<ProductionLog::Statement> LineReportStatements(const ReportWindow& window,
                                                           bool postgres);

}  // namespace velta
