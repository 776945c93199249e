// The chip catalogue of the simulator: one row per ID text, typical values per family.
#include "chip_model.h"

#include <random>
#include <stdexcept>

namespace velta::sim {
namespace {

constexpr uint32_t KiB = 1024;

// Command sets as the bootloaders list them (Get order).
const std::string kCommandsErase43("\x00\x01\x02\x11\x21\x31\x43\x63\x73\x82\x92", 11);
const std::string kCommandsErase44("\x00\x01\x02\x11\x21\x31\x44\x63\x73\x82\x92", 11);
const std::string kCommandsProtectOnly("\x00\x01\x02\x11\x21\x31\x63\x73\x82\x92", 10);

enum class Family { kF1, kF1Cl, kF1Xl, kF4, kF0F3, kL1, kG0, kL4, kL5, kWb, kBlueNrg };

struct CatalogueRow {
  const char* id_text;
  const char* id_bytes;  // the Get ID data bytes, spelled in hex
  Family family;
  uint32_t flash_size;
  uint32_t ram_size;
};

// Same keys and order as the programmer's chip catalogue.
constexpr CatalogueRow kCatalogue[] = {
    {"06410041", "06410041", Family::kF1, 128 * KiB, 20 * KiB},
    {"011103", "011103", Family::kBlueNrg, 160 * KiB, 24 * KiB},
    {"0410", "0410", Family::kF1, 128 * KiB, 20 * KiB},
    {"0413", "0413", Family::kF4, 1024 * KiB, 128 * KiB},
    {"0414", "0414", Family::kF1, 256 * KiB, 48 * KiB},
    {"0416", "0416", Family::kL1, 128 * KiB, 16 * KiB},
    {"0418", "0418", Family::kF1Cl, 256 * KiB, 64 * KiB},
    {"0420", "0420", Family::kF1, 128 * KiB, 8 * KiB},
    {"0423", "0423", Family::kF4, 256 * KiB, 64 * KiB},
    {"0428", "0428", Family::kF1, 256 * KiB, 32 * KiB},
    {"0430", "0430", Family::kF1Xl, 768 * KiB, 96 * KiB},
    {"0431", "0431", Family::kF4, 512 * KiB, 128 * KiB},
    {"0432", "0432", Family::kF0F3, 256 * KiB, 32 * KiB},
    {"0441", "0441", Family::kF4, 1024 * KiB, 256 * KiB},
    {"0442", "0442", Family::kF0F3, 256 * KiB, 32 * KiB},
    {"0446", "0446", Family::kF0F3, 512 * KiB, 64 * KiB},
    {"0460", "0460", Family::kG0, 128 * KiB, 36 * KiB},
    {"0462", "0462", Family::kL4, 512 * KiB, 160 * KiB},
    {"0466", "0466", Family::kG0, 64 * KiB, 8 * KiB},
    {"0472", "0472", Family::kL5, 512 * KiB, 256 * KiB},
    {"0495", "0495", Family::kWb, 1024 * KiB, 192 * KiB},
};

std::string HexBytes(const char* hex) {
  std::string out;
  for (const char* p = hex; p[0] && p[1]; p += 2) {
    auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'A' + 10; };
    out.push_back(static_cast<char>(digit(p[0]) * 16 + digit(p[1])));
  }
  return out;
}

// Typical values of a family (bootloader notes and reference manuals, order of magnitude).
void ApplyFamily(Family family, ChipModel& m) {
  m.commands = kCommandsErase44;
  m.bootloader_version = 0x31;
  m.page_size = 2 * KiB;
  m.reset_us = 1000;
  switch (family) {
    case Family::kF1:
    case Family::kF1Cl:
      m.family = family == Family::kF1 ? "F1" : "F1 CL";
      m.commands = kCommandsErase43;
      m.bootloader_version = family == Family::kF1 ? 0x22 : 0x20;
      // Medium-density parts have 1 KiB pages, the larger ones 2 KiB.
      m.page_size = m.flash_size <= 128 * KiB ? 1 * KiB : 2 * KiB;
      m.program_us_per_byte = 25.0;  // 50 us per half-word
      m.page_erase_us = 20000;
      m.mass_erase_us = 40000;
      break;
    case Family::kF1Xl:
      m.family = "F1 XL";
      m.bootloader_version = 0x30;
      m.bank1_size = 512 * KiB;
      m.program_us_per_byte = 25.0;
      m.page_erase_us = 20000;
      m.mass_erase_us = 40000;
      break;
    case Family::kF4:
      m.family = "F4";
      m.f4_sectors = true;
      m.page_size = 0;
      m.reset_us = 85000;
      m.program_us_per_byte = 16.0;  // x8 parallelism
      m.page_erase_us = 250000;      // per 16 KiB: a 128 KiB sector takes 2 s
      m.mass_erase_us = 16000000;
      break;
    case Family::kF0F3:
      m.family = "F0/F3";
      m.program_us_per_byte = 25.0;
      m.page_erase_us = 20000;
      m.mass_erase_us = 40000;
      break;
    case Family::kL1:
      m.family = "L1";
      m.bootloader_version = 0x20;
      m.page_size = 256;
      m.program_us_per_byte = 25.0;
      m.page_erase_us = 3300;
      m.mass_erase_us = 40000;
      break;
    case Family::kG0:
      m.family = "G0";
      m.program_us_per_byte = 11.25;  // 90 us per double word
      m.page_erase_us = 22000;
      m.mass_erase_us = 22000;
      m.has_option_word = true;
      m.option_word = 0xFFFFFEAA;  // factory value: RDP level 0, nBOOT_SEL set
      break;
    case Family::kL4:
    case Family::kL5:
      m.family = family == Family::kL4 ? "L4" : "L5";
      m.write_align = family == Family::kL4 ? 8 : 16;
      m.program_us_per_byte = 11.25;
      m.page_erase_us = 22000;
      m.mass_erase_us = 22000;
      break;
    case Family::kWb:
      m.family = "WB";
      m.bootloader_version = 0x32;
      m.page_size = 4 * KiB;
      m.write_align = 8;
      m.program_us_per_byte = 11.25;
      m.page_erase_us = 22000;
      m.mass_erase_us = 22000;
      break;
    case Family::kBlueNrg:
      m.family = "BlueNRG";
      m.flash_base = 0x10040000;  // its own memory map, not the STM32s' 0x08000000
      m.program_us_per_byte = 11.25;
      m.page_erase_us = 22000;
      m.mass_erase_us = 40000;
      break;
  }
}

// Where the family keeps its unique device ID (reference manuals, "Unique device ID register").
// The catalogue's only L1 part (0416) is a category 1 device: categories 3 to 6 would have it
// at 0x1FF800D0.
void ApplyUniqueId(Family family, const std::string& id_text, ChipModel& m) {
  m.uid_word2_offset = 8;
  switch (family) {
    case Family::kF1:
    case Family::kF1Cl:
    case Family::kF1Xl:
      m.uid_address = 0x1FFFF7E8;
      break;
    case Family::kF4:
      m.uid_address = 0x1FFF7A10;
      break;
    case Family::kF0F3:
      m.uid_address = 0x1FFFF7AC;
      break;
    case Family::kL1:
      m.uid_address = 0x1FF80050;
      m.uid_word2_offset = 0x14;
      break;
    case Family::kG0:
    case Family::kL4:
    case Family::kWb:
      m.uid_address = 0x1FFF7590;
      break;
    case Family::kL5:
      m.uid_address = 0x0BFA0590;
      break;
    case Family::kBlueNrg:
      m.uid_address = 0;
      return;
  }
  uint64_t seed = 14695981039346656037u;  // FNV-1a of the ID text
  for (char c : id_text) seed = (seed ^ static_cast<uint8_t>(c)) * 1099511628211u;
  m.unique_id = RandomUniqueId(seed);
}

}  // namespace

