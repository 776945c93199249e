// Keeping the production log: who may read its dashboard views, and pruning old runs.
#include <QSqlQuery>
#include <QVariant>
#include <stdexcept>

#include "log_connection.h"
#include "production_log.h"
#include "run_sql.h"

namespace velta {
namespace {

// An identifier as PostgreSQL takes it in double quotes: as it is, case and all.
QString QuotedIdentifier(const std::string& name) {
  QString quoted = QString::fromStdString(name);
  quoted.replace('"', "\"\"");
  return '"' + quoted + '"';
}

// Whether the run (table alias `t`) decides a board's first pass. The report counts a program run
// done or in error; the summary leaves out the runs that rows from before the result
// 'interrupted' existed stored as errors with the error "interrupted".
std::string Decides(const std::string& t, bool summary) {
  return t + "kind = 'program' AND " +
         (summary ? "(" + t + "result = 'done' OR (" + t + "result = 'error' AND " + t +
                        "error <> 'interrupted'))"
                  : t + "result IN ('done', 'error')");
}

// Whether run r is its board's first run in the log, by either definition.
std::string FirstOfItsBoard(bool summary) {
  return Decides("r.", summary) +
         " AND NOT EXISTS (SELECT 1 FROM programming_runs p WHERE p.uid = r.uid AND " +
         Decides("p.", summary) +
         " AND (p.started_at < r.started_at OR (p.started_at = r.started_at AND p.id < r.id)))";
}

// Runs before the date that stay: the first run of each board with a run from the date on.
// Two '?': the date.
std::string KeptBeforeDate() {
  return "r.started_at < ? AND r.uid IS NOT NULL AND EXISTS (SELECT 1 FROM programming_runs n "
         "WHERE n.uid = r.uid AND n.started_at >= ?) AND ((" +
         FirstOfItsBoard(false) + ") OR (" + FirstOfItsBoard(true) + "))";
}

// Runs to delete; three '?': the date.
std::string RemovedBeforeDate() {
  return "r.started_at < ? AND NOT (" + KeptBeforeDate() + ")";
}

QSqlQuery Bound(LogConnection& db, const QString& sql, const std::string& value, int times) {
  QSqlQuery q = db.Prepare(sql);
  for (int i = 0; i < times; ++i) q.addBindValue(QString::fromStdString(value));
  return q;
}

}  // namespace

bool IsRoleName(const std::string& name) {
  if (name.empty() || name.size() > 63) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!letter && (i == 0 || c < '0' || c > '9')) return false;
  }
  return true;
}

void ProductionLog::GrantReader(const std::string& role) {
  if (target_.kind != LogTarget::Kind::kPostgres)
    throw std::invalid_argument(
        "grant-reader is for a PostgreSQL log: a SQLite file is read by whoever may read the "
        "file");
  if (!IsRoleName(role))
    throw std::invalid_argument(
        "a role name is a letter or '_', then letters, digits or '_' (63 at most)");
  try {
    WithTarget([&](LogConnection& db) {
      db.Begin();
      try {
        // The views live where the log's tables are: the first schema of the search path.
        QSqlQuery q(db.db());
        if (!q.exec("SELECT current_schema()") || !q.next())
          throw LogError(ErrorText(q.lastError()));
        const QString schema = q.value(0).toString();
        q.finish();
        const QString grantee = QuotedIdentifier(role);
        db.Exec("GRANT USAGE ON SCHEMA " + QuotedIdentifier(schema.toStdString()) + " TO " +
                grantee);
        // A view reads its table with its owner's rights: the role needs none on the table.
        for (const std::string& view : DashboardViews())
          db.Exec("GRANT SELECT ON " + QString::fromStdString(view) + " TO " + grantee);
        db.Commit();
      } catch (const LogError&) {
        db.Rollback();
        throw;
      }
    });
  } catch (const LogError& e) {
    throw LogError("cannot grant " + role + " the views of " + target_.Url() + ": " + e.what());
  }
}

ProductionLog::PruneResult ProductionLog::Prune(const std::string& before, const PruneSave& save) {
  const auto date = NormaliseUtc(before);
  if (!date) throw std::invalid_argument("bad date-time: " + before);
  PruneResult result;
  std::string save_error;
  std::string refusal;
  try {
    WithTarget([&](LogConnection& db) {
      result = PruneResult();
      save_error.clear();
      refusal.clear();
      db.Begin();
      try {
        // Benches' rows wait for the commit; reading goes on.
        if (db.postgres()) db.Exec("LOCK TABLE programming_runs IN SHARE ROW EXCLUSIVE MODE");
        QSqlQuery newest = db.Prepare(
            db.postgres() ? "SELECT to_char(MAX(started_at) AT TIME ZONE 'UTC', 'YYYY-MM-DD') "
                            "FROM programming_runs"
                          : "SELECT substr(MAX(started_at), 1, 10) FROM programming_runs");
        LogConnection::Run(newest);
        const QVariant day = newest.next() ? newest.value(0) : QVariant();
        if (!day.isNull() && *date > day.toString().toStdString() + "T00:00:00.000Z") {
          refusal = "it would remove runs of " + day.toString().toStdString() +
                    ", the newest day in the log, which is always kept (a date up to " +
                    day.toString().toStdString() + " removes the days before it)";
          db.Rollback();
          return;
        }
        const QString removed = QString::fromStdString(RemovedBeforeDate());
        std::vector<RunRecord> rows;
        {
          QSqlQuery q =
              Bound(db,
                    QStringLiteral("SELECT %1 FROM programming_runs r WHERE %2 "
                                   "ORDER BY started_at, id")
                        .arg(db.postgres() ? PostgresColumnList() : ColumnList(), removed),
                    *date, 3);
          q.setForwardOnly(true);
          LogConnection::Run(q);
          while (q.next()) rows.push_back(ReadRun(q));
        }
        if (!save(rows, &save_error)) {
          db.Rollback();
          return;
        }
        QSqlQuery kept = Bound(db,
                               QStringLiteral("SELECT COUNT(*) FROM programming_runs r WHERE %1")
                                   .arg(QString::fromStdString(KeptBeforeDate())),
                               *date, 2);
        LogConnection::Run(kept);
        result.kept_first = kept.next() ? static_cast<size_t>(kept.value(0).toLongLong()) : 0;
        QSqlQuery del =
            Bound(db,
                  QStringLiteral("DELETE FROM programming_runs WHERE id IN (SELECT r.id FROM "
                                 "programming_runs r WHERE %1)")
                      .arg(removed),
                  *date, 3);
        LogConnection::Run(del);
        if (del.numRowsAffected() != static_cast<int>(rows.size()))
          throw LogError("deleted " + std::to_string(del.numRowsAffected()) + " rows, not the " +
                         std::to_string(rows.size()) + " saved");
        db.Commit();
        result.removed = rows.size();
      } catch (const LogError&) {
        db.Rollback();
        throw;
      }
    });
  } catch (const LogError& e) {
    throw LogError("cannot prune " + target_.Url() + ": " + e.what());
  }
  if (!refusal.empty()) throw std::invalid_argument("--before " + before + ": " + refusal);
  if (!save_error.empty()) throw LogError(save_error + "; nothing was removed");
  if (!target_db_->postgres() && result.removed > 0) {
    try {
      target_db_->Exec("VACUUM");
    } catch (const LogError& e) {
      throw LogError("removed " + std::to_string(result.removed) + " runs from " + target_.Url() +
                     " but could not compact it: " + e.what());
    }
  }
  return result;
}

}  // namespace velta
