// Memory of the simulated chip as the bootloader sees it: main flash (bits only go from 1 to 0
// when written, erase by page or sector), SRAM, the G0 user option word and the read-only
// unique device ID.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "chip_model.h"

namespace velta::sim {

class FlashModel {
 public:
  enum class Region { kNone, kFlash, kRam, kOption, kUniqueId };

  explicit FlashModel(const ChipModel& chip);

  // The region that holds all of [address, address + length), kNone when no single one does.
  // A length of 0 asks only for the start address.
  Region Find(uint32_t address, uint32_t length) const;

  // Bytes at [address, address + length); the range must lie in one region (see Find).
  std::string Read(uint32_t address, uint32_t length) const;

  // Programs bytes: flash keeps the AND of old and new (stuck bits keep their value), SRAM and
  // the option word take the new bytes, the unique ID keeps its own. The range must lie in one
  // region.
  void Write(uint32_t address, const std::string& data);

  // Number of erase units (pages, or sectors on the F4 layout).
  uint32_t EraseUnitCount() const { return static_cast<uint32_t>(units_.size()); }
  // Erases unit `index` (< EraseUnitCount()); returns its size in bytes.
  uint32_t EraseUnit(uint32_t index);
  // Erases the flash offsets [offset, offset + length).
  void EraseRange(uint32_t offset, uint32_t length);

  // Raw flash from its base.
  const std::string& Flash() const { return flash_; }
  uint32_t OptionWord() const { return option_word_; }

  // Marks bits of the flash byte at `address` as stuck: they keep their present value whatever
  // is written or erased. Addresses outside the flash are ignored.
  void AddStuckBits(uint32_t address, uint8_t mask);

 private:
  struct Unit {
    uint32_t offset;
    uint32_t size;
  };
  // Bits of flash_[i] that may change, 0xFF for a healthy byte.
  uint8_t ChangeableMask(uint32_t offset) const;
  void StoreFlash(uint32_t offset, uint8_t value);

  ChipModel chip_;
  std::string flash_;
  std::string ram_;
  uint32_t option_word_;
  // From word 0 of the unique ID to the end of word 2; bytes between words 1 and 2 read 0x00.
  std::string uid_area_;
  std::vector<Unit> units_;
  std::vector<std::pair<uint32_t, uint8_t>> stuck_;  // flash offset, stuck bit mask
};

}  // namespace velta::sim
