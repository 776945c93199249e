/*
 * Builds the station setup form from a loaded profile, turns the form back into a profile and
 * writes it to the profile's path. The constructor fills the fields from base_, which stays
 * unchanged afterwards as the fallback for ports and flags the engineer did not alter.
 * SetSlotCount adds the port pickers and shows or hides their rows; ports are matched to picker
 * items by name first and then by COM number. Save collects the fields through Profile, checks the
 * ports and then writes; a refusal is shown in error_ and keeps the dialog open.
 */
#include "setup_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QVBoxLayout>

#include <set>

#include "com_table.h"
#include "port_combo_box.h"
#include "run_rules.h"
#include "stable_ports.h"

namespace velta::station {

namespace {

// The hint is placeholder text, so it shows only while the field is empty and is never read back
// as a value.
QLineEdit* Field(const StationProfile& profile, const char* key, const QString& hint) {
  auto* edit = new QLineEdit(QString::fromStdString(SettingOf(profile, key)));
  edit->setPlaceholderText(hint);
  return edit;
}

// Blanks and case are ignored, so " Yes " counts as true. Any other word, and an empty setting,
// counts as false.
bool FlagOf(const StationProfile& profile, const char* key) {
  const QString v = QString::fromStdString(SettingOf(profile, key)).trimmed().toLower();
  return v == QLatin1String("true") || v == QLatin1String("yes") || v == QLatin1String("on") ||
         v == QLatin1String("1");
}

// The COM number a port of the profile names: a COM name, or a device of the COM table.
int ComOf(const std::string& port) {
  if (const int com = ParseComName(port); com != 0) return com;
  for (int com = 1; com <= kMaxComPorts; ++com) {
    // The paths are compared as text, so a stable name that leads to the same device finds no
    // number here.
    if (ComDevicePath(com) == port) return com;
  }
  return 0;
}

// The picker's item for a port of the profile: the stable name or COM name itself, else the COM
// item of its device; -1 when the picker lists none.
int IndexOf(const TPortComboBox* picker, const std::string& port) {
  // The exact name is tried over the whole list before any COM number, so a port listed under its
  // own name gets that item and not another one for the same device.
  for (int i = 0; i < picker->count(); ++i) {
    if (picker->ItemName(i) == port) return i;
  }
  const int com = ComOf(port);
  // With com at 0 the loop does not run, so a port without a COM number is not compared with the
  // items' numbers.
  for (int i = 0; com != 0 && i < picker->count(); ++i) {
    if (picker->ItemPort(i) == com) return i;
  }
  return -1;
}

}  // namespace

SetupDialog::SetupDialog(QString path, StationProfile profile, QWidget* parent)
    : QDialog(parent), path_(std::move(path)), base_(std::move(profile)) {
  setWindowTitle(QStringLiteral("Velta Station setup"));
  auto* layout = new QVBoxLayout(this);
  auto* file = new QLabel(QStringLiteral("Profile: %1").arg(path_));
  file->setTextInteractionFlags(Qt::TextSelectableByMouse);
  layout->addWidget(file);

  auto* slots_row = new QHBoxLayout;
  slots_row->addWidget(new QLabel(QStringLiteral("Slots:")));
  slot_count_ = new QSpinBox;
  slot_count_->setRange(1, kMaxSlots);
  slots_row->addWidget(slot_count_);
  slots_row->addStretch();
  layout->addLayout(slots_row);
  auto* slot_area = new QScrollArea;
  auto* slot_panel = new QWidget;
  slot_grid_ = new QGridLayout(slot_panel);
  slot_area->setWidget(slot_panel);
  slot_area->setWidgetResizable(true);
  slot_area->setMinimumHeight(160);
  layout->addWidget(slot_area, 1);

  auto* form = new QFormLayout;
  baud_ = new QComboBox;
  baud_->setEditable(true);
  baud_->addItems({"9600", "19200", "38400", "57600", "115200", "230400", "460800", "921600"});
  const std::string baud = SettingOf(base_, "baud");
  // An empty setting is shown as 115200, and Profile reads that shown text back like a typed rate.
  baud_->setCurrentText(baud.empty() ? QStringLiteral("115200") : QString::fromStdString(baud));
  form->addRow(QStringLiteral("Baud rate:"), baud_);
  record_size_ = new QComboBox;
  record_size_->addItems({"64", "128", "256"});
  const std::string record = SettingOf(base_, "record-size");
  record_size_->setCurrentText(record.empty() ? QString::number(kStationRecordSize)
                                              : QString::fromStdString(record));
  form->addRow(QStringLiteral("Record size:"), record_size_);
  log_ = Field(base_, "log", QStringLiteral("default: the bench's SQLite file"));
  form->addRow(QStringLiteral("Production log URL:"), log_);
  no_log_ = new QCheckBox(QStringLiteral("Keep no production log"));
  no_log_->setChecked(FlagOf(base_, "no-log"));
  form->addRow(QString(), no_log_);
  boot_ = Field(base_, "boot-sequence", QStringLiteral("e.g. rts=1,dtr=0,wait=50,dtr=1,wait=100"));
  form->addRow(QStringLiteral("Boot sequence:"), boot_);
  exit_ = Field(base_, "exit-sequence", QStringLiteral("e.g. rts=0,dtr=0,wait=50,dtr=1"));
  form->addRow(QStringLiteral("Exit sequence:"), exit_);
  go_ = new QCheckBox(QStringLiteral("Start the firmware after a verified run (Go)"));
  go_->setChecked(FlagOf(base_, "go"));
  form->addRow(QString(), go_);
  serial_at_ = Field(base_, "serial-at", QStringLiteral("none, or an address such as 0x0800FC00"));
  form->addRow(QStringLiteral("Serial number at:"), serial_at_);
  serial_format_ = Field(base_, "serial-format", QStringLiteral("u32le (default) or ascii:N"));
  form->addRow(QStringLiteral("Serial number format:"), serial_format_);
  image_ = Field(base_, "image", QStringLiteral("default: the built-in image"));
  auto* image_row = new QHBoxLayout;
  image_row->addWidget(image_, 1);
  auto* browse = new QPushButton(QStringLiteral("Browse..."));
  connect(browse, &QPushButton::clicked, this, [this] {
    const QString chosen = QFileDialog::getOpenFileName(
        this, QStringLiteral("Firmware image"), image_->text(),
        QStringLiteral("Firmware (*.s19 *.srec *.mot *.hex *.ihx *.bin);;All files (*)"));
    // A cancelled file dialog returns an empty string; the path already in the field then stays.
    if (!chosen.isEmpty()) image_->setText(chosen);
  });
  image_row->addWidget(browse);
  form->addRow(QStringLiteral("Image file:"), image_row);
  repeat_ = new QCheckBox(QStringLiteral("Continuous mode at start"));
  repeat_->setChecked(FlagOf(base_, "repeat"));
  form->addRow(QString(), repeat_);
  layout->addLayout(form);

  error_ = new QLabel;
  error_->setStyleSheet(QStringLiteral("color: #b00020; font-weight: bold;"));
  error_->setWordWrap(true);
  error_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  layout->addWidget(error_);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel);
  connect(buttons, &QDialogButtonBox::accepted, this, [this] {
    if (Save()) accept();
  });
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);

  // Connected only now because SetSlotCount clears error_ and fills slot_grid_, which must both
  // exist by then.
  connect(slot_count_, &QSpinBox::valueChanged, this, &SetupDialog::SetSlotCount);
  const int count = std::max<int>(1, static_cast<int>(base_.ports.size()));
  slot_count_->setValue(count);
  // The spin box already stands at 1 after setRange, so setValue(1) emits no signal and a one-slot
  // profile would get no picker without this direct call. With three ports the signal has already
  // made three pickers and this call adds none.
  SetSlotCount(count);
  for (size_t i = 0; i < base_.ports.size() && i < pickers_.size(); ++i) {
    Select(pickers_[i], base_.ports[i]);
  }
  // Set last, so that the pickers made above are not offered a free port: those slots show what
  // the profile says.
  built_ = true;
  resize(640, 720);
}

