/*
 * Keeps the chip's memories as byte strings and maps bus addresses onto them. Find picks the one
 * region that holds a whole range, and Read and Write switch on its answer, so a range that
 * crosses a border reads as empty and writes nothing. The erase units are laid out once, in the
 * constructor. Writes and erases of flash both end in StoreFlash, which applies the stuck bits.
 */
#include "flash_model.h"

#include <algorithm>

namespace velta::sim {
namespace {

// Works on the 64-bit offset from the base, because address + length could wrap in 32 bits. With
// base 0x08000000 and size 0x20000, two bytes at 0x0801FFFF give 0x1FFFF + 2 = 0x20001, past the
// end, so the answer is false.
bool Holds(uint32_t base, uint32_t size, uint32_t address, uint32_t length) {
  if (address < base) return false;
  uint64_t offset = address - base;
  return offset < size && offset + length <= size;
}

}  // namespace

FlashModel::FlashModel(const ChipModel& chip)
    : chip_(chip),
      flash_(chip.flash_size, '\xFF'),
      ram_(chip.ram_size, '\0'),
      option_word_(chip.option_word) {
  flash_.replace(0, std::min(flash_.size(), chip.initial_flash.size()),
                 chip.initial_flash.substr(0, flash_.size()));
  // A word 2 offset below 8 would overlap words 0 and 1, so such an ID is not served. With 0x14
  // the area is 24 bytes long.
  if (chip.uid_address != 0 && chip.unique_id.size() == 12 && chip.uid_word2_offset >= 8) {
    uid_area_.assign(chip.uid_word2_offset + 4, '\0');
    uid_area_.replace(0, 8, chip.unique_id.substr(0, 8));
    uid_area_.replace(chip.uid_word2_offset, 4, chip.unique_id.substr(8, 4));
  }
  if (chip.f4_sectors) {
    // 4 x 16 KiB, 64 KiB, then 128 KiB sectors.
    uint32_t offset = 0;
    while (offset < chip.flash_size) {
      // A 512 KiB flash gets 4 + 1 + 3 = 8 sectors, the last starting at 0x60000.
      uint32_t size = offset < 0x10000 ? 0x4000 : offset < 0x20000 ? 0x10000 : 0x20000;
      units_.push_back({offset, size});
      offset += size;
    }
  } else if (chip.page_size > 0) {
    for (uint32_t offset = 0; offset < chip.flash_size; offset += chip.page_size)
      units_.push_back({offset, chip.page_size});
  }
}

FlashModel::Region FlashModel::Find(uint32_t address, uint32_t length) const {
  if (Holds(chip_.flash_base, chip_.flash_size, address, length)) return Region::kFlash;
  if (Holds(chip_.ram_base, chip_.ram_size, address, length)) return Region::kRam;
  if (chip_.has_option_word && Holds(chip_.option_address, 4, address, length))
    return Region::kOption;
  if (!uid_area_.empty() &&
      Holds(chip_.uid_address, static_cast<uint32_t>(uid_area_.size()), address, length))
    return Region::kUniqueId;
  return Region::kNone;
}

std::string FlashModel::Read(uint32_t address, uint32_t length) const {
  switch (Find(address, length)) {
    case Region::kFlash:
      return flash_.substr(address - chip_.flash_base, length);
    case Region::kRam:
      return ram_.substr(address - chip_.ram_base, length);
    case Region::kOption: {
      std::string word;  // least significant byte at the lowest address
      for (int i = 0; i < 4; ++i) word.push_back(static_cast<char>(option_word_ >> (8 * i)));
      return word.substr(address - chip_.option_address, length);
    }
    case Region::kUniqueId:
      return uid_area_.substr(address - chip_.uid_address, length);
    case Region::kNone:
      break;
  }
  return {};
}

void FlashModel::Write(uint32_t address, const std::string& data) {
  const auto length = static_cast<uint32_t>(data.size());
  switch (Find(address, length)) {
    case Region::kFlash: {
      uint32_t offset = address - chip_.flash_base;
      // Programming can only clear bits: 0x3C written over 0xF0 leaves 0x30.
      for (uint32_t i = 0; i < length; ++i)
        StoreFlash(offset + i,
                   static_cast<uint8_t>(flash_[offset + i]) & static_cast<uint8_t>(data[i]));
      break;
    }
    case Region::kRam:
      ram_.replace(address - chip_.ram_base, length, data);
      break;
    case Region::kOption:
      for (uint32_t i = 0; i < length; ++i) {
        // Address offset 2 gives shift 16, so just bits 16 to 23 are replaced; unlike flash,
        // cleared bits can be set again.
        uint32_t shift = 8 * (address - chip_.option_address + i);
        option_word_ = (option_word_ & ~(0xFFu << shift)) |
                       (static_cast<uint32_t>(static_cast<uint8_t>(data[i])) << shift);
      }
      break;
    case Region::kUniqueId:  // factory-programmed
    case Region::kNone:
      break;
  }
}

uint32_t FlashModel::EraseUnit(uint32_t index) {
  const Unit& unit = units_.at(index);
  EraseRange(unit.offset, unit.size);
  return unit.size;
}

void FlashModel::EraseRange(uint32_t offset, uint32_t length) {
  // The 64-bit sum cannot wrap, and the second bound cuts off a length or last unit that reaches
  // past the flash.
  for (uint64_t i = offset; i < uint64_t{offset} + length && i < flash_.size(); ++i)
    StoreFlash(static_cast<uint32_t>(i), 0xFF);
}

void FlashModel::AddStuckBits(uint32_t address, uint8_t mask) {
  if (!Holds(chip_.flash_base, chip_.flash_size, address, 1)) return;
  stuck_.emplace_back(address - chip_.flash_base, mask);
}

uint8_t FlashModel::ChangeableMask(uint32_t offset) const {
  uint8_t mask = 0xFF;
  // Entries for the same byte add up: stuck masks 0x01 and 0x80 leave 0x7E changeable.
  for (const auto& [stuck_offset, stuck_mask] : stuck_)
    if (stuck_offset == offset) mask &= static_cast<uint8_t>(~stuck_mask);
  return mask;
}

void FlashModel::StoreFlash(uint32_t offset, uint8_t value) {
  auto old = static_cast<uint8_t>(flash_[offset]);
  uint8_t mask = stuck_.empty() ? 0xFF : ChangeableMask(offset);
  // Erasing 0x5A with its low four bits stuck gives 0x0A | 0xF0 = 0xFA.
  flash_[offset] = static_cast<char>((old & ~mask) | (value & mask));
}

}  // namespace velta::sim
