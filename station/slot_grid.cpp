#include "slot_grid.h"

#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QToolTip>
#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>

namespace velta::station {

namespace {

// A tile's preferred shape and the gap between tiles, in pixels.
constexpr double kTileWidth = 360;
constexpr double kTileHeight = 250;
constexpr int kGap = 8;
// Below this a tile would no longer hold its text.
constexpr int kMinTileWidth = 150;
constexpr int kMinTileHeight = 120;

QFont SizedFont(double pixels, bool bold) {
  QFont font;
  font.setPixelSize(std::max(8, static_cast<int>(pixels)));
  font.setBold(bold);
  return font;
}

// The largest font up to `pixels` in which `text` fits `box` (wrapping at blanks). Measuring
// takes a few layouts per size, so each answer is kept: the same word in the same box is fitted
// once, not on every repaint of every tile.
QFont FittingFont(const QString& text, const QRect& box, double pixels, bool bold) {
  using Key = std::tuple<QString, int, int, int, bool>;
  static std::map<Key, int> fitted;
  const Key key{text, box.width(), box.height(), static_cast<int>(pixels), bold};
  QFont font = SizedFont(pixels, bold);
  if (const auto it = fitted.find(key); it != fitted.end()) {
    font.setPixelSize(it->second);
    return font;
  }
  while (font.pixelSize() > 8) {
    const QRect need =
        QFontMetrics(font).boundingRect(box, Qt::AlignCenter | Qt::TextWordWrap, text);
    if (need.width() <= box.width() && need.height() <= box.height()) break;
    font.setPixelSize(font.pixelSize() - 1);
  }
  // Windows are resized now and then; the words are six.
  if (fitted.size() > 512) fitted.clear();
  fitted.emplace(key, font.pixelSize());
  return font;
}

void DrawLine(QPainter& painter, const QRect& box, const QString& text, int flags = 0) {
  const QString shown = painter.fontMetrics().elidedText(text, Qt::ElideRight, box.width());
  painter.drawText(box, Qt::AlignVCenter | Qt::AlignLeft | flags, shown);
}

}  // namespace

void PaintTile(QPainter& painter, const QRect& rect, const SlotView& slot) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  const QColor frame = StateColour(slot.state);
  painter.setPen(QPen(frame.darker(130), 2));
  painter.setBrush(QColor(250, 250, 250));
  painter.drawRoundedRect(QRectF(rect).adjusted(1, 1, -1, -1), 6, 6);

  // Ten lines of height: header, state block (three), chip, unique ID and serial, step,
  // progress bar, time and count, and the margins between them.
  const int pad = std::max(4, rect.width() / 40);
  const QRect inner = rect.adjusted(pad, pad / 2, -pad, -pad / 2);
  const double line = inner.height() / 9.6;
  const double text_px = line * 0.72;
  auto row = [&](double from, double lines) {
    return QRect(inner.left(), inner.top() + static_cast<int>(from * line), inner.width(),
                 static_cast<int>(lines * line));
  };

  painter.setPen(QColor(16, 20, 24));
  painter.setFont(SizedFont(line * 0.95, true));
  const QRect header = row(0, 1.3);
  const QString number = QString::number(slot.number);
  const int number_width = painter.fontMetrics().horizontalAdvance(number + QStringLiteral("  "));
  painter.drawText(header, Qt::AlignVCenter | Qt::AlignLeft, number);
  painter.setFont(SizedFont(text_px, false));
  DrawLine(painter, header.adjusted(number_width, 0, 0, 0), slot.port);

  const QRect block = row(1.4, 3.0);
  painter.setPen(Qt::NoPen);
  painter.setBrush(frame);
  painter.drawRoundedRect(block, 4, 4);
  const QString word = StateWord(slot.state);
  const QRect word_box = block.adjusted(pad, 2, -pad, -2);
  painter.setFont(FittingFont(word, word_box, line * 1.5, true));
  painter.setPen(StateTextColour(slot.state));
  painter.drawText(word_box, Qt::AlignCenter | Qt::TextWordWrap, word);

  painter.setPen(QColor(16, 20, 24));
  painter.setFont(SizedFont(text_px, true));
  DrawLine(painter, row(4.55, 1), slot.chip.isEmpty() ? QStringLiteral("-") : slot.chip);
  painter.setFont(SizedFont(text_px, false));
  QString ids = slot.uid.isEmpty() ? QString() : QStringLiteral("UID …") + UidTail(slot.uid);
  if (!slot.serial.isEmpty()) {
    if (!ids.isEmpty()) ids += QStringLiteral("   ");
    ids += QStringLiteral("S/N ") + slot.serial;
  }
  DrawLine(painter, row(5.55, 1), ids);
  const bool failed = slot.state == SlotState::kError && !slot.error.isEmpty();
  if (failed) painter.setPen(StateColour(SlotState::kError).darker(120));
  DrawLine(painter, row(6.55, 1), failed ? slot.error : slot.step);

