// The production log: one row per finished programming or verify run, in SQLite on a bench or
// PostgreSQL for a factory, through Qt SQL. Rows that cannot reach their target wait in a local
// spool (a SQLite file in the log's data folder) and follow the next row the target takes, or go
// with Flush(); each row carries a unique run id, so a row delivered twice is stored once.
//
// A ProductionLog belongs to the thread that made it (Qt SQL connections are per thread). It
// needs no QCoreApplication.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_status.h"
#include "host.h"  // NewRunId, UtcNow and HostName make a record's id, times and host
#include "log_target.h"

namespace velta {

class LogConnection;  // log_connection.h

// One finished run, as the table programming_runs holds it.
struct RunRecord {
  std::string id;                  // run id: a UUID, 36 lower-case characters (NewRunId)
  std::string started_at;          // UTC, "2026-12-16T03:22:49.123Z" (UtcNow); other zones are
  std::string finished_at;         // accepted and stored in UTC
  std::string host;                // the bench's host name
  std::string port;                // the serial port as a device path, e.g. "/dev/ttyUSB0"
  std::string chip_id;             // Get ID as packed hex, e.g. "0410"
  std::string chip_name;           // the catalogue's name, e.g. "STM32F10x MD 128k"
  std::string bootloader;          // bootloader version, e.g. "2.2"
  std::optional<std::string> uid;  // 24 lower-case hex digits, or none when not read
  std::string image_sha256;        // 64 lower-case hex digits of the image as programmed
  std::string image_name;
  // "done", "error" (the board failed), "removed", "interrupted" or "bench" (no chip was
  // reached: the bench's fault, not the board's)
  std::string result;
  std::string error;   // why a run that is not done ended, "" when done
  double seconds = 0;  // wall time of the run
  int64_t baud = 0;
  int64_t record_size = 0;        // data bytes per Write Memory record
  std::optional<int64_t> serial;  // serial number written in this run, if any
  std::string kind = "program";   // "program" (erase and write) or "verify" (read back only)
  bool read_protected = false;    // the run set read-out protection and the chip took it
  // The bench (a fixture's name; the host name unless one is set) and its slot, from 1; rows
  // written before these were stored have the host as bench and no slot.
  std::string bench;
  std::optional<int64_t> slot;

  bool operator==(const RunRecord&) const = default;
};

// A log that cannot do what was asked (unreachable, refused, broken schema).
struct LogError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// An ISO 8601 date-time with a zone ("...Z", "+01:00") in the form UtcNow gives; nullopt for
// anything else (a time without a zone is ambiguous on a bench and refused).
std::optional<std::string> NormaliseUtc(const std::string& text);

// The fewest hex digits `log find` takes: the station's tile shows a unique ID's last 8.
inline constexpr size_t kUidSuffixDigits = 8;
// A unique ID to look for: its 24 hex digits or the last kUidSuffixDigits or more, either case.
bool IsUidQuery(const std::string& text);
// What IsUidQuery wants, as a sentence for a refusal.
std::string UidQueryRule();

// Throws std::invalid_argument naming the first field that breaks the contract above.
void CheckRunRecord(const RunRecord& run);

// A PostgreSQL role name as grant-reader takes it: a letter or '_', then letters, digits or '_',
// 63 characters at most. It is quoted as it is, so upper case stays upper case.
bool IsRoleName(const std::string& name);

class ProductionLog {
 public:
  using Notice = std::function<void(const std::string&)>;
  struct Options {
    // The spool file; empty means LogDataDir() + "/spool.db".
    std::string spool_path;
    // Tells the user about the log: once when rows start going to the spool, once when the
    // target takes them again, and for every row that even the spool could not keep.
    Notice notice;
    // libpq's connect_timeout in seconds (it takes 2 at least), unless the URL sets one.
    int connect_timeout_s = 5;
    // After a failed connection, runs go straight to the spool for this long instead of each
    // waiting for the time-out again. Flush() always tries.
    int retry_after_s = 30;
    // Only reads: the target is opened without creating or migrating anything (a SQLite file
    // read-only, a PostgreSQL role that may only SELECT will do), and a log whose schema this
    // program cannot read as it is gives LogError saying which versions differ and what to do.
    bool read_only = false;
  };
  enum class WriteResult { kDelivered, kSpooled, kLost };
  struct FlushResult {
    size_t delivered = 0;  // rows taken from the spool by the target (duplicates included)
    size_t left = 0;       // rows still in the spool for this target
  };

  explicit ProductionLog(const LogTarget& target);
  ProductionLog(const LogTarget& target, Options options);
  ~ProductionLog();
  ProductionLog(const ProductionLog&) = delete;
  ProductionLog& operator=(const ProductionLog&) = delete;

  // The target as given, a SQLite path made absolute.
  const LogTarget& target() const { return target_; }
  const std::string& spool_path() const { return spool_path_; }

  // Stores a finished run. Programming never stops for the log: a row the target does not take
  // goes to the spool (kSpooled), and only a row that the spool cannot take either is lost
  // (kLost, told through the notice). Rows waiting in the spool follow a delivered row. Throws
  // std::invalid_argument for a record that breaks its contract.
  WriteResult Write(const RunRecord& run);

  // Stores what a bench is doing now in place of its stored status, unless that one is newer
  // (a status that waited in the spool never turns back the clock). As with Write, a status the
  // target does not take goes to the spool, where only the newest of each bench waits, and is
  // delivered with the spooled rows; being about now, it goes there without a notice. Throws
  // std::invalid_argument for a status that breaks its contract.
  WriteResult WriteStatus(const BenchStatus& status);
  // The status of every bench that has told one, by bench; none from a log older than schema
  // version 7. Throws LogError when the target cannot be read.
  std::vector<BenchStatus> BenchStatuses();

