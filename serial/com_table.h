// COM numbers on a system without COM names: each number maps to one device node by a fixed
// table, and a probe tells whether the port behind a number is free, busy or absent.
#pragma once

#include <string>

namespace velta {

constexpr int kMaxComPorts = 1024;
constexpr int kFirstVirtualCom = 1001;

// The device node of a COM number: 1-32 ttyS, 33-288 ttyUSB, 289-544 ttyACM, 545-800 ttyAMA,
// 801-1000 rfcomm, 1001-1024 the virtual ports (pseudo-terminal links in the user's runtime
// folder). Empty for numbers outside 1-1024.
std::string ComDevicePath(int com);

// The node to open for a COM number: the device path itself, or for a virtual port the terminal
// its link points to. Empty when there is nothing safe to open (absent node, a virtual link that
// does not lead to a terminal device).
std::string ComOpenPath(int com);

// The node to open for a device named by path (/dev/ttyUSB0, /dev/pts/3, or a link to one):
// the terminal it resolves to, or empty when that is not a serial or pseudo-terminal node.
std::string DeviceOpenPath(const std::string& path);

// The node to open for a port the user named: ComOpenPath of a COM name, DeviceOpenPath of
// anything else. Empty when there is nothing safe to open.
std::string PortOpenPath(const std::string& port);

// The device a port the user named maps to, one form for every use of the same name: a COM
// name as the device path its number stands for ("COM 1001" and the terminal its link leads to
// today are one port), a path as given (a /dev/serial/by-path link stays the link, which
// outlives re-plugging).
std::string PortDevicePath(const std::string& port);

// What a port the user named (a COM name or a device path, a link such as
// /dev/serial/by-path/... among them) stands for, to tell whether two names are the same port:
// the canonical path of the node it opens; when nothing is there, the device node the name maps
// to ("COM 33" and "/dev/ttyUSB0" are then still one port), or the name itself.
std::string PortIdentity(const std::string& port);

// Why a port the user named (a COM name or a device path) has nothing to open, in the words
// velta-cli and the station share: "no such port: COM 40 (/dev/ttyUSB7) does not exist",
// "not a serial port: /dev/null is a character device, not a serial port or pseudo-terminal",
// "not a serial port: /tmp/x is a regular file".
std::string NoPortText(const std::string& port);

// The COM number of a name such as "COM33" or "COM 33" (any case), 1 to kMaxComPorts; 0 when
// the text is no COM name.
int ParseComName(const std::string& text);

enum class PortStatus { kAbsent, kFree, kBusy };

// Opens the node without blocking and without making it the controlling terminal, checks that
// nobody holds it, and closes it again; no setting of the port is changed. A ttyS node with no
// UART behind it counts as absent.
PortStatus ProbeComPort(int com);
// The same probe for a port named by path (a device node or a link to one).
PortStatus ProbeDevicePort(const std::string& path);

}  // namespace velta
