#include "stats_view.h"

#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>

namespace velta::station {
namespace {

constexpr int kHistogramBins = 20;
const QColor kDone(46, 157, 78);
const QColor kError(214, 69, 65);
const QColor kBlue(60, 120, 200);
const QColor kGrid(210, 210, 210);

QString Percent(const std::optional<double>& share) {
  return share ? QString::number(*share * 100, 'f', 1) + QStringLiteral(" %") : QStringLiteral("-");
}

QString Seconds(const std::optional<double>& s) {
  return s ? QString::number(*s, 'f', 1) + QStringLiteral(" s") : QStringLiteral("-");
}

}  // namespace

bool StatsSnapshot::operator==(const StatsSnapshot& o) const {
  return last_hour == o.last_hour && rate == o.rate && first_pass == o.first_pass &&
         bench_faults == o.bench_faults && per_slot == o.per_slot && total == o.total &&
         cycle_bins == o.cycle_bins && median_s == o.median_s && p95_s == o.p95_s &&
         cycle_boards == o.cycle_boards;
}

StatsSnapshot TakeStats(const SessionFigures& figures, double now_s, size_t slot_count) {
  StatsSnapshot s;
  s.last_hour = figures.LastHour(now_s);
  // Whole boards an hour, as the headline shows it: the exact rate moves with the clock, and a
  // snapshot that differed at every refresh repainted the whole view four times a second even
  // with no new board (an image of the window sent to the X server each time).
  s.rate = figures.Rate(now_s);
  s.first_pass = figures.FirstPass();
  s.bench_faults = figures.BenchFaults();
  s.per_slot = figures.Slots();
  s.per_slot.resize(std::max(slot_count, s.per_slot.size()));
  s.total = figures.Total();
  s.cycle_bins = figures.Cycles().Histogram(kHistogramBins);
  s.median_s = figures.Cycles().Median();
  s.p95_s = figures.Cycles().Percentile(0.95);
  s.cycle_boards = figures.Cycles().Count();
  return s;
}

StatsView::StatsView(QWidget* parent) : QWidget(parent) {
  setMinimumSize(480, 360);
  setAutoFillBackground(true);
  QPalette p = palette();
  p.setColor(QPalette::Window, Qt::white);
  setPalette(p);
}

void StatsView::Show(const StatsSnapshot& stats) {
  if (stats == stats_) return;
  stats_ = stats;
  update();
}

QString StatsView::Headline() const {
  // The runs of the last hour, and the session's figures with the totals bar's words.
  QString text =
      QStringLiteral("Last hour: %1 done, %2 failed. Session: first-pass yield %3, %4")
          .arg(stats_.last_hour.done)
          .arg(stats_.last_hour.errors)
          .arg(Percent(stats_.first_pass.Yield()), QString::fromStdString(stats_.rate.Text()));
  if (stats_.bench_faults > 0)
    text += QStringLiteral(", %1").arg(
        QString::fromStdString(Counted(stats_.bench_faults, "bench fault")));
  return text;
}

QString StatsView::SlotLabel(size_t slot) const {
  if (slot >= stats_.per_slot.size()) return {};
  const BoardTally& t = stats_.per_slot[slot];
  return QStringLiteral("%1: %2 (%3/%4)")
      .arg(slot + 1)
      .arg(Percent(t.Yield()))
      .arg(t.done)
      .arg(t.Boards());
}

void StatsView::closeEvent(QCloseEvent* event) {
  QWidget::closeEvent(event);
  emit Closed();
}

void StatsView::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
    close();
    return;
  }
  QWidget::keyPressEvent(event);
}