// Pickers are added but not removed. Going from 4 slots to 2 hides the last two rows, and going
// back to 3 shows the third again with its picker as it was.
void SetupDialog::SetSlotCount(int count) {
  // Keeps the spin box in step when the method is called directly. The change of value calls this
  // method again through the signal, and the outer call then finds the pickers in place.
  if (slot_count_->value() != count) slot_count_->setValue(count);
  while (static_cast<int>(pickers_.size()) < count) {
    const int slot = static_cast<int>(pickers_.size());
    auto* picker = new TPortComboBox;
    // The stable names first: a slot bound to a USB socket keeps it across reboots.
    picker->SetStableLister([] { return ListStablePorts(); });
    if (prober_) picker->SetProber(prober_);
    picker->Rebuild();
    slot_grid_->addWidget(new QLabel(QStringLiteral("Slot %1").arg(slot + 1)), slot, 0);
    // The grid's panel becomes the owner of the label and the picker; pickers_ only points to
    // them.
    slot_grid_->addWidget(picker, slot, 1);
    pickers_.push_back(picker);
    // A message about the slots is about what they were; a new pick makes it stale.
    connect(picker, &TPortComboBox::Change, error_, &QLabel::clear);
    // Comes after push_back, since OfferNextFreePort looks the new picker up in pickers_ by its
    // slot.
    if (built_) OfferNextFreePort(slot);
  }
  error_->clear();
  for (int slot = 0; slot < slot_grid_->rowCount(); ++slot) {
    for (int column = 0; column < 2; ++column) {
      if (QLayoutItem* item = slot_grid_->itemAtPosition(slot, column)) {
        item->widget()->setVisible(slot < count);
      }
    }
  }
}

