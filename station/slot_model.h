// The states of every slot in one list model. The window feeds it a fresh snapshot of all slots
// a few times a second; only the rows that changed are announced, so a busy station costs one
// repaint per refresh, not one per byte on a line.
#pragma once

#include <QAbstractListModel>
#include <vector>

#include "slot_state.h"

namespace velta::station {

class SlotModel : public QAbstractListModel {
  Q_OBJECT

 public:
  enum Role { kStateRole = Qt::UserRole, kErrorRole };

  using QAbstractListModel::QAbstractListModel;

  int rowCount(const QModelIndex& parent = {}) const override;
  // DisplayRole: the state word; ToolTipRole: the error text; kStateRole: the SlotState as int.
  QVariant data(const QModelIndex& index, int role) const override;

  const SlotView& Slot(int row) const { return slots_[static_cast<size_t>(row)]; }
  const std::vector<SlotView>& Slots() const { return slots_; }

  // Takes the whole snapshot; rows that differ are announced in one dataChanged per run of
  // neighbouring rows, a different count resets the model.
  void Update(std::vector<SlotView> views);

 private:
  std::vector<SlotView> slots_;
};

}  // namespace velta::station
