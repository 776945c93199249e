// The engineer's setup of a station: a port per slot (the window's own port picker, busy ports
// grey, with the stable names of /dev/serial/by-path and by-id first), the line and fixture
// settings, the log and the image; Save checks every value with the profile's own rules and writes
// the profile file. A bad value, a slot without a port or a port on two slots is named in the
// dialog and nothing is written; the message goes once the slots change.
#pragma once

#include <QDialog>
#include <vector>

#include "port_combo_box.h"
#include "station_profile.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QSpinBox;
class QGridLayout;

namespace velta::station {

class SetupDialog : public QDialog {
  Q_OBJECT

 public:
  SetupDialog(QString path, StationProfile profile, QWidget* parent = nullptr);

  // The profile as the dialog's fields say.
  StationProfile Profile() const;
  // Writes the profile; false (and the reason shown) when it was refused.
  bool Save();
  QString Error() const;

  void SetSlotCount(int count);
  // Lists ports through `prober` from now on (tests list ports of their own).
  void SetPortProber(TPortComboBox::Prober prober);
  TPortComboBox* PortPicker(int slot) const { return pickers_[static_cast<size_t>(slot)]; }

 private:
  void Select(TPortComboBox* picker, const std::string& port);
  // The port a slot has: its pick, else the profile's.
  std::string PortOf(int slot) const;
  // A slot added by the engineer is offered the next port no other slot has.
  void OfferNextFreePort(int slot);

  QString path_;
  StationProfile base_;
  QSpinBox* slot_count_;
  QGridLayout* slot_grid_;
  std::vector<TPortComboBox*> pickers_;
  QComboBox* baud_;
  QComboBox* record_size_;
  QLineEdit* log_;
  QCheckBox* no_log_;
  QLineEdit* boot_;
  QLineEdit* exit_;
  QCheckBox* go_;
  QLineEdit* serial_at_;
  QLineEdit* serial_format_;
  QLineEdit* image_;
  QCheckBox* repeat_;
  QLabel* error_;
  bool built_ = false;  // the profile's own slots are in place
  TPortComboBox::Prober prober_;
};

}  // namespace velta::station
