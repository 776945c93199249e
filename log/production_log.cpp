#include "production_log.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QStringList>
#include <QSysInfo>
#include <QUuid>
#include <QVariant>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <iostream>
#include <type_traits>
#include <utility>
#include <variant>

#include "run_columns.h"

namespace velta {
namespace {

// Serialises first opens of one PostgreSQL database (benches starting together) while they
// create or migrate the schema; any constant works as long as it stays the same.
constexpr const char* kMigrationLock = "SELECT pg_advisory_xact_lock(5644312007)";

struct Migration {
  int version;
  std::vector<std::string> sqlite;
  std::vector<std::string> postgres;
};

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

// The target's schema, one entry per version; a new version adds an entry and keeps the old
// ones as they are. Later versions only add, so an older program can still write its columns.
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
  };
  return migrations;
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
  };
  return migrations;
}

// "id, started_at, ...": every run column, in order.
QString ColumnList() {
  QString out;
  for (const RunColumn& c : RunColumns()) {
    if (!out.isEmpty()) out += ", ";
    out += QLatin1StringView(c.name);
  }
  return out;
}

// One '?' per run column.
QString Placeholders() {
  QStringList marks;
  for (size_t i = 0; i < RunColumns().size(); ++i) marks << "?";
  return marks.join(", ");
}

// The columns as PostgreSQL is asked for them: its own types, given back as the texts SQLite
// stores.
QString PostgresColumnList() {
  QStringList out;
  for (const RunColumn& c : RunColumns()) {
    if (c.utc_time) {
      out << QStringLiteral("to_char(%1 AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')")
                 .arg(QLatin1StringView(c.name));
    } else {
      out << QLatin1StringView(c.postgres_text ? c.postgres_text : c.name);
    }
  }
  return out.join(", ");
}

QString Q(const std::string& s) {
  return QString::fromStdString(s);
}

// The database's own words (libpq's, SQLite's) when there are any, else Qt's.
std::string ErrorText(const QSqlError& e) {
  const QString text = e.databaseText().isEmpty() ? e.text() : e.databaseText();
  return text.simplified().toStdString();
}

bool IsLowerHex(const std::string& s, size_t size) {
  return s.size() == size && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

QVariant Text(const std::string& s) {
  return QVariant(Q(s));
}
QVariant Text(const std::optional<std::string>& s) {
  return s ? Text(*s) : QVariant(QMetaType::fromType<QString>());
}
QVariant Integer(const std::optional<int64_t>& v) {
  return v ? QVariant(static_cast<qlonglong>(*v)) : QVariant(QMetaType::fromType<qlonglong>());
}

// Binds the record's fields in RunColumns() order.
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

// Reads a row selected with ColumnList() (or PostgresColumnList()).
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
  return r;
}

}  // namespace

// One named Qt SQL connection, removed with the object.
class ProductionLog::Connection {
 public:
  Connection(const char* driver, bool postgres)
      : name_(QStringLiteral("velta-log-%1").arg(next_id_++)), postgres_(postgres) {
    QSqlDatabase::addDatabase(QString::fromLatin1(driver), name_);
  }
  ~Connection() {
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
  void Migrate(const std::vector<Migration>& migrations) {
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
        for (const std::string& sql : postgres_ ? m.postgres : m.sqlite) Exec(Q(sql));
        QSqlQuery mark = Prepare("INSERT INTO velta_schema (version, applied_at) VALUES (?, ?)");
        mark.addBindValue(m.version);
        mark.addBindValue(Q(UtcNow()));
        Run(mark);
      }
      Commit();
    } catch (const LogError&) {
      Rollback();
      throw;
    }
  }

 private:
  static inline std::atomic<int> next_id_{0};
  QString name_;
  bool postgres_;
};

namespace {

std::unique_ptr<ProductionLog::Connection> OpenSqlite(const std::string& path) {
  if (!QSqlDatabase::isDriverAvailable("QSQLITE"))
    throw LogError("Qt's SQLite driver is missing (Debian package libqt6sql6-sqlite)");
  const QFileInfo file(Q(path));
  if (!QDir().mkpath(file.absolutePath()))
    throw LogError("cannot make the folder " + file.absolutePath().toStdString());
  auto c = std::make_unique<ProductionLog::Connection>("QSQLITE", false);
  QSqlDatabase db = c->db();
  db.setDatabaseName(file.absoluteFilePath());
  // Benches that share a file wait for each other's writes instead of failing at once.
  db.setConnectOptions("QSQLITE_BUSY_TIMEOUT=30000");
  if (!db.open()) throw LogError("cannot open " + path + ": " + ErrorText(db.lastError()));
  // Rows are appended one at a time, so a small page cache does: SQLite's default grows with
  // the file up to 2 MiB, which a shift-long session would carry as memory that only rises.
  c->Exec("PRAGMA cache_size = -256");
  return c;
}

}  // namespace