std::string RandomUniqueId(uint64_t seed) {
  std::mt19937_64 generator(seed);
  std::string id;
  while (id.size() < 12) {
    const uint64_t word = generator();
    for (int i = 0; i < 8 && id.size() < 12; ++i) id.push_back(static_cast<char>(word >> (8 * i)));
  }
  return id;
}

ChipModel ModelForId(const std::string& id_text) {
  for (const CatalogueRow& row : kCatalogue) {
    if (id_text != row.id_text) continue;
    ChipModel m;
    m.id_text = row.id_text;
    m.id_bytes = HexBytes(row.id_bytes);
    m.flash_size = row.flash_size;
    m.ram_size = row.ram_size;
    ApplyFamily(row.family, m);
    ApplyUniqueId(row.family, m.id_text, m);
    return m;
  }
  throw std::invalid_argument("unknown chip ID \"" + id_text + "\"");
}

ChipModel ProtectOnlyModel(const std::string& id_text) {
  ChipModel m = ModelForId(id_text);
  m.commands = kCommandsProtectOnly;
  return m;
}

std::vector<std::string> CatalogueIds() {
  std::vector<std::string> ids;
  for (const CatalogueRow& row : kCatalogue) ids.emplace_back(row.id_text);
  return ids;
}

}  // namespace velta::sim
