// The COM port picker: a drop-down list of "COM %d" items for every port that exists, each with
// its device path as tooltip; ports that were busy when the list was built are drawn grey while
// the list is dropped down. The list is built at creation and again after every pick.
#pragma once

#include <QComboBox>
#include <cstdint>
#include <functional>

#include "com_table.h"

namespace velta {

class ComPort;

class TPortComboBox : public QComboBox {
  Q_OBJECT

 public:
  explicit TPortComboBox(QWidget* parent = nullptr);

  // The port whose ComNumber follows the operator's pick.
  void SetComPort(ComPort* port) { com_port_ = port; }
  // Port number of the current selection; 0 when nothing is selected.
  uint16_t SelectedPort() const { return selected_port_; }

  // Probes COM 1 to kMaxComPorts and lists free and busy ones; the item of SelectedPort is
  // selected again, else the first item (SelectedPort follows), else nothing.
  void Rebuild();

  int ItemPort(int index) const;
  PortStatus ItemStatus(int index) const;

  // What the operator does when picking an item; public so that tests can pick without a mouse.
  void Pick(int index);

  // Tests replace the probe to list ports without touching real devices.
  using Prober = std::function<PortStatus(int com)>;
  void SetProber(Prober prober) { prober_ = std::move(prober); }

 signals:
  // A pick by the operator, after SelectedPort was set and before ComNumber changes.
  void Change();

 private:
  ComPort* com_port_ = nullptr;
  uint16_t selected_port_ = 0;
  Prober prober_ = ProbeComPort;
};

}  // namespace velta
