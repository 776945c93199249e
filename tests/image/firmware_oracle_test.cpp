// The records the programmer writes, checked against an independent tool: srec_cat turns the
// same firmware into a flat binary (gaps filled with 0xFF, which is what erased flash holds),
// and also reads our records into one. Both binaries must be equal, byte for byte.
#include <gtest/gtest.h>

#include "embedded_image.h"
#include "firmware_files.h"
#include "firmware_reader.h"
#include "image_container.h"
#include "srec_file.h"

namespace velta {
namespace {

using testing::FirmwareLikeSrec;
using testing::ReadFile;
using testing::RunCommand;
using testing::TempFolder;
using testing::WriteFile;

struct Case {
  const char* name;
  std::string content;
  const char* srec_cat_format;  // input format option of srec_cat
  uint32_t base;                // the 64 KiB window compared
};

std::string SrecCatBinary(const TempFolder& folder, const std::string& input, const char* format,
                          uint32_t base) {
  const std::string out = (folder / "ref.bin").string();
  char window[64];
  std::snprintf(window, sizeof window, "0x%X 0x%X -offset -0x%X", base, base + 0x10000, base);
  const auto result = RunCommand(folder, std::string(SREC_CAT) + " '" + input + "' " + format +
                                             " -fill 0xFF " + window + " -o '" + out + "' -binary");
  EXPECT_EQ(result.status, 0) << result.err;
  return ReadFile(out);
}

TEST(FirmwareOracleTest, RecordsMatchSrecCat) {
  TempFolder folder;
  std::vector<Case> cases = {
      {"demo firmware", DecompressData(ReadFile(VELTA_DEFAULT_IMAGE), kImageAlgorithm), "",
       0x08000000},
      {"S3 seed 1", FirmwareLikeSrec(0x08000000, 3, 1), "", 0x08000000},
      {"S3 seed 2", FirmwareLikeSrec(0x08000000, 3, 2), "", 0x08000000},
      {"S3 high half", FirmwareLikeSrec(0x9FFF0000, 3, 3), "", 0x9FFF0000},
      {"S1", FirmwareLikeSrec(0x0000, 1, 4), "", 0x0000},
      {"S2", FirmwareLikeSrec(0x3F0000, 2, 5), "", 0x3F0000},
  };
  // Intel HEX made by srec_cat from an S3 file.
  WriteFile(folder / "to_hex.s19", FirmwareLikeSrec(0x08000000, 3, 6));
  ASSERT_EQ(RunCommand(folder, std::string(SREC_CAT) + " '" + (folder / "to_hex.s19").string() +
                                   "' -o '" + (folder / "ihex.hex").string() + "' -intel")
                .status,
            0);
  cases.push_back({"Intel HEX", ReadFile(folder / "ihex.hex"), "-intel", 0x08000000});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.content.empty());
    const std::string input = (folder / "input").string();
    WriteFile(input, c.content);
    const std::string expected = SrecCatBinary(folder, input, c.srec_cat_format, c.base);
    ASSERT_EQ(expected.size(), 0x10000u);

    // Through the packer's reader and the container, as an engineer's own firmware goes.
    const std::string text = ToS3Text(ReadFirmware(input, c.content, std::nullopt));
    TSrecFile store;
    std::vector<std::string> records;
    LoadImageRecords(PackContainer(text), store, records);
    ASSERT_FALSE(records.empty());

    // S3 text loads directly as well, to the same records.
    if (c.content.find("S3") != std::string::npos && c.srec_cat_format[0] == '\0' &&
        c.base >= 0x01000000) {
      TSrecFile direct;
      direct.LoadFromText(c.content);
      std::vector<std::string> direct_records;
      direct.SaveToLines(direct_records, 64);
      EXPECT_EQ(direct_records, records);
    }

    std::string all;
    uint32_t previous_end = 0;
    for (const std::string& record : records) {
      ASSERT_LE(record.size(), 14u + 2 * 64) << record;
      const uint32_t address = static_cast<uint32_t>(std::stoul(record.substr(4, 8), nullptr, 16));
      const uint32_t count = static_cast<uint32_t>(std::stoul(record.substr(2, 2), nullptr, 16));
      EXPECT_GE(address, previous_end) << record;                     // ascending, no overlap
      EXPECT_EQ(address >> 8, (address + count - 6) >> 8) << record;  // within one page
      previous_end = address + count - 5;
      all += record + "\n";
    }
    WriteFile(folder / "records.s19", all);
    EXPECT_EQ(SrecCatBinary(folder, (folder / "records.s19").string(), "", c.base), expected);
  }
}

}  // namespace
}  // namespace velta
