/*
 * Answers a view's reads from the stored snapshot and takes in each new one, comparing it with the
 * old row by row.
 */
#include "slot_model.h"

namespace velta::station {

int SlotModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(slots_.size());
}

QVariant SlotModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount()) return {};
  const SlotView& slot = Slot(index.row());
  switch (role) {
    case Qt::DisplayRole:
      return StateWord(slot.state);
    case Qt::ToolTipRole:
    case kErrorRole:
      return slot.error;
    case kStateRole:
      return static_cast<int>(slot.state);
    default:
      return {};
  }
}

void SlotModel::Update(std::vector<SlotView> views) {
  if (views.size() != slots_.size()) {
    beginResetModel();
    slots_ = std::move(views);
    endResetModel();
    return;
  }
  int first = -1;
  // The extra pass at rowCount() counts as unchanged and so closes a run that reaches the last
  // row: with rows 2 and 3 of 4 changed, pass 4 announces 2 to 3.
  for (int row = 0; row <= rowCount(); ++row) {
    const bool changed = row < rowCount() && !(slots_[row] == views[row]);
    if (changed) {
      slots_[row] = std::move(views[row]);
      if (first < 0) first = row;
    } else if (first >= 0) {
      emit dataChanged(index(first), index(row - 1));
      first = -1;
    }
  }
}

}  // namespace velta::station
