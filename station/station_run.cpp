/*
 * Runs one production session for the station's slots and turns its state into the views the
 * window draws. OpenStation resolves a profile to options and builds a StationRun, whose
 * constructor prepares the image and the log and then gives the usable ports to the session. The
 * session reports back through the observer methods, which update the slot records. ViewOf joins a
 * record with its live PortRun, and the tiles, the metrics, the bench status and the start rules
 * all read its answer. The session holds a plain pointer to the log, so the log has to outlive it.
 */
#include "station_run.h"

#include <QDir>
#include <stdexcept>

#include "com_table.h"
#include "log_worker.h"
#include "production_log.h"

namespace velta::station {

namespace {

QString Text(const std::optional<std::string>& text) {
  return text ? QString::fromStdString(*text) : QString();
}

}  // namespace

bool PortExists(const std::string& port) {
  return !PortOpenPath(port).empty();
}

// Slots come in 0-based and are shown 1-based: the pair (0, 2) reads "slots 1 and 3 both use port
// ...". Further pairs are joined with "; " and the advice follows once, at the end.
std::string SharedPortsText(const std::vector<std::string>& ports,
                            const std::vector<std::pair<size_t, size_t>>& shared) {
  std::string text;
  for (const auto& [first, second] : shared) {
    if (!text.empty()) text += "; ";
    text += "slots " + std::to_string(first + 1) + " and " + std::to_string(second + 1) +
            " both use port " + ports[second];
  }
  return text + ": a port serves one slot. Open Setup (Ctrl+,) to give each slot its own port.";
}

// Loading and resolving stay outside the try block because their ProfileErrors name the file
// already. Of what the StationRun constructor throws, only the two types caught below are
// reworded; anything else passes unchanged.
std::unique_ptr<StationRun> OpenStation(const QString& profile_path, const Overrides& overrides) {
  const StationProfile profile = LoadProfile(profile_path);
  const production::ProgramOptions options = ResolveProfile(profile_path, profile, overrides);
  // What the setup refuses names the profile and its key, as the profile's checks do.
  const std::string file = QDir::toNativeSeparators(profile_path).toStdString();
  try {
    return std::make_unique<StationRun>(options);
  } catch (const production::ImageError& e) {
    const std::string key = SettingOf(profile, "image").empty() ? "" : "image: ";
    throw ProfileError(file + ": " + key + e.what());
  } catch (const production::SetupError& e) {
    // A message that starts with an option, such as "--log", is cut to the key as a profile writes
    // it, "log". rfind from position 0 matches at the start only, so dashes further on stay.
    std::string text = e.what();
    if (text.rfind("--", 0) == 0) text.erase(0, 2);
    throw ProfileError(file + ": " + text);
  }
}

StationRun::StationRun(const production::ProgramOptions& options) : metrics_at_(options.metrics) {
  clock_.start();
  // The slots' ports are checked here, slot by slot, rather than refused as a whole: a port on
  // two slots leaves the others working.
  production::ProgramOptions without_ports = options;
  without_ports.ports.clear();
  production::PrepareProgram(without_ports, setup_,
                             [this](const std::string& text) { OnLogNotice(text); });
  session_ = std::make_unique<production::Session>(setup_.image, setup_.settings, setup_.log.get(),
                                                   setup_.context, *this);
  // Sized once, here: Attach and OnResult work out a slot's number from its address in this
  // vector.
  slots_.resize(options.ports.size());
  const std::vector<std::pair<size_t, size_t>> shared = production::SharedPorts(options.ports);
  for (const auto& [first, second] : shared) {
    // Marked before the loop that attaches, since Attach turns down a slot with same_port_as. With
    // ports A, B, A the pair (0, 2) leaves the port to slot 1 and marks slot 3. A slot that is
    // second in several pairs keeps the first one's partner.
    if (!slots_[second].same_port_as) slots_[second].same_port_as = first;
  }
  if (!shared.empty()) problem_ = SharedPortsText(options.ports, shared);
  for (size_t i = 0; i < slots_.size(); ++i) {
    slots_[i].port = options.ports[i];
    Attach(slots_[i]);
  }
  // The bench is there from the window's start: its status says so before any board.
  if (setup_.log) {
    status_ = std::make_unique<production::StatusPoster>(*session_, [this] { return SlotsNow(); });
    status_->Start();
  }
}

StationRun::~StationRun() {
  // The refresh callback reads slots_ and session_ through this object, so it is withdrawn before
  // either goes. The status poster follows for the same reason.
  if (metrics_ != nullptr) metrics_->DropRefresh(this);
  status_.reset();
  // Closing or reloading never waits for the log: the rows it holds are stored on its own
  // thread, which the program waits for only once its window is gone.
  session_->Abandon();
  // The session is destroyed before setup_.log is moved away, because it was built with a plain
  // pointer to that log.
  session_.reset();
  production::LogWorker::Retire(std::move(setup_.log));
}

namespace {

production::SlotActivity ActivityOfState(SlotState state) {
  switch (state) {
    case SlotState::kIdle:
      return production::SlotActivity::kIdle;
    case SlotState::kWorking:
      return production::SlotActivity::kWorking;
    case SlotState::kDone:
      return production::SlotActivity::kDone;
    case SlotState::kError:
      return production::SlotActivity::kError;
    case SlotState::kWaiting:
      return production::SlotActivity::kWaiting;
    case SlotState::kNoPort:
      return production::SlotActivity::kNoPort;
    case SlotState::kRemoved:
      return production::SlotActivity::kRemoved;
    case SlotState::kBench:
      return production::SlotActivity::kBench;
  }
  return production::SlotActivity::kIdle;
}

}  // namespace

// The slots are cleared before this run's are added, so that none stays behind from an earlier run
// with more slots. The pointer is kept for the refresh callback and for the destructor, which
// withdraws it.
void StationRun::FeedMetrics(production::Metrics& metrics) {
  metrics_ = &metrics;
  metrics.SetBench(production::BenchName(setup_.context));
  metrics.SetImage(setup_.image.name, setup_.context.image_sha256);
  // Every slot, with a port or not: the tiles' slots are the dashboard's.
  metrics.ClearSlots();
  for (size_t i = 0; i < slots_.size(); ++i) metrics.AddSlot(static_cast<int>(i) + 1);
  session_->SetMetrics(&metrics);
  metrics.SetRefresh(this, [this] {
    // The gauges are worked out when asked for, from the same ViewOf as the tiles, so no state
    // change has to push them.
    for (size_t i = 0; i < slots_.size(); ++i)
      metrics_->SetSlotActivity(static_cast<int>(i) + 1, ActivityOfState(ViewOf(i).state));
    if (setup_.log) metrics_->SetSpoolRows(setup_.log->State().rows_waiting);
  });
}

std::vector<production::SlotNow> StationRun::SlotsNow() const {
  std::vector<production::SlotNow> shown;
  for (size_t i = 0; i < slots_.size(); ++i) {
    const SlotView view = ViewOf(i);
    shown.push_back(
        {view.number, slots_[i].port, ActivityOfState(view.state), view.step.toStdString()});
  }
  return shown;
}

bool StationRun::Attach(Slot& slot) {
  if (slot.index) return true;
  if (slot.same_port_as || !PortExists(slot.port)) return false;
  session_->AddPort(slot.port, static_cast<int>(&slot - slots_.data()) + 1);
  // The new port is the last in the session's list. Positions follow the order of joining, not the
  // slot numbers: if slot 1 has no port at first, slots 2 and 3 get 0 and 1, and slot 1 gets 2
  // when it joins.
  slot.index = session_->Ports().size() - 1;
  return true;
}

// Finds the record by the run's address. A report made while AddPort is still at work finds none,
// as Attach stores the index afterwards; the observer methods therefore accept null.
StationRun::Slot* StationRun::SlotOf(const production::PortRun& run) {
  for (Slot& slot : slots_) {
    if (slot.index && session_->Ports()[*slot.index].get() == &run) return &slot;
  }
  return nullptr;
}

// With slot 1 working, slot 2 done and slot 3 in error, StartAll(false) starts slot 3 alone.
// StartAll(true) starts slot 2 as well, and passes true to StartPort for that slot only, because
// its board is programmed again.
void StationRun::StartAll(bool again_done) {
  for (size_t i = 0; i < slots_.size(); ++i) {
    Slot& slot = slots_[i];
    // A port that appeared since the start joins in.
    if (!Attach(slot)) continue;
    if (session_->Ports()[*slot.index]->Working()) continue;
    const bool done = ViewOf(i).state == SlotState::kDone;
    if (done && !again_done) continue;
    session_->StartPort(*slot.index, done);
  }
}

std::vector<int> StationRun::DoneSlots() const {
  std::vector<int> done;
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (ViewOf(i).state == SlotState::kDone) done.push_back(static_cast<int>(i) + 1);
  }
  return done;
}

