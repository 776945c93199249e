// The station window: the slots' tiles, the totals bar and the keys of the bench. F5 starts
// every slot that is not working, a click on a tile or its number key 1-9 starts that slot,
// Continuous (F6) starts the idle slots, lets the done and failed ones wait for their board to
// be replaced, and programs each new board with no key. Cutting a run short (restarting a
// working slot, quitting while slots work) and F5 over done slots (their boards may still be in
// place) ask first, in a question whose default answer is no. A board already done in its slot
// is programmed again only by that slot's key or click, or after F5's question. The arrow keys
// select a slot and Enter shows its details under the tiles; F11 toggles full screen. A refresh
// timer takes a snapshot of every slot a few times a second into the model; no box opens by itself
// during a run: a slot's error is on its tile.
#pragma once

#include <QAction>
#include <QLabel>
#include <QMainWindow>
#include <QString>
#include <QTimer>
#include <functional>
#include <memory>

#include "slot_grid.h"
#include "slot_model.h"
#include "stall_meter.h"
#include "station_profile.h"
#include "station_run.h"
#include "stats_view.h"
#include "totals_bar.h"

namespace velta::station {

inline constexpr int kRefreshMs = 200;

class StationWindow : public QMainWindow {
  Q_OBJECT

 public:
  // `run` may be null: a profile that was refused (`problem` says why) leaves a window with no
  // slots whose setup can fix it.
  StationWindow(std::unique_ptr<StationRun> run, QString profile_path, QString problem = {},
                QWidget* parent = nullptr);
  ~StationWindow() override;

  // Setup saved a profile: a window whose slots are idle takes it at once.
  using Reload = std::function<std::unique_ptr<StationRun>(QString& problem)>;
  void SetReload(Reload reload) { reload_ = std::move(reload); }
  // Asks the operator before a run is cut short; true goes ahead. The default asks in a box
  // whose default button is "No", so that Enter never aborts a board; tests answer themselves.
  using Confirm = std::function<bool(const QString& question)>;
  void SetConfirm(Confirm confirm) { confirm_ = std::move(confirm); }

  StationRun* Run() const { return run_.get(); }
  SlotModel& Model() { return model_; }
  SlotGrid* Grid() const { return grid_; }
  TotalsBar* Totals() const { return totals_; }
  QAction* StartAllAction() const { return start_all_; }
  QAction* ContinuousAction() const { return continuous_; }
  QAction* FullScreenAction() const { return full_screen_; }
  // F7: the session's statistics in a window of their own, refreshed with the tiles.
  QAction* StatisticsAction() const { return statistics_; }
  StatsView* Statistics() const { return stats_; }
  QString Banner() const { return banner_->isVisible() ? banner_->text() : QString(); }
  // The selected slot's details under the tiles, empty while they are hidden.
  QString Details() const { return details_->isVisible() ? details_->text() : QString(); }

  // Takes a snapshot now (the timer does it every kRefreshMs).
  void Refresh();
  // With VELTA_STATION_STALL set in the environment, a stall meter measures how long the event
  // loop was kept from its timers: the longest such stall is printed to standard error when
  // the window closes. -1 when not measured.
  qint64 LongestStallMs() const { return stall_meter_.LongestMs(); }

 private:
  void Build();
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void ToggleDetails(int row);
  void ToggleFullScreen();
  bool Confirmed(const QString& question,
                 const QString& yes_text = QStringLiteral("Yes, cut it short"),
                 const QString& no_text = QStringLiteral("No, let it finish"));
  void SetRun(std::unique_ptr<StationRun> run, const QString& problem);
  void StartSlot(int row);
  void OpenSetup();
  void ShowBanner(const QString& text);
  void ProbeChanges();

  std::unique_ptr<StationRun> run_;
  QString profile_path_;
  Reload reload_;
  SlotModel model_;
  SlotGrid* grid_ = nullptr;
  TotalsBar* totals_ = nullptr;
  QLabel* banner_ = nullptr;
  QLabel* details_ = nullptr;
  int details_row_ = -1;
  Confirm confirm_;
  QAction* start_all_ = nullptr;
  QAction* continuous_ = nullptr;
  QAction* setup_ = nullptr;
  QAction* full_screen_ = nullptr;
  QAction* statistics_ = nullptr;
  StatsView* stats_ = nullptr;
  QTimer refresh_;
  StallMeter stall_meter_;
  std::vector<SlotState> probed_;  // the states the scripting probe last reported
  bool all_ended_probed_ = false;
};

}  // namespace velta::station
