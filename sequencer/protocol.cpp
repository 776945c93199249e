#include "protocol.h"

#include <cstdio>

namespace velta {
namespace {

struct CommandName {
  uint8_t code;
  const char* name;
};

constexpr CommandName kCommandNames[] = {
    {0x00, "Get"},
    {0x01, "Get Version"},
    {0x02, "Get ID"},
    {0x11, "Read Memory"},
    {0x21, "Go"},
    {0x31, "Write Memory"},
    {0x32, "No-Stretch Write Memory"},
    {0x43, "Erase"},
    {0x44, "Extended Erase"},
    {0x45, "No-Stretch Erase"},
    {0x50, "Special"},
    {0x51, "Extended Special"},
    {0x63, "Write Protect"},
    {0x64, "No-Stretch Write Protect"},
    {0x73, "Write Unprotect"},
    {0x74, "No-Stretch Write Unprotect"},
    {0x82, "Readout Protect"},
    {0x83, "No-Stretch Readout Protect"},
    {0x92, "Readout Unprotect"},
    {0x93, "No-Stretch Readout Unprotect"},
    {0xA1, "Get Checksum"},
};

}  // namespace

std::string BootloaderCommandName(uint8_t code) {
  for (const CommandName& c : kCommandNames) {
    if (c.code == code) return c.name;
  }
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", code);
  return text;
}

}  // namespace velta