void StationRun::StartIdleAndDone() {
  for (size_t i = 0; i < slots_.size(); ++i) {
    Slot& slot = slots_[i];
    if (!Attach(slot)) continue;
    const production::PortRun& run = *session_->Ports()[*slot.index];
    using Phase = production::PortRun::Phase;
    if (run.CurrentPhase() != Phase::kIdle && run.CurrentPhase() != Phase::kEnded) continue;
    if (slot.results < run.Boards()) continue;  // a result on its way to the log
    const SlotState state = ViewOf(i).state;
    if (state == SlotState::kDone || state == SlotState::kError) {
      // The board in the slot stays as it is; the next one is programmed.
      session_->AwaitNextBoard(*slot.index);
    } else {
      // Idle slots come here, and so do slots whose last board was removed or whose last run ended
      // on a bench fault.
      session_->StartPort(*slot.index);
    }
  }
}

void StationRun::Poll() {
  if (!Continuous()) return;
  for (Slot& slot : slots_) {
    // Slots already in the session must be skipped: Attach returns true for them, and StartPort
    // would be called on them at each refresh.
    if (slot.index || slot.same_port_as) continue;
    if (Attach(slot)) session_->StartPort(*slot.index);
  }
}

bool StationRun::SlotWorking(size_t i) const {
  if (i >= slots_.size() || !slots_[i].index) return false;
  return session_->Ports()[*slots_[i].index]->Working();
}

