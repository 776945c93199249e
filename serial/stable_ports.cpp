#include "stable_ports.h"

#include <QRegularExpression>
#include <QString>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "com_table.h"

namespace velta {

namespace {

namespace fs = std::filesystem;

// Names in the order a person counts: digit runs compare as numbers, so socket 1.2 comes before
// socket 1.10 and port2 before port10.
bool NaturalLess(const std::string& a, const std::string& b) {
  size_t i = 0;
  size_t j = 0;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  while (i < a.size() && j < b.size()) {
    if (digit(a[i]) && digit(b[j])) {
      size_t ei = i;
      size_t ej = j;
      while (ei < a.size() && digit(a[ei])) ++ei;
      while (ej < b.size() && digit(b[ej])) ++ej;
      // Leading zeros aside, a longer run is the larger number.
      std::string na = a.substr(i, ei - i);
      std::string nb = b.substr(j, ej - j);
      na.erase(0, std::min(na.find_first_not_of('0'), na.size()));
      nb.erase(0, std::min(nb.find_first_not_of('0'), nb.size()));
      if (na.size() != nb.size()) return na.size() < nb.size();
      if (na != nb) return na < nb;
      i = ei;
      j = ej;
    } else {
      if (a[i] != b[j]) return a[i] < b[j];
      ++i;
      ++j;
    }
  }
  return a.size() - i < b.size() - j || (a.size() - i == b.size() - j && a < b);
}

std::string DeviceName(const std::string& device) {
  static const std::string kDev = "/dev/";
  return device.rfind(kDev, 0) == 0 ? device.substr(kDev.size()) : device;
}

// The readable part of a link's name, without the device.
std::string NamePart(const std::string& folder, const std::string& name) {
  const QString text_name = QString::fromStdString(name);
  // A group that took part in the match; -1 marks one that did not.
  auto matched = [](const QRegularExpressionMatch& m, int group) {
    return m.capturedStart(group) >= 0;
  };
  if (folder == "by-path") {
    // udev names a USB interface "usb-0:<ports>:<configuration>.<interface>", after the name of
    // the controller; a multi-port interface adds "-port<N>".
    static const QRegularExpression kUsb(
        QStringLiteral(R"(usb-\d+:([0-9.]+):\d+\.(\d+)(?:-port(\d+))?$)"));
    const QRegularExpressionMatch m = kUsb.match(text_name);
    if (m.hasMatch()) {
      std::string text = "USB socket " + m.captured(1).toStdString();
      if (m.captured(2) != QLatin1String("0")) text += " interface " + m.captured(2).toStdString();
      if (matched(m, 3) && m.captured(3) != QLatin1String("0"))
        text += " port " + m.captured(3).toStdString();
      return text;
    }
    return name;
  }
  // by-id: "<bus>-<maker>_<model>_<serial>-if<NN>[-port<N>]", blanks written as '_'.
  static const QRegularExpression kId(
      QStringLiteral(R"(^[a-z]+-(.+?)(?:-if([0-9a-fA-F]+))?(?:-port(\d+))?$)"));
  const QRegularExpressionMatch m = kId.match(text_name);
  if (!m.hasMatch()) return name;
  std::string text = m.captured(1).toStdString();
  std::replace(text.begin(), text.end(), '_', ' ');
  if (matched(m, 2)) {
    const long interface = std::strtol(m.captured(2).toStdString().c_str(), nullptr, 16);
    if (interface != 0) text += " interface " + std::to_string(interface);
  }
  if (matched(m, 3) && m.captured(3) != QLatin1String("0"))
    text += " port " + m.captured(3).toStdString();
  return text;
}

}  // namespace

std::string StablePortRoot() {
  const char* dir = std::getenv("VELTA_SERIAL_BY_DIR");
  return dir != nullptr && *dir != '\0' ? dir : "/dev/serial";
}

std::string StablePortLabel(const std::string& folder, const std::string& name,
                            const std::string& device) {
  return NamePart(folder, name) + " (" + DeviceName(device) + ")";
}

std::string StablePortShortName(const std::string& path) {
  const fs::path link(path);
  const std::string folder = link.parent_path().filename().string();
  if (folder != "by-path" && folder != "by-id") return {};
  return NamePart(folder, link.filename().string());
}

std::vector<StablePort> ListStablePorts(const std::string& root) {
  std::vector<StablePort> ports;
  for (const char* folder : {"by-path", "by-id"}) {
    std::vector<StablePort> found;
    std::map<std::string, int> uses;  // of each label without its device
    std::error_code error;
    for (const fs::directory_entry& entry :
         fs::directory_iterator(fs::path(root) / folder, error)) {
      const std::string path = entry.path().string();
      // The node such a port opens, by the same rule every port named by path follows.
      const std::string device = DeviceOpenPath(path);
      if (device.empty()) continue;
      const std::string name = entry.path().filename().string();
      ++uses[NamePart(folder, name)];
      found.push_back({path, device, StablePortLabel(folder, name, device)});
    }
    std::sort(found.begin(), found.end(),
              [](const StablePort& a, const StablePort& b) { return NaturalLess(a.path, b.path); });
    for (StablePort& port : found) {
      const std::string name = fs::path(port.path).filename().string();
      if (uses[NamePart(folder, name)] > 1)
        port.label = name + " (" + DeviceName(port.device) + ")";
    }
    ports.insert(ports.end(), found.begin(), found.end());
  }
  return ports;
}

}  // namespace velta
