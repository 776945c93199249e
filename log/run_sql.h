// SQL built from the run columns (run_columns.h): the schema of the log's target and of its
// spool, one migration per version, and a run record bound to a statement or read from a row.
#pragma once

#include <QString>
#include <string>
#include <vector>

#include "production_log.h"

class QSqlQuery;

namespace velta {

// The statements of one schema version, for SQLite and for PostgreSQL.
struct Migration {
  int version;
  std::vector<std::string> sqlite;
  std::vector<std::string> postgres;
};

// The target's schema, one entry per version; a new version adds an entry and keeps the old
// ones as they are. Later versions only add, so an older program can still write its columns.
const std::vector<Migration>& TargetMigrations();
// The spool: rows waiting for their target, keyed by the target's URL and the run id, and the
// newest status of each bench.
const std::vector<Migration>& SpoolMigrations();
// The views for dashboards that the target's schema holds (velta_runs_v1, ...).
const std::vector<std::string>& DashboardViews();

// "id, started_at, ...": every run column, in order; with `up_to`, those of that schema version
// and older.
QString ColumnList(int up_to = kLogSchemaVersion);
// One '?' per run column.
QString Placeholders();
// The columns as PostgreSQL is asked for them: its own types, given back as the texts SQLite
// stores.
QString PostgresColumnList();
// A time column as the log's text, "2026-12-16T03:22:49.123Z", in either dialect: PostgreSQL's
// timestamptz written out in UTC, SQLite's text as it is stored.
std::string UtcTimeSql(bool postgres, const std::string& column);

// Binds the record's fields in RunColumns() order.
void BindRun(QSqlQuery& q, const RunRecord& run);
// Reads a row selected with ColumnList() (or PostgresColumnList()).
RunRecord ReadRun(const QSqlQuery& q);

}  // namespace velta
