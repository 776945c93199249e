// The unique-ID address table: one row per catalogue key, the reads it asks for, and the
// simulator serving the ID where the table says it is.
#include <gtest/gtest.h>

#include <string>

#include "chip_catalogue.h"
#include "chip_model.h"
#include "target_sim.h"
#include "unique_id.h"

namespace velta {
namespace {

// Both tables are walked by one index, so a chip added to the catalogue needs its row at the same
// position here.
TEST(UniqueIdTable, OneRowPerCatalogueKeyInCatalogueOrder) {
  const auto chips = ChipCatalogue();
  const auto layouts = UniqueIdLayouts();
  ASSERT_EQ(layouts.size(), chips.size());
  for (size_t i = 0; i < chips.size(); ++i) {
    EXPECT_STREQ(layouts[i].id_hex, chips[i].id_hex);
    // Comparing addresses shows that the lookup returns the table's own row, and a repeated key
    // would fail because its second row could never be found.
    EXPECT_EQ(FindUniqueIdLayout(chips[i].id_hex), &layouts[i]);
  }
  // A trailing space or a mere prefix must not match, since a near match would read the ID from
  // another chip's address.
  for (const char* unknown : {"", "0411", "0410 ", "04"})
    EXPECT_EQ(FindUniqueIdLayout(unknown), nullptr);
}

TEST(UniqueIdTable, ReadsPerFamily) {
  struct Case {
    const char* id;
    // Reads are listed in the order their bytes are joined. 0416 needs two because its ID has a
    // hole: 8 bytes end at 0x1FF80057 and the last 4 start at 0x1FF80064. An empty list means the
    // chip has no ID to read.
    std::vector<std::pair<uint32_t, uint32_t>> reads;  // address, length
  } cases[] = {
      {"0410", {{0x1FFFF7E8, 12}}},
      {"06410041", {{0x1FFFF7E8, 12}}},
      {"0430", {{0x1FFFF7E8, 12}}},
      {"0413", {{0x1FFF7A10, 12}}},
      {"0423", {{0x1FFF7A10, 12}}},
      {"0432", {{0x1FFFF7AC, 12}}},
      {"0442", {{0x1FFFF7AC, 12}}},
      {"0460", {{0x1FFF7590, 12}}},
      {"0462", {{0x1FFF7590, 12}}},
      {"0495", {{0x1FFF7590, 12}}},
      {"0472", {{0x0BFA0590, 12}}},
      {"0416", {{0x1FF80050, 8}, {0x1FF80064, 4}}},
      {"011103", {}},
  };
  for (const Case& c : cases) {
    const UniqueIdLayout* layout = FindUniqueIdLayout(c.id);
    ASSERT_NE(layout, nullptr) << c.id;
    EXPECT_EQ(layout->Present(), !c.reads.empty()) << c.id;
    std::vector<std::pair<uint32_t, uint32_t>> reads;
    for (const UniqueIdRead& r : UniqueIdReads(*layout)) reads.emplace_back(r.address, r.length);
    EXPECT_EQ(reads, c.reads) << c.id;
  }
}

TEST(UniqueIdTable, TextIsLowerCaseHexInReadOrder) {
  // The length is given explicitly because the first byte is zero and would otherwise end the
  // string at once.
  EXPECT_EQ(UniqueIdText(std::string("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xAA\xFF", 12)),
            "00112233445566778899aaff");
  // Only exactly 12 bytes make an ID; a short or long read gives empty text, not a partial ID.
  EXPECT_EQ(UniqueIdText(std::string(11, 'x')), "");
  EXPECT_EQ(UniqueIdText(std::string(13, 'x')), "");
}

// Reads every catalogue chip's ID from the simulator with the table's reads: the table and the
// simulator (written from the reference manuals separately) agree on every row.
TEST(UniqueIdTable, SimulatorServesTheIdWhereTheTableSaysItIs) {
  for (const UniqueIdLayout& layout : UniqueIdLayouts()) {
    const sim::ChipModel chip = sim::ModelForId(layout.id_hex);
    EXPECT_EQ(layout.Present(), chip.uid_address != 0) << layout.id_hex;
    if (!layout.Present()) continue;
    sim::TargetSim target(chip);
    sim::Micros now = 0;
    auto exchange = [&](const std::string& bytes) {
      target.HostWrite(bytes, now);
      std::string got;
      // Reads until no byte is scheduled, moving the clock to each byte's time. The max keeps time
      // from running backwards, and now carries over to the next exchange.
      while (auto t = target.NextHostByteTime()) {
        now = std::max(now, *t);
        got += target.HostRead(now);
      }
      return got;
    };
    // One sync serves the whole session, so it stays outside the loop over the reads.
    ASSERT_EQ(exchange("\x7F"), "\x79");
    std::string id;
    for (const UniqueIdRead& r : UniqueIdReads(layout)) {
      ASSERT_EQ(exchange("\x11\xEE"), "\x79");
      std::string frame;
      uint8_t x = 0;
      // The address goes out high byte first, followed by the XOR of its four bytes: 1F FF F7 E8
      // has the checksum FF.
      for (int shift = 24; shift >= 0; shift -= 8) {
        frame.push_back(static_cast<char>(r.address >> shift));
        x ^= static_cast<uint8_t>(r.address >> shift);
      }
      frame.push_back(static_cast<char>(x));
      ASSERT_EQ(exchange(frame), "\x79") << layout.id_hex;
      // The protocol sends the count less one and then its complement, so 12 bytes are asked for
      // with 0B F4.
      const auto n = static_cast<uint8_t>(r.length - 1);
      const std::string got = exchange({static_cast<char>(n), static_cast<char>(~n)});
      // The answer starts with the ACK, hence one byte more than the length, and that byte is
      // dropped before the parts are joined.
      ASSERT_EQ(got.size(), r.length + 1) << layout.id_hex;
      id += got.substr(1);
    }
    EXPECT_EQ(id, chip.unique_id) << layout.id_hex;
    EXPECT_EQ(UniqueIdText(id).size(), 24u);
  }
}

}  // namespace
}  // namespace velta
