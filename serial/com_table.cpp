#include "com_table.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>

#include "virtual_ports.h"

namespace velta {

namespace {

struct Range {
  int first, last;
  const char* prefix;
};

constexpr Range kRanges[] = {
    {1, 32, "/dev/ttyS"},      {33, 288, "/dev/ttyUSB"},   {289, 544, "/dev/ttyACM"},
    {545, 800, "/dev/ttyAMA"}, {801, 1000, "/dev/rfcomm"},
};

// Serial programs mark a port in use with a lock file "LCK..<node>" holding their pid.
bool HeldByLockFile(const std::string& node) {
  const std::string base = node.substr(node.rfind('/') + 1);
  for (const char* dir : {"/var/lock", "/run/lock"}) {
    std::ifstream in(std::string(dir) + "/LCK.." + base);
    long pid = 0;
    if (in >> pid && pid > 0 && pid != getpid()) {
      if (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM) return true;
    }
  }
  return false;
}

}  // namespace

std::string ComDevicePath(int com) {
  for (const Range& r : kRanges) {
    if (com >= r.first && com <= r.last) return r.prefix + std::to_string(com - r.first);
  }
  if (com >= kFirstVirtualCom && com <= kMaxComPorts) {
    return VirtualPortLink(com - kFirstVirtualCom);
  }
  return {};
}

std::string ComOpenPath(int com) {
  const std::string path = ComDevicePath(com);
  if (path.empty()) return {};
  if (com >= kFirstVirtualCom) {
    // Links are trusted only in the user's own folder that nobody else can write to.
    if (!VirtualPortDirIsPrivate() || !IsSafeTtyTarget(path)) return {};
    char* target = realpath(path.c_str(), nullptr);
    if (target == nullptr) return {};
    std::string resolved(target);
    free(target);
    return resolved;
  }
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return {};
  return path;
}

std::string DeviceOpenPath(const std::string& path) {
  if (path.empty() || !IsSafeTtyTarget(path)) return {};
  char* target = realpath(path.c_str(), nullptr);
  if (target == nullptr) return {};
  std::string resolved(target);
  free(target);
  return resolved;
}

std::string PortOpenPath(const std::string& port) {
  const int com = ParseComName(port);
  return com != 0 ? ComOpenPath(com) : DeviceOpenPath(port);
}

std::string PortDevicePath(const std::string& port) {
  const int com = ParseComName(port);
  if (com == 0) return port;
  const std::string path = ComDevicePath(com);
  return path.empty() ? port : path;
}

std::string PortIdentity(const std::string& port) {
  const std::string node = PortOpenPath(port);
  if (!node.empty()) {
    char* target = realpath(node.c_str(), nullptr);
    if (target != nullptr) {
      std::string resolved(target);
      free(target);
      return resolved;
    }
    return node;
  }
  return PortDevicePath(port);
}

std::string NoPortText(const std::string& port) {
  const int com = ParseComName(port);
  const std::string device = PortDevicePath(port);
  std::string name = port;
  if (!device.empty() && device != port) name += " (" + device + ")";
  struct stat st;
  if (device.empty() || stat(device.c_str(), &st) != 0) {
    return "no such port: " + name + " does not exist";
  }
  if (com >= kFirstVirtualCom && !VirtualPortDirIsPrivate()) {
    return "no such port: " + name + " is in a folder other users may change";
  }
  // Something is there, but no terminal a port may be: say what it is (through any link).
  std::string what = "is neither a serial port nor a pseudo-terminal";
  if (S_ISDIR(st.st_mode)) {
    what = "is a folder";
  } else if (S_ISREG(st.st_mode)) {
    what = "is a regular file";
  } else if (S_ISCHR(st.st_mode) && !IsSafeTtyTarget(device)) {
    what = "is a character device, not a serial port or pseudo-terminal";
  } else if (S_ISCHR(st.st_mode)) {
    // A serial node the driver serves no port on (a ttyS without its UART, a pseudo-terminal
    // closed meanwhile).
    return "no such port: " + name + " has no device behind it";
  }
  return "not a serial port: " + name + " " + what;
}

int ParseComName(const std::string& text) {
  if (text.size() < 4 || (text[0] | 0x20) != 'c' || (text[1] | 0x20) != 'o' ||
      (text[2] | 0x20) != 'm') {
    return 0;
  }
  size_t i = 3;
  if (text[i] == ' ') ++i;
  if (i >= text.size() || text.size() - i > 4) return 0;
  int com = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return 0;
    com = com * 10 + (text[i] - '0');
  }
  return com >= 1 && com <= kMaxComPorts ? com : 0;
}

namespace {

// Opens `path` (a node from ComOpenPath or DeviceOpenPath) the probe's way; `uart` asks a ttyS
// node whether a UART is behind it.
PortStatus ProbeNode(const std::string& path, bool uart) {
  if (path.empty()) return PortStatus::kAbsent;
  const int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    // No such device behind the node (or a terminal nobody serves): absent. Anything else
    // (in use, no permission) means the port exists but cannot be had.
    const int e = errno;
    return (e == ENOENT || e == ENODEV || e == ENXIO || e == EIO) ? PortStatus::kAbsent
                                                                  : PortStatus::kBusy;
  }
  PortStatus status = PortStatus::kFree;
  if (uart) {
    struct serial_struct info {};
    if (ioctl(fd, TIOCGSERIAL, &info) == 0 && info.type == PORT_UNKNOWN) {
      status = PortStatus::kAbsent;
    }
  }
  if (status == PortStatus::kFree) {
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      status = PortStatus::kBusy;
    } else {
      flock(fd, LOCK_UN);
      if (HeldByLockFile(path)) status = PortStatus::kBusy;
    }
  }
  close(fd);
  return status;
}

}  // namespace

PortStatus ProbeComPort(int com) {
  return ProbeNode(ComOpenPath(com), com <= 32);
}

PortStatus ProbeDevicePort(const std::string& path) {
  const std::string node = DeviceOpenPath(path);
  return ProbeNode(node, node.rfind("/dev/ttyS", 0) == 0);
}

}  // namespace velta
