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

inline constexpr const char* kUnsupportedChip = "Unsupported";
// Granule of chips missing from the granule table: records are sent as they are cut (the
// page store cuts them on 8-byte steps, which every such chip takes).
inline constexpr uint32_t kDefaultWriteGranule = 1;

// The catalogue rows, in lookup order.
std::span<const ChipEntry> ChipCatalogue();
std::span<const OptionTargetEntry> OptionTargets();
std::span<const WriteGranuleEntry> WriteGranules();

// Name of the chip with this ID; "Unsupported" when the catalogue has no such key.
std::string ChipNameFromId(const std::string& id_hex);

// The option-byte row for this ID, or nullptr when nothing is enforced on that chip.
const OptionTargetEntry* FindOptionTarget(const std::string& id_hex);

// Write granule of the chip with this ID; kDefaultWriteGranule when the table has no such key.
uint32_t WriteGranuleFromId(const std::string& id_hex);

}  // namespace velta
