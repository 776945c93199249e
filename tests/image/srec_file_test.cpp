/*
 * Checks how TSrecFile turns S-record text into 256-byte pages and back into S3 records: which
 * lines load, how bytes land in pages, which low and high addresses result, and how saving cuts,
 * trims and sorts. A page entry is six hex digits of address >> 8 followed by 256 raw bytes, so a
 * byte is found at 6 plus its offset in the page. Expected lines come from the S3 helper, with
 * Data and FF supplying programmed and erased bytes. Saving also sorts the store's own pages, so
 * page positions are checked before and after it.
 */
#include "srec_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <sstream>

namespace velta {
namespace {

// Builds an S3 line on its own (not through the store) so the tests do not check the store
// against itself.
std::string S3(uint32_t address, const std::string& data) {
  std::string line = "S3";
  char buf[16];
  // Counts the data, four address bytes and the checksum byte. It is printed as the count and then
  // carries on as the checksum's running sum. The count has two digits, so data may be at most 250
  // bytes long. For eight bytes 0 to 7 at 0x08000010 the sum is 0D + 18 + 1C = 41, and FF - 41
  // gives BE.
  unsigned sum = static_cast<unsigned>(data.size() + 5);
  std::snprintf(buf, sizeof buf, "%02X%08X", sum, address);
  line += buf;
  for (int shift = 0; shift < 32; shift += 8) sum += (address >> shift) & 0xFF;
  // The loop variable is unsigned so that a byte like 0xFF adds 255 and prints as two digits, even
  // where char is signed.
  for (unsigned char c : data) {
    std::snprintf(buf, sizeof buf, "%02X", c);
    line += buf;
    sum += c;
  }
  std::snprintf(buf, sizeof buf, "%02X", 255 - (sum & 0xFF));
  return line + buf;
}

// Builds the string byte by byte, so zero bytes are kept where a string literal would be cut
// short.
std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

std::string FF(size_t n) {
  return std::string(n, '\xFF');
}
// The remainder by 0xFF runs from 0 to 254, so no byte is ever 0xFF. Such data can't be taken for
// erased flash, neither trimmed from a record nor dropped as an empty page.
std::string Data(size_t n, int first = 1) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>((first + i) % 0xFF));
  return s;
}

// The store is taken by plain reference because saving reorders its pages.
std::vector<std::string> Save(TSrecFile& f, uint8_t size = 64) {
  std::vector<std::string> out;
  f.SaveToLines(out, size);
  return out;
}

