// Erase plans for Extended Erase: which chips get a list of sectors or pages instead of a mass
// erase, and the sector layout that list is built on. Plans are keyed by chip name (exact,
// case-sensitive, first match wins); any other name means mass erase.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "srec_file.h"

namespace velta {

enum class ErasePlanKind : uint8_t {
  kF4Sectors,  // F4 sector layout (F4SectorAt)
  kPages,      // uniform pages of page_size bytes
};

struct ErasePlanEntry {
  const char* chip_name;
  ErasePlanKind kind;
  int32_t page_size;  // kPages only: a power of two
};

// One band of the F4 sector layout over flash offsets (the address's low 24 bits).
struct F4SectorBand {
  uint32_t start;         // first offset of the band
  uint32_t size;          // sector size inside the band
  uint32_t first_number;  // number of the sector at `start`
};

struct F4Sector {
  uint32_t start;  // offset of the sector's first byte
  uint32_t size;
  uint32_t number;
};

// The Extended Erase argument for a global mass erase (page count 0xFFFF).
inline constexpr const char* kMassEraseArgument = "FF FF";

std::span<const ErasePlanEntry> ErasePlans();
std::span<const F4SectorBand> F4SectorLayout();

// The plan for this chip name, or nullptr for a mass erase.
const ErasePlanEntry* FindErasePlan(const std::string& chip_name);

// The sector holding a flash offset (0 to 0xFFFFFF).
F4Sector F4SectorAt(uint32_t offset);

// Two-byte big-endian sector numbers of every sector from the one holding `low` to the one
// holding `high`. Both are masked to 24 bits. Never empty.
std::string F4SectorListFor(uint32_t low, uint32_t high);

// Two-byte big-endian page numbers from the page holding `low` to the one holding `high`.
// Both are masked to 24 bits. Never empty. page_size must be a power of two.
std::string PageListFor(uint32_t low, uint32_t high, int32_t page_size);

// "FF FF" for an empty list, else the spaced hex of (entries - 1) as two bytes, then the list.
std::string EraseArgumentFromList(const std::string& list);

// The Extended Erase argument of a run as spaced hex without checksum: for a chip whose name
// has a plan, the sectors or pages under the image's range, or with `whole_flash` (the erase
// operation) every sector or page of the flash size the catalogue gives for `chip_id_hex`;
// "FF FF" (mass erase) for any other chip, an unknown flash size or an empty image.
std::string EraseArgumentFor(const std::string& chip_name, const std::string& chip_id_hex,
                             bool whole_flash, const TSrecFile& image);

}  // namespace velta
