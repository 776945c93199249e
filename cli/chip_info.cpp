/*
 * Turns what a run learned about a chip into output, as indented plain lines or as fields of a
 * JSON object. Both forms look the chip ID up in the chip catalogue for flash details. They differ
 * where a value is missing: the plain form drops the line or prints a word such as "unknown", the
 * JSON form writes false or null, or leaves the flash fields out.
 */
#include "chip_info.h"

#include "address_text.h"
#include "chip_catalogue.h"
#include "sequencer.h"
#include "text.h"

namespace velta::cli {
namespace {

using production::Cat;

// Only whole multiples of 1024 are shown in KiB, so nothing is rounded: 131072 gives "128 KiB",
// 1000 gives "1000 bytes".
std::string SizeText(uint32_t bytes) {
  if (bytes % 1024 == 0) return Cat({std::to_string(bytes / 1024), " KiB"});
  return Cat({std::to_string(bytes), " bytes"});
}

}  // namespace

std::string CommandNames(const std::vector<uint8_t>& codes) {
  std::string text;
  for (uint8_t code : codes) {
    if (!text.empty()) text += ", ";
    text += BootloaderCommandName(code);
  }
  return text;
}

std::string FlashText(const std::string& chip_hex) {
  const FlashGeometryEntry* flash = FindFlashGeometry(chip_hex);
  if (flash == nullptr) return {};
  std::string text = Cat({SizeText(flash->size), " at ", HexText(flash->base), ", "});
  if (flash->layout == FlashLayout::kF4Sectors) {
    text += "sectors of 16, 64 and 128 KiB";
  } else {
    // With 131072 bytes of flash in 1024-byte pages this gives "128 pages of 1 KiB".
    text += Cat(
        {std::to_string(flash->size / flash->page_size), " pages of ", SizeText(flash->page_size)});
  }
  return text;
}

std::vector<std::string> ChipInfoLines(const production::PortResult& r) {
  std::vector<std::string> lines;
  const std::string chip_hex = r.chip_hex.value_or("");
  if (!r.commands.empty()) lines.push_back(Cat({"  commands:   ", CommandNames(r.commands)}));
  const std::string flash = FlashText(chip_hex);
  lines.push_back(Cat({"  flash:      ", flash.empty() ? std::string("unknown") : flash}));
  if (r.read_protected) {
    lines.push_back(Cat({"  read-out:   ", *r.read_protected ? "protected" : "not protected"}));
  }
  lines.push_back(Cat({"  unique ID:  ", r.uid.value_or("none")}));
  if (r.option_word) {
    // The address comes from the catalogue, so a word from a chip without an entry there prints no
    // line.
    if (const OptionTargetEntry* option = FindOptionTarget(chip_hex)) {
      lines.push_back(
          Cat({"  option word at ", HexText(option->address), ": ", HexText(*r.option_word)}));
    }
  }
  return lines;
}

void AddChipInfo(Json& line, const production::PortResult& r) {
  const std::string chip_hex = r.chip_hex.value_or("");
  // False also covers a protection state that is not known, where the plain lines say nothing.
  line["protected"] = r.read_protected.value_or(false);
  Json commands = Json::array();
  for (uint8_t code : r.commands) commands.push_back(BootloaderCommandName(code));
  line["commands"] = std::move(commands);
  if (const FlashGeometryEntry* flash = FindFlashGeometry(chip_hex)) {
    line["flash_base"] = HexText(flash->base);
    line["flash_size"] = flash->size;
    line["flash_layout"] = flash->layout == FlashLayout::kF4Sectors ? "f4-sectors" : "pages";
    if (flash->layout == FlashLayout::kPages) line["page_size"] = flash->page_size;
  }
  line["option_word"] = r.option_word ? Json(HexText(*r.option_word)) : Json();
}

}  // namespace velta::cli
