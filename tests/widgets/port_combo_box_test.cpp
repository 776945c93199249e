/*
 * Checks the port picker's list, its selection and the order of events in a pick. Two tests feed
 * the box port states from a map through a prober, so the list can change between rebuilds without
 * hardware. The third keeps the box's own prober and links pseudo-terminals in as virtual ports.
 * The map tests call Rebuild after installing the prober, because the box has already filled its
 * list once when constructed.
 */
#include "port_combo_box.h"

#include <gtest/gtest.h>

#include <map>

#include "com_port.h"
#include "pty.h"

namespace velta {
namespace {

// A picker over a fixed set of ports, so that its list logic runs without real devices.
struct FakePorts {
  std::map<int, PortStatus> ports;
  TPortComboBox::Prober Prober() {
    // The lambda keeps a pointer to this struct, not a copy of the map, so edits to ports show at
    // the next Rebuild and the struct must outlive the prober's use.
    return [this](int com) {
      auto it = ports.find(com);
      return it == ports.end() ? PortStatus::kAbsent : it->second;
    };
  }
};

TEST(PortComboBox, ListsFreeAndBusyPortsWithPathsAndGreyForBusy) {
  FakePorts fake{{{1, PortStatus::kFree}, {34, PortStatus::kBusy}, {1001, PortStatus::kFree}}};
  TPortComboBox box;
  box.SetProber(fake.Prober());
  box.Rebuild();
  ASSERT_EQ(box.count(), 3);
  EXPECT_EQ(box.itemText(0), "COM 1");
  EXPECT_EQ(box.itemText(1), "COM 34");
  EXPECT_EQ(box.itemText(2), "COM 1001");
  EXPECT_EQ(box.itemData(1, Qt::ToolTipRole).toString(), "/dev/ttyUSB1");
  EXPECT_EQ(box.ItemStatus(1), PortStatus::kBusy);
  EXPECT_TRUE(box.itemData(1, Qt::ForegroundRole).isValid());
  EXPECT_FALSE(box.itemData(0, Qt::ForegroundRole).isValid());
  EXPECT_EQ(box.SelectedPort(), 0) << "nothing selected before a pick";
  EXPECT_EQ(box.currentIndex(), -1);
}

TEST(PortComboBox, PickSetsPortThenSignalsThenSetsComNumberAndRebuilds) {
  FakePorts fake{{{3, PortStatus::kFree}, {40, PortStatus::kFree}}};
  TPortComboBox box;
  ComPort port;
  port.SetComNumber(77);
  box.SetComPort(&port);
  box.SetProber(fake.Prober());
  box.Rebuild();

  int changes = 0, seen_selected = -1, seen_com = -1;
  QObject::connect(&box, &TPortComboBox::Change, [&] {
    ++changes;
    seen_selected = box.SelectedPort();
    seen_com = port.ComNumber();
  });
  fake.ports[50] = PortStatus::kBusy;  // appears before the pick's rebuild
  // Row 1 is COM 40 at this moment; the rebuild inside Pick then lists 3, 40 and 50, which gives
  // the count of 3.
  box.Pick(1);
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(seen_selected, 40);
  EXPECT_EQ(seen_com, 77) << "ComNumber changes after the handler";
  EXPECT_EQ(port.ComNumber(), 40);
  EXPECT_EQ(box.count(), 3);
  EXPECT_EQ(box.currentText(), "COM 40");

  // The chosen port disappears: the next rebuild falls back to the first item silently.
  fake.ports.erase(40);
  box.Rebuild();
  EXPECT_EQ(box.SelectedPort(), 3);
  EXPECT_EQ(box.currentText(), "COM 3");
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(port.ComNumber(), 40);

  fake.ports.clear();
  box.Rebuild();
  EXPECT_EQ(box.count(), 0);
  EXPECT_EQ(box.SelectedPort(), 0);
}

TEST(PortComboBox, RealProbeSeesVirtualPorts) {
  test::Pty free_pty, busy_pty;
  // Link k is listed as COM 1001 + k, so 7, 8 and 9 stand for COM 1008, 1009 and 1010.
  test::LinkVirtual(7, free_pty.Slave());
  test::LinkVirtual(8, busy_pty.Slave());
  test::LinkVirtual(9, "/dev/pts/does-not-exist");
  test::Holder holder(busy_pty.Slave());
  // The links and the holder must exist by now, since the constructor probes the ports.
  TPortComboBox box;
  EXPECT_EQ(box.findText("COM 1008") >= 0 &&
                box.ItemStatus(box.findText("COM 1008")) == PortStatus::kFree,
            true);
  ASSERT_GE(box.findText("COM 1009"), 0);
  EXPECT_EQ(box.ItemStatus(box.findText("COM 1009")), PortStatus::kBusy);
  EXPECT_EQ(box.findText("COM 1010"), -1) << "a dangling link is no port";
  for (int k : {7, 8, 9}) test::UnlinkVirtual(k);
}

}  // namespace
}  // namespace velta
