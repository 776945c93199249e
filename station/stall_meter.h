// A measure of how long the event loop is kept from its timers: a fine timer that should fire
// every few milliseconds notes how late each tick came. For measurements of the station under
// load (VELTA_STATION_STALL), not for normal use.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

namespace velta::station {

class StallMeter : public QObject {
 public:
  static constexpr qint64 kTickMs = 5;
  // A stall at least this long is printed as it happens, with its time since Start.
  static constexpr qint64 kReportedMs = 30;

  explicit StallMeter(QObject* parent = nullptr);

  void Start();
  bool Running() const { return timer_.isActive(); }
  // The longest stall so far; -1 when the meter does not run.
  qint64 LongestMs() const { return Running() ? longest_ms_ : -1; }

 private:
  QTimer timer_;
  QElapsedTimer tick_clock_;
  QElapsedTimer session_clock_;
  qint64 longest_ms_ = 0;
};

}  // namespace velta::station
