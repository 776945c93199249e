#include "log_connection.h"

#include <QDir>
#include <QFileInfo>
#include <QSqlError>
#include <QVariant>

#include "host.h"

namespace velta {
namespace {

// Serialises first opens of one PostgreSQL database (benches starting together) while they
// create or migrate the schema; any constant works as long as it stays the same.
constexpr const char* kMigrationLock = "SELECT pg_advisory_xact_lock(5644312007)";

}  // namespace

std::string ErrorText(const QSqlError& e) {
  const QString text = e.databaseText().isEmpty() ? e.text() : e.databaseText();
  return text.simplified().toStdString();
}

void LogConnection::Migrate(const std::vector<Migration>& migrations) {
  Begin();
  try {
    if (postgres_) Exec(kMigrationLock);
    Exec(
        "CREATE TABLE IF NOT EXISTS velta_schema (version INTEGER PRIMARY KEY, "
        "applied_at TEXT NOT NULL)");
    QSqlQuery q(db());
    if (!q.exec("SELECT COALESCE(MAX(version), 0) FROM velta_schema") || !q.next())
      throw LogError(ErrorText(q.lastError()));
    const int current = q.value(0).toInt();
    q.finish();
    for (const Migration& m : migrations) {
      if (m.version <= current) continue;
      for (const std::string& sql : postgres_ ? m.postgres : m.sqlite)
        Exec(QString::fromStdString(sql));
      QSqlQuery mark = Prepare("INSERT INTO velta_schema (version, applied_at) VALUES (?, ?)");
      mark.addBindValue(m.version);
      mark.addBindValue(QString::fromStdString(UtcNow()));
      Run(mark);
    }
    Commit();
  } catch (const LogError&) {
    Rollback();
    throw;
  }
}

int LogConnection::StoredSchemaVersion() {
  QSqlQuery q(db());
  const char* exists = postgres_
                           ? "SELECT to_regclass('velta_schema') IS NOT NULL"
                           : "SELECT COUNT(*) > 0 FROM sqlite_master WHERE type = 'table' AND "
                             "name = 'velta_schema'";
  if (!q.exec(exists) || !q.next()) throw LogError(ErrorText(q.lastError()));
  if (!q.value(0).toBool()) return 0;
  q.finish();
  if (!q.exec("SELECT COALESCE(MAX(version), 0) FROM velta_schema") || !q.next())
    throw LogError(ErrorText(q.lastError()));
  return q.value(0).toInt();
}

std::unique_ptr<LogConnection> OpenSqlite(const std::string& path, bool read_only) {
  if (!QSqlDatabase::isDriverAvailable("QSQLITE"))
    throw LogError("Qt's SQLite driver is missing (Debian package libqt6sql6-sqlite)");
  const QFileInfo file(QString::fromStdString(path));
  if (!read_only && !QDir().mkpath(file.absolutePath()))
    throw LogError("cannot make the folder " + file.absolutePath().toStdString());
  auto c = std::make_unique<LogConnection>("QSQLITE", false);
  QSqlDatabase db = c->db();
  db.setDatabaseName(file.absoluteFilePath());
  // Benches that share a file wait for each other's writes instead of failing at once.
  db.setConnectOptions(read_only ? "QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=30000"
                                 : "QSQLITE_BUSY_TIMEOUT=30000");
  if (!db.open()) throw LogError("cannot open " + path + ": " + ErrorText(db.lastError()));
  // Rows are appended one at a time, so a small page cache does: SQLite's default grows with
  // the file up to 2 MiB, which a shift-long session would carry as memory that only rises.
  c->Exec("PRAGMA cache_size = -256");
  return c;
}

std::unique_ptr<LogConnection> OpenPostgres(const LogTarget& target, int connect_timeout_s) {
  if (!QSqlDatabase::isDriverAvailable("QPSQL"))
    throw LogError("Qt's PostgreSQL driver is missing (Debian package libqt6sql6-psql)");
  auto c = std::make_unique<LogConnection>("QPSQL", true);
  QSqlDatabase db = c->db();
  db.setHostName(QString::fromStdString(target.host));
  db.setPort(target.port);
  db.setDatabaseName(QString::fromStdString(target.database));
  if (!target.user.empty()) db.setUserName(QString::fromStdString(target.user));
  // No password here: libpq reads PGPASSWORD or ~/.pgpass itself.
  db.setConnectOptions(QString::fromStdString(target.ConnectOptions(connect_timeout_s)));
  if (!db.open()) throw LogError(ErrorText(db.lastError()));
  c->Exec("SET client_min_messages TO warning");
  // The log's statements are short inserts and aggregates that run for a second or two:
  // compiling them to machine code took longer than it saved (up to half a second a report
  // query). A server without JIT does not know the setting, which is fine.
  try {
    c->Exec("SET jit = off");
  } catch (const LogError&) {
  }
  return c;
}

}  // namespace velta
