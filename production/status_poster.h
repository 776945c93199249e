// A production front-end's status in its log: every kBenchStatusIntervalSeconds, what each slot
// is doing (the words of the live figures' slot states) and the step it shows, the bench's
// newest board, the rows waiting in its spool, the program's version and the image. The log's
// live page shows the bench from it even while no run ends: idle, stuck, or cut off from the
// log. Built here once for every front-end; each says only what its slots show.
#pragma once

#include <QObject>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bench_status.h"
#include "log_row.h"
#include "metrics.h"

namespace velta::production {

class LogWorker;
class Session;

// One slot as its front-end shows it now.
struct SlotNow {
  int slot = 1;      // from 1
  std::string port;  // as the user gave it ("COM 3", "/dev/ttyUSB0")
  SlotActivity activity = SlotActivity::kIdle;
  std::string step;
};

// The status of the bench `context` names (its host's when it names none) at `now` (UTC).
// Ports are stored as the run rows store them.
BenchStatus MakeBenchStatus(const LogContext& context, const std::vector<SlotNow>& shown,
                            const std::optional<std::string>& last_board, uint64_t spool_rows,
                            const std::string& now);

// Every port of `session` as the session sees it: its activity and its port's step.
std::vector<SlotNow> SessionSlots(const Session& session);

class StatusPoster : public QObject {
 public:
  using Slots = std::function<std::vector<SlotNow>()>;
  // Posts the status of the bench of `session`, whose slots `shown` gives, to the session's
  // log; the session (and its log) outlive the poster. Nothing is posted before Start.
  StatusPoster(const Session& session, Slots shown);

  // Posts a status now, then one every kBenchStatusIntervalSeconds.
  void Start();
  void PostNow();

 private:
  const Session& session_;
  Slots slots_;
  QTimer timer_;
};

}  // namespace velta::production
