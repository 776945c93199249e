// Where each chip of the catalogue keeps its 96-bit unique device ID, by the product ID text
// that Get ID returns ("0410"). The ID is three 32-bit words; most families keep them side by
// side, STM32L1 parts keep the third word 0x14 bytes above the first.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace velta {

struct UniqueIdLayout {
  const char* id_hex;  // the chip catalogue's key
  // Address of word 0 (bits 31:0); word 1 (bits 63:32) follows it. 0 on a chip that has no
  // 96-bit unique ID.
  uint32_t base;
  // Offset of word 2 (bits 95:64) from `base`: 8 where the words are contiguous, 0x14 on L1.
  uint32_t word2_offset;

  bool Present() const { return base != 0; }
  // Address of word `i` (0 to 2).
  uint32_t WordAddress(int i) const {
    return i < 2 ? base + 4 * static_cast<uint32_t>(i) : base + word2_offset;
  }
};

// One Read Memory the host sends: `length` bytes from `address`.
struct UniqueIdRead {
  uint32_t address;
  uint32_t length;
};

// The table rows, in chip catalogue order: one row per catalogue key.
std::span<const UniqueIdLayout> UniqueIdLayouts();

// The row for this product ID, nullptr for an ID the catalogue does not know. A row whose
// Present() is false marks a known chip without a unique ID.
const UniqueIdLayout* FindUniqueIdLayout(const std::string& id_hex);

// The reads that fetch the 12 bytes of a present ID in word order: neighbouring words are read
// together (one read on most families, two on L1).
std::vector<UniqueIdRead> UniqueIdReads(const UniqueIdLayout& layout);

// The ID as the log stores it: the 12 bytes in the order UniqueIdReads fetches them (word 0
// first, each word least significant byte first, as memory holds it), as 24 lower-case hex
// digits. An input of another size gives "".
std::string UniqueIdText(const std::string& twelve_bytes);

}  // namespace velta
