// The production log on a thread of its own, so that a slow or absent database never stalls a
// port or a window: rows are queued and written in order, serial numbers are asked for and
// answered later on the asker's thread. The log itself is made on the worker thread (a
// ProductionLog belongs to the thread that made it).
#pragma once

#include <QObject>
#include <QThread>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "log_target.h"
#include "production_log.h"

namespace velta::production {

// What the worker does with the log, on the worker thread. The real one is a ProductionLog;
// tests put a slow or failing one in its place.
class LogBackend {
 public:
  virtual ~LogBackend() = default;
  virtual ProductionLog::WriteResult Write(const RunRecord& row) = 0;
  virtual int64_t AllocateSerial(const std::string& run_id) = 0;
  // Rows waiting in the local spool for the target; 0 where there is no spool.
  virtual uint64_t SpooledRows() { return 0; }
  // Stores the bench's status; a backend without statuses ignores it.
  virtual ProductionLog::WriteResult WriteStatus(const BenchStatus&) {
    return ProductionLog::WriteResult::kDelivered;
  }
};

// The log's state for a totals bar. `target` never holds a password.
struct LogState {
  std::string target;         // the target's URL (LogTarget::Url), never a password
  uint64_t rows_written = 0;  // rows the target took
  uint64_t rows_spooled = 0;  // rows that went to the local spool instead
  uint64_t rows_lost = 0;     // rows neither the target nor the spool could keep
  uint64_t rows_queued = 0;   // rows handed over and not written yet
  uint64_t rows_waiting = 0;  // rows in the spool now, this run's and earlier ones'
  std::string last_notice;    // the log's last notice ("" when none)
};

class LogWorker : public QObject {
 public:
  using Notice = std::function<void(const std::string&)>;
  using MakeBackend = std::function<std::unique_ptr<LogBackend>(const Notice& notice)>;
  // The serial number for a run, or the reason there is none.
  using SerialReply = std::function<void(std::optional<int64_t> serial, const std::string& error)>;

  // A ProductionLog on `target` (its notices go to the notice handler). Constructing it does
  // not connect; connection errors show up as spooled rows and refused serial numbers.
  LogWorker(const LogTarget& target, ProductionLog::Options options = {});
  // Any backend, made on the worker thread by `make`; `target_text` names it for people.
  LogWorker(std::string target_text, MakeBackend make);
  // Writes every row still queued, then stops the thread; blocks until then. A window that
  // closes while rows are queued hands the worker to Retire instead.
  ~LogWorker() override;
  LogWorker(const LogWorker&) = delete;
  LogWorker& operator=(const LogWorker&) = delete;

  // Called on this object's thread with each notice of the log (spooling, back, a lost row,
  // a refused row). The text names the log; front-ends print or show it as it is.
  void SetNoticeHandler(Notice handler);

  // Queues one row; returns at once. `written`, when given, runs later on this object's thread
  // once the row is stored (in the target or the spool) or known lost, and not at all once
  // `context` is gone.
  void Write(const RunRecord& row, QObject* context = nullptr, std::function<void()> written = {});
  // Queues the bench's status; returns at once. A status of the same bench still queued is
  // replaced, not followed: only the newest matters, and a slow log never gathers a backlog.
  void WriteStatus(const BenchStatus& status);
  // Asks for the next serial number for `run_id`; returns at once. `reply` runs later on this
  // object's thread (where `context` lives too), and not at all once `context` is gone.
  void RequestSerial(const std::string& run_id, QObject* context, SerialReply reply);
  // Blocks until everything queued so far has been done (tests and shutdown).
  void WaitIdle();

  LogState State() const;

  // Hands `worker` over to finish on its own and returns at once: the rows it has queued are
  // stored (or spooled), then its thread ends and the worker is deleted by the event loop of
  // the calling thread; no notice is passed on any more. For a window that closes or reloads
  // while the log is slow. Call on the worker's own thread.
  static void Retire(std::unique_ptr<LogWorker> worker);
  // Blocks until every retired worker has stored its rows and ended: a program's last step,
  // once its windows are gone, so that nothing queued is lost.
  static void WaitRetired();

 private:
  void Post(std::function<void()> task);
  // Queues the end of the thread after everything queued so far (once).
  void Close();
  void Stored(const RunRecord& row);      // writes one row, on the worker thread
  void Noticed(const std::string& text);  // on the worker thread
  void CountSpool();                      // sets rows_waiting, on the worker thread
  void Deliver();                         // on this object's thread

  QThread thread_;
  QObject* home_ = nullptr;  // lives on thread_; tasks run through it
  bool closing_ = false;     // the thread's end is queued
  std::unique_ptr<LogBackend> backend_;
  Notice notice_;
  mutable std::mutex mutex_;
  LogState state_;
  std::deque<std::string> notices_;              // told by the log, not yet passed on
  std::map<std::string, BenchStatus> statuses_;  // queued, not written yet; by bench
};

}  // namespace velta::production
