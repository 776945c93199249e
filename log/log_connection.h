// One named Qt SQL connection of the production log, removed with the object, and how the
// log opens one: a SQLite file (the bench's log, the spool) or a PostgreSQL server. Statements
// that fail throw LogError with the database's own words.
#pragma once

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QString>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "log_target.h"
#include "production_log.h"
#include "run_sql.h"

namespace velta {

// The database's own words (libpq's, SQLite's) when there are any, else Qt's.
std::string ErrorText(const QSqlError& e);

// One named Qt SQL connection, removed with the object.
class LogConnection {
 public:
  LogConnection(const char* driver, bool postgres)
      : name_(QStringLiteral("velta-log-%1").arg(next_id_++)), postgres_(postgres) {
    QSqlDatabase::addDatabase(QString::fromLatin1(driver), name_);
  }
  ~LogConnection() {
    {
      QSqlDatabase db = QSqlDatabase::database(name_, false);
      db.close();
    }
    QSqlDatabase::removeDatabase(name_);
  }
  QSqlDatabase db() const { return QSqlDatabase::database(name_, false); }
  bool postgres() const { return postgres_; }

  // Runs one statement without parameters; throws LogError.
  void Exec(const QString& sql) {
    QSqlQuery q(db());
    if (!q.exec(sql)) throw LogError(ErrorText(q.lastError()));
  }
  // Prepares a statement; throws LogError.
  QSqlQuery Prepare(const QString& sql) {
    QSqlQuery q(db());
    if (!q.prepare(sql)) throw LogError(ErrorText(q.lastError()));
    return q;
  }
  static void Run(QSqlQuery& q) {
    if (!q.exec()) throw LogError(ErrorText(q.lastError()));
  }

  void Begin() { Exec(postgres_ ? "BEGIN" : "BEGIN IMMEDIATE"); }
  void Commit() { Exec("COMMIT"); }
  void Rollback() {
    QSqlQuery q(db());
    q.exec("ROLLBACK");
  }

  // Brings the schema up to the newest version in one transaction; benches opening a new
  // database together wait for each other (SQLite's write lock, a PostgreSQL advisory lock).
  void Migrate(const std::vector<Migration>& migrations);
  // The schema version the log holds, read without changing anything (a role that may only
  // read can ask): 0 when it has no table velta_schema. Throws LogError.
  int StoredSchemaVersion();

 private:
  static inline std::atomic<int> next_id_{0};
  QString name_;
  bool postgres_;
};

// Opens (and creates, with its folder) a SQLite file; `read_only` opens an existing file for
// reading only. Throws LogError.
std::unique_ptr<LogConnection> OpenSqlite(const std::string& path, bool read_only = false);
// Connects to the PostgreSQL server of `target`, waiting `connect_timeout_s` at most unless the
// URL says otherwise. Throws LogError.
std::unique_ptr<LogConnection> OpenPostgres(const LogTarget& target, int connect_timeout_s);

}  // namespace velta