  const QRect bar = row(7.65, 0.75);
  painter.setPen(QPen(QColor(120, 126, 132), 1));
  painter.setBrush(QColor(228, 230, 233));
  painter.drawRect(bar);
  const int filled = bar.width() * std::clamp(slot.percent, 0, 100) / 100;
  if (filled > 0) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(StateColour(SlotState::kWorking));
    painter.drawRect(QRect(bar.left(), bar.top(), filled, bar.height()).adjusted(1, 1, 0, 0));
  }

  painter.setPen(QColor(16, 20, 24));
  const QRect footer = row(8.55, 1.05);
  DrawLine(painter, footer, QStringLiteral("%1 s").arg(slot.elapsed_s));
  const QString count = QStringLiteral("boards: %1").arg(slot.boards);
  painter.drawText(footer, Qt::AlignVCenter | Qt::AlignRight, count);
  painter.restore();
}

GridShape ShapeFor(int count, const QSize& area) {
  GridShape best;
  double best_scale = -1;
  const int n = std::max(1, count);
  for (int columns = 1; columns <= n; ++columns) {
    const int rows = (n + columns - 1) / columns;
    const double w = (area.width() - kGap * (columns + 1)) / static_cast<double>(columns);
    const double h = (area.height() - kGap * (rows + 1)) / static_cast<double>(rows);
    const double scale = std::min(w / kTileWidth, h / kTileHeight);
    if (scale > best_scale + 1e-9) {
      best_scale = scale;
      best = {columns, rows};
    }
  }
  return best;
}

SlotGrid::SlotGrid(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_OpaquePaintEvent);
  setMouseTracking(true);
}

void SlotGrid::SetModel(SlotModel* model) {
  model_ = model;
  connect(model, &SlotModel::modelReset, this, [this] {
    updateGeometry();
    update();
  });
  connect(model, &SlotModel::dataChanged, this,
          [this](const QModelIndex& top, const QModelIndex& bottom) {
            for (int row = top.row(); row <= bottom.row(); ++row) update(TileRect(row));
          });
  update();
}

QRect SlotGrid::TileRect(int row) const {
  const int count = model_ != nullptr ? model_->rowCount() : 0;
  if (row < 0 || row >= count) return {};
  const GridShape shape = ShapeFor(count, size());
  const int w = (width() - kGap * (shape.columns + 1)) / shape.columns;
  const int h = (height() - kGap * (shape.rows + 1)) / shape.rows;
  const int column = row % shape.columns;
  const int line = row / shape.columns;
  return {kGap + column * (w + kGap), kGap + line * (h + kGap), w, h};
}

int SlotGrid::RowAt(const QPoint& point) const {
  const int count = model_ != nullptr ? model_->rowCount() : 0;
  for (int row = 0; row < count; ++row) {
    if (TileRect(row).contains(point)) return row;
  }
  return -1;
}

QSize SlotGrid::sizeHint() const {
  const int count = model_ != nullptr ? std::max(1, model_->rowCount()) : 1;
  const int columns = std::min(count, count <= 4 ? 2 : 4);
  const int rows = (count + columns - 1) / columns;
  return {std::min(1600, columns * (static_cast<int>(kTileWidth) + kGap) + kGap),
          std::min(1000, rows * (static_cast<int>(kTileHeight) + kGap) + kGap)};
}

QSize SlotGrid::minimumSizeHint() const {
  return {kMinTileWidth + 2 * kGap, kMinTileHeight + 2 * kGap};
}

QString SlotGrid::Details(int row) const {
  const SlotView& slot = model_->Slot(row);
  QStringList lines;
  lines
      << QStringLiteral("Slot %1: %2 (%3)").arg(slot.number).arg(slot.port, StateWord(slot.state));
  if (!slot.chip.isEmpty()) lines << slot.chip;
  if (!slot.uid.isEmpty()) lines << QStringLiteral("UID ") + slot.uid;
  if (!slot.serial.isEmpty()) lines << QStringLiteral("Serial number ") + slot.serial;
  if (!slot.step.isEmpty()) lines << slot.step;
  if (!slot.error.isEmpty()) lines << slot.error;
  return lines.join(QLatin1Char('\n'));
}

bool SlotGrid::event(QEvent* event) {
  if (event->type() == QEvent::ToolTip && model_ != nullptr) {
    auto* help = static_cast<QHelpEvent*>(event);
    const int row = RowAt(help->pos());
    if (row >= 0) {
      QToolTip::showText(help->globalPos(), Details(row), this, TileRect(row));
    } else {
      QToolTip::hideText();
    }
    return true;
  }
  return QWidget::event(event);
}

void SlotGrid::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), palette().color(QPalette::Window));
  if (model_ == nullptr) return;
  for (int row = 0; row < model_->rowCount(); ++row) {
    const QRect tile = TileRect(row);
    if (tile.width() < 20 || tile.height() < 20) continue;
    PaintTile(painter, tile, model_->Slot(row));
  }
}

void SlotGrid::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton || model_ == nullptr) return;
  const int row = RowAt(event->position().toPoint());
  if (row >= 0) emit Activated(row);
}

}  // namespace velta::station
