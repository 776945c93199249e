/*
 * Fills a combo box with the serial ports found and keeps the user's choice across refills. Each
 * row carries its identity in item data: a device path for rows from the optional lister, a number
 * for rows from the COM scan. A pick stores that identity, signals Change, hands a number on to
 * the attached port and refills the list. The row is then looked up by identity, because its index
 * may have moved.
 */
#include "port_combo_box.h"

#include <QSignalBlocker>

#include "com_port.h"

namespace velta {

namespace {
constexpr int kPortRole = Qt::UserRole;
constexpr int kStatusRole = Qt::UserRole + 1;
constexpr int kPathRole = Qt::UserRole + 2;
}  // namespace

TPortComboBox::TPortComboBox(QWidget* parent) : QComboBox(parent) {
  setEditable(false);
  // QComboBox emits activated only for a user's choice, so setCurrentIndex in Rebuild does not
  // lead back into Pick.
  connect(this, qOverload<int>(&QComboBox::activated), this, &TPortComboBox::Pick);
  Rebuild();
}

void TPortComboBox::Rebuild() {
  // Clearing and refilling move the current index; while blocked, none of that reaches listeners,
  // nor does a fallback to row 0.
  const QSignalBlocker block(this);
  clear();
  const QColor grey = palette().color(QPalette::Disabled, QPalette::Text);
  if (stable_lister_) {
    for (const StablePort& port : stable_lister_()) {
      const PortStatus status = ProbeDevicePort(port.path);
      if (status == PortStatus::kAbsent) continue;
      addItem(QString::fromStdString(port.label));
      const int i = count() - 1;
      // Zero marks a row known by its path; the numbered rows start at 1.
      setItemData(i, 0, kPortRole);
      setItemData(i, QString::fromStdString(port.path), kPathRole);
      setItemData(i, static_cast<int>(status), kStatusRole);
      setItemData(i, QString::fromStdString(port.path + " -> " + port.device), Qt::ToolTipRole);
      if (status == PortStatus::kBusy) setItemData(i, grey, Qt::ForegroundRole);
    }
  }
  for (int com = 1; com <= kMaxComPorts; ++com) {
    const PortStatus status = prober_(com);
    if (status == PortStatus::kAbsent) continue;
    addItem(QStringLiteral("COM %1").arg(com));
    const int i = count() - 1;
    setItemData(i, com, kPortRole);
    setItemData(i, static_cast<int>(status), kStatusRole);
    setItemData(i, QString::fromStdString(ComDevicePath(com)), Qt::ToolTipRole);
    // The popup's delegate uses this colour for items that are neither selected nor hovered;
    // the closed box paints its current text in the normal colour.
    if (status == PortStatus::kBusy) setItemData(i, grey, Qt::ForegroundRole);
  }
  const bool selected = selected_port_ != 0 || !selected_path_.empty();
  int index = -1;
  if (!selected_path_.empty()) {
    index = findData(QString::fromStdString(selected_path_), kPathRole);
  } else if (selected_port_ != 0) {
    index = findData(selected_port_, kPortRole);
  }
  // A lost choice falls to the first row: with COM 40 gone and rows 3 and 50 left, selected_port_
  // becomes 3. With no rows, both fields are emptied. com_port_ is not told and keeps its number.
  if (index < 0 && selected) {
    index = count() > 0 ? 0 : -1;
    selected_port_ = index >= 0 ? static_cast<uint16_t>(ItemPort(index)) : 0;
    selected_path_ = index >= 0 ? ItemPath(index) : std::string();
  }
  // Needed for -1 too: the first item added to an empty QComboBox becomes current by itself.
  setCurrentIndex(index);
  setToolTip(index >= 0 ? itemData(index, Qt::ToolTipRole).toString() : QString());
}

int TPortComboBox::ItemPort(int index) const {
  return itemData(index, kPortRole).toInt();
}

std::string TPortComboBox::ItemPath(int index) const {
  return itemData(index, kPathRole).toString().toStdString();
}

std::string TPortComboBox::ItemName(int index) const {
  if (index < 0 || index >= count()) return {};
  const std::string path = ItemPath(index);
  return path.empty() ? "COM " + std::to_string(ItemPort(index)) : path;
}

std::string TPortComboBox::SelectedName() const {
  if (!selected_path_.empty()) return selected_path_;
  return selected_port_ != 0 ? "COM " + std::to_string(selected_port_) : std::string();
}

PortStatus TPortComboBox::ItemStatus(int index) const {
  return static_cast<PortStatus>(itemData(index, kStatusRole).toInt());
}

void TPortComboBox::Pick(int index) {
  if (index < 0 || index >= count()) return;
  selected_port_ = static_cast<uint16_t>(ItemPort(index));
  selected_path_ = ItemPath(index);
  emit Change();
  // A row known by path has number 0 and leaves com_port_ as it was.
  if (selected_port_ != 0 && com_port_ != nullptr) com_port_->SetComNumber(selected_port_);
  Rebuild();
}

}  // namespace velta