std::string NewRunId() {
  return QUuid::createUuid().toString(QUuid::WithoutBraces).toLower().toStdString();
}

std::string UtcNow() {
  return QDateTime::currentDateTimeUtc().toString("yyyy-MM-ddTHH:mm:ss.zzzZ").toStdString();
}

std::optional<std::string> NormaliseUtc(const std::string& text) {
  const QDateTime t = QDateTime::fromString(Q(text), Qt::ISODateWithMs);
  if (!t.isValid() || t.timeSpec() == Qt::LocalTime) return std::nullopt;
  return t.toUTC().toString("yyyy-MM-ddTHH:mm:ss.zzzZ").toStdString();
}

std::string HostName() {
  return QSysInfo::machineHostName().toStdString();
}

std::string Sha256Hex(const std::string& bytes) {
  return QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Sha256)
      .toHex()
      .toStdString();
}

std::string RecordsSha256(const std::vector<std::string>& records) {
  QCryptographicHash hash(QCryptographicHash::Sha256);
  for (const std::string& r : records) {
    hash.addData(QByteArrayView(r.data(), static_cast<qsizetype>(r.size())));
    hash.addData(QByteArrayView("\n", 1));
  }
  return hash.result().toHex().toStdString();
}

void CheckRunRecord(const RunRecord& run) {
  auto refuse = [](const char* field) {
    throw std::invalid_argument(std::string("run record: bad ") + field);
  };
  const QUuid id = QUuid::fromString(Q(run.id));
  if (run.id.size() != 36 || id.isNull() ||
      id.toString(QUuid::WithoutBraces).toStdString() != run.id)
    refuse("id (a lower-case UUID)");
  if (!NormaliseUtc(run.started_at)) refuse("started_at");
  if (!NormaliseUtc(run.finished_at)) refuse("finished_at");
  if (run.uid && !IsLowerHex(*run.uid, 24)) refuse("uid (24 lower-case hex digits)");
  if (!IsLowerHex(run.image_sha256, 64)) refuse("image_sha256 (64 lower-case hex digits)");
  if (run.result != "done" && run.result != "error") refuse("result (done or error)");
  if (run.kind != "program" && run.kind != "verify") refuse("kind (program or verify)");
  if (!std::isfinite(run.seconds) || run.seconds < 0) refuse("seconds");
}

ProductionLog::ProductionLog(const LogTarget& target, Options options)
    : target_(target),
      options_(std::move(options)),
      spool_path_(options_.spool_path.empty() ? LogDataDir() + "/spool.db" : options_.spool_path) {
  // The spool knows a file by its absolute path: a flush from another folder finds its rows.
  if (target_.kind == LogTarget::Kind::kSqlite)
    target_.path = QFileInfo(Q(target_.path)).absoluteFilePath().toStdString();
}

ProductionLog::ProductionLog(const LogTarget& target) : ProductionLog(target, Options()) {}

ProductionLog::~ProductionLog() = default;

void ProductionLog::Tell(const std::string& message) {
  if (options_.notice) {
    options_.notice(message);
  } else {
    std::cerr << message << std::endl;
  }
}

ProductionLog::Connection& ProductionLog::Target() {
  if (target_db_) return *target_db_;
  std::unique_ptr<Connection> c;
  if (target_.kind == LogTarget::Kind::kSqlite) {
    c = OpenSqlite(target_.path);
  } else {
    if (!QSqlDatabase::isDriverAvailable("QPSQL"))
      throw LogError("Qt's PostgreSQL driver is missing (Debian package libqt6sql6-psql)");
    c = std::make_unique<Connection>("QPSQL", true);
    QSqlDatabase db = c->db();
    db.setHostName(Q(target_.host));
    db.setPort(target_.port);
    db.setDatabaseName(Q(target_.database));
    if (!target_.user.empty()) db.setUserName(Q(target_.user));
    // No password here: libpq reads PGPASSWORD or ~/.pgpass itself.
    db.setConnectOptions(Q(target_.ConnectOptions(options_.connect_timeout_s)));
    if (!db.open()) throw LogError(ErrorText(db.lastError()));
    c->Exec("SET client_min_messages TO warning");
  }
  c->Migrate(TargetMigrations());
  target_db_ = std::move(c);
  return *target_db_;
}

void ProductionLog::CloseTarget() {
  target_db_.reset();
}

