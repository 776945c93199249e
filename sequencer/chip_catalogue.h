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

inline constexpr const char* kUnsupportedChip = "Unsupported";

// The catalogue rows, in lookup order.
std::span<const ChipEntry> ChipCatalogue();
std::span<const OptionTargetEntry> OptionTargets();

// Name of the chip with this ID; "Unsupported" when the catalogue has no such key.
std::string ChipNameFromId(const std::string& id_hex);

// The option-byte row for this ID, or nullptr when nothing is enforced on that chip.
const OptionTargetEntry* FindOptionTarget(const std::string& id_hex);

}  // namespace velta
