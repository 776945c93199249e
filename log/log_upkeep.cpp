// Keeping the production log: who may read its dashboard views.
#include <QSqlQuery>
#include <QVariant>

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

}  // namespace velta