void StationRun::StartSlot(size_t i) {
  if (i >= slots_.size()) return;
  Slot& slot = slots_[i];
  if (!Attach(slot)) return;
  session_->StartPort(*slot.index, true);
}

void StationRun::SetContinuous(bool on) {
  session_->SetRepeat(on);
}

bool StationRun::Continuous() const {
  return session_->Repeat();
}

bool StationRun::AnyWorking() const {
  for (const auto& run : session_->Ports()) {
    if (run->Working()) return true;
  }
  return false;
}

void StationRun::OnProgress(production::PortRun& run) {
  Slot* slot = SlotOf(run);
  if (slot == nullptr) return;
  // run_start is empty between runs, so only the first report of a working run sets the time and
  // clears the old notice. Later reports change nothing until OnResult empties it.
  if (!slot->run_start && run.Working()) {
    slot->run_start = Clock::now();
    slot->notice.clear();
  }
}

void StationRun::OnResult(production::PortRun& run, const production::PortResult& result) {
  Slot* slot = SlotOf(run);
  if (slot == nullptr) return;
  // results counts every ending, done and failed only their own: after a done, a failed and a
  // removed board they are 3, 1 and 1. ViewOf compares results with the run's boards, so an ending
  // left out here would keep the tile of a finished run on working.
  slot->last = result;
  ++slot->results;
  // A board taken away or a run cut short by the operator is neither done nor failed, and
  // says nothing about the slot's figures either.
  const production::RunEnd ending = result.Ending();
  if (ending == production::RunEnd::kDone) {
    ++slot->done;
  } else if (ending == production::RunEnd::kError) {
    ++slot->failed;
  }
  const size_t index = static_cast<size_t>(slot - slots_.data());
  if (production::CountsForBoard(ending)) {
    figures_.Add(index, result.done, result.seconds, SessionSeconds(), result.uid);
  } else if (ending == production::RunEnd::kBench) {
    figures_.AddBenchFault(index);
  }
  slot->run_start.reset();
  if (on_change_) on_change_();
}

