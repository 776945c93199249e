/*
 * Builds the bytes of a checksummed block frame from spaced hex text and turns command codes into
 * names. The two functions share no state: one appends to the caller's buffer, the other searches
 * a constant table and falls back to the code in hex.
 */
#include "protocol.h"

#include <cstdio>

#include "convert.h"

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

void AppendBlockFrame(std::string_view text, std::string& frame) {
  // Starts at zero on each call, so bytes already in the frame stay out of the sum. "03 78 56 34
  // 12" is followed by 0B; empty text appends only 00.
  uint8_t checksum = 0;
  size_t pos = 0;
  // Token by token, as cutting at each single blank would: an empty token still sends a byte.
  while (pos < text.size()) {
    size_t blank = text.find(' ', pos);
    if (blank == std::string_view::npos) blank = text.size();
    const auto value = static_cast<uint8_t>(HexToIntDef(text.substr(pos, blank - pos), 0));
    frame.push_back(static_cast<char>(value));
    checksum ^= value;
    // A single trailing blank ends the loop here and adds no byte.
    pos = blank + 1;
  }
  frame.push_back(static_cast<char>(checksum));
}

std::string BootloaderCommandName(uint8_t code) {
  for (const CommandName& c : kCommandNames) {
    if (c.code == code) return c.name;
  }
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", code);
  return text;
}

}  // namespace velta
