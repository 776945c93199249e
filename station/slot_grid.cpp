#include "slot_grid.h"

#include <QHelpEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QRegularExpression>
#include <QToolTip>
#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>

#include "stable_ports.h"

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
QFont FittingFont(const QString& text, const QRect& box, double pixels, bool bold,
                  int align = Qt::AlignCenter) {
  using Key = std::tuple<QString, int, int, int, bool>;
  static std::map<Key, int> fitted;
  const Key key{text, box.width(), box.height(), static_cast<int>(pixels), bold};
  QFont font = SizedFont(pixels, bold);
  if (const auto it = fitted.find(key); it != fitted.end()) {
    font.setPixelSize(it->second);
    return font;
  }
  while (font.pixelSize() > 8) {
    const QRect need = QFontMetrics(font).boundingRect(box, align | Qt::TextWordWrap, text);
    if (need.width() <= box.width() && need.height() <= box.height()) break;
    font.setPixelSize(font.pixelSize() - 1);
  }
  // Windows are resized now and then; the words are few, the reasons of one shift not many.
  if (fitted.size() > 512) fitted.clear();
  fitted.emplace(key, font.pixelSize());
  return font;
}

void DrawLine(QPainter& painter, const QRect& box, const QString& text, int flags = 0) {
  const QString shown = painter.fontMetrics().elidedText(text, Qt::ElideRight, box.width());
  painter.drawText(box, Qt::AlignVCenter | Qt::AlignLeft | flags, shown);
}

// The step line, whole: its address tells where the run is. The font shrinks until the line
// fits its box, down to two thirds of the tile's text size; a line still too long (a very small
// tile) keeps its address and what follows it whole and elides the words before it.
void DrawStep(QPainter& painter, const QRect& box, const QString& step, double pixels) {
  QFont font = SizedFont(pixels, false);
  const int floor = std::min(font.pixelSize(), std::max(8, static_cast<int>(pixels * 2 / 3)));
  const int width = QFontMetrics(font).horizontalAdvance(step);
  if (width > box.width() && box.width() > 0) {
    // Text widths scale with the font's size, nearly: start there and step down to a fit.
    font.setPixelSize(std::max(floor, font.pixelSize() * box.width() / width));
    while (font.pixelSize() > floor && QFontMetrics(font).horizontalAdvance(step) > box.width()) {
      font.setPixelSize(font.pixelSize() - 1);
    }
  }
  painter.setFont(font);
  const QFontMetrics metrics(font);
  QString shown = step;
  if (metrics.horizontalAdvance(step) > box.width()) {
    static const QRegularExpression kAddress(QStringLiteral("0x[0-9A-Fa-f]+"));
    const QRegularExpressionMatch address = kAddress.match(step);
    if (address.hasMatch()) {
      const QString tail = step.mid(address.capturedStart());
      const int room = box.width() - metrics.horizontalAdvance(tail);
      shown = metrics.elidedText(step.left(address.capturedStart()), Qt::ElideRight,
                                 std::max(0, room)) +
              tail;
    } else {
      shown = metrics.elidedText(step, Qt::ElideRight, box.width());
    }
  }
  painter.drawText(box, Qt::AlignVCenter | Qt::AlignLeft, shown);
}

}  // namespace

