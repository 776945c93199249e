// The COM port picker: a drop-down list of "COM %d" items for every port that exists, each with
// its device path as tooltip; ports that were busy when the list was built are drawn grey while
// the list is dropped down. The list is built at creation and again after every pick. A picker
// given a lister of stable names (/dev/serial/by-path, by-id) lists those first, each by its
// label, the link and its device as tooltip.
#pragma once

#include <QComboBox>
#include <cstdint>
#include <functional>

#include "com_table.h"
#include "stable_ports.h"

namespace velta {

class ComPort;

class TPortComboBox : public QComboBox {
  Q_OBJECT

 public:
  explicit TPortComboBox(QWidget* parent = nullptr);

  // The port whose ComNumber follows the operator's pick.
  void SetComPort(ComPort* port) { com_port_ = port; }
  // Port number of the current selection; 0 when nothing or a stable name is selected.
  uint16_t SelectedPort() const { return selected_port_; }
  // The port of the current selection as a profile or command line names it: "COM 33", or the
  // path of a stable name; empty when nothing is selected.
  std::string SelectedName() const;

  // Probes COM 1 to kMaxComPorts and lists free and busy ones; the item of SelectedPort is
  // selected again, else the first item (SelectedPort follows), else nothing.
  void Rebuild();

  int ItemPort(int index) const;
  // The link of a stable name's item; empty for a COM item.
  std::string ItemPath(int index) const;
  // "COM 33" or the link, as SelectedName gives it.
  std::string ItemName(int index) const;
  PortStatus ItemStatus(int index) const;

  // What the operator does when picking an item; public so that tests can pick without a mouse.
  void Pick(int index);

  // Tests replace the probe to list ports without touching real devices.
  using Prober = std::function<PortStatus(int com)>;
  void SetProber(Prober prober) { prober_ = std::move(prober); }
  // Lists stable names before the COM ports from the next Rebuild on (none by default).
  using StableLister = std::function<std::vector<StablePort>()>;
  void SetStableLister(StableLister lister) { stable_lister_ = std::move(lister); }

 signals:
  // A pick by the operator, after SelectedPort was set and before ComNumber changes.
  void Change();

 private:
  ComPort* com_port_ = nullptr;
  uint16_t selected_port_ = 0;
  std::string selected_path_;
  Prober prober_ = ProbeComPort;
  StableLister stable_lister_;
};

}  // namespace velta
