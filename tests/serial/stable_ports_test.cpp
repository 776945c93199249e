// The stable adapter names: labels from the link names, the listing of a folder of links (in
// place of /dev/serial), and such a link being the same port as its device everywhere.
#include "stable_ports.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QTemporaryDir>
#include <filesystem>

#include "com_port.h"
#include "com_table.h"
#include "pty.h"

namespace velta {
namespace {

TEST(StablePorts, LabelsComeFromTheLinkNames) {
  const struct {
    const char* folder;
    const char* name;
    const char* label;
  } cases[] = {
      {"by-path", "pci-0000:00:14.0-usb-0:1.2:1.0-port0", "USB socket 1.2 (ttyUSB0)"},
      {"by-path", "pci-0000:00:14.0-usb-0:1.2:1.1-port0", "USB socket 1.2 interface 1 (ttyUSB0)"},
      {"by-path", "pci-0000:00:14.0-usb-0:3:1.0", "USB socket 3 (ttyUSB0)"},  // an ACM adapter
      {"by-path", "platform-3f980000.usb-usb-0:1.1.3:1.0-port0", "USB socket 1.1.3 (ttyUSB0)"},
      {"by-path", "pci-0000:00:16.3", "pci-0000:00:16.3 (ttyUSB0)"},
      {"by-id", "usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0",
       "FTDI FT232R USB UART A50285BI (ttyUSB0)"},
      {"by-id", "usb-FTDI_Quad_RS232-HS-if02-port0", "FTDI Quad RS232-HS interface 2 (ttyUSB0)"},
      {"by-id", "usb-STMicroelectronics_STM32_Virtual_ComPort_6D8E3F5A-if00",
       "STMicroelectronics STM32 Virtual ComPort 6D8E3F5A (ttyUSB0)"},
      {"by-id", "odd", "odd (ttyUSB0)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StablePortLabel(c.folder, c.name, "/dev/ttyUSB0"), c.label) << c.name;
  }
  // A tile's short name for such a link, and none for other ports.
  EXPECT_EQ(StablePortShortName("/dev/serial/by-path/pci-0000:00:14.0-usb-0:1.2:1.0-port0"),
            "USB socket 1.2");
  EXPECT_EQ(StablePortShortName("/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0"),
            "FTDI FT232R USB UART A50285BI");
  EXPECT_EQ(StablePortShortName("/dev/ttyUSB0"), "");
}

// A folder standing in for /dev/serial, with links to pseudo-terminals.
class StablePortFolder : public testing::Test {
 protected:
  void Link(const std::string& name, const std::string& target) {
    const std::string path = Path(name);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
  }
  std::string Path(const std::string& name) const {
    return dir_.filePath(name.c_str()).toStdString();
  }
  std::string Dev(const test::Pty& pty) const { return pty.Slave().substr(5); }  // "pts/3"

  QTemporaryDir dir_;
  test::Pty a_, b_;
};

TEST_F(StablePortFolder, ListsLinksInNaturalOrderWithTheirDevices) {
  Link("by-path/pci-0000:00:14.0-usb-0:1.10:1.0-port0", b_.Slave());
  Link("by-path/pci-0000:00:14.0-usb-0:1.2:1.0-port0", a_.Slave());
  Link("by-path/pci-0000:00:14.0-usb-0:1.3:1.0-port0", "/dev/velta-gone");  // unplugged
  Link("by-path/pci-0000:00:14.0-usb-0:1.4:1.0-port0", "/dev/null");        // no terminal
  Link("by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0",
       "../by-path/"
       "pci-0000:00:14.0-usb-0:1.2:1.0-port0");
  const std::vector<StablePort> ports = ListStablePorts(dir_.path().toStdString());
  ASSERT_EQ(ports.size(), 3u);
  EXPECT_EQ(ports[0].path, Path("by-path/pci-0000:00:14.0-usb-0:1.2:1.0-port0"));
  EXPECT_EQ(ports[0].device, a_.Slave());
  EXPECT_EQ(ports[0].label, "USB socket 1.2 (" + Dev(a_) + ")");
  EXPECT_EQ(ports[1].label, "USB socket 1.10 (" + Dev(b_) + ")");
  EXPECT_EQ(ports[2].path, Path("by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0"));
  EXPECT_EQ(ports[2].label, "FTDI FT232R USB UART A50285BI (" + Dev(a_) + ")");

  // The environment names the folder when no root is given.
  qputenv("VELTA_SERIAL_BY_DIR", dir_.path().toUtf8());
  EXPECT_EQ(ListStablePorts().size(), 3u);
  qunsetenv("VELTA_SERIAL_BY_DIR");
  EXPECT_EQ(StablePortRoot(), "/dev/serial");
  EXPECT_TRUE(ListStablePorts(Path("absent")).empty());
}

TEST_F(StablePortFolder, TwoControllersWithOneSocketNumberAreToldApartByTheirNames) {
  Link("by-path/pci-0000:00:14.0-usb-0:1:1.0-port0", a_.Slave());
  Link("by-path/pci-0000:00:1d.0-usb-0:1:1.0-port0", b_.Slave());
  const std::vector<StablePort> ports = ListStablePorts(dir_.path().toStdString());
  ASSERT_EQ(ports.size(), 2u);
  for (const StablePort& port : ports) {
    const test::Pty& pty = port.device == a_.Slave() ? a_ : b_;
    EXPECT_EQ(port.label,
              std::filesystem::path(port.path).filename().string() + " (" + Dev(pty) + ")");
  }
}

// A link is its device: one port for the duplicate check, free or busy as the device is, and
// opened like the device.
TEST_F(StablePortFolder, ALinkIsTheSamePortAsItsDevice) {
  Link("by-path/pci-0000:00:14.0-usb-0:1.2:1.0-port0", a_.Slave());
  Link("by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0", a_.Slave());
  const std::string by_path = Path("by-path/pci-0000:00:14.0-usb-0:1.2:1.0-port0");
  const std::string by_id = Path("by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0");
  EXPECT_EQ(PortIdentity(by_path), a_.Slave());
  EXPECT_EQ(PortIdentity(by_id), a_.Slave());
  EXPECT_NE(PortIdentity(by_path), PortIdentity(b_.Slave()));
  // Absent ports: a COM name and the device it maps to are still one port.
  EXPECT_EQ(PortIdentity("COM 1024"), PortIdentity(ComDevicePath(1024)));
  EXPECT_EQ(PortIdentity("/dev/velta-none"), "/dev/velta-none");

  EXPECT_EQ(ProbeDevicePort(by_path), PortStatus::kFree);
  ComPort port;
  port.SetDevicePath(by_path);
  port.SetUserBaudRate(115200);
  port.Open();
  ASSERT_TRUE(port.IsOpen());
  EXPECT_EQ(ProbeDevicePort(by_id), PortStatus::kBusy);
  port.Close();
  EXPECT_EQ(ProbeDevicePort(Path("by-path/none")), PortStatus::kAbsent);
}

}  // namespace
}  // namespace velta
