// Per-chip knowledge keyed by the product ID that Get ID returns, as packed upper-case hex
// ("0410"). Keys are compared as exact, case-sensitive texts; the first matching row wins.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace velta {

struct ChipEntry {
  const char* id_hex;  // two to four ID bytes as packed hex
  const char* name;
};

// Option-byte word that a chip must have: word := (word AND and_mask) OR or_mask.
struct OptionTargetEntry {
  const char* id_hex;
  uint32_t address;
  uint32_t and_mask;
  uint32_t or_mask;
};

// Smallest unit the chip's flash controller programs, in bytes. A write through the bootloader
// must start and end on a multiple of it, or the bootloader refuses it.
struct WriteGranuleEntry {
  const char* id_hex;
  uint32_t granule;
};

// How a chip's main flash is erased: uniform pages, or the F4 sector layout (F4SectorLayout in
// erase_plans.h: four 16 KiB sectors, one of 64 KiB, then 128 KiB sectors).
enum class FlashLayout : uint8_t {
  kPages,
  kF4Sectors,
};

// Where a chip's main flash lies and how it is divided (reference manuals).
struct FlashGeometryEntry {
  const char* id_hex;
  uint32_t base;  // address of the first byte
  uint32_t size;  // bytes
  FlashLayout layout;
  uint32_t page_size;  // kPages: erase page in bytes, a power of two; 0 on kF4Sectors
};

inline constexpr const char* kUnsupportedChip = "Unsupported";
// Granule of chips missing from the granule table: records are sent as they are cut (the
// page store cuts them on 8-byte steps, which every such chip takes).
inline constexpr uint32_t kDefaultWriteGranule = 1;

// The catalogue rows, in lookup order.
std::span<const ChipEntry> ChipCatalogue();
std::span<const FlashGeometryEntry> FlashGeometries();

// Name of the chip with this ID; "Unsupported" when the catalogue has no such key.
std::string ChipNameFromId(const std::string& id_hex);

// The option-byte row for this ID, or nullptr when nothing is enforced on that chip.
const OptionTargetEntry* FindOptionTarget(const std::string& id_hex);

// Write granule of the chip with this ID; kDefaultWriteGranule when the table has no such key.
uint32_t WriteGranuleFromId(const std::string& id_hex);

// The flash row for this ID, or nullptr when the catalogue has no such key.
const FlashGeometryEntry* FindFlashGeometry(const std::string& id_hex);

// The largest flash size in the table, in bytes: no image for any catalogue chip is larger.
uint32_t LargestFlashSize();

// Why the bytes from `first` up to (not including) `end` do not all lie in `flash`, as a user
// reads it ("image ends at 0x08030D40, past the 128 KiB flash (0x08000000-0x0801FFFF)"), or ""
// when they do. `what` names the bytes ("image", "range").
std::string FlashRangeProblem(const FlashGeometryEntry& flash, const std::string& what,
                              uint32_t first, uint64_t end);

}  // namespace velta
