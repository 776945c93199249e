// The stable names Linux gives serial adapters: /dev/serial/by-path/... names the USB socket an
// adapter is plugged into, /dev/serial/by-id/... the adapter itself (maker, model, serial
// number). Unlike ttyUSB0, which goes to whichever adapter the kernel finds first, such a name
// stays with its socket (or adapter) across reboots and re-plugging, so a fixture's slot bound to
// one keeps its board.
#pragma once

#include <string>
#include <vector>

namespace velta {

struct StablePort {
  std::string path;    // the link: /dev/serial/by-path/pci-0000:00:14.0-usb-0:1.2:1.0-port0
  std::string device;  // the terminal it resolves to: /dev/ttyUSB0
  std::string label;   // for a person: "USB socket 1.2 (ttyUSB0)"
};

// The folder holding by-path/ and by-id/: $VELTA_SERIAL_BY_DIR when set (tests point it at
// links of their own), else /dev/serial.
std::string StablePortRoot();

// Every link of `root`/by-path, then of `root`/by-id, each folder in natural order (1.2 before
// 1.10), that leads to a serial or pseudo-terminal node; links whose device is gone are left
// out. A label that two links would share (two controllers with the same socket number) is
// replaced by the link's own name on both.
std::vector<StablePort> ListStablePorts(const std::string& root = StablePortRoot());

// The label of a link, from its name alone:
//   by-path "pci-0000:00:14.0-usb-0:1.2:1.0-port0"  -> "USB socket 1.2"
//   by-path "pci-0000:00:14.0-usb-0:1.2:1.1-port0"  -> "USB socket 1.2 interface 1"
//   by-id   "usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0" -> "FTDI FT232R USB UART A50285BI"
//   by-id   "usb-FTDI_Quad_RS232-HS-if02-port0"     -> "FTDI Quad RS232-HS interface 2"
// followed by " (ttyUSB0)", the device without /dev/. A name of another form is shown as it is.
std::string StablePortLabel(const std::string& folder, const std::string& name,
                            const std::string& device);

// How a tile names a port given by a stable name: its label without the device ("USB socket
// 1.2"), as the link's folder is by-path or by-id; empty for any other port.
std::string StablePortShortName(const std::string& path);

}  // namespace velta