void PaintTile(QPainter& painter, const QRect& rect, const SlotView& slot, bool selected) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  const QColor frame = StateColour(slot.state);
  painter.setPen(QPen(frame.darker(130), 2));
  painter.setBrush(QColor(250, 250, 250));
  painter.drawRoundedRect(QRectF(rect).adjusted(1, 1, -1, -1), 6, 6);
  if (selected) {
    // The keyboard's slot: a frame no state colour uses.
    painter.setPen(QPen(QColor(16, 20, 24), std::max(3, rect.width() / 80)));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(QRectF(rect).adjusted(2, 2, -2, -2), 6, 6);
  }

  // A tile is a column of rows measured in lines: header, state block, chip, unique ID and
  // serial, then the step with a progress bar, or the reason of an error, wrapped over as many
  // lines as it needs; last the time and the counts. A small tile (16 or 32 slots) gives the
  // state block less height so that its text stays large; a tile with a reason gives the block's
  // line to the reason.
  const bool reason = (slot.state == SlotState::kError || slot.state == SlotState::kNoPort ||
                       slot.state == SlotState::kRemoved || slot.state == SlotState::kBench) &&
                      !slot.error.isEmpty();
  const bool compact = rect.height() < 200;
  const double block_lines = (compact ? 2.0 : 3.0) - (reason ? 0.6 : 0.0);
  const double body_lines = reason ? 3.5 : 2.85;  // step + bar, or the reason
  const double total = 1.3 + 0.1 + block_lines + 0.15 + 2.0 + body_lines + 1.05;
  const int pad = std::max(4, rect.width() / 40);
  const QRect inner = rect.adjusted(pad, pad / 2, -pad, -pad / 2);
  const double line = inner.height() / total;
  const double text_px = line * 0.72;
  double at = 0;
  auto row = [&](double lines, double gap_after = 0) {
    const QRect box(inner.left(), inner.top() + static_cast<int>(at * line), inner.width(),
                    static_cast<int>(lines * line));
    at += lines + gap_after;
    return box;
  };

  painter.setPen(QColor(16, 20, 24));
  painter.setFont(SizedFont(line * 0.95, true));
  const QRect header = row(1.3, 0.1);
  const QString number = QString::number(slot.number);
  const int number_width = painter.fontMetrics().horizontalAdvance(number + QStringLiteral("  "));
  painter.drawText(header, Qt::AlignVCenter | Qt::AlignLeft, number);
  painter.setFont(SizedFont(text_px, false));
  // A socket's or adapter's stable name is long: its label says the same in a few words.
  const std::string stable = StablePortShortName(slot.port.toStdString());
  DrawLine(painter, header.adjusted(number_width, 0, 0, 0),
           stable.empty() ? slot.port : QString::fromStdString(stable));

  const QRect block = row(block_lines, 0.15);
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
  DrawLine(painter, row(1), slot.chip.isEmpty() ? QStringLiteral("-") : slot.chip);
  painter.setFont(SizedFont(text_px, false));
  QString ids = slot.uid.isEmpty() ? QString() : QStringLiteral("UID …") + UidTail(slot.uid);
  if (!slot.serial.isEmpty()) {
    if (!ids.isEmpty()) ids += QStringLiteral("   ");
    ids += QStringLiteral("S/N ") + slot.serial;
  }
  DrawLine(painter, row(1), ids);

  if (reason) {
    // The whole reason, never cut: wrapped at blanks, in a smaller font only when it needs more
    // lines than the tile has.
    const QRect box = row(body_lines);
    painter.setPen(slot.state == SlotState::kError ? StateColour(SlotState::kError).darker(120)
                                                   : StateColour(SlotState::kNoPort));
    painter.setFont(FittingFont(slot.error, box, text_px, false, Qt::AlignLeft | Qt::AlignTop));
    painter.drawText(box, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, slot.error);
  } else {
    DrawStep(painter, row(1, 0.1), slot.step, text_px);
    const QRect bar = row(0.75, 1.0);
    painter.setPen(QPen(QColor(120, 126, 132), 1));
    painter.setBrush(QColor(228, 230, 233));
    painter.drawRect(bar);
    const int filled = bar.width() * std::clamp(slot.percent, 0, 100) / 100;
    if (filled > 0) {
      painter.setPen(Qt::NoPen);
      painter.setBrush(StateColour(SlotState::kWorking));
      painter.drawRect(QRect(bar.left(), bar.top(), filled, bar.height()).adjusted(1, 1, 0, 0));
    }
  }

  painter.setPen(QColor(16, 20, 24));
  painter.setFont(SizedFont(text_px, false));
  const QRect footer = row(1.05);
  DrawLine(painter, footer, QStringLiteral("%1 s").arg(slot.elapsed_s));
  painter.drawText(footer, Qt::AlignVCenter | Qt::AlignRight, CountText(slot));
  painter.restore();
}

