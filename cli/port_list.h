// `velta-cli ports`: every serial port that exists, by COM number, with its device, the
// adapter behind it where the system knows it, and whether another program holds it.
#pragma once

#include <string>
#include <vector>

#include "com_table.h"

namespace velta::cli {

struct PortEntry {
  int com = 0;
  std::string device;   // the node of the COM table (a virtual port's link)
  std::string adapter;  // maker and product, or empty
  PortStatus status = PortStatus::kAbsent;
};

std::vector<PortEntry> ListPorts();
std::string PortListText(const std::vector<PortEntry>& entries);
// One JSON object a line per port, in COM order: {"com":3,"device":"/dev/ttyUSB0",
// "status":"free","adapter":"FTDI FT232R USB UART"}; adapter is null when unknown. No ports: no
// lines.
std::string PortListJson(const std::vector<PortEntry>& entries);

}  // namespace velta::cli
