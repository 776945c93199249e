#include "unique_id.h"

namespace velta {
namespace {

// Base addresses from the reference manuals' "Unique device ID register (96 bits)" sections.
constexpr uint32_t kF1 = 0x1FFFF7E8;      // RM0008 (F101-F107), RM0041 (F100 value line)
constexpr uint32_t kF2F4 = 0x1FFF7A10;    // RM0090 (F405/F407), RM0368 (F401), RM0383, RM0402
constexpr uint32_t kF0F3 = 0x1FFFF7AC;    // RM0091 (F0), RM0313 (F37x), RM0316 (F303)
constexpr uint32_t kG0L4Wb = 0x1FFF7590;  // RM0444 (G0), RM0394 (L4), RM0434 (WB)
constexpr uint32_t kL5 = 0x0BFA0590;      // RM0438
// RM0038 (L1): category 1 and 2 parts at 0x1FF80050, categories 3 to 6 at 0x1FF800D0; on both
// the third word sits at offset 0x14, not 0x08.
constexpr uint32_t kL1Cat12 = 0x1FF80050;

constexpr UniqueIdLayout kLayouts[] = {
    {"06410041", kF1, 8},      // STM32F10x MD (four-byte Get ID)
    {"011103", 0, 0},          // BlueNRG-1: no 96-bit unique ID
    {"0410", kF1, 8},          // STM32F10x medium density
    {"0413", kF2F4, 8},        // STM32F405/407
    {"0414", kF1, 8},          // STM32F10x high density
    {"0416", kL1Cat12, 0x14},  // STM32L1 medium density: category 1
    {"0418", kF1, 8},          // STM32F105/107 connectivity line
    {"0420", kF1, 8},          // STM32F100 value line, medium density
    {"0423", kF2F4, 8},        // STM32F401xB/C
    {"0428", kF1, 8},          // STM32F100 value line, high density
    {"0430", kF1, 8},          // STM32F10x XL density
    {"0431", kF2F4, 8},        // STM32F411
    {"0432", kF0F3, 8},        // STM32F373
    {"0441", kF2F4, 8},        // STM32F412
    {"0442", kF0F3, 8},        // STM32F030xC / F09x
    {"0446", kF0F3, 8},        // STM32F303xD/E
    {"0460", kG0L4Wb, 8},      // STM32G07x/08x
    {"0462", kG0L4Wb, 8},      // STM32L45x/46x
    {"0466", kG0L4Wb, 8},      // STM32G03x/04x
    {"0472", kL5, 8},          // STM32L552/562
    {"0495", kG0L4Wb, 8},      // STM32WB55
};

}  // namespace

std::span<const UniqueIdLayout> UniqueIdLayouts() {
  return kLayouts;
}

const UniqueIdLayout* FindUniqueIdLayout(const std::string& id_hex) {
  for (const UniqueIdLayout& e : kLayouts) {
    if (id_hex == e.id_hex) return &e;
  }
  return nullptr;
}

std::vector<UniqueIdRead> UniqueIdReads(const UniqueIdLayout& layout) {
  std::vector<UniqueIdRead> reads;
  if (!layout.Present()) return reads;
  for (int i = 0; i < 3; ++i) {
    const uint32_t address = layout.WordAddress(i);
    if (!reads.empty() && reads.back().address + reads.back().length == address) {
      reads.back().length += 4;
    } else {
      reads.push_back({address, 4});
    }
  }
  return reads;
}

std::string UniqueIdText(const std::string& twelve_bytes) {
  if (twelve_bytes.size() != 12) return {};
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (char c : twelve_bytes) {
    const auto b = static_cast<uint8_t>(c);
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 0xF]);
  }
  return text;
}

}  // namespace velta