bool ProductionLog::Insert(Connection& db, const RunRecord& run, std::string* error) {
  QSqlQuery q(db.db());
  const QString sql = QStringLiteral(
                          "INSERT INTO programming_runs (%1) VALUES (%2) "
                          "ON CONFLICT (id) DO NOTHING")
                          .arg(ColumnList(), Placeholders());
  if (!q.prepare(sql)) {
    *error = ErrorText(q.lastError());
    return false;
  }
  BindRun(q, run);
  if (!q.exec()) {
    *error = ErrorText(q.lastError());
    return false;
  }
  return true;
}

ProductionLog::Connection* ProductionLog::Spool(bool create) {
  if (!spool_db_) {
    if (!create && !QFile::exists(Q(spool_path_))) return nullptr;
    auto c = OpenSqlite(spool_path_);
    c->Migrate(SpoolMigrations());
    spool_db_ = std::move(c);
  }
  return spool_db_.get();
}

bool ProductionLog::SpoolRow(const RunRecord& run, std::string* error) {
  try {
    Connection* spool = Spool(true);
    QSqlQuery q = spool->Prepare(
        QStringLiteral("INSERT INTO spooled_runs (target, %1, spooled_at) VALUES (?, %2, ?) "
                       "ON CONFLICT (target, id) DO NOTHING")
            .arg(ColumnList(), Placeholders()));
    q.addBindValue(Q(target_.DatabaseUrl()));
    BindRun(q, run);
    q.addBindValue(Q(UtcNow()));
    Connection::Run(q);
    return true;
  } catch (const LogError& e) {
    spool_db_.reset();
    *error = e.what();
    return false;
  }
}

ProductionLog::FlushResult ProductionLog::DeliverSpool(Connection& db) {
  FlushResult result;
  Connection* spool = Spool(false);
  if (!spool) return result;
  const QString url = Q(target_.DatabaseUrl());
  for (;;) {
    std::vector<RunRecord> batch;
    {
      QSqlQuery q = spool->Prepare(QStringLiteral("SELECT %1 FROM spooled_runs WHERE target = ? "
                                                  "ORDER BY started_at, id LIMIT 200")
                                       .arg(ColumnList()));
      q.addBindValue(url);
      Connection::Run(q);
      while (q.next()) batch.push_back(ReadRun(q));
    }
    if (batch.empty()) break;
    // Into the target first, out of the spool after: a crash in between delivers the rows
    // again, and the target keeps one copy of each.
    db.Begin();
    try {
      for (const RunRecord& run : batch) {
        std::string error;
        if (!Insert(db, run, &error)) throw LogError(error);
      }
      db.Commit();
    } catch (const LogError&) {
      db.Rollback();
      throw;
    }
    spool->Begin();
    try {
      for (const RunRecord& run : batch) {
        QSqlQuery del = spool->Prepare("DELETE FROM spooled_runs WHERE target = ? AND id = ?");
        del.addBindValue(url);
        del.addBindValue(Q(run.id));
        Connection::Run(del);
      }
      spool->Commit();
    } catch (const LogError&) {
      spool->Rollback();
      throw;
    }
    result.delivered += batch.size();
  }
  result.left = SpooledCount();
  return result;
}

ProductionLog::WriteResult ProductionLog::Write(const RunRecord& run) {
  CheckRunRecord(run);
  std::string error;
  // Shortly after a failed connection the row goes straight to the spool.
  const auto now = std::chrono::steady_clock::now();
  const bool holding_off = !target_db_ && now < retry_at_;
  if (holding_off) error = "unreachable at the last attempt";
  // A connection kept from an earlier run may have died with a server restart: one more try on
  // a fresh one before the row goes to the spool.
  for (int attempt = 0; attempt < 2 && !holding_off; ++attempt) {
    const bool fresh = !target_db_;
    try {
      Connection* db = nullptr;
      try {
        db = &Target();
      } catch (const LogError&) {
        retry_at_ = now + std::chrono::seconds(options_.retry_after_s);
        throw;
      }
      if (Insert(*db, run, &error)) {
        try {
          const FlushResult flushed = DeliverSpool(*db);
          if (told_spooling_ && flushed.left == 0) {
            told_spooling_ = false;
            Tell("production log: " + target_.Url() + " takes rows again; spooled rows delivered");
          }
        } catch (const LogError&) {
          CloseTarget();  // the spooled rows wait for the next run
        }
        return WriteResult::kDelivered;
      }
    } catch (const LogError& e) {
      error = e.what();
    }
    CloseTarget();
    if (fresh) break;
  }
  std::string spool_error;
  if (SpoolRow(run, &spool_error)) {
    if (!told_spooling_) {
      told_spooling_ = true;
      Tell("production log: cannot write to " + target_.Url() + " (" + error +
           "); runs are kept in " + spool_path_ + " and delivered when it takes rows again");
    }
    return WriteResult::kSpooled;
  }
  Tell("production log: run " + run.id + " NOT recorded: " + error + "; spool " + spool_path_ +
       ": " + spool_error);
  return WriteResult::kLost;
}

