/*
 * Finds the serial ports by probing every COM number in turn and lays them out as an aligned text
 * table. ListPorts builds the entries in ascending COM order, leaving out absent ports, and
 * PortListText formats whatever list it is given without probing again.
 */
#include "port_list.h"

#include <QSerialPortInfo>
#include <algorithm>

#include "text.h"

namespace velta::cli {

using production::Cat;

std::vector<PortEntry> ListPorts() {
  std::vector<PortEntry> entries;
  for (int com = 1; com <= kMaxComPorts; ++com) {
    const PortStatus status = ProbeComPort(com);
    if (status == PortStatus::kAbsent) continue;
    PortEntry e;
    e.com = com;
    e.device = ComDevicePath(com);
    e.status = status;
    // Numbers from kFirstVirtualCom up have no adapter to ask about, so the path they open stands
    // in its place.
    if (com >= kFirstVirtualCom) {
      e.adapter = Cat({"virtual port -> ", ComOpenPath(com)});
    } else {
      const QSerialPortInfo info(QString::fromStdString(e.device));
      QString text = info.manufacturer();
      if (!info.description().isEmpty()) {
        if (!text.isEmpty()) text += ' ';
        text += info.description();
      }
      e.adapter = text.toStdString();
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

std::string PortListText(const std::vector<PortEntry>& entries) {
  if (entries.empty()) return "no serial ports\n";
  size_t device_width = 6;
  for (const PortEntry& e : entries) device_width = std::max(device_width, e.device.size());
  std::string text;
  for (const PortEntry& e : entries) {
    std::string com = Cat({"COM ", std::to_string(e.com)});
    // The longest name, "COM 1024", has 8 characters, so a width of 9 still leaves a space before
    // the device.
    com.resize(9, ' ');
    std::string device = e.device;
    device.resize(device_width + 2, ' ');
    text += com + device + (e.status == PortStatus::kBusy ? "busy  " : "free  ") + e.adapter;
    while (!text.empty() && text.back() == ' ') text.pop_back();
    text += "\n";
  }
  return text;
}

}  // namespace velta::cli