// The line is written out as a literal, so it checks the S3 helper as well as the store before the
// other tests lean on that helper.
TEST(SrecFileTest, ExampleRecordRoundTrips) {
  const std::string line = "S30D080000100001020304050607BE";
  EXPECT_EQ(S3(0x08000010, Bytes({0, 1, 2, 3, 4, 5, 6, 7})), line);
  EXPECT_EQ(TSrecFile::MakeRecord(0x08000010, Bytes({0, 1, 2, 3, 4, 5, 6, 7})), line);

  TSrecFile f;
  EXPECT_TRUE(f.LoadFromText(line));
  ASSERT_EQ(f.Pages().size(), 1u);
  EXPECT_EQ(f.Pages()[0].size(), 262u);
  EXPECT_EQ(f.Pages()[0].substr(0, 6), "080000");
  EXPECT_EQ(f.Pages()[0].substr(6 + 0x10, 8), Bytes({0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(f.Pages()[0].substr(6, 0x10), FF(0x10));
  // Low and high are the bounds of whole pages, not of the bytes written: the data starts at 0x10,
  // yet low is the page's first address and high its last.
  EXPECT_EQ(f.LowAddress(), 0x08000000);
  EXPECT_EQ(f.HighAddress(), 0x080000FF);
  EXPECT_EQ(Save(f), std::vector<std::string>{line});
}

// Four bytes fit at 0xFC to 0xFF of page 080001; the other four start page 080002 at offset 0.
TEST(SrecFileTest, RecordCrossingAPageIsSplit) {
  TSrecFile f;
  f.LoadFromText(S3(0x080001FC, Bytes({1, 2, 3, 4, 5, 6, 7, 8})));
  ASSERT_EQ(f.Pages().size(), 2u);
  EXPECT_EQ(f.Pages()[0].substr(0, 6), "080001");
  EXPECT_EQ(f.Pages()[0].substr(6 + 0xFC), Bytes({1, 2, 3, 4}));
  EXPECT_EQ(f.Pages()[1].substr(0, 6), "080002");
  EXPECT_EQ(f.Pages()[1].substr(6, 4), Bytes({5, 6, 7, 8}));
  EXPECT_EQ(f.LowAddress(), 0x08000100);
  EXPECT_EQ(f.HighAddress(), 0x080002FF);
}

TEST(SrecFileTest, LaterRecordOverwritesEarlierBytes) {
  TSrecFile f;
  f.LoadFromLines({S3(0x100, Bytes({1, 2, 3, 4})), S3(0x102, Bytes({9}))});
  EXPECT_EQ(f.ReadPage(0x100).substr(6, 4), Bytes({1, 2, 9, 4}));
}

TEST(SrecFileTest, ErasedBytesStoreNothingAndRemovalKeepsLowHigh) {
  TSrecFile f;
  f.LoadFromLines({S3(0x08000000, FF(16))});
  // Writing only 0xFF to a page that does not exist creates none and leaves both addresses at 0.
  EXPECT_FALSE(f.HasData());
  EXPECT_EQ(f.LowAddress(), 0);
  EXPECT_EQ(f.HighAddress(), 0);

  f.LoadFromLines({S3(0x08000000, Data(4)), S3(0x08000300, Data(4)), S3(0x08000100, Data(4)),
                   S3(0x08000000, FF(4))});
  // The last line erases all four bytes of the first page, which removes it. The pages behind it
  // move up by one, so 0x08000300 goes from position 1 to 0.
  EXPECT_EQ(f.FindPage(0x08000000), -1);
  EXPECT_EQ(f.FindPage(0x08000300), 0);
  EXPECT_EQ(f.FindPage(0x08000100), 1);
  ASSERT_EQ(f.Pages().size(), 2u);
  EXPECT_EQ(f.Pages()[0].substr(0, 6), "080003");
  // The page at this address is gone, but low still names it: removal does not recompute the
  // bounds.
  EXPECT_EQ(f.LowAddress(), 0x08000000);
  EXPECT_EQ(f.HighAddress(), 0x080003FF);

  // An all-0xFF record on an empty page changes nothing, not even Low/High.
  f.ParseLine(S3(0x09000000, FF(8)));
  EXPECT_EQ(f.HighAddress(), 0x080003FF);
  EXPECT_EQ(f.Pages().size(), 2u);
}

// Lines the store must skip, each alone; and lines it must load.
TEST(SrecFileTest, WhichLinesLoad) {
  const std::string good = S3(0x08000000, Bytes({0x12, 0x34}));
  std::string bad_sum = good;
  // Changes the last checksum digit to a different valid digit, so the line can fail on nothing
  // but its sum.
  bad_sum.back() = bad_sum.back() == '0' ? '1' : '0';
  std::string lower_type = good;
  lower_type[0] = 's';
  std::string lower_digits = S3(0x0800ABCD, Bytes({0xAB, 0xCD}));
  // Lowers the hex digits but keeps the S, since a small s is refused as a case of its own.
  for (char& c : lower_digits) c = static_cast<char>(c == 'S' ? c : std::tolower(c));

  // Which lines load, and which make the image damaged: a line that is not a well-formed
  // S-record must not be passed over in silence, or the image is programmed without its bytes.
  struct Case {
    const char* name;
    std::string line;
    bool loads;
    const char* damage;  // nullptr: a sound line
  };
  // Header, end, S1 and S2 lines are sound but store nothing, so they neither load nor count as
  // damage. Their checksums are still checked, as the wrong S1 line shows: 05+12+34 = 4B asks for
  // B4. The ZZ line has a fitting count (four address bytes, one data byte, the checksum), so only
  // its digits are at fault.
  const Case cases[] = {
      {"S3", good, true, nullptr},
      {"lower-case digits", lower_digits, true, nullptr},
      {"S1", "S10500001234B4", false, nullptr},
      {"S2", "S2060000001234B3", false, nullptr},
      {"S0 header", "S00600004844521B", false, nullptr},
      {"S7 end", "S70508000000F2", false, nullptr},
      {"empty", "", false, nullptr},
      {"blanks", "  \t", false, nullptr},
      {"non-hex pair", "S30608000000ZZF1", false, "bad hex digit"},
      {"chars beyond count",
       "S3060800000012AB"
       "34",
       false, "record length does not match its count"},
      {"wrong checksum", bad_sum, false, "bad checksum"},
      {"wrong checksum on an S1 line", "S1050000123492", false, "bad checksum"},
      {"lower-case s3", lower_type, false, "not an S-record line"},
      {"text", "hello", false, "not an S-record line"},
      {"count beyond the line", "S3FF", false, "record too short"},
      {"count beyond the data",
       "S30A0800000012"
       "DB",
       false, "record length does not match its count"},
      {"odd digit count", "S30508000000F", false, "odd number of hex digits"},
      {"one char", "S", false, "not an S-record line"},
      {"type only", "S3", false, "record too short"},
  };
  for (const Case& c : cases) {
    TSrecFile f;
    // The return value tells only whether data was loaded; a skipped line and a damaged one both
    // give false, and Damaged() tells them apart.
    EXPECT_EQ(f.LoadFromLines({c.line}), c.loads) << c.name;
    EXPECT_EQ(f.HasData(), c.loads) << c.name;
    EXPECT_EQ(f.Damaged(), c.damage != nullptr) << c.name;
    EXPECT_EQ(f.DamageReason(), c.damage ? c.damage : "") << c.name;
    if (!c.loads) {
      EXPECT_TRUE(Save(f).empty()) << c.name;
      EXPECT_EQ(f.LowAddress(), 0) << c.name;
    }
  }
}

TEST(SrecFileTest, FirstDamagedLineIsNamedAndClearForgetsIt) {
  const std::string text = S3(0x000, Data(4)) + "\r\n" + S3(0x100, Data(4)) + "\r\n" +
                           "S30808000200AABBCC00\r\n" + "junk\r\n";
  TSrecFile f;
  f.LoadFromText(text);
  EXPECT_TRUE(f.Damaged());
  EXPECT_EQ(f.DamagedLine(), 3u);
  EXPECT_EQ(f.DamageReason(), "bad checksum");
  f.Clear();
  EXPECT_FALSE(f.Damaged());
  EXPECT_EQ(f.DamagedLine(), 0u);
}

TEST(SrecFileTest, LoadFromTextSplitsAtCrLfAndCrLf) {
  const std::string text = S3(0x000, Data(4)) + "\r" + S3(0x100, Data(4)) + "\n" +
                           S3(0x200, Data(4)) + "\r\n" + "S9030000FC" + "\r\n\r\n" +
                           S3(0x300, Data(4));
  TSrecFile f;
  EXPECT_TRUE(f.LoadFromText(text));
  EXPECT_EQ(f.Pages().size(), 4u);
  std::istringstream stream(text);
  TSrecFile g;
  EXPECT_TRUE(g.LoadFromStream(stream));
  EXPECT_EQ(g.Pages(), f.Pages());
  // The store still holds the four pages from the stream. A file that can't be opened must leave
  // it empty, not with the previous image.
  EXPECT_FALSE(g.LoadFromFile("/nonexistent/velta/image.s19"));
  EXPECT_FALSE(g.HasData());
  TSrecFile h("/nonexistent/velta/image.s19");
  EXPECT_FALSE(h.HasData());
}

TEST(SrecFileTest, LowAndHighAddress) {
  struct Case {
    const char* name;
    std::vector<uint32_t> writes;  // addresses written with one data byte, in order
    int32_t low;
    int32_t high;
  };
  // A low address of 0 gives way to the next page written, even a higher one: after 0x200, 0x000,
  // 0x300 low is 0x300. High simply keeps the greatest page end, so 0x5FF survives in the longer
  // case. Both compare as signed numbers, which puts 0x80000000 below 0x08000000 and leaves high
  // at 0x080000FF.
  const Case cases[] = {
      {"page base, not first byte", {0x08000010}, 0x08000000, 0x080000FF},
      {"lowest and highest", {0x08000500, 0x08000100, 0x08000300}, 0x08000100, 0x080005FF},
      {"page 0 last", {0x200, 0x000}, 0x000, 0x2FF},
      {"page 0 then another", {0x200, 0x000, 0x300}, 0x300, 0x3FF},
      {"page 0 then lower and higher", {0x500, 0x000, 0x300, 0x400, 0x100}, 0x100, 0x5FF},
      {"signed comparison", {0x08000000, 0x80000000}, static_cast<int32_t>(0x80000000), 0x080000FF},
  };
  for (const Case& c : cases) {
    std::vector<std::string> lines;
    for (uint32_t a : c.writes) lines.push_back(S3(a, Bytes({0x55})));
    TSrecFile f;
    f.LoadFromLines(lines);
    EXPECT_EQ(f.LowAddress(), c.low) << c.name;
    EXPECT_EQ(f.HighAddress(), c.high) << c.name;
    f.Clear();
    EXPECT_EQ(f.LowAddress(), 0);
    EXPECT_EQ(f.HighAddress(), 0);
    EXPECT_FALSE(f.HasData());
  }
}

// Erased bytes are cut from both ends in whole groups of 8, counted from the start of the data,
// and never from the middle. With data at 20 to 27, groups 0 and 8 go and the address becomes
// 0x1010; the group at 16 stays with its four 0xFF, and everything from 32 on goes. A last group
// shorter than 8 is kept even if it is all 0xFF.
TEST(SrecFileTest, MakeRecordTrimsWholeGroupsOfErasedBytes) {
  struct Case {
    const char* name;
    std::string data;
    uint32_t address;  // expected record address for data at 0x1000
    std::string kept;  // expected data; empty for no record
  };
  const Case cases[] = {
      {"8 data then 56 FF", Data(8) + FF(56), 0x1000, Data(8)},
      {"40 data, 8 FF, 16 data", Data(40) + FF(8) + Data(16), 0x1000, Data(40) + FF(8) + Data(16)},
      {"55 data, 8 FF, 1 data", Data(55) + FF(8) + Data(1), 0x1000, Data(55) + FF(8) + Data(1)},
      {"data at 20..27", FF(20) + Data(8) + FF(36), 0x1010, FF(4) + Data(8) + FF(4)},
      {"all FF", FF(64), 0, ""},
      {"short FF remainder kept", FF(3), 0x1000, FF(3)},
      {"FF group then short FF remainder", FF(8) + FF(3), 0x1008, FF(3)},
      {"empty", "", 0, ""},
  };
  for (const Case& c : cases) {
    const std::string expected = c.kept.empty() ? "" : S3(c.address, c.kept);
    EXPECT_EQ(TSrecFile::MakeRecord(0x1000, c.data), expected) << c.name;
  }
}

TEST(SrecFileTest, SaveToLinesCutsPagesIntoPieces) {
  TSrecFile f;
  f.LoadFromLines({S3(0x08000010, Data(8))});
  EXPECT_EQ(Save(f), std::vector<std::string>{S3(0x08000010, Data(8))});

  // A full page needs two records to load, because the count byte leaves room for no more than 250
  // data bytes.
  const std::string page = Data(256);
  struct Case {
    uint8_t size;
    std::vector<size_t> piece_sizes;
  };
  // A size of 0 means 64, and 255 is held to the 250 bytes a record can carry. Cutting starts at
  // the page base, so the last piece takes what is left: 256 = 5 * 48 + 16.
  const Case cases[] = {{64, {64, 64, 64, 64}},
                        {0, {64, 64, 64, 64}},
                        {48, {48, 48, 48, 48, 48, 16}},
                        {255, {250, 6}}};
  for (const Case& c : cases) {
    TSrecFile g;
    g.LoadFromLines({S3(0x08000200, page.substr(0, 128)), S3(0x08000280, page.substr(128))});
    // The entry already in the list must survive, since SaveToLines appends and does not clear.
    std::vector<std::string> expected = {"kept"};
    size_t offset = 0;
    for (size_t n : c.piece_sizes) {
      expected.push_back(S3(0x08000200 + static_cast<uint32_t>(offset), page.substr(offset, n)));
      offset += n;
    }
    std::vector<std::string> out = {"kept"};
    g.SaveToLines(out, c.size);
    EXPECT_EQ(out, expected) << int(c.size);
  }

  TSrecFile empty;
  std::vector<std::string> out = {"kept"};
  empty.SaveToLines(out, 64);
  EXPECT_EQ(out, std::vector<std::string>{"kept"});
}

TEST(SrecFileTest, SaveToLinesSortsPagesAndKeepsThatOrder) {
  TSrecFile f;
  f.LoadFromLines({S3(0x300, Data(8)), S3(0x100, Data(8)), S3(0x200, Data(8))});
  // Before any save, pages stand in the order they were first written. Any address within a page
  // finds it, so 0x1FF gives the page at 0x100.
  EXPECT_EQ(f.FindPage(0x300), 0);
  EXPECT_EQ(f.FindPage(0x1FF), 1);
  EXPECT_EQ(Save(f),
            (std::vector<std::string>{S3(0x100, Data(8)), S3(0x200, Data(8)), S3(0x300, Data(8))}));
  EXPECT_EQ(f.FindPage(0x100), 0);
  EXPECT_EQ(f.FindPage(0x2AA), 1);
  EXPECT_EQ(f.FindPage(0x300), 2);
  EXPECT_EQ(f.FindPage(0x400), -1);
  EXPECT_EQ(f.Pages()[2].substr(0, 6), "000003");
  // A new page after the sort goes to the end again.
  f.ParseLine(S3(0x000, Data(1)));
  EXPECT_EQ(f.FindPage(0x000), 3);
}

TEST(SrecFileTest, PageHelpers) {
  TSrecFile f;
  // Reading a page that does not exist gives its key and 256 erased bytes without adding it to the
  // store.
  const std::string blank = f.ReadPage(0xFFFFFF80);
  EXPECT_EQ(blank, "FFFFFF" + FF(256));
  EXPECT_FALSE(f.HasData());
  // SetPageByte returns a changed copy; neither its argument nor the store changes until WritePage
  // is called.
  const std::string set = TSrecFile::SetPageByte(0xFFFFFF80, blank, 0x42);
  EXPECT_EQ(set[6 + 0x80], '\x42');
  EXPECT_EQ(blank[6 + 0x80], '\xFF');
  f.WritePage(0xFFFFFF00, set);
  EXPECT_EQ(f.FindPage(0xFFFFFFFF), 0);
  EXPECT_EQ(f.ReadPage(0xFFFFFF00), set);
}

// The index behind FindPage must answer exactly as a scan of the list in order would, through
// appends, replacements, removals, re-adds and sorts.
TEST(SrecFileTest, FindPageAgreesWithAScanOfPages) {
  // The fixed seed makes a failing step repeatable.
  std::mt19937 rng(1234);
  TSrecFile f;
  std::vector<std::string> model;  // the list as the plain scan keeps it
  auto key = [](uint32_t page) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%06X", page);
    return std::string(buf);
  };
  auto scan = [&](uint32_t page) {
    for (size_t i = 0; i < model.size(); ++i)
      if (model[i].substr(0, 6) == key(page)) return static_cast<int32_t>(i);
    return -1;
  };
  for (int step = 0; step < 4000; ++step) {
    // With only 40 pages over 4000 steps, replacing, removing and adding the same page again come
    // up constantly.
    const uint32_t page = rng() % 40;
    const int action = static_cast<int>(rng() % 10);
    if (action == 9) {
      std::vector<std::string> lines;
      f.SaveToLines(lines, 64);
      // Entries begin with their fixed-width key and no key occurs twice, so sorting the strings
      // sorts by address, as saving does in the store.
      std::sort(model.begin(), model.end());
    } else {
      const bool erase = action < 4;
      // Actions 0 to 3 erase and 4 to 8 write. Data never yields 0xFF, so a written page can't
      // vanish as an erased one, and starting from the step number makes rewrites differ from what
      // was there.
      std::string entry = key(page) + (erase ? FF(256) : Data(256, step));
      f.WritePage(page << 8, entry);
      const int32_t at = scan(page);
      if (erase) {
        if (at >= 0) model.erase(model.begin() + at);
      } else if (at >= 0) {
        // A rewritten page keeps its place; only a new one goes to the end.
        model[static_cast<size_t>(at)] = entry;
      } else {
        model.push_back(entry);
      }
    }
    // Asks for absent pages too, which must give -1, because a removal shifts the position of
    // every page behind it. 0x7F is just an address inside the page.
    for (uint32_t p = 0; p < 40; ++p) {
      ASSERT_EQ(f.FindPage(p << 8 | 0x7F), scan(p)) << "step " << step << " page " << p;
    }
    if (step % 97 == 0) {
      ASSERT_EQ(f.Pages(), model) << "step " << step;
    }
    ASSERT_EQ(f.HasData(), !model.empty());
  }
  EXPECT_EQ(f.Pages(), model);
}

}  // namespace
}  // namespace velta
