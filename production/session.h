// The ports of one production front-end (velta-cli's program command, a station window): starts
// them together or one at a time, logs one row per board, keeps the totals and passes what the
// ports report to one observer. A port that cannot be opened ends in error alone; the others go
// on. A result reaches the observer once its row is stored (in the log or its spool), so that
// whatever a front-end has shown is in the log even if the process dies right after.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "image_source.h"
#include "log_row.h"
#include "metrics.h"
#include "port_run.h"

namespace velta::production {

class LogWorker;

struct Totals {
  int done = 0;
  int errors = 0;      // runs that failed: not the removed and interrupted ones
  double seconds = 0;  // since the session started
  // Boards whose unique ID was read, and those of them whose first run in this session was
  // done: the first-pass yield counts only boards it can tell apart. A removed or interrupted
  // run decides nothing; the board's next run does.
  int boards_with_uid = 0;
  int first_pass_done = 0;
  int removed = 0;      // boards taken away mid-run
  int interrupted = 0;  // runs the operator cut short (a restart, quitting, Ctrl+C)
  int bench = 0;        // runs that reached no chip: faults of the bench, not of a board
};

// Every finished board (done or error) per hour of the session; 0 before any time has passed.
double BoardsPerHour(const Totals& totals);
// first_pass_done / boards_with_uid, or nullopt while no board's unique ID is known.
std::optional<double> FirstPassYield(const Totals& totals);

class SessionObserver : public PortObserver {
 public:
  // Every port has ended for good: none runs, none waits for a board. Not called after
  // Interrupt.
  virtual void OnAllEnded() {}
};

class Session : public QObject, public PortObserver {
 public:
  // `log` (may be null), `image` and `observer` outlive the session. Rows go to the log with
  // `context` (its baud is the settings'; its host, when empty, this machine's name); runs take
  // their serial numbers from `log`. The log's notices go where its owner sets them.
  Session(const Image& image, const RunSettings& settings, LogWorker* log, LogContext context,
          SessionObserver& observer);
  ~Session() override;

  // Adds a port in order, before or after starting; nothing is opened yet. Its rows name it as
  // slot `slot` of the bench (from 1; 0: its place in the order).
  PortRun& AddPort(const std::string& given, int slot = 0);
  const std::vector<std::unique_ptr<PortRun>>& Ports() const { return runs_; }

  // Starts every port that is not working (the first call starts the session's clock).
  void StartAll();
  // Starts port `index`, or restarts it when it works (its run ends "interrupted"). With
  // `again`, a board already done on that port is programmed once more.
  void StartPort(size_t index, bool again = false);
  // Repeat: port `index` waits for the board in it to go, then runs the next one
  // (PortRun::AwaitNextBoard).
  void AwaitNextBoard(size_t index);
  // Ends every run under way "interrupted", stops waiting for boards and closes the
  // ports; waits until the log has stored every row and reports the results still held back.
  void Interrupt();
  // The front-end goes away (a window closes or reloads): every run under way ends as with
  // Interrupt, without waiting for the log. Results held for their rows are dropped; the rows
  // stay queued in the log and are stored all the same.
  void Abandon();

  // Continuous mode for every port, at run time.
  void SetRepeat(bool on);
  bool Repeat() const { return settings_.repeat; }

  // Live figures: each result is counted in `metrics` too (it outlives the session, or null to
  // stop), and every port's slot is made known to it.
  void SetMetrics(Metrics* metrics);
  // What port `index` is doing now, for the live figures.
  SlotActivity Activity(size_t index) const;
  int Slot(size_t index) const { return slots_.at(index); }

  // The totals with the seconds up to now.
  Totals CurrentTotals() const;
  // When the newest board of the session (a run done or in error) finished, UTC; none yet.
  const std::optional<std::string>& LastBoard() const { return last_board_; }
  LogWorker* Log() const { return log_; }
  const LogContext& Context() const { return context_; }

  // PortObserver: the ports report here.
  void OnProgress(PortRun& run) override;
  void OnResult(PortRun& run, const PortResult& result) override;
  void OnWaiting(PortRun& run) override;
  void OnNotice(PortRun& run, const std::string& text) override;

 private:
  // Passes a result on; after the last one, tells the observer that every port has ended.
  void Report(PortRun& run, const PortResult& result);
  // Reports the held-back results whose rows are stored: those up to `ticket`.
  void RowsStored(uint64_t ticket);
  bool AllEnded() const;
  int SlotOf(const PortRun& run) const;  // from 1

  // Results held back until their rows are stored, in the order they came; ticket 0: no row.
  struct Held {
    PortRun* run;
    PortResult result;
    uint64_t ticket;
  };
  std::deque<Held> held_;
  uint64_t tickets_ = 0;

  const Image& image_;
  RunSettings settings_;
  LogWorker* log_;
  LogContext context_;
  SessionObserver& observer_;
  std::vector<std::unique_ptr<PortRun>> runs_;
  std::vector<int> slots_;                        // the slot of each port, from 1
  std::vector<std::optional<RunEnd>> last_ends_;  // how each port's last run ended
  Metrics* metrics_ = nullptr;
  Totals totals_;
  std::optional<std::string> last_board_;
  // Unique IDs of the boards seen in this session, each packed to its bytes: 12 bytes fit in
  // the string itself, so a long shift costs one small tree node a board.
  std::set<std::string> boards_seen_;
  QElapsedTimer clock_;
  bool interrupted_ = false;
};

}  // namespace velta::production
