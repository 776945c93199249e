// The production side of the station: the image, the log on its own thread and one session of
// ports, one per slot. It keeps what each slot's last run said and turns the ports' state into
// SlotViews when the window asks for them; it never touches a widget.
//
// A slot whose port does not exist at start is not given to the session: it shows "no port"
// while the others work, and joins the session when it is started once its port is there. A
// slot whose port is an earlier slot's too (a profile edited by hand) stays out of the session
// for good and says which slot has its port; Problem() names both for the window.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "line_figures.h"
#include "metrics.h"
#include "program_options.h"
#include "program_setup.h"
#include "session.h"
#include "slot_state.h"
#include "station_profile.h"
#include "status_poster.h"
#include "totals_bar.h"

namespace velta::station {

class StationRun : public production::SessionObserver {
 public:
  // Loads the image and opens the log as velta-cli does (a bad image, port list or log URL
  // throws std::runtime_error with the reason); nothing is opened on a port yet.
  explicit StationRun(const production::ProgramOptions& options);
  ~StationRun() override;

  size_t SlotCount() const { return slots_.size(); }
  // Every slot as the window shows it now.
  std::vector<SlotView> Snapshot() const;
  TotalsView Totals() const;
  LogView Log() const;
  // The session's figures (the report's definitions) and the seconds since the station opened.
  const SessionFigures& Figures() const { return figures_; }
  double SessionSeconds() const { return static_cast<double>(clock_.elapsed()) / 1000; }
  const production::Image& Image() const { return setup_.image; }
  const std::string& ImageSha256() const { return setup_.context.image_sha256; }

  // Where the profile asks for live figures to be served, if anywhere.
  const std::optional<production::MetricsAddress>& MetricsWanted() const { return metrics_at_; }
  // Counts every result in `metrics` too and sets its gauges before each scrape, until this
  // run is gone; `metrics` outlives the run.
  void FeedMetrics(production::Metrics& metrics);

  // Called after a slot's run ended or its board went away, so that the window shows it at
  // once rather than at its next refresh.
  void SetOnChange(std::function<void()> on_change) { on_change_ = std::move(on_change); }

  // F5: every slot that is not working. A done slot (its board may still be in it) starts only
  // with `again_done`: the window asks the operator first; without, done slots stay as they are.
  void StartAll(bool again_done = false);
  // The slots whose tile says done (1-based numbers), for F5's question.
  std::vector<int> DoneSlots() const;
  // F6 switched on: idle slots start and wait for a board; done slots and slots in error wait
  // for their board to go (or for another board to answer) and then program the next one: the
  // board in a done slot is not programmed again.
  void StartIdleAndDone();
  // A click or a number key: starts the slot, or restarts it when it works. The operator asks
  // for this slot: a board done in it already is programmed again.
  void StartSlot(size_t slot);
  // Called with each refresh: in continuous mode, a slot whose port was missing joins once its
  // port is there and waits for a board.
  void Poll();
  void SetContinuous(bool on);
  bool Continuous() const;
  bool AnyWorking() const;
  // Whether slot `slot` has a run under way that a restart would cut short.
  bool SlotWorking(size_t slot) const;
  // What is wrong with the slots as given ("slots 1 and 3 both use port COM 1004: ..."), or
  // empty.
  const std::string& Problem() const { return problem_; }

  // SessionObserver.
  void OnProgress(production::PortRun& run) override;
  void OnResult(production::PortRun& run, const production::PortResult& result) override;
  void OnWaiting(production::PortRun& run) override;
  void OnNotice(production::PortRun& run, const std::string& text) override;

 private:
  using Clock = std::chrono::steady_clock;
  struct Slot {
    std::string port;
    std::optional<size_t> index;  // in the session; none while the port is missing
    std::optional<Clock::time_point> run_start;
    std::optional<production::PortResult> last;
    int results = 0;  // results received; fewer than the port's boards: one is being logged
    int done = 0;     // boards programmed on this slot in this session
    int failed = 0;   // boards whose run ended in error (a run the operator cut short is neither)
    std::string notice;
    std::optional<size_t> same_port_as;  // an earlier slot with the same port
  };

  Slot* SlotOf(const production::PortRun& run);
  // The log's notices (spooling, back, a lost row) come here on this thread.
  void OnLogNotice(const std::string& text);
  // Gives the slot's port to the session when it exists now.
  bool Attach(Slot& slot);
  SlotView ViewOf(size_t i) const;
  // Every slot as the tiles show it, for the bench's status in the log.
  std::vector<production::SlotNow> SlotsNow() const;

  production::ProgramSetup setup_;
  std::unique_ptr<production::Session> session_;
  std::vector<Slot> slots_;
  std::string log_notice_;
  std::string problem_;
  std::function<void()> on_change_;
  SessionFigures figures_;
  QElapsedTimer clock_;
  std::optional<production::MetricsAddress> metrics_at_;
  production::Metrics* metrics_ = nullptr;
  std::unique_ptr<production::StatusPoster> status_;  // with a log
};

// The station a profile describes, with the command line's overrides: reads and checks the
// profile, loads the image and opens the log. Throws ProfileError or std::runtime_error.
std::unique_ptr<StationRun> OpenStation(const QString& profile_path, const Overrides& overrides);

// Whether a port as velta-cli takes it (a COM name or a device) has a device behind it.
bool PortExists(const std::string& port);
// The window's words for ports given to more than one slot (pairs of 0-based slots).
std::string SharedPortsText(const std::vector<std::string>& ports,
                            const std::vector<std::pair<size_t, size_t>>& shared);

}  // namespace velta::station
