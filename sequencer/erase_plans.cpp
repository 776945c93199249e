#include "erase_plans.h"

#include "chip_catalogue.h"
#include "convert.h"

namespace velta {
namespace {

constexpr uint32_t kOffsetMask = 0xFFFFFF;

constexpr ErasePlanEntry kPlans[] = {
    {"STM32F411", ErasePlanKind::kF4Sectors, 0},
    {"STM32F412", ErasePlanKind::kF4Sectors, 0},
    {"STM32WB55", ErasePlanKind::kPages, 4096},
};

// Four 16 KiB sectors, one of 64 KiB, then 128 KiB sectors. Ordered by start.
constexpr F4SectorBand kF4Layout[] = {
    {0x00000, 0x04000, 0},
    {0x10000, 0x10000, 4},
    {0x20000, 0x20000, 5},
};

}  // namespace

std::span<const ErasePlanEntry> ErasePlans() {
  return kPlans;
}

std::span<const F4SectorBand> F4SectorLayout() {
  return kF4Layout;
}

const ErasePlanEntry* FindErasePlan(const std::string& chip_name) {
  for (const ErasePlanEntry& e : kPlans) {
    if (chip_name == e.chip_name) return &e;
  }
  return nullptr;
}

F4Sector F4SectorAt(uint32_t offset) {
  const F4SectorBand* band = &kF4Layout[0];
  for (const F4SectorBand& b : kF4Layout) {
    if (offset >= b.start) band = &b;
  }
  const uint32_t index = (offset - band->start) / band->size;
  return {band->start + index * band->size, band->size, band->first_number + index};
}

std::string F4SectorListFor(uint32_t low, uint32_t high) {
  uint32_t a = low & kOffsetMask;
  const uint32_t h = high & kOffsetMask;
  // Walk from the start of the first sector. Stepping from an offset inside it would carry
  // that offset into every following sector and could stop one sector short of the image's
  // end, leaving flash the image needs unerased.
  a = F4SectorAt(a).start;
  std::string list;
  // a stays below 2^25, so adding a sector size never wraps.
  do {
    const F4Sector s = F4SectorAt(a);
    list += IntToBytesBE(s.number, 2);
    a += s.size;
  } while (a <= h);
  return list;
}

std::string PageListFor(uint32_t low, uint32_t high, int32_t page_size) {
  const uint32_t p = static_cast<uint32_t>(page_size);
  uint32_t a = (low & kOffsetMask) & ~(p - 1);
  const uint32_t h = high & kOffsetMask;
  std::string list;
  do {
    list += IntToBytesBE(a / p, 2);
    a += p;
  } while (a <= h);
  return list;
}

std::string EraseArgumentFromList(const std::string& list) {
  if (list.empty()) return kMassEraseArgument;
  const uint32_t n = static_cast<uint32_t>(list.size() / 2);
  return BytesToHex(IntToBytesBE(n - 1, 2) + list, true);
}

std::string EraseArgumentFor(const std::string& chip_name, const std::string& chip_id_hex,
                             bool whole_flash, const TSrecFile& image) {
  const ErasePlanEntry* plan = FindErasePlan(chip_name);
  if (whole_flash && plan != nullptr) {
    // The whole flash of a chip that is erased by plan, when the catalogue knows its size.
    if (const FlashGeometryEntry* flash = FindFlashGeometry(chip_id_hex)) {
      return EraseArgumentFromList(plan->kind == ErasePlanKind::kF4Sectors
                                       ? F4SectorListFor(0, flash->size - 1)
                                       : PageListFor(0, flash->size - 1, plan->page_size));
    }
    return kMassEraseArgument;
  }
  if (!image.HasData()) return kMassEraseArgument;
  std::string list;
  if (plan != nullptr) {
    const auto low = static_cast<uint32_t>(image.LowAddress());
    const auto high = static_cast<uint32_t>(image.HighAddress());
    switch (plan->kind) {
      case ErasePlanKind::kF4Sectors:
        list = F4SectorListFor(low, high);
        break;
      case ErasePlanKind::kPages:
        list = PageListFor(low, high, plan->page_size);
        break;
    }
  }
  return EraseArgumentFromList(list);
}

}  // namespace velta