QString CountText(const SlotView& slot) {
  return QStringLiteral("done %1 · failed %2").arg(slot.done).arg(slot.failed);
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
  setFocusPolicy(Qt::StrongFocus);
}

void SlotGrid::SetModel(SlotModel* model) {
  model_ = model;
  connect(model, &SlotModel::modelReset, this, [this] {
    if (selected_ >= model_->rowCount()) selected_ = -1;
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

QString SlotDetails(const SlotView& slot) {
  QStringList lines;
  lines
      << QStringLiteral("Slot %1: %2 (%3)").arg(slot.number).arg(slot.port, StateWord(slot.state));
  // The device as the production log stores it, to find this slot's rows.
  if (!slot.device.isEmpty() && slot.device != slot.port) {
    lines << QStringLiteral("Device ") + slot.device;
  }
  if (!slot.chip.isEmpty()) lines << slot.chip;
  if (!slot.uid.isEmpty()) lines << QStringLiteral("UID ") + slot.uid;
  if (!slot.serial.isEmpty()) lines << QStringLiteral("Serial number ") + slot.serial;
  if (!slot.step.isEmpty()) lines << slot.step;
  if (!slot.error.isEmpty()) lines << slot.error;
  lines << QStringLiteral("Boards: %1 done, %2 failed").arg(slot.done).arg(slot.failed);
  return lines.join(QLatin1Char('\n'));
}

void SlotGrid::Select(int row) {
  const int count = model_ != nullptr ? model_->rowCount() : 0;
  const int next = count == 0 ? -1 : std::clamp(row, 0, count - 1);
  if (next == selected_) return;
  update(TileRect(selected_));
  selected_ = next;
  update(TileRect(selected_));
  emit SelectionChanged(selected_);
}

bool SlotGrid::event(QEvent* event) {
  if (event->type() == QEvent::ToolTip && model_ != nullptr) {
    auto* help = static_cast<QHelpEvent*>(event);
    const int row = RowAt(help->pos());
    if (row >= 0) {
      QToolTip::showText(help->globalPos(), SlotDetails(model_->Slot(row)), this, TileRect(row));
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
    PaintTile(painter, tile, model_->Slot(row), row == selected_);
  }
}

void SlotGrid::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton || model_ == nullptr) return;
  const int row = RowAt(event->position().toPoint());
  if (row >= 0) emit Activated(row);
}

void SlotGrid::keyPressEvent(QKeyEvent* event) {
  const int count = model_ != nullptr ? model_->rowCount() : 0;
  if (count == 0) return QWidget::keyPressEvent(event);
  const int columns = ShapeFor(count, size()).columns;
  const int from = selected_ < 0 ? 0 : selected_;
  switch (event->key()) {
    case Qt::Key_Left:
      Select(selected_ < 0 ? 0 : from - 1);
      break;
    case Qt::Key_Right:
      Select(selected_ < 0 ? 0 : from + 1);
      break;
    case Qt::Key_Up:
      Select(selected_ < 0 ? 0 : (from - columns >= 0 ? from - columns : from));
      break;
    case Qt::Key_Down:
      Select(selected_ < 0 ? 0 : (from + columns < count ? from + columns : from));
      break;
    case Qt::Key_Home:
      Select(0);
      break;
    case Qt::Key_End:
      Select(count - 1);
      break;
    case Qt::Key_Return:
    case Qt::Key_Enter:
      if (selected_ < 0) Select(0);
      emit DetailsRequested(selected_);
      break;
    default:
      return QWidget::keyPressEvent(event);
  }
  event->accept();
}

}  // namespace velta::station
