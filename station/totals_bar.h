// The bar under the tiles: the image being programmed; this session's figures (boards done and
// failed, bench faults when there were any, first-pass yield, and boards per hour over the last
// 60 minutes, which shows no rate before the session's first 5 minutes); the production log's
// state; and "Continuous" in plain words while continuous mode is on. Large text, one line each,
// readable from the bench, growing with the window as the tiles do.
#pragma once

#include <QLabel>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <string>

namespace velta::station {

// The session's figures as the statistics view has them too (SessionFigures).
struct TotalsView {
  int64_t done = 0;
  int64_t failed = 0;        // boards that answered and then failed
  int64_t bench_faults = 0;  // runs that reached no chip
  // Boards done on their first run in the session, out of every board with a unique ID that
  // ran. Negative: no board yet.
  double first_pass_yield = -1;
  std::string rate;  // BoardRate::Text()
};

struct LogView {
  QString target;  // "sqlite:/…/production.db", or empty for no log
  size_t spooled = 0;
  QString problem;  // the last notice from the log, empty while all is well

  bool operator==(const LogView&) const = default;
};

QString ImageText(const QString& name, uint64_t bytes, const QString& sha256);
QString TotalsText(const TotalsView& totals);
QString LogText(const LogView& log);
// The bar's text size in pixels for a window `window_height` pixels high.
int TotalsPixels(int window_height);
inline constexpr const char* kContinuousText =
    "Continuous: every slot programs the next board put in, with no key (F6 stops)";

class TotalsBar : public QWidget {
  Q_OBJECT

 public:
  explicit TotalsBar(QWidget* parent = nullptr);

  void SetImage(const QString& name, uint64_t bytes, const QString& sha256);
  void SetTotals(const TotalsView& totals);
  void SetLog(const LogView& log);
  void SetContinuous(bool on);
  // Sizes the text for a window this high.
  void ScaleTo(int window_height);
  int TextPixels() const { return pixels_; }

  QString Text() const;  // every line, for tests and screen readers

 private:
  QLabel* image_;
  QLabel* totals_;
  QLabel* log_;
  QLabel* continuous_;
  bool log_warns_ = false;
  int pixels_ = 0;
};

}  // namespace velta::station