void StatsView::paintEvent(QPaintEvent*) {
  ++paints_;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const int margin = 12;
  QRect area = rect().adjusted(margin, margin, -margin, -margin);
  QFont font = p.font();
  font.setPixelSize(std::clamp(height() / 30, 11, 18));
  p.setFont(font);
  const int line = p.fontMetrics().height();

  p.setPen(Qt::black);
  p.drawText(area.left(), area.top() + line, Headline());
  area.setTop(area.top() + line * 2);

  // Runs done per slot: a bar per slot as tall as its share of runs done, green done over red
  // failed. Not the first-pass yield: a board's second run counts here too.
  const int half = area.height() / 2;
  QRect slots_area(area.left(), area.top(), area.width(), half - line);
  p.drawText(slots_area.left(), slots_area.top() + line,
             QStringLiteral("Runs done per slot (session: %1, %2 done)")
                 .arg(QString::fromStdString(Counted(stats_.total.Boards(), "run")),
                      Percent(stats_.total.Yield())));
  slots_area.setTop(slots_area.top() + line + line / 2);
  const int n = static_cast<int>(stats_.per_slot.size());
  if (n > 0) {
    const int labels = p.fontMetrics().horizontalAdvance(QStringLiteral("100 % "));
    const QRect plot = slots_area.adjusted(labels, 0, 0, -line);
    for (int pct = 0; pct <= 100; pct += 25) {
      const int y = plot.bottom() - plot.height() * pct / 100;
      p.setPen(kGrid);
      p.drawLine(plot.left(), y, plot.right(), y);
      if (pct % 50 == 0) {
        p.setPen(Qt::darkGray);
        p.drawText(QRect(slots_area.left(), y - line / 2, labels - 4, line),
                   Qt::AlignRight | Qt::AlignVCenter, QString::number(pct) + QStringLiteral(" %"));
      }
    }
    const double slot_w = static_cast<double>(plot.width()) / n;
    for (int i = 0; i < n; ++i) {
      const BoardTally& t = stats_.per_slot[static_cast<size_t>(i)];
      const int x = plot.left() + static_cast<int>(i * slot_w + slot_w * 0.15);
      const int w = std::max(2, static_cast<int>(slot_w * 0.7));
      if (t.Boards() > 0) {
        const int done_h = static_cast<int>(plot.height() * *t.Yield());
        p.fillRect(x, plot.bottom() - plot.height(), w, plot.height() - done_h, kError);
        p.fillRect(x, plot.bottom() - done_h, w, done_h, kDone);
      }
      p.setPen(Qt::black);
      p.drawText(QRect(x - 4, plot.bottom() + 2, w + 8, line), Qt::AlignHCenter,
                 QString::number(i + 1));
    }
  }

  // Cycle times of done boards: a histogram with the median and the 95th percentile marked.
  QRect cycle_area(area.left(), area.top() + half, area.width(), area.height() - half);
  p.setPen(Qt::black);
  p.drawText(cycle_area.left(), cycle_area.top() + line,
             QStringLiteral("Cycle time of %1: median %2, 95th percentile %3")
                 .arg(QString::fromStdString(Counted(stats_.cycle_boards, "done board")),
                      Seconds(stats_.median_s), Seconds(stats_.p95_s)));
  cycle_area.setTop(cycle_area.top() + line + line / 2);
  const auto& bins = stats_.cycle_bins;
  if (!bins.empty()) {
    const QRect plot = cycle_area.adjusted(0, 0, 0, -line);
    int64_t most = 1;
    for (const auto& b : bins) most = std::max(most, b.count);
    const double from = bins.front().from;
    const double span = std::max(bins.back().to - from, 0.1);
    auto x_of = [&](double s) {
      return plot.left() + static_cast<int>((s - from) / span * plot.width());
    };
    for (const auto& b : bins) {
      const int x0 = x_of(b.from);
      const int x1 = x_of(b.to);
      const int h = static_cast<int>(static_cast<double>(plot.height()) *
                                     static_cast<double>(b.count) / static_cast<double>(most));
      p.fillRect(x0 + 1, plot.bottom() - h, std::max(1, x1 - x0 - 2), h, kBlue);
    }
    p.setPen(Qt::black);
    p.drawText(QRect(plot.left(), plot.bottom() + 2, plot.width() / 2, line), Qt::AlignLeft,
               Seconds(from));
    p.drawText(QRect(plot.left() + plot.width() / 2, plot.bottom() + 2, plot.width() / 2, line),
               Qt::AlignRight, Seconds(bins.back().to));
    // Each mark's name beside its line, on a line of its own so that the two never overlap;
    // a name that would run past the plot's right edge goes to the left of its line.
    int row = 1;
    for (const auto& [value, name] : {std::pair{stats_.median_s, QStringLiteral("median")},
                                      std::pair{stats_.p95_s, QStringLiteral("95%")}}) {
      if (!value) continue;
      const int x = x_of(*value + CycleTimes::kBucketSeconds / 2);
      p.setPen(QPen(Qt::black, 2, Qt::DashLine));
      p.drawLine(x, plot.top(), x, plot.bottom());
      const int width = p.fontMetrics().horizontalAdvance(name);
      int text_x = x + 4;
      if (text_x + width > plot.right()) text_x = std::max(plot.left(), x - 4 - width);
      p.drawText(text_x, plot.top() + line * row++, name);
    }
  }
}

}  // namespace velta::station
