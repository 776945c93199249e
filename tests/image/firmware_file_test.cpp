// Firmware files as velta-cli and velta-pack-image read them: ELF executables by their program
// headers, the file checks, and which files are taken as raw binaries. The fixture ELF and its
// S-records were made by the ARM toolchain (elf/make-fixture).
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "firmware_files.h"
#include "firmware_reader.h"

namespace velta {
namespace {

using testing::ReadFile;
using testing::TempFolder;
using testing::WriteFile;

const std::filesystem::path kFixtures = VELTA_ELF_FIXTURES;
constexpr uint64_t kLargest = 1024 * 1024;

std::string Patched(std::string bytes, size_t offset, const std::string& with) {
  return bytes.replace(offset, with.size(), with);
}

// The toolchain's S-records of the ELF hold the same bytes at the same addresses: code and
// constants, the initialised data at its load address in flash (not at its RAM address), and
// the block after the gap; the zero-initialised data has no bytes. The name does not matter.
TEST(FirmwareFile, ElfGivesTheSameFlashAsTheToolchainsSrecords) {
  const TMemoryImage srec = ReadFirmwareFile((kFixtures / "fixture.s19").string(), {}, kLargest);
  ASSERT_EQ(srec.Runs().size(), 2u);
  EXPECT_EQ(srec.Runs().begin()->first, 0x08000000u);
  EXPECT_EQ(srec.Runs().rbegin()->first, 0x08004000u);

  TempFolder folder;
  const std::string elf = ReadFile(kFixtures / "fixture.elf");
  for (const char* name : {"fixture.elf", "firmware.axf", "firmware.BIN", "firmware"}) {
    SCOPED_TRACE(name);
    WriteFile(folder / name, elf);
    const TMemoryImage image = ReadFirmwareFile((folder / name).string(), {}, kLargest);
    EXPECT_EQ(image.Runs(), srec.Runs());
    EXPECT_EQ(ToS3Text(image), ToS3Text(srec));
  }
  // The initialised data's first word (0x11223344) follows the code in flash.
  const std::string& code = srec.Runs().begin()->second;
  ASSERT_EQ(code.size(), 0xA8u + 0x1Cu);
  EXPECT_EQ(code.substr(0xA8, 4), std::string("\x44\x33\x22\x11", 4));
}

// Every file refused names itself and says why; nothing is taken as a raw binary by mistake.
TEST(FirmwareFile, RefusedFilesNameTheFileAndTheReason) {
  TempFolder folder;
  const std::string elf = ReadFile(kFixtures / "fixture.elf");
  ASSERT_EQ(elf.size(), 720u) << "the offsets below are those of the committed fixture";
  std::string no_file_bytes = elf;
  for (size_t header = 0; header < 3; ++header) {  // p_filesz of each program header
    no_file_bytes = Patched(no_file_bytes, 52 + 32 * header + 16, std::string(4, '\0'));
  }
  std::filesystem::create_directory(folder / "build");

  struct Case {
    const char* name;                    // file name in the folder
    std::optional<std::string> content;  // none: not written (the folder made above)
    std::optional<uint32_t> base;
    uint64_t largest;
    std::string reason;
  };
  const Case cases[] = {
      {"wide.elf",
       Patched(elf, 4, "\x02"),
       {},
       kLargest,
       "64-bit ELF file; STM32 firmware is a 32-bit ARM executable"},
      {"big.elf",
       Patched(elf, 5, "\x02"),
       {},
       kLargest,
       "big-endian ELF file; STM32 firmware is little-endian"},
      {"main.o",
       Patched(elf, 16, "\x01"),
       {},
       kLargest,
       "relocatable ELF object (ET_REL), not a linked executable: give the linker's output"},
      {"x86.elf", Patched(elf, 18, "\x03"), {}, kLargest, "ELF file for machine 3, not ARM"},
      {"empty.elf",
       no_file_bytes,
       {},
       kLargest,
       "ELF file has no loadable bytes (no PT_LOAD segment with file contents)"},
      {"cut.elf",
       elf.substr(0, 0x168),
       {},
       kLargest,
       "program header 1: segment beyond the end of the file"},
      {"based.elf", elf, 0x08000000, kLargest,
       "an ELF file, which places itself by its program headers; a base address is only for a "
       "raw binary"},
      // Records with a base would be programmed as their text.
      {"fw.hex", ":0400000001020304F2\n:00000001FF\n", 0x08000000, kLargest,
       "looks like an Intel HEX file, which carries its own addresses; --base is for raw "
       "binaries only (leave it out for this file)"},
      {"fw.s19", ReadFile(kFixtures / "fixture.s19"), 0x08004000, kLargest,
       "looks like an S-record file, which carries its own addresses; --base is for raw "
       "binaries only (leave it out for this file)"},
      {"build", std::nullopt, {}, kLargest, "a folder, not a firmware file"},
      {"nothing.bin", "", {}, kLargest, "empty file"},
      {"big.bin",
       std::string(65, '\x5A'),
       {},
       64,
       "65 bytes, more than the largest flash of any "
       "supported chip (64 bytes)"},
      {"big.img", std::string(65, '\x5A'), 0x08000000, 64,
       "65 bytes, more than the largest flash of any supported chip (64 bytes)"},
      {"big.s19",
       ReadFile(kFixtures / "fixture.s19"),
       {},
       64,
       "212 bytes of data, more than the largest flash of any supported chip (64 bytes)"},
      {"firmware.img",
       std::string("\x00\x50\x00\x20\x09\x00\x00\x08", 8),
       {},
       kLargest,
       "not an S-record, Intel HEX or ELF file (a raw binary needs --base ADDR or a name "
       "ending in .bin)"},
      {"garbled.hex",
       "this is not intel hex\n",
       {},
       kLargest,
       "not an S-record, Intel HEX or ELF file (a raw binary needs --base ADDR or a name "
       "ending in .bin)"},
      {"missing.s19", std::nullopt, {}, kLargest, "No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (folder / c.name).string();
    if (c.content) WriteFile(path, *c.content);
    try {
      ReadFirmwareFile(path, c.base, c.largest);
      ADD_FAILURE() << "accepted";
    } catch (const TFirmwareError& e) {
      EXPECT_EQ(e.what(), path + ": " + c.reason);
    }
  }
}

// A file of no known format is a raw binary only with a base or a name ending in .bin; a .bin
// file is raw whatever its first byte looks like, and so is a file with a base that does not
// read as records.
TEST(FirmwareFile, RawBinariesByBaseOrName) {
  TempFolder folder;
  const std::string vectors("\x00\x50\x00\x20\x09\x00\x00\x08", 8);
  const std::string colon_first = ":\x53\x00\x20";  // a stack pointer of 0x2000533A
  const struct {
    const char* name;
    std::string content;
    std::optional<uint32_t> base;
    uint64_t address;
  } cases[] = {
      {"fw.bin", vectors, {}, 0x08000000},
      {"FW.BIN", vectors, {}, 0x08000000},
      {"fw.img", vectors, 0x08004000, 0x08004000},
      {"fw.bin", vectors, 0x08010000, 0x08010000},
      {"sp.bin", colon_first, {}, 0x08000000},
      // Data that only begins like records is raw with a base.
      {"sp.img", colon_first, 0x08004000, 0x08004000},
      {"notes.txt", "S1 is no record\n", 0x08004000, 0x08004000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(folder / c.name, c.content);
    const TMemoryImage image = ReadFirmwareFile((folder / c.name).string(), c.base, kLargest);
    ASSERT_EQ(image.Runs().size(), 1u);
    EXPECT_EQ(image.Runs().begin()->first, c.address);
    EXPECT_EQ(image.Runs().begin()->second, c.content);
  }
}

}  // namespace
}  // namespace velta
