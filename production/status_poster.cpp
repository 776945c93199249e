/*
 * Builds a snapshot of the bench and hands it to the session's log, at Start and then on a timer.
 * Each post calls the front-end's slot function afresh and reads the session's last board and the
 * log's waiting rows at that moment, so nothing is cached between posts. The timer needs a running
 * Qt event loop in the poster's thread.
 */
#include "status_poster.h"

#include "com_table.h"
#include "host.h"
#include "log_worker.h"
#include "session.h"
#include "velta_version.h"

namespace velta::production {

BenchStatus MakeBenchStatus(const LogContext& context, const std::vector<SlotNow>& shown,
                            const std::optional<std::string>& last_board, uint64_t spool_rows,
                            const std::string& now) {
  BenchStatus status;
  // A session fills in an empty host only when it has a log, so a context can still arrive here
  // without one.
  status.host = context.host.empty() ? HostName() : context.host;
  status.bench = BenchName(context);
  status.updated_at = now;
  for (const SlotNow& s : shown)
    status.slot_states.push_back(
        {s.slot, PortDevicePath(s.port), SlotActivityWord(s.activity), s.step});
  status.last_board = last_board;
  status.spool_rows = static_cast<int64_t>(spool_rows);
  status.version = kVersion;
  status.image_name = context.image_name;
  return status;
}

std::vector<SlotNow> SessionSlots(const Session& session) {
  std::vector<SlotNow> shown;
  for (size_t i = 0; i < session.Ports().size(); ++i) {
    const PortRun& run = *session.Ports()[i];
    shown.push_back({session.Slot(i), run.Given(), session.Activity(i), run.Step()});
  }
  return shown;
}

StatusPoster::StatusPoster(const Session& session, Slots shown)
    : session_(session), slots_(std::move(shown)) {
  timer_.setInterval(kBenchStatusIntervalSeconds * 1000);
  QObject::connect(&timer_, &QTimer::timeout, this, [this] { PostNow(); });
}

void StatusPoster::Start() {
  // Posted directly because the timer first fires only after a full interval.
  PostNow();
  timer_.start();
}

void StatusPoster::PostNow() {
  LogWorker* log = session_.Log();
  // Without a log a post does nothing, so front-ends can call Start either way.
  if (log == nullptr) return;
  log->WriteStatus(MakeBenchStatus(session_.Context(), slots_(), session_.LastBoard(),
                                   log->State().rows_waiting, UtcNow()));
}

}  // namespace velta::production