ProductionLog::FlushResult ProductionLog::Flush() {
  try {
    FlushResult r = DeliverSpool(Target());
    if (r.left == 0) told_spooling_ = false;
    return r;
  } catch (const LogError& e) {
    CloseTarget();
    throw LogError("cannot deliver to " + target_.Url() + ": " + e.what());
  }
}

size_t ProductionLog::SpooledCount() {
  Connection* spool = Spool(false);
  if (!spool) return 0;
  QSqlQuery q = spool->Prepare("SELECT COUNT(*) FROM spooled_runs WHERE target = ?");
  q.addBindValue(Q(target_.DatabaseUrl()));
  Connection::Run(q);
  return q.next() ? static_cast<size_t>(q.value(0).toLongLong()) : 0;
}

int64_t ProductionLog::AllocateSerial(const std::string& run_id) {
  if (QUuid::fromString(Q(run_id)).toString(QUuid::WithoutBraces).toStdString() != run_id)
    throw std::invalid_argument("run record: bad id (a lower-case UUID)");
  std::string error;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const bool fresh = !target_db_;
    try {
      Connection& db = Target();
      QSqlQuery q = db.Prepare(
          db.postgres()
              ? "INSERT INTO serial_numbers (run_id, host, allocated_at) "
                "VALUES (?, ?, ?) RETURNING serial"
              : "INSERT INTO serial_numbers (run_id, host, allocated_at) VALUES (?, ?, ?)");
      q.addBindValue(Q(run_id));
      q.addBindValue(Q(HostName()));
      q.addBindValue(Q(UtcNow()));
      Connection::Run(q);
      if (db.postgres()) {
        if (!q.next()) throw LogError("no serial number returned");
        return q.value(0).toLongLong();
      }
      const QVariant id = q.lastInsertId();
      if (!id.isValid()) throw LogError("no serial number returned");
      return id.toLongLong();
    } catch (const LogError& e) {
      error = e.what();
    }
    CloseTarget();
    if (fresh) break;
  }
  throw LogError("no serial number from " + target_.Url() + ": " + error);
}

std::vector<RunRecord> ProductionLog::Select(const std::string& where, const std::string& value) {
  try {
    Connection& db = Target();
    QString sql = QStringLiteral("SELECT %1 FROM programming_runs")
                      .arg(db.postgres() ? PostgresColumnList() : ColumnList());
    if (!where.empty()) sql += QStringLiteral(" WHERE %1 ?").arg(Q(where));
    sql += " ORDER BY started_at, id";
    QSqlQuery q = db.Prepare(sql);
    if (!where.empty()) q.addBindValue(Q(value));
    Connection::Run(q);
    std::vector<RunRecord> runs;
    while (q.next()) runs.push_back(ReadRun(q));
    return runs;
  } catch (const LogError& e) {
    CloseTarget();
    throw LogError("cannot read " + target_.Url() + ": " + e.what());
  }
}

std::vector<RunRecord> ProductionLog::Runs(const std::string& since) {
  if (since.empty()) return Select("", "");
  const auto from = NormaliseUtc(since);
  if (!from) throw std::invalid_argument("bad date-time: " + since);
  return Select("started_at >=", *from);
}

std::vector<RunRecord> ProductionLog::RunsOfUid(const std::string& uid) {
  const std::string lower = QString::fromStdString(uid).toLower().toStdString();
  if (!IsLowerHex(lower, 24)) throw std::invalid_argument("a unique ID is 24 hex digits");
  return Select("uid =", lower);
}

std::vector<ProductionLog::Cells> ProductionLog::Aggregate(
    const std::function<Statement(bool postgres)>& make) {
  try {
    Connection& db = Target();
    const Statement statement = make(db.postgres());
    QSqlQuery q = db.Prepare(Q(statement.sql));
    q.setForwardOnly(true);
    for (const std::string& value : statement.values) q.addBindValue(Q(value));
    Connection::Run(q);
    std::vector<Cells> rows;
    const int columns = q.record().count();
    while (q.next()) {
      Cells row;
      for (int i = 0; i < columns; ++i) {
        const QVariant v = q.value(i);
        row.push_back(v.isNull() ? std::nullopt
                                 : std::optional<std::string>(v.toString().toStdString()));
      }
      rows.push_back(std::move(row));
    }
    return rows;
  } catch (const LogError& e) {
    CloseTarget();
    throw LogError("cannot read " + target_.Url() + ": " + e.what());
  }
}

int ProductionLog::SchemaVersion() {
  QSqlQuery q = Target().Prepare("SELECT MAX(version) FROM velta_schema");
  Connection::Run(q);
  return q.next() ? q.value(0).toInt() : 0;
}

}  // namespace velta