  // Delivers the rows (and the statuses) spooled for this target. Throws LogError when the
  // target is unreachable.
  FlushResult Flush();
  // Rows in the spool for this target (0 when there is no spool file).
  size_t SpooledCount();

  // Hands out the next serial number for the run `run_id` and records it, on the target itself
  // (a PostgreSQL sequence, or a table in SQLite): no two calls anywhere get the same number,
  // and a number is never handed out again, even when its run fails. Throws LogError when the
  // target is unreachable (serial numbers are never made up locally), std::invalid_argument
  // for a run id that is not a lower-case UUID.
  int64_t AllocateSerial(const std::string& run_id);

  // Rows started at or after `since` (a NormaliseUtc text; "" for all), oldest first. Throws
  // LogError when the target cannot be read, std::invalid_argument for a `since` that is no
  // date-time with a zone.
  std::vector<RunRecord> Runs(const std::string& since = "");
  // Every row of the chips whose unique ID ends in `uid` (its 24 hex digits, or the last
  // kUidSuffixDigits or more of them, in either case), oldest first. Throws
  // std::invalid_argument for anything else.
  std::vector<RunRecord> RunsOfUid(const std::string& uid);
  // The schema version of the target after its migrations (as it is when read-only).
  int SchemaVersion();

  // Lets the PostgreSQL role `role` read the dashboard views (DashboardViews) and nothing
  // else: USAGE on the log's schema and SELECT on each view, no right on any table. Throws
  // std::invalid_argument for a SQLite log or a name IsRoleName refuses, LogError when the
  // server refuses (no such role, no right to grant).
  void GrantReader(const std::string& role);

  // Deletes the runs started before `before` (a NormaliseUtc text) in one transaction, except
  // the first run of each board (by unique ID) that still has runs from `before` on: a board's
  // first pass is its first run anywhere in the log, so those runs stay and the first-pass
  // figures of the boards that remain are what they were. `save` gets the rows to delete,
  // oldest first, before any is deleted; when it returns false (with `error`), nothing is
  // deleted and LogError says why. Writers wait meanwhile (SQLite's write lock, a lock on
  // PostgreSQL's table); a SQLite file is compacted after. Throws std::invalid_argument when
  // `before` is later than the start (UTC) of the newest day in the log: the last day stays.
  struct PruneResult {
    size_t removed = 0;     // rows deleted (all of them given to `save`)
    size_t kept_first = 0;  // rows before `before` kept as the first run of a board
  };
  using PruneSave = std::function<bool(const std::vector<RunRecord>& rows, std::string* error)>;
  PruneResult Prune(const std::string& before, const PruneSave& save);

  // A read-only statement over the target, in its dialect; each '?' is bound to the next of
  // `values`.
  struct Statement {
    std::string sql;
    std::vector<std::string> values;
  };
  // One result row, every cell as text (nullopt for NULL).
  using Cells = std::vector<std::optional<std::string>>;
  // Runs the statement `make` gives for the target's dialect (true: PostgreSQL) and returns its
  // rows: for aggregates, whose rows are few, never for every run. Throws LogError.
  std::vector<Cells> Aggregate(const std::function<Statement(bool postgres)>& make);

 private:
  LogConnection& Target();  // open, migrated (checked when read-only); throws LogError
  void CheckReadable(LogConnection& db);
  // Runs `use` on the target's connection. A connection kept from an earlier call may have
  // died with a server restart: when `use` fails on one, it runs once more on a fresh one.
  // A connection that failed is closed; the last LogError is thrown.
  void WithTarget(const std::function<void(LogConnection&)>& use);
  void CloseTarget();
  bool Insert(LogConnection& db, const RunRecord& run, std::string* error);
  LogConnection* Spool(bool create);  // nullptr when there is no spool file and !create
  bool SpoolRow(const RunRecord& run, std::string* error);
  FlushResult DeliverSpool(LogConnection& db);
  // After a row or a status reached the target: the spool follows it, and the user hears when
  // rows that waited went out.
  void DeliverAfterWrite();
  bool UpsertStatus(LogConnection& db, const BenchStatus& status, std::string* error);
  bool SpoolStatus(const BenchStatus& status, std::string* error);
  void DeliverStatuses(LogConnection& db, LogConnection& spool);
  // Rows matching `where`, a condition with one `?` that `value` is bound to ("" for all).
  std::vector<RunRecord> Select(const std::string& where, const std::string& value);
  void Tell(const std::string& message);

  LogTarget target_;
  Options options_;
  std::string spool_path_;
  std::unique_ptr<LogConnection> target_db_;
  std::unique_ptr<LogConnection> spool_db_;
  bool told_spooling_ = false;
  std::chrono::steady_clock::time_point retry_at_{};  // no connection attempt before this
};

// The newest schema version this program writes.
inline constexpr int kLogSchemaVersion = 7;
// The first schema version with the benches' statuses (bench_status).
inline constexpr int kBenchStatusSchemaVersion = 7;
// The oldest schema version a reading program takes as it is: the one that added the last
// columns it reads (bench and slot; version 6 added only views, and 7 the statuses, which are
// read only where they exist).
inline constexpr int kOldestReadableSchemaVersion = 5;

}  // namespace velta
