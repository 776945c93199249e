// The tiles of every slot, laid out in a grid that fills the window: as many columns as give the
// largest tiles for the window's shape. It only paints what the model holds; a click on a tile
// is passed on as Activated(row), and hovering a tile shows its full details (the whole error
// text of a slot in error). The arrow keys move a selected slot, drawn with a dark frame; Enter
// asks for its details (DetailsRequested), so that everything a tile holds is in reach of the
// keyboard.
#pragma once

#include <QWidget>

#include "slot_model.h"

class QPainter;

namespace velta::station {

// Paints one tile into `rect`. Font sizes follow the tile's height, so that a tile of a few
// slots reads from a metre away and one of 32 still fits its text. The reason of an error (or
// of "no port") is wrapped over as many lines as it needs, never cut; the step line keeps its
// address whole.
void PaintTile(QPainter& painter, const QRect& rect, const SlotView& slot, bool selected = false);
// The count at the foot of a tile: boards done and boards failed on this slot, apart.
QString CountText(const SlotView& slot);
// Everything known about a slot, one fact a line: the tooltip and the details pane.
QString SlotDetails(const SlotView& slot);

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
  // The slot the arrow keys move; -1 before any was chosen.
  int Selected() const { return selected_; }
  void Select(int row);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 signals:
  void Activated(int row);
  void DetailsRequested(int row);
  // The arrow keys (or Select) moved the selection to `row`.
  void SelectionChanged(int row);

 protected:
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  SlotModel* model_ = nullptr;
  int selected_ = -1;
};

}  // namespace velta::station
