// The bar under the tiles: the image being programmed, this session's totals and the production
// log's state. Large text, one line each, readable from the bench.
#pragma once

#include <QLabel>
#include <QString>
#include <QWidget>
#include <cstdint>

namespace velta::station {

struct TotalsView {
  int done = 0;
  int errors = 0;
  // Boards that were done on their first run, out of every board that ran (a board is its
  // unique ID; a chip without one counts as a board per run). Negative: no board yet.
  double first_pass_yield = -1;
  double boards_per_hour = 0;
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

class TotalsBar : public QWidget {
  Q_OBJECT

 public:
  explicit TotalsBar(QWidget* parent = nullptr);

  void SetImage(const QString& name, uint64_t bytes, const QString& sha256);
  void SetTotals(const TotalsView& totals);
  void SetLog(const LogView& log);

  QString Text() const;  // every line, for tests and screen readers

 private:
  QLabel* image_;
  QLabel* totals_;
  QLabel* log_;
  bool log_warns_ = false;
};

}  // namespace velta::station
