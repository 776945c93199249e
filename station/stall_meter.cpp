#include "stall_meter.h"

#include <algorithm>
#include <cstdio>

namespace velta::station {

StallMeter::StallMeter(QObject* parent) : QObject(parent) {
  timer_.setTimerType(Qt::PreciseTimer);
  connect(&timer_, &QTimer::timeout, this, [this] {
    const qint64 stall = tick_clock_.restart() - kTickMs;
    longest_ms_ = std::max(longest_ms_, stall);
    // Each long stall with its time, so that a measurement can tell what the window was doing
    // then.
    if (stall >= kReportedMs)
      std::fprintf(stderr, "velta-station: event loop stalled %lld ms at %.3f s\n",
                   static_cast<long long>(stall), session_clock_.elapsed() / 1000.0);
  });
}

void StallMeter::Start() {
  timer_.start(kTickMs);
  tick_clock_.start();
  session_clock_.start();
}

}  // namespace velta::station