void StationRun::OnWaiting(production::PortRun&) {
  if (on_change_) on_change_();
}

void StationRun::OnNotice(production::PortRun& run, const std::string& text) {
  // No change callback here: the notice waits for the next refresh, and ViewOf shows it only when
  // the slot is not working and has no error to show.
  if (Slot* slot = SlotOf(run)) slot->notice = text;
}

void StationRun::OnLogNotice(const std::string& text) {
  log_notice_ = text;
}

SlotView StationRun::ViewOf(size_t i) const {
  const Slot& slot = slots_[i];
  SlotView view;
  view.number = static_cast<int>(i) + 1;
  view.port = QString::fromStdString(slot.port);
  if (slot.same_port_as) {
    view.state = SlotState::kNoPort;
    view.error = QStringLiteral("%1 is slot %2's port too: a port serves one slot (Setup, Ctrl+,)")
                     .arg(view.port)
                     .arg(*slot.same_port_as + 1);
    return view;
  }
  if (!slot.index) {
    view.state = SlotState::kNoPort;
    view.error = QString::fromStdString(NoPortText(slot.port));
    return view;
  }
  const production::PortRun& run = *session_->Ports()[*slot.index];
  view.device = QString::fromStdString(run.Device());
  // A port that went away after joining keeps its board counts on the tile. The return comes
  // before the last result is read, so chip, serial and step stay empty.
  if (run.PortMissing()) {
    view.state = SlotState::kNoPort;
    view.error = QStringLiteral("%1 went away: the slot goes on once it is back")
                     .arg(QString::fromStdString(slot.port));
    view.boards = run.Boards();
    view.done = slot.done;
    view.failed = slot.failed;
    return view;
  }
  const production::PortResult* last = slot.last ? &*slot.last : nullptr;
  using production::RunEnd;
  // kDone only fills in when there is no result yet; it makes removed false, so removed implies
  // that last is set. With 3 results for 3 boards and the last one taken away, the tile says
  // removed; once a fourth board starts, 3 no longer equals 4.
  const RunEnd last_end = last != nullptr ? last->Ending() : RunEnd::kDone;
  // A board taken away stays on its tile until the next board starts.
  const bool removed = last_end == RunEnd::kRemoved && slot.results == run.Boards();
  using Phase = production::PortRun::Phase;
  switch (run.CurrentPhase()) {
    case Phase::kIdle:
      view.state = SlotState::kIdle;
      break;
    case Phase::kRunning:
      // In continuous mode a run begins by waiting for a board to answer.
      view.state = !run.WaitingForBoard() ? SlotState::kWorking
                   : removed              ? SlotState::kRemoved
                                          : SlotState::kWaiting;
      break;
    case Phase::kAwaitBoard:
      view.state = removed ? SlotState::kRemoved : SlotState::kWaiting;
      break;
    case Phase::kAwaitRemoval:
    case Phase::kEnded:
      // A result reaches the station once the log has stored its row: until then the run is
      // still working, and the tile never shows the previous board's result for this one.
      if (slot.results < run.Boards()) {
        view.state = SlotState::kWorking;
        break;
      }
      switch (last_end) {
        case RunEnd::kDone:
          view.state = SlotState::kDone;
          break;
        case RunEnd::kError:
          view.state = SlotState::kError;
          break;
        case RunEnd::kRemoved:
          view.state = SlotState::kRemoved;
          break;
        case RunEnd::kInterrupted:
          // Cut short by the operator: the slot is simply not working.
          view.state = SlotState::kIdle;
          break;
        case RunEnd::kBench:
          view.state = SlotState::kBench;
          break;
      }
      break;
  }
  const bool working = view.state == SlotState::kWorking;
  // While working, the identity comes from the live run, so the previous board's chip or serial
  // number never stands beside the new board.
  view.chip = working ? Text(run.Chip()) : (last ? Text(last->chip) : QString());
  view.uid = working ? Text(run.Uid()) : (last ? Text(last->uid) : QString());
  const std::optional<int64_t> serial =
      working ? run.Serial() : (last ? last->serial : std::nullopt);
  if (serial) view.serial = QString::number(*serial);
  // The step line says what the operator needs now: the step while working, what a finished
  // run wrote, or what the slot waits for.
  switch (view.state) {
    case SlotState::kWorking:
      view.step = QString::fromStdString(run.Step());
      break;
    case SlotState::kDone:
      view.step = QStringLiteral("%1 bytes verified").arg(last ? last->bytes : 0);
      if (run.CurrentPhase() == Phase::kAwaitRemoval) view.step += QStringLiteral(": take it out");
      break;
    case SlotState::kWaiting:
      view.step = QStringLiteral("put the next board in");
      break;
    case SlotState::kRemoved:
      // last is set here, since kRemoved is chosen only from a result's ending.
      view.step = run.CurrentPhase() == Phase::kEnded ? QString::fromStdString(last->error)
                                                      : QStringLiteral("put the next board in");
      break;
    case SlotState::kIdle:
      // Only slots 1 to 9 have a number key: slot 9 reads "ready: F5 or key 9", slot 10 "ready:
      // F5".
      view.step = view.number <= 9 ? QStringLiteral("ready: F5 or key %1").arg(view.number)
                                   : QStringLiteral("ready: F5");
      break;
    default:
      view.step = QString::fromStdString(run.Step());
      break;
  }
  view.percent = working ? run.Percent() : (last != nullptr && last->done ? 100 : 0);
  // run_start stays set until OnResult, so the seconds go on counting while a finished run's row
  // is being stored. Both branches cut to whole seconds: 59.9 shows as 59.
  if (working && slot.run_start) {
    view.elapsed_s = static_cast<int>(
        std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - *slot.run_start).count());
  } else if (last != nullptr) {
    view.elapsed_s = static_cast<int>(last->seconds);
  }
  view.boards = run.Boards();
  view.done = slot.done;
  view.failed = slot.failed;
  // An error stays in view while the slot waits for its next board and goes once that board is
  // being worked on.
  if (last != nullptr && !last->done && !working && last_end != RunEnd::kInterrupted) {
    view.error = QString::fromStdString(last->error);
    // A bench problem leads with what to do about it; the port's own words follow.
    if (view.state == SlotState::kBench && !last->advice.empty())
      view.error = QStringLiteral("%1 (%2)").arg(QString::fromStdString(last->advice), view.error);
  }
  if (view.error.isEmpty() && !slot.notice.empty() && !working) {
    view.error = QString::fromStdString(slot.notice);
  }
  return view;
}

std::vector<SlotView> StationRun::Snapshot() const {
  std::vector<SlotView> views;
  views.reserve(slots_.size());
  for (size_t i = 0; i < slots_.size(); ++i) views.push_back(ViewOf(i));
  return views;
}

TotalsView StationRun::Totals() const {
  // The same figures the statistics view shows, over the same clock.
  TotalsView view;
  view.done = figures_.Total().done;
  view.failed = figures_.Total().errors;
  view.bench_faults = figures_.BenchFaults();
  // -1 stands for a yield that has no value.
  view.first_pass_yield = figures_.FirstPass().Yield().value_or(-1);
  view.rate = figures_.Rate(SessionSeconds()).Text();
  return view;
}

LogView StationRun::Log() const {
  LogView view;
  if (setup_.log == nullptr) return view;
  const production::LogState state = setup_.log->State();
  view.target = QString::fromStdString(state.target);
  view.spooled = state.rows_spooled;
  // A lost row outweighs the stored notice: once rows_lost is above 0, the log's own last notice
  // is shown instead.
  view.problem = QString::fromStdString(state.rows_lost > 0 ? state.last_notice : log_notice_);
  return view;
}

}  // namespace velta::station
