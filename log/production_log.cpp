/*
 * Records programming runs and bench statuses in a target database, and keeps them in a local
 * SQLite spool while the target cannot take them. Write and WriteStatus try the target through
 * WithTarget, send on what waits in the spool once a write succeeds, and fall back to the spool
 * when it fails. Reads share the same cached connection and its single reconnect. Both connections
 * open on first use; retry_at_ and told_spooling_ carry what is known of an outage from one call
 * to the next. Spooled rows are keyed by the target's DatabaseUrl(), so one spool file can hold
 * rows for several targets.
 */
#include "production_log.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QUuid>
#include <QVariant>
#include <cmath>
#include <iostream>
#include <utility>

#include "line_figures.h"
#include "log_connection.h"
#include "run_result.h"
#include "run_sql.h"

namespace velta {
namespace {

QString Q(const std::string& s) {
  return QString::fromStdString(s);
}

// Upper-case digits are refused, so a chip or an image has one spelling and can be compared as
// plain text; RunsOfUid lower-cases its query to match.
bool IsLowerHex(const std::string& s, size_t size) {
  return s.size() == size && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Text that does not parse is bound unchanged, not refused. Normalised times have a fixed width,
// so comparing them as text in StatusUpsert compares them in time.
QVariant UtcValue(const std::string& text) {
  return Q(NormaliseUtc(text).value_or(text));
}

// A status's columns, in the order BindStatus binds them and ReadStatus reads them.
constexpr const char* kStatusColumns =
    "bench, host, updated_at, slots, last_board, spool_rows, version, image_name";
// One '?' for each of the eight names in kStatusColumns; a new column needs a change here, in
// BindStatus, in ReadStatus and in the SET list of StatusUpsert.
constexpr const char* kStatusPlaceholders = "?, ?, ?, ?, ?, ?, ?, ?";

// Binds by position, so a statement with a placeholder before these, such as the target in
// SpoolStatus, must have that one bound first.
void BindStatus(QSqlQuery& q, const BenchStatus& s) {
  q.addBindValue(Q(s.bench));
  q.addBindValue(Q(s.host));
  q.addBindValue(UtcValue(s.updated_at));
  q.addBindValue(Q(SlotsJson(s.slot_states)));
  // A typed null stores an absent board time as NULL, which ReadStatus turns back into no value.
  q.addBindValue(s.last_board ? UtcValue(*s.last_board) : QVariant(QMetaType::fromType<QString>()));
  q.addBindValue(QVariant(static_cast<qlonglong>(s.spool_rows)));
  q.addBindValue(Q(s.version));
  q.addBindValue(Q(s.image_name));
}

// Reads by position: a SELECT may replace a column by an expression, as BenchStatuses does for the
// times, but must keep the order of kStatusColumns.
BenchStatus ReadStatus(const QSqlQuery& q) {
  BenchStatus s;
  s.bench = q.value(0).toString().toStdString();
  s.host = q.value(1).toString().toStdString();
  s.updated_at = q.value(2).toString().toStdString();
  s.slot_states = ParseSlotsJson(q.value(3).toString().toStdString());
  if (!q.value(4).isNull()) s.last_board = q.value(4).toString().toStdString();
  s.spool_rows = q.value(5).toLongLong();
  s.version = q.value(6).toString().toStdString();
  s.image_name = q.value(7).toString().toStdString();
  return s;
}

// Inserts a status into `table` (keyed by `key`) or replaces the stored one, but only when the
// stored one is older: statuses may arrive out of order (one waited in a spool).
QString StatusUpsert(const QString& table, const QString& key, bool with_target) {
  // With 10:00 stored, a status of 09:55 changes nothing and the statement still succeeds. The
  // comparison is strict, so delivering the same status twice is harmless too. Without a target,
  // %2 and %4 become empty and the columns start at bench.
  return QStringLiteral(
             "INSERT INTO %1 (%2%3) VALUES (%4%5) ON CONFLICT (%6) DO UPDATE SET "
             "host = excluded.host, updated_at = excluded.updated_at, slots = excluded.slots, "
             "last_board = excluded.last_board, spool_rows = excluded.spool_rows, "
             "version = excluded.version, image_name = excluded.image_name "
             "WHERE %1.updated_at < excluded.updated_at")
      .arg(table, with_target ? QStringLiteral("target, ") : QString(),
           QLatin1StringView(kStatusColumns), with_target ? QStringLiteral("?, ") : QString(),
           QLatin1StringView(kStatusPlaceholders), key);
}

}  // namespace

// "2026-12-16T10:00:00+02:00" becomes "2026-12-16T08:00:00.000Z". Text with neither an offset nor
// a Z parses as local time and is refused, because its meaning would depend on the machine's time
// zone. The fixed width lets results be compared and sorted as text.
std::optional<std::string> NormaliseUtc(const std::string& text) {
  const QDateTime t = QDateTime::fromString(Q(text), Qt::ISODateWithMs);
  if (!t.isValid() || t.timeSpec() == Qt::LocalTime) return std::nullopt;
  return t.toUTC().toString("yyyy-MM-ddTHH:mm:ss.zzzZ").toStdString();
}

// Throws std::invalid_argument at the first bad field. Write calls it before it touches a
// database, so a malformed run reaches neither the target nor the spool.
void CheckRunRecord(const RunRecord& run) {
  auto refuse = [](const std::string& field) {
    throw std::invalid_argument("run record: bad " + field);
  };
  const QUuid id = QUuid::fromString(Q(run.id));
  // QUuid also parses upper-case digits and braces; turning the parsed value back into text and
  // comparing catches both. The id is the conflict key of the inserts, so a second spelling would
  // count as a second run.
  if (run.id.size() != 36 || id.isNull() ||
      id.toString(QUuid::WithoutBraces).toStdString() != run.id)
    refuse("id (a lower-case UUID)");
  if (!NormaliseUtc(run.started_at)) refuse("started_at");
  if (!NormaliseUtc(run.finished_at)) refuse("finished_at");
  if (run.uid && !IsLowerHex(*run.uid, 24)) refuse("uid (24 lower-case hex digits)");
  if (!IsLowerHex(run.image_sha256, 64)) refuse("image_sha256 (64 lower-case hex digits)");
  if (!IsRunResult(run.result)) refuse("result (" + RunResultsText() + ")");
  if (run.slot && *run.slot < 1) refuse("slot (from 1)");
  if (run.kind != "program" && run.kind != "verify") refuse("kind (program or verify)");
  // The finite test is needed beside the sign test: NaN < 0 is false, so NaN would pass the
  // latter.
  if (!std::isfinite(run.seconds) || run.seconds < 0) refuse("seconds");
}

// Opens no database; that waits for the first use. spool_path_ reads the member options_, as the
// parameter has been moved from by then, so the class must declare options_ before spool_path_.
ProductionLog::ProductionLog(const LogTarget& target, Options options)
    : target_(target),
      options_(std::move(options)),
      spool_path_(options_.spool_path.empty() ? LogDataDir() + "/spool.db" : options_.spool_path) {
  // The spool knows a file by its absolute path: a flush from another folder finds its rows.
  if (target_.kind == LogTarget::Kind::kSqlite)
    target_.path = QFileInfo(Q(target_.path)).absoluteFilePath().toStdString();
}

ProductionLog::ProductionLog(const LogTarget& target) : ProductionLog(target, Options()) {}

// Defined here because a unique_ptr can delete only a complete type, and log_connection.h is
// included above.
ProductionLog::~ProductionLog() = default;

void ProductionLog::Tell(const std::string& message) {
  if (options_.notice) {
    options_.notice(message);
  } else {
    std::cerr << message << std::endl;
  }
}

// Returns the cached connection or opens one. target_db_ is set last, so a connection that fails
// its schema check or migration is closed and never reused.
LogConnection& ProductionLog::Target() {
  if (target_db_) return *target_db_;
  try {
    std::unique_ptr<LogConnection> c = target_.kind == LogTarget::Kind::kSqlite
                                           ? OpenSqlite(target_.path, options_.read_only)
                                           : OpenPostgres(target_, options_.connect_timeout_s);
    // A reader checks the schema and leaves it alone; a writer brings it up to date before its
    // first statement.
    if (options_.read_only) {
      CheckReadable(*c);
    } else {
      c->Migrate(TargetMigrations());
    }
    target_db_ = std::move(c);
  } catch (const LogError&) {
    // A failed open, check or migration starts the hold-off. Write and WriteStatus heed it; reads,
    // Flush and AllocateSerial try again at once.
    retry_at_ = std::chrono::steady_clock::now() + std::chrono::seconds(options_.retry_after_s);
    throw;
  }
  return *target_db_;
}

// Runs `use` on the target, at most twice. A cached connection may have died since its last use,
// so a LogError on it closes it and tries once more on a new one; an error on a newly opened
// connection is passed on. Since `use` may run twice, it must reset whatever it collects, and its
// writes must bear repeating.
void ProductionLog::WithTarget(const std::function<void(LogConnection&)>& use) {
  for (int attempt = 0;; ++attempt) {
    const bool fresh = !target_db_;
    try {
      use(Target());
      return;
    } catch (const LogError&) {
      CloseTarget();
      if (fresh || attempt > 0) throw;
    }
  }
}

void ProductionLog::CheckReadable(LogConnection& db) {
  // Said after "cannot read URL: ".
  const int stored = db.StoredSchemaVersion();
  const std::string readable = kOldestReadableSchemaVersion == kLogSchemaVersion
                                   ? "version " + std::to_string(kLogSchemaVersion)
                                   : "versions " + std::to_string(kOldestReadableSchemaVersion) +
                                         " to " + std::to_string(kLogSchemaVersion);
  // Tested before the range, so that a database without a log gets advice on creating one, not on
  // updating one.
  if (stored == 0)
    throw LogError(
        "it holds no production log (no table velta_schema); a bench's first run or "
        "'velta-cli log migrate' creates one");
  if (stored < kOldestReadableSchemaVersion)
    throw LogError("its schema is version " + std::to_string(stored) +
                   ", older than this program reads (" + readable +
                   "): 'velta-cli log migrate "
                   "--log " +
                   target_.Url() +
                   "', run with the right to change the schema, "
                   "brings it up to date (and so does a bench's next run)");
  if (stored > kLogSchemaVersion)
    throw LogError("its schema is version " + std::to_string(stored) +
                   ", newer than this program reads (" + readable +
                   "): read it with the velta-cli of the benches that write it");
}

void ProductionLog::CloseTarget() {
  target_db_.reset();
}

// Reports failure through `error` instead of throwing; callers turn it into a LogError so that
// WithTarget or a rollback can act on it. An id already stored counts as success, which makes
// sending a run again harmless.
bool ProductionLog::Insert(LogConnection& db, const RunRecord& run, std::string* error) {
  QSqlQuery q(db.db());
  const QString sql = QStringLiteral(
                          "INSERT INTO programming_runs (%1) VALUES (%2) "
                          "ON CONFLICT (id) DO NOTHING")
                          .arg(ColumnList(), Placeholders());
  if (!q.prepare(sql)) {
    *error = ErrorText(q.lastError());
    return false;
  }
  if (run.bench.empty()) {
    // One bench per host, as before benches had names.
    RunRecord named = run;
    // SpoolRow stores an empty bench as it is; the row passes through here on delivery and gets
    // its name then.
    named.bench = run.host;
    BindRun(q, named);
  } else {
    BindRun(q, run);
  }
  if (!q.exec()) {
    *error = ErrorText(q.lastError());
    return false;
  }
  return true;
}

// Returns null when there is no spool file and `create` is false, so that counting or flushing
// does not leave an empty file behind. Throws LogError when the spool cannot be opened or
// migrated.
LogConnection* ProductionLog::Spool(bool create) {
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
    LogConnection* spool = Spool(true);
    // The bind order below follows the placeholders: target, the run's columns, then the spooling
    // time. Spooling the same run twice for one target keeps the first row.
    QSqlQuery q = spool->Prepare(
        QStringLiteral("INSERT INTO spooled_runs (target, %1, spooled_at) VALUES (?, %2, ?) "
                       "ON CONFLICT (target, id) DO NOTHING")
            .arg(ColumnList(), Placeholders()));
    q.addBindValue(Q(target_.DatabaseUrl()));
    BindRun(q, run);
    q.addBindValue(Q(UtcNow()));
    LogConnection::Run(q);
    return true;
  } catch (const LogError& e) {
    // Drops the connection so that the next call opens the spool afresh.
    spool_db_.reset();
    *error = e.what();
    return false;
  }
}

// Moves this target's rows in batches of up to 200, oldest first: 450 rows go as 200, 200 and 50,
// and a fourth, empty read ends the loop. It ends because a batch leaves the spool before the next
// is read. A failure throws; batches already moved stay delivered.
ProductionLog::FlushResult ProductionLog::DeliverSpool(LogConnection& db) {
  FlushResult result;
  LogConnection* spool = Spool(false);
  if (!spool) return result;
  const QString url = Q(target_.DatabaseUrl());
  for (;;) {
    std::vector<RunRecord> batch;
    {
      // The enclosing block destroys this query before the spool's delete transaction begins.
      QSqlQuery q = spool->Prepare(QStringLiteral("SELECT %1 FROM spooled_runs WHERE target = ? "
                                                  "ORDER BY started_at, id LIMIT 200")
                                       .arg(ColumnList()));
      q.addBindValue(url);
      LogConnection::Run(q);
      while (q.next()) batch.push_back(ReadRun(q));
    }
    if (batch.empty()) break;
    // Into the target first, out of the spool after: a crash in between delivers the rows
    // again, and the target keeps one copy of each.
    db.Begin();
    try {
      for (const RunRecord& run : batch) {
        std::string error;
        // One refused row undoes its whole batch in the target, and the batch stays in the spool.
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
        // Deletes by id, so rows that another program spools meanwhile are not lost.
        QSqlQuery del = spool->Prepare("DELETE FROM spooled_runs WHERE target = ? AND id = ?");
        del.addBindValue(url);
        del.addBindValue(Q(run.id));
        LogConnection::Run(del);
      }
      spool->Commit();
    } catch (const LogError&) {
      spool->Rollback();
      throw;
    }
    result.delivered += batch.size();
  }
  DeliverStatuses(db, *spool);
  // Counted afresh, since others may have spooled rows after the last read. Waiting statuses are
  // not part of this number.
  result.left = SpooledCount();
  return result;
}

bool ProductionLog::UpsertStatus(LogConnection& db, const BenchStatus& status, std::string* error) {
  QSqlQuery q(db.db());
  if (!q.prepare(StatusUpsert("bench_status", "bench", false))) {
    *error = ErrorText(q.lastError());
    return false;
  }
  BindStatus(q, status);
  if (!q.exec()) {
    *error = ErrorText(q.lastError());
    return false;
  }
  return true;
}

// The conflict key is target and bench, so a long outage leaves one waiting status per bench, the
// newest, instead of a growing queue.
bool ProductionLog::SpoolStatus(const BenchStatus& status, std::string* error) {
  try {
    LogConnection* spool = Spool(true);
    QSqlQuery q = spool->Prepare(StatusUpsert("spooled_status", "target, bench", true));
    q.addBindValue(Q(target_.DatabaseUrl()));
    BindStatus(q, status);
    LogConnection::Run(q);
    return true;
  } catch (const LogError& e) {
    spool_db_.reset();
    *error = e.what();
    return false;
  }
}

// Needs no transaction: a stop between an upsert and its delete only repeats the upsert next time,
// and the strict time comparison then changes nothing.
void ProductionLog::DeliverStatuses(LogConnection& db, LogConnection& spool) {
  const QString url = Q(target_.DatabaseUrl());
  std::vector<BenchStatus> waiting;
  {
    QSqlQuery q = spool.Prepare(QStringLiteral("SELECT %1 FROM spooled_status WHERE target = ?")
                                    .arg(QLatin1StringView(kStatusColumns)));
    q.addBindValue(url);
    LogConnection::Run(q);
    while (q.next()) waiting.push_back(ReadStatus(q));
  }
  for (const BenchStatus& status : waiting) {
    std::string error;
    if (!UpsertStatus(db, status, &error)) throw LogError(error);
    // Another program on this machine may have spooled a newer status meanwhile: that one
    // stays for the next delivery.
    QSqlQuery del = spool.Prepare(
        "DELETE FROM spooled_status WHERE target = ? AND bench = ? AND updated_at = ?");
    del.addBindValue(url);
    del.addBindValue(Q(status.bench));
    // Bound exactly as read, without normalising, so that it equals the stored text.
    del.addBindValue(Q(status.updated_at));
    LogConnection::Run(del);
  }
}

// Call only right after WithTarget has returned normally, as target_db_ is used unchecked. The
// caller's own row is already stored, so a failure here is swallowed and does not turn that write
// into a failed one.
void ProductionLog::DeliverAfterWrite() {
  try {
    const FlushResult flushed = DeliverSpool(*target_db_);
    // Said when this program spooled rows, and when rows an earlier one left behind went
    // out with this run.
    if ((told_spooling_ && flushed.left == 0) || flushed.delivered > 0) {
      // While rows still wait the flag stays set, so a further failure in the same outage is not
      // announced again.
      if (flushed.left == 0) told_spooling_ = false;
      Tell("production log: " + target_.Url() + " takes rows again; " +
           Counted(static_cast<int64_t>(flushed.delivered), "spooled row") + " delivered" +
           (flushed.left > 0 ? ", " + std::to_string(flushed.left) + " still waiting" : ""));
    }
  } catch (const LogError&) {
    CloseTarget();  // the spooled rows wait for the next run
  }
}

// Throws for a malformed run, but a database failure shows in the result: kDelivered, kSpooled, or
// kLost when the spool fails too.
ProductionLog::WriteResult ProductionLog::Write(const RunRecord& run) {
  CheckRunRecord(run);
  std::string error;
  // Shortly after a failed connection the row goes straight to the spool.
  const bool holding_off = !target_db_ && std::chrono::steady_clock::now() < retry_at_;
  if (holding_off) error = "unreachable at the last attempt";
  if (!holding_off) {
    try {
      WithTarget([&](LogConnection& db) {
        std::string insert_error;
        if (!Insert(db, run, &insert_error)) throw LogError(insert_error);
      });
      DeliverAfterWrite();
      return WriteResult::kDelivered;
    } catch (const LogError& e) {
      error = e.what();
    }
  }
  std::string spool_error;
  if (SpoolRow(run, &spool_error)) {
    // Told once per outage; later runs are spooled silently until a delivery empties the spool.
    if (!told_spooling_) {
      told_spooling_ = true;
      Tell("production log: cannot write to " + target_.Url() + " (" + error +
           "); runs are kept in " + spool_path_ + " and delivered when it takes rows again");
    }
    return WriteResult::kSpooled;
  }
  // Told for each such run, because no copy of it is left in either database.
  Tell("production log: run " + run.id + " NOT recorded: " + error + "; spool " + spool_path_ +
       ": " + spool_error);
  return WriteResult::kLost;
}

ProductionLog::WriteResult ProductionLog::WriteStatus(const BenchStatus& status) {
  CheckBenchStatus(status);
  // Shortly after a failed connection the status goes straight to the spool, as rows do.
  if (target_db_ || std::chrono::steady_clock::now() >= retry_at_) {
    try {
      WithTarget([&](LogConnection& db) {
        std::string error;
        if (!UpsertStatus(db, status, &error)) throw LogError(error);
      });
      DeliverAfterWrite();
      return WriteResult::kDelivered;
    } catch (const LogError&) {
      // The status waits in the spool; no notice: it is about now, and the next one follows.
    }
  }
  std::string spool_error;
  // A status lost here is reported through the result alone, without a notice.
  return SpoolStatus(status, &spool_error) ? WriteResult::kSpooled : WriteResult::kLost;
}

std::vector<BenchStatus> ProductionLog::BenchStatuses() {
  std::vector<BenchStatus> statuses;
  try {
    WithTarget([&](LogConnection& db) {
      statuses.clear();
      // A reader does not migrate, so it may meet a log from before bench statuses; that gives an
      // empty list, not an error.
      if (db.StoredSchemaVersion() < kBenchStatusSchemaVersion) return;
      auto time = [&db](const char* column) {
        return QString::fromStdString(UtcTimeSql(db.postgres(), column));
      };
      QSqlQuery q = db.Prepare(
          QStringLiteral("SELECT bench, host, %1, slots, %2, spool_rows, version, image_name "
                         "FROM bench_status ORDER BY bench")
              .arg(time("updated_at"), time("last_board")));
      LogConnection::Run(q);
      while (q.next()) statuses.push_back(ReadStatus(q));
    });
  } catch (const LogError& e) {
    throw LogError("cannot read " + target_.Url() + ": " + e.what());
  }
  return statuses;
}

// Tries the target even during the hold-off and throws on failure, unlike the delivery that
// follows a write.
ProductionLog::FlushResult ProductionLog::Flush() {
  FlushResult r;
  try {
    WithTarget([&](LogConnection& db) { r = DeliverSpool(db); });
  } catch (const LogError& e) {
    throw LogError("cannot deliver to " + target_.Url() + ": " + e.what());
  }
  if (r.left == 0) told_spooling_ = false;
  return r;
}

// Counts runs for this target only; without a spool file the answer is 0 and none is created.
size_t ProductionLog::SpooledCount() {
  LogConnection* spool = Spool(false);
  if (!spool) return 0;
  QSqlQuery q = spool->Prepare("SELECT COUNT(*) FROM spooled_runs WHERE target = ?");
  q.addBindValue(Q(target_.DatabaseUrl()));
  LogConnection::Run(q);
  return q.next() ? static_cast<size_t>(q.value(0).toLongLong()) : 0;
}

// Has no spool to fall back on: the number must come from the target's own table, so an
// unreachable target throws.
int64_t ProductionLog::AllocateSerial(const std::string& run_id) {
  if (QUuid::fromString(Q(run_id)).toString(QUuid::WithoutBraces).toStdString() != run_id)
    throw std::invalid_argument("run record: bad id (a lower-case UUID)");
  int64_t serial = 0;
  try {
    WithTarget([&](LogConnection& db) {
      QSqlQuery q = db.Prepare(
          db.postgres()
              ? "INSERT INTO serial_numbers (run_id, host, allocated_at) "
                "VALUES (?, ?, ?) RETURNING serial"
              : "INSERT INTO serial_numbers (run_id, host, allocated_at) VALUES (?, ?, ?)");
      q.addBindValue(Q(run_id));
      q.addBindValue(Q(HostName()));
      q.addBindValue(Q(UtcNow()));
      LogConnection::Run(q);
      // PostgreSQL hands the number back as a result row. SQLite gives the last inserted rowid, so
      // `serial` has to be that table's integer primary key.
      const QVariant value =
          db.postgres() ? (q.next() ? q.value(0) : QVariant()) : q.lastInsertId();
      if (!value.isValid()) throw LogError("no serial number returned");
      serial = value.toLongLong();
    });
  } catch (const LogError& e) {
    throw LogError("no serial number from " + target_.Url() + ": " + e.what());
  }
  return serial;
}

// `where` goes into the SQL as it stands, so it must be fixed text with exactly one '?'; outside
// input belongs in `value`, which is bound. An empty `where` selects the whole log and ignores
// `value`.
std::vector<RunRecord> ProductionLog::Select(const std::string& where, const std::string& value) {
  std::vector<RunRecord> runs;
  try {
    WithTarget([&](LogConnection& db) {
      QString sql = QStringLiteral("SELECT %1 FROM programming_runs")
                        .arg(db.postgres() ? PostgresColumnList() : ColumnList());
      if (!where.empty()) sql += QStringLiteral(" WHERE %1").arg(Q(where));
      // The id settles equal start times, so the order is the same on each read.
      sql += " ORDER BY started_at, id";
      QSqlQuery q = db.Prepare(sql);
      if (!where.empty()) q.addBindValue(Q(value));
      LogConnection::Run(q);
      // Drops what a failed first attempt had read; otherwise a retry would return those runs
      // twice.
      runs.clear();
      while (q.next()) runs.push_back(ReadRun(q));
    });
  } catch (const LogError& e) {
    throw LogError("cannot read " + target_.Url() + ": " + e.what());
  }
  return runs;
}

// The limit is inclusive. It is normalised first because a time with another offset would compare
// wrongly with the stored UTC times.
std::vector<RunRecord> ProductionLog::Runs(const std::string& since) {
  if (since.empty()) return Select("", "");
  const auto from = NormaliseUtc(since);
  if (!from) throw std::invalid_argument("bad date-time: " + since);
  return Select("started_at >= ?", *from);
}

std::vector<RunRecord> ProductionLog::RunsOfUid(const std::string& uid) {
  const std::string lower = QString::fromStdString(uid).toLower().toStdString();
  if (!IsUidQuery(lower)) throw std::invalid_argument(UidQueryRule());
  // A full ID is matched by equality; a shorter one becomes '%' plus the digits, which matches at
  // the end of an ID only.
  if (lower.size() == 24) return Select("uid = ?", lower);
  // The query is hex digits only; the pattern is escaped all the same, so that no character of
  // it could ever act as a wildcard.
  std::string pattern = "%";
  for (char c : lower) {
    if (c == '%' || c == '_' || c == '!') pattern.push_back('!');
    pattern.push_back(c);
  }
  return Select("uid LIKE ? ESCAPE '!'", pattern);
}

bool IsUidQuery(const std::string& text) {
  return text.size() >= kUidSuffixDigits && text.size() <= 24 &&
         text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

std::string UidQueryRule() {
  return "a unique ID, or its last " + std::to_string(kUidSuffixDigits) +
         " or more hex digits, is asked for";
}

// `make` runs inside the attempt because the SQL dialect is known only once the connection is
// open. Its values are bound in order to the statement's placeholders, all as text.
std::vector<ProductionLog::Cells> ProductionLog::Aggregate(
    const std::function<Statement(bool postgres)>& make) {
  std::vector<Cells> rows;
  try {
    WithTarget([&](LogConnection& db) {
      const Statement statement = make(db.postgres());
      QSqlQuery q = db.Prepare(Q(statement.sql));
      q.setForwardOnly(true);
      for (const std::string& value : statement.values) q.addBindValue(Q(value));
      LogConnection::Run(q);
      rows.clear();
      // Taken from the executed query, so the statement may have any number of columns.
      const int columns = q.record().count();
      while (q.next()) {
        Cells row;
        for (int i = 0; i < columns; ++i) {
          const QVariant v = q.value(i);
          // Keeps a NULL apart from an empty text.
          row.push_back(v.isNull() ? std::nullopt
                                   : std::optional<std::string>(v.toString().toStdString()));
        }
        rows.push_back(std::move(row));
      }
    });
  } catch (const LogError& e) {
    throw LogError("cannot read " + target_.Url() + ": " + e.what());
  }
  return rows;
}

// Opening a writable log migrates it first, so an older version is seen only with read_only set.
// Errors pass through without the URL added.
int ProductionLog::SchemaVersion() {
  int version = 0;
  WithTarget([&](LogConnection& db) { version = db.StoredSchemaVersion(); });
  return version;
}

}  // namespace velta
