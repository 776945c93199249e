#include "chip_catalogue.h"

#include <algorithm>

#include "address_text.h"

namespace velta {
namespace {

// Rows are looked up in this order. Three IDs share "STM32F10x MD 128k"; the longer keys are
// bootloaders that answer Get ID with three or four bytes.
constexpr ChipEntry kChips[] = {
    {"06410041", "STM32F10x MD 128k"},
    {"011103", "BlueNRG-1"},
    {"0410", "STM32F10x MD 128k"},
    {"0413", "STM32F405"},
    {"0414", "STM32F10x HD 256k"},
    {"0416", "STM32L1xx MD 128k"},
    {"0418", "STM32F105"},
    {"0420", "STM32F10x MD 128k"},
    {"0423", "STM32F401 HD 256k"},
    {"0428", "STM32F100 HD 256k"},
    {"0430", "STM32F103RF"},
    {"0431", "STM32F411"},
    {"0432", "STM32F373"},
    {"0441", "STM32F412"},
    {"0442", "STM32F030xC"},
    {"0446", "STM32F303"},
    {"0460", "STM32G070"},
    {"0462", "STM32L452"},
    {"0466", "STM32G030"},
    {"0472", "STM32L552"},
    {"0495", "STM32WB55"},
};

// G0 parts: bit 24 of the user option word (nBOOT_SEL) must be clear, so that the boot pins,
// not the option bit, choose the bootloader on the next bench.
constexpr OptionTargetEntry kOptionTargets[] = {
    {"0460", 0x1FFF7800u, 0xFEFFFFFFu, 0},
    {"0466", 0x1FFF7800u, 0xFEFFFFFFu, 0},
};

// Flash programming units from the reference manuals, for the families whose unit is wider
// than 4 bytes: G0, L4 and WB program 64-bit double words, L5 128-bit quad words. (F0/F1/F3
// program half-words, F4 and L1 bytes or words: nothing to widen there.) The image's records
// are cut on 8-byte steps, so only the L5 row changes what is sent for them.
constexpr WriteGranuleEntry kWriteGranules[] = {
    {"0460", 8},   // STM32G070
    {"0462", 8},   // STM32L452
    {"0466", 8},   // STM32G030
    {"0472", 16},  // STM32L552
    {"0495", 8},   // STM32WB55
};

constexpr uint32_t KiB = 1024;
constexpr uint32_t kFlash = 0x08000000;

// One row per catalogue key, in catalogue order. Sizes are those of the part the name gives
// (the largest of its line where the name gives none).
constexpr FlashGeometryEntry kFlashGeometries[] = {
    {"06410041", kFlash, 128 * KiB, FlashLayout::kPages, 1 * KiB},
    {"011103", 0x10040000, 160 * KiB, FlashLayout::kPages, 2 * KiB},  // BlueNRG-1
    {"0410", kFlash, 128 * KiB, FlashLayout::kPages, 1 * KiB},
    {"0413", kFlash, 1024 * KiB, FlashLayout::kF4Sectors, 0},
    {"0414", kFlash, 256 * KiB, FlashLayout::kPages, 2 * KiB},
    {"0416", kFlash, 128 * KiB, FlashLayout::kPages, 256},
    {"0418", kFlash, 256 * KiB, FlashLayout::kPages, 2 * KiB},
    {"0420", kFlash, 128 * KiB, FlashLayout::kPages, 1 * KiB},
    {"0423", kFlash, 256 * KiB, FlashLayout::kF4Sectors, 0},
    {"0428", kFlash, 256 * KiB, FlashLayout::kPages, 2 * KiB},
    {"0430", kFlash, 768 * KiB, FlashLayout::kPages, 2 * KiB},
    {"0431", kFlash, 512 * KiB, FlashLayout::kF4Sectors, 0},
    {"0432", kFlash, 256 * KiB, FlashLayout::kPages, 2 * KiB},
    {"0441", kFlash, 1024 * KiB, FlashLayout::kF4Sectors, 0},
    {"0442", kFlash, 256 * KiB, FlashLayout::kPages, 2 * KiB},
    {"0446", kFlash, 512 * KiB, FlashLayout::kPages, 2 * KiB},
    {"0460", kFlash, 128 * KiB, FlashLayout::kPages, 2 * KiB},
    {"0462", kFlash, 512 * KiB, FlashLayout::kPages, 2 * KiB},
    {"0466", kFlash, 64 * KiB, FlashLayout::kPages, 2 * KiB},
    {"0472", kFlash, 512 * KiB, FlashLayout::kPages, 2 * KiB},  // dual-bank mode (the default)
    {"0495", kFlash, 1024 * KiB, FlashLayout::kPages, 4 * KiB},
};

}  // namespace

std::span<const ChipEntry> ChipCatalogue() {
  return kChips;
}

std::string ChipNameFromId(const std::string& id_hex) {
  for (const ChipEntry& e : kChips) {
    if (id_hex == e.id_hex) return e.name;
  }
  return kUnsupportedChip;
}

uint32_t WriteGranuleFromId(const std::string& id_hex) {
  for (const WriteGranuleEntry& e : kWriteGranules) {
    if (id_hex == e.id_hex) return e.granule;
  }
  return kDefaultWriteGranule;
}

std::span<const FlashGeometryEntry> FlashGeometries() {
  return kFlashGeometries;
}

const FlashGeometryEntry* FindFlashGeometry(const std::string& id_hex) {
  for (const FlashGeometryEntry& e : kFlashGeometries) {
    if (id_hex == e.id_hex) return &e;
  }
  return nullptr;
}

uint32_t LargestFlashSize() {
  uint32_t largest = 0;
  for (const FlashGeometryEntry& e : kFlashGeometries) largest = std::max(largest, e.size);
  return largest;
}

namespace {

std::string SizeText(uint32_t bytes) {
  constexpr uint32_t kKiB = 1024, kMiB = 1024 * 1024;
  if (bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  if (bytes % kKiB == 0) return std::to_string(bytes / kKiB) + " KiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace

std::string FlashRangeProblem(const FlashGeometryEntry& flash, const std::string& what,
                              uint32_t first, uint64_t end) {
  const uint64_t flash_end = uint64_t{flash.base} + flash.size;
  const std::string flash_text =
      SizeText(flash.size) + " flash (" + HexText(flash.base) + "-" + HexText(flash_end - 1) + ")";
  if (first < flash.base)
    return what + " starts at " + HexText(first) + ", before the " + flash_text;
  if (end > flash_end) return what + " ends at " + HexText(end) + ", past the " + flash_text;
  return "";
}

const OptionTargetEntry* FindOptionTarget(const std::string& id_hex) {
  for (const OptionTargetEntry& e : kOptionTargets) {
    if (id_hex == e.id_hex) return &e;
  }
  return nullptr;
}

}  // namespace velta