void SetupDialog::SetPortProber(TPortComboBox::Prober prober) {
  // Kept as well as passed on, so that pickers added later by SetSlotCount list their ports the
  // same way.
  prober_ = std::move(prober);
  for (TPortComboBox* picker : pickers_) {
    picker->SetProber(prober_);
    picker->Rebuild();
  }
}

std::string SetupDialog::PortOf(int slot) const {
  const auto at = static_cast<size_t>(slot);
  const std::string picked = pickers_[at]->SelectedName();
  if (!picked.empty()) return picked;
  // A slot beyond the profile's ports with nothing picked gives an empty string, which callers
  // must expect.
  return at < base_.ports.size() ? base_.ports[at] : std::string();
}

// Looks only at the slots before this one, which are all the others, as a new picker goes at the
// end.
void SetupDialog::OfferNextFreePort(int slot) {
  TPortComboBox* picker = pickers_[static_cast<size_t>(slot)];
  // What the other slots have, by device: a stable name and the COM name of its device are one
  // port.
  std::set<std::string> taken;
  int after = -1;
  for (int other = 0; other < slot; ++other) {
    const std::string port = PortOf(other);
    if (port.empty()) continue;
    taken.insert(PortIdentity(port));
    // A port the picker does not list gives -1 and leaves the mark where it was.
    after = std::max(after, IndexOf(picker, port));
  }
  // The item after the last one taken, as fixtures wire their adapters in order; else the first
  // one no slot has.
  int first_free = -1;
  // With items 0 to 4 and other slots on 1 and 2, after is 2 and item 3 is picked if its device is
  // free. With slots on 0 and 4 nothing follows, so the first free item, 1, is picked below. When
  // no item is free the picker is left alone.
  for (int i = 0; i < picker->count(); ++i) {
    if (taken.count(PortIdentity(picker->ItemName(i))) != 0) continue;
    if (i > after) {
      picker->Pick(i);
      return;
    }
    if (first_free < 0) first_free = i;
  }
  if (first_free >= 0) picker->Pick(first_free);
}

