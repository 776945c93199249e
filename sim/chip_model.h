// What the bench target simulator knows about one chip: identity, bootloader, memory layout and
// timings. Plain data; the catalogue below fills it with typical values per family, and a test
// may change any field before it builds a TargetSim.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velta::sim {

// Virtual time in microseconds.
using Micros = uint64_t;

struct ChipModel {
  // Catalogue key the model was made for, e.g. "0410"; informational only.
  std::string id_text;
  // Short family name ("F1", "F4", "G0", ...); informational only.
  std::string family;
  // Data bytes of the Get ID reply (N + 1 of them, 1 to 256), in the order sent.
  // TargetSim throws std::invalid_argument for a model it cannot serve (no ID bytes, no flash,
  // no page size outside the F4 layout, a write alignment of 0, more than 255 commands).
  std::string id_bytes;
  // Bootloader version byte sent by Get and Get Version (0x22 means 2.2).
  uint8_t bootloader_version = 0x31;
  // Command codes listed by Get, in the order sent; only these are served.
  std::string commands;

  // Main flash: base address, size in bytes.
  uint32_t flash_base = 0x08000000;
  uint32_t flash_size = 0;
  // Erase page size in bytes; ignored when f4_sectors is set.
  uint32_t page_size = 0;
  // Flash erased by sectors of 16 KiB x 4, 64 KiB, then 128 KiB; sector numbers replace pages.
  bool f4_sectors = false;
  // Size of bank 1 on dual-bank chips (Extended Erase 0xFFFE/0xFFFD), 0 on single-bank chips.
  uint32_t bank1_size = 0;
  // Write Memory start addresses must be multiples of this (bytes).
  uint32_t write_align = 4;

  // SRAM the bootloader lets the host write, read and jump to.
  uint32_t ram_base = 0x20000000;
  uint32_t ram_size = 0;

  // The 32-bit user option word (G0): present, its address, and its value at power-up.
  bool has_option_word = false;
  uint32_t option_address = 0x1FFF7800;
  uint32_t option_word = 0xFFFFFFFF;

  // Read-out protection active at power-up.
  bool rdp = false;
  // Flash contents at power-up from the base; bytes beyond it (all of them when empty) are
  // erased. Longer than the flash: the rest is ignored.
  std::string initial_flash;

  // The 96-bit unique device ID, read-only, served by Read Memory: address of word 0 (word 1
  // follows it; 0 means the chip has none), offset of word 2 from word 0 (8, or 0x14 on L1),
  // and the 12 bytes in word order, each word least significant byte first (as memory holds
  // it). An ID that is not 12 bytes long is not served.
  uint32_t uid_address = 0;
  uint32_t uid_word2_offset = 8;
  std::string unique_id;

  // Time from a reset until the bootloader listens for 0x7F.
  Micros reset_us = 1000;
  // Flash programming time per byte written (fractions allowed).
  double program_us_per_byte = 25.0;
  // Erase time of one page; on the F4 sector layout, of every 16 KiB of a sector.
  Micros page_erase_us = 20000;
  // Time of a mass erase (also bank erase and the erase done by Readout Unprotect).
  Micros mass_erase_us = 40000;
};

// Model for a catalogue ID text ("0410", "06410041", "011103", ...) with its family's typical
// values. Throws std::invalid_argument for a text that is not in the catalogue.
ChipModel ModelForId(const std::string& id_text);

// The chip of `id_text` with a bootloader that lists neither erase command but does list
// Readout Protect (0x82). Throws like ModelForId.
ChipModel ProtectOnlyModel(const std::string& id_text = "0410");

// 12 bytes of unique ID drawn from a generator seeded with `seed`: the same seed gives the same
// ID. ModelForId seeds it from the ID text, so every model of one chip starts with one ID.
std::string RandomUniqueId(uint64_t seed);

// The catalogue ID texts the simulator knows, in catalogue order.
std::vector<std::string> CatalogueIds();

}  // namespace velta::sim
