// The chip catalogue and the erase plans: lookups on exact text, and the lists they build.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "chip_catalogue.h"
#include "chip_model.h"
#include "convert.h"
#include "erase_plans.h"
#include "harness.h"

namespace velta {
namespace {

TEST(ChipCatalogue, NamesByExactId) {
  struct Case {
    const char* id;
    const char* name;
  } cases[] = {
      {"0410", "STM32F10x MD 128k"},
      {"0420", "STM32F10x MD 128k"},
      {"06410041", "STM32F10x MD 128k"},
      {"011103", "BlueNRG-1"},
      {"0495", "STM32WB55"},
      {"0431", "STM32F411"},
      {"0466", "STM32G030"},
      {"0460", "STM32G070"},
      {"0411", "Unsupported"},
      {"", "Unsupported"},
      {"0410 ", "Unsupported"},
      {"041", "Unsupported"},
      {"06410041 ", "Unsupported"},
      {"0641", "Unsupported"},
  };
  for (const auto& c : cases) EXPECT_EQ(ChipNameFromId(c.id), c.name) << '"' << c.id << '"';
}

TEST(ChipCatalogue, KeysAreUniqueUpperCaseHexOfTwoToFourBytes) {
  std::set<std::string> seen;
  for (const ChipEntry& e : ChipCatalogue()) {
    const std::string id = e.id_hex;
    EXPECT_TRUE(seen.insert(id).second) << id;
    EXPECT_TRUE(id.size() == 4 || id.size() == 6 || id.size() == 8) << id;
    EXPECT_EQ(BytesToHex(HexToBytes(id, false), false), id) << id;
  }
  EXPECT_EQ(seen.size(), 21u);
}

// Every catalogue key has a flash row, and where the simulator models the chip it agrees on
// base, size and erase plan. A chip erased by a page list must erase pages of its flash's size.
TEST(ChipCatalogue, FlashGeometryMatchesTheSimulatorAndTheErasePlans) {
  ASSERT_EQ(FlashGeometries().size(), ChipCatalogue().size());
  for (const ChipEntry& chip : ChipCatalogue()) {
    SCOPED_TRACE(chip.id_hex);
    const FlashGeometryEntry* g = FindFlashGeometry(chip.id_hex);
    ASSERT_NE(g, nullptr);
    const sim::ChipModel model = sim::ModelForId(chip.id_hex);
    EXPECT_EQ(g->base, model.flash_base);
    EXPECT_EQ(g->size, model.flash_size);
    EXPECT_EQ(g->layout == FlashLayout::kF4Sectors, model.f4_sectors);
    EXPECT_EQ(g->page_size, model.f4_sectors ? 0u : model.page_size);
    if (const ErasePlanEntry* plan = FindErasePlan(chip.name)) {
      EXPECT_EQ(plan->kind == ErasePlanKind::kF4Sectors, g->layout == FlashLayout::kF4Sectors);
      if (plan->kind == ErasePlanKind::kPages) {
        EXPECT_EQ(static_cast<uint32_t>(plan->page_size), g->page_size);
      }
    }
  }
  EXPECT_EQ(FindFlashGeometry("0411"), nullptr);
  EXPECT_EQ(FindFlashGeometry("0410 "), nullptr);
  EXPECT_EQ(LargestFlashSize(), 1024u * 1024u);
}

TEST(ChipCatalogue, FlashRangeProblemNamesTheEdgeAndTheFlash) {
  const FlashGeometryEntry mib{"0413", 0x08000000, 1024 * 1024, FlashLayout::kF4Sectors, 0};
  EXPECT_EQ(FlashRangeProblem(mib, "image", 0x08000000, 0x08100000), "");
  EXPECT_EQ(FlashRangeProblem(mib, "image", 0x08000000, 0x08100001),
            "image ends at 0x08100001, past the 1 MiB flash (0x08000000-0x080FFFFF)");
  const FlashGeometryEntry odd{"0000", 0x20000000, 1000, FlashLayout::kPages, 8};
  EXPECT_EQ(FlashRangeProblem(odd, "range", 0x1FFFFFFF, 0x20000010),
            "range starts at 0x1FFFFFFF, before the 1000 bytes flash (0x20000000-0x200003E7)");
}

TEST(F4Sectors, LayoutByOffset) {
  struct Case {
    uint32_t offset, size, number;
  } cases[] = {
      {0x0000, 0x4000, 0},   {0x3FFF, 0x4000, 0},      {0x4000, 0x4000, 1},   {0xFFFF, 0x4000, 3},
      {0x10000, 0x10000, 4}, {0x1FFFF, 0x10000, 4},    {0x20000, 0x20000, 5}, {0x3FFFF, 0x20000, 5},
      {0x40000, 0x20000, 6}, {0xFE0000, 0x20000, 131},
  };
  for (const auto& c : cases) {
    const F4Sector s = F4SectorAt(c.offset);
    EXPECT_LE(s.start, c.offset);
    EXPECT_GT(s.start + s.size, c.offset);
    EXPECT_EQ(s.size, c.size) << std::hex << c.offset;
    EXPECT_EQ(s.number, c.number) << std::hex << c.offset;
  }
}

// Erase arguments built from the image's range: the page store's LowAddress (a page base) and
// HighAddress (the last byte of the highest page).
TEST(ErasePlans, ArgumentsOverTheImageRange) {
  struct Case {
    const char* name;
    const char* chip;
    uint32_t low_page, high_page;  // page bases written with data; high 0: empty store
    const char* argument;
  } cases[] = {
      {"empty store, F411", "STM32F411", 0, 0, "FF FF"},
      {"empty store, WB55", "STM32WB55", 0, 0, "FF FF"},
      {"F405 is mass erased", "STM32F405", 0x08000000, 0x08000000, "FF FF"},
      {"Unsupported is mass erased", "Unsupported", 0x08000000, 0x08000000, "FF FF"},
      {"names are exact", "stm32f411", 0x08000000, 0x08000000, "FF FF"},
      {"F411, first 128 KiB", "STM32F411", 0x08000000, 0x0801FF00,
       "00 04 00 00 00 01 00 02 00 03 00 04"},
      {"F411, one page more", "STM32F411", 0x08000000, 0x08020000,
       "00 05 00 00 00 01 00 02 00 03 00 04 00 05"},
      {"F412, from 32 KiB", "STM32F412", 0x08008000, 0x0800FF00, "00 01 00 02 00 03"},
      {"F411, one page", "STM32F411", 0x08000000, 0x08000000, "00 00 00 00"},
      {"WB55, first 8 KiB", "STM32WB55", 0x08000000, 0x08001F00, "00 01 00 00 00 01"},
      {"WB55, pages 4 and 5", "STM32WB55", 0x08004100, 0x08005F00, "00 01 00 04 00 05"},
      {"WB55, one page", "STM32WB55", 0x08000000, 0x08000000, "00 00 00 00"},
  };
  for (const auto& c : cases) {
    test::SequencerHarness h;
    if (c.high_page != 0) {
      h.srec.WritePage(c.low_page, test::PageEntry(c.low_page));
      h.srec.WritePage(c.high_page, test::PageEntry(c.high_page));
    }
    h.seq.ChipName = c.chip;
    EXPECT_EQ(h.seq.BuildEraseList(), c.argument) << c.name;
  }
}

TEST(ErasePlans, SectorListCoversEverySectorTheImageTouches) {
  // An image from 0x2000 to 0x200FF touches sectors 0 to 5. Stepping by sector sizes from
  // 0x2000 itself would visit 0x12000 (sector 4) and then 0x22000, past the end: sector 5,
  // which holds the image's last page, would stay unerased.
  EXPECT_EQ(BytesToHex(F4SectorListFor(0x08002000, 0x080200FF), true),
            "00 00 00 01 00 02 00 03 00 04 00 05");
  EXPECT_EQ(BytesToHex(F4SectorListFor(0x0800C000, 0x080200FF), true), "00 03 00 04 00 05");
  EXPECT_EQ(BytesToHex(F4SectorListFor(0x08012300, 0x0801FFFF), true), "00 04");
}

TEST(ErasePlans, OnlyTheLow24BitsCount) {
  EXPECT_EQ(BytesToHex(F4SectorListFor(0x08000000, 0x080000FF), true), "00 00");
  EXPECT_EQ(BytesToHex(F4SectorListFor(0x00000000, 0x000000FF), true), "00 00");
  EXPECT_EQ(BytesToHex(PageListFor(0x08000000, 0x080000FF, 4096), true), "00 00");
  EXPECT_EQ(BytesToHex(PageListFor(0x08FFF000, 0x08FFFFFF, 4096), true), "0F FF");
  // A range that wraps at 16 MiB still gives the one entry of its low end.
  EXPECT_EQ(BytesToHex(PageListFor(0x08FFFF00, 0x090000FF, 4096), true), "0F FF");
}

TEST(ErasePlans, PlanTableByName) {
  ASSERT_NE(FindErasePlan("STM32WB55"), nullptr);
  EXPECT_EQ(FindErasePlan("STM32WB55")->kind, ErasePlanKind::kPages);
  EXPECT_EQ(FindErasePlan("STM32WB55")->page_size, 4096);
  EXPECT_EQ(FindErasePlan("STM32F412")->kind, ErasePlanKind::kF4Sectors);
  EXPECT_EQ(FindErasePlan("STM32F401 HD 256k"), nullptr);
  EXPECT_EQ(FindErasePlan(""), nullptr);
  EXPECT_EQ(EraseArgumentFromList(""), "FF FF");
}

}  // namespace
}  // namespace velta