void SetupDialog::Select(TPortComboBox* picker, const std::string& port) {
  const int index = IndexOf(picker, port);
  // A port that is not listed, such as an unplugged adapter, leaves the picker untouched.
  if (index >= 0) picker->Pick(index);
}

StationProfile SetupDialog::Profile() const {
  // Starting from a copy of base_ carries along whatever the profile holds that has no field here.
  StationProfile profile = base_;
  auto text = [](const QLineEdit* edit) { return edit->text().trimmed().toStdString(); };
  // A flag whose box says what the profile said keeps the profile's own word ("yes", "false").
  auto flag = [this](const QCheckBox* box, const char* key) {
    // With "yes" in the profile, a ticked box gives "yes" back and a cleared one gives an empty
    // value. With "no" in the profile, ticking the box gives "true".
    if (FlagOf(base_, key) == box->isChecked()) return SettingOf(base_, key);
    return std::string(box->isChecked() ? "true" : "");
  };
  SetSetting(profile, "baud", baud_->currentText().trimmed().toStdString());
  SetSetting(profile, "record-size", record_size_->currentText().toStdString());
  SetSetting(profile, "log", text(log_));
  SetSetting(profile, "no-log", flag(no_log_, "no-log"));
  SetSetting(profile, "boot-sequence", text(boot_));
  SetSetting(profile, "exit-sequence", text(exit_));
  SetSetting(profile, "go", flag(go_, "go"));
  SetSetting(profile, "serial-at", text(serial_at_));
  SetSetting(profile, "serial-format", text(serial_format_));
  SetSetting(profile, "image", text(image_));
  SetSetting(profile, "repeat", flag(repeat_, "repeat"));
  profile.ports.clear();
  // Counts by the spin box and not by pickers_, so the picks of hidden rows do not reach the
  // profile.
  for (int slot = 0; slot < slot_count_->value(); ++slot) {
    const auto at = static_cast<size_t>(slot);
    const std::string had = at < base_.ports.size() ? base_.ports[at] : std::string();
    const TPortComboBox* picker = pickers_[at];
    const std::string picked = picker->SelectedName();
    // A slot left without a port keeps the one the profile had, if any, so that a fixture
    // whose adapter is unplugged during setup does not lose its slot; a slot still on the item
    // its profile's port was shown as keeps the profile's own name for it ("/dev/ttyUSB0" shown
    // as COM 33). Any other pick, the stable name of the same device among them, is taken.
    if (picked.empty() || (!had.empty() && IndexOf(picker, had) == picker->currentIndex())) {
      profile.ports.push_back(had);
    } else {
      profile.ports.push_back(picked);
    }
  }
  return profile;
}

// The checks run in order and the first refusal ends the call, so one message shows at a time and
// SaveProfile is reached only when each slot has a port of its own.
bool SetupDialog::Save() {
  const StationProfile profile = Profile();
  for (size_t i = 0; i < profile.ports.size(); ++i) {
    // Empty only when nothing is picked and the profile had no port for this slot either.
    if (profile.ports[i].empty()) {
      error_->setText(QStringLiteral("Slot %1 has no port.").arg(i + 1));
      return false;
    }
  }
  const auto shared = production::SharedPorts(profile.ports);
  if (!shared.empty()) {
    // Only the first clash is named. The pair holds indices from 0, so 0 and 2 read as slots 1 and
    // 3.
    const auto [first, second] = shared.front();
    error_->setText(QStringLiteral("Slots %1 and %2 both use %3: give each slot its own port.")
                        .arg(first + 1)
                        .arg(second + 1)
                        .arg(QString::fromStdString(profile.ports[second])));
    return false;
  }
  try {
    SaveProfile(path_, profile);
  } catch (const ProfileError& e) {
    error_->setText(QString::fromStdString(e.what()));
    return false;
  }
  error_->clear();
  return true;
}

// Empty after a successful Save, and also once a slot change or a new pick has cleared the
// message.
QString SetupDialog::Error() const {
  return error_->text();
}

}  // namespace velta::station
