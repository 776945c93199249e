// What `velta-cli info` prints about a chip beyond a result line: the bootloader's commands by
// name, the flash from the chip catalogue, read-out protection, the unique ID and the option
// word.
#pragma once

#include <string>
#include <vector>

#include "json_text.h"
#include "port_run.h"

namespace velta::cli {

// "Get, Get Version, Get ID, Read Memory, ..." in code order.
std::string CommandNames(const std::vector<uint8_t>& codes);

// "128 KiB at 0x08000000, 128 pages of 1 KiB", or "" when the catalogue has no geometry.
std::string FlashText(const std::string& chip_hex);

// Indented lines for plain output, one per item.
std::vector<std::string> ChipInfoLines(const production::PortResult& result);

// The same items as fields of a result object; the commands as an array of names.
void AddChipInfo(Json& line, const production::PortResult& result);

}  // namespace velta::cli
