// The station's statistics: for the current session, boards per hour over the last hour, the
// yield of each slot and the spread of cycle times of done boards. The figures are computed
// by SessionFigures (the production report's definitions); this widget only paints them.
#pragma once

#include <QWidget>
#include <optional>
#include <vector>

#include "line_figures.h"

namespace velta::station {

// What the view shows, taken from the session at each refresh.
struct StatsSnapshot {
  BoardTally last_hour;
  BoardRate rate;
  BoardTally first_pass;  // of the session
  int64_t bench_faults = 0;
  std::vector<BoardTally> per_slot;  // one per slot of the station
  BoardTally total;
  std::vector<CycleTimes::Bin> cycle_bins;
  std::optional<double> median_s;
  std::optional<double> p95_s;
  int64_t cycle_boards = 0;

  bool operator==(const StatsSnapshot& other) const;
};

// The snapshot of `figures` at `now_s` seconds into the session, for a station of `slot_count`
// slots.
StatsSnapshot TakeStats(const SessionFigures& figures, double now_s, size_t slot_count);

class StatsView : public QWidget {
  Q_OBJECT

 public:
  explicit StatsView(QWidget* parent = nullptr);

  // Repaints only when something changed.
  void Show(const StatsSnapshot& stats);
  const StatsSnapshot& Stats() const { return stats_; }

  // The texts painted: the headline and each slot's bar label, for tests and screen readers.
  QString Headline() const;
  QString SlotLabel(size_t slot) const;
  // How many times the view painted itself (the station's benchmark reports it).
  int Paints() const { return paints_; }

 signals:
  // The view's own window was closed.
  void Closed();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  // Escape closes the view's window, as it closes a dialog.
  void keyPressEvent(QKeyEvent* event) override;

 private:
  StatsSnapshot stats_;
  int paints_ = 0;
};

}  // namespace velta::station
