// The tiles of every slot, laid out in a grid that fills the window: as many columns as give the
// largest tiles for the window's shape. It only paints what the model holds; a click on a tile
// is passed on as Activated(row), and hovering a tile shows its full details (the whole error
// text of a slot in error).
#pragma once

#include <QWidget>

#include "slot_model.h"

class QPainter;

namespace velta::station {

// Paints one tile into `rect`. Font sizes follow the tile's height, so that a tile of a few
// slots reads from a metre away and one of 32 still fits its text.
void PaintTile(QPainter& painter, const QRect& rect, const SlotView& slot);

// Columns and rows for `count` tiles in `area`, chosen so that tiles of the preferred shape
// come out largest.
struct GridShape {
  int columns = 1;
  int rows = 1;
};
GridShape ShapeFor(int count, const QSize& area);

class SlotGrid : public QWidget {
  Q_OBJECT

 public:
  explicit SlotGrid(QWidget* parent = nullptr);

  void SetModel(SlotModel* model);
  QRect TileRect(int row) const;
  // The row under a point of the widget, -1 between tiles.
  int RowAt(const QPoint& point) const;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 signals:
  void Activated(int row);

 protected:
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  QString Details(int row) const;

  SlotModel* model_ = nullptr;
};

}  // namespace velta::station
