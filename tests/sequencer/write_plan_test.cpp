// Write planning over the image text: the write each step of a run carries, the read-back that
// shows bits the image keeps erased, and widening to the chip's write granule.
#include "write_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "convert.h"
#include "harness.h"

namespace velta::write_plan {
namespace {

using test::S3Line;

std::string Spaced(const std::string& bytes) {
  return BytesToHex(bytes, true);
}

TEST(WritePlan, NextRecordJoined) {
  const std::string a(16, '\x11'), b(16, '\x22'), c(8, '\x33');
  const std::vector<std::string> lines = {
      "S0030000FC",           // 0: header, skipped
      S3Line(0x08000000, a),  // 1
      S3Line(0x08000010, b),  // 2: continues 1
      S3Line(0x08000020, c),  // 3: continues 2
      S3Line(0x08000100, a),  // 4: a gap before it
      "S30508000200F0",       // 5: count 5, no data: skipped
      "S3FF",                 // 6: too short to be a record
  };
  const struct {
    const char* name;
    int32_t step;
    uint32_t join_limit;
    int32_t step_after;
    Write write;
    std::string data;
  } cases[] = {
      {"alone without a limit", 0, 0, 1, {0x08000000, 16, 1}, Spaced(a)},
      {"limit below the record: alone", 1, 8, 1, {0x08000000, 16, 1}, Spaced(a)},
      {"joins what continues it", 1, 256, 1, {0x08000000, 40, 3}, Spaced(a + b + c)},
      {"stops before the limit", 1, 39, 1, {0x08000000, 32, 2}, Spaced(a + b)},
      {"stops at a gap", 3, 256, 3, {0x08000020, 8, 1}, Spaced(c)},
      {"skips to the end: nothing left", 5, 256, 7, {0, 0, 0}, ""},
      {"past the end", 9, 256, 9, {0, 0, 0}, ""},
  };
  for (const auto& t : cases) {
    int32_t step = t.step;
    std::string data = "left over";
    const Write write = NextRecordJoined(lines, step, t.join_limit, data);
    EXPECT_EQ(step, t.step_after) << t.name;
    EXPECT_EQ(write.bytes, t.write.bytes) << t.name;
    EXPECT_EQ(write.records, t.write.records) << t.name;
    if (write.bytes != 0) {
      EXPECT_EQ(write.address, t.write.address) << t.name;
    }
    EXPECT_EQ(data, t.data) << t.name;
  }
}

TEST(WritePlan, UnreadableFieldsReadAsTheHostReadsThem) {
  // A count that announces more bytes than the line holds gives zeros for the missing ones;
  // a data pair that is not hex gives 0.
  const std::vector<std::string> lines = {"S3090800002000", "S30708000040ZZ11"};
  int32_t step = 0;
  std::string data;
  EXPECT_EQ(NextRecordJoined(lines, step, 0, data).bytes, 4u);
  EXPECT_EQ(data, "00 00 00 00");
  step = 1;
  EXPECT_EQ(NextRecordJoined(lines, step, 0, data).bytes, 2u);
  EXPECT_EQ(data, "00 11");
}

TEST(WritePlan, ProgrammedBeyondImage) {
  const struct {
    const char* read_back;
    const char* written;
    bool beyond;
  } cases[] = {
      {"12 34", "12 34", false},  // as written
      {"FF FF", "12 34", false},  // left erased: bits the write should have programmed
      {"02 34", "12 34", true},   // a bit at 0 the image keeps at 1
      {"12 30", "12 34", true},  {"00", "12 34", false},  // a short read-back says nothing
  };
  for (const auto& t : cases) {
    EXPECT_EQ(ProgrammedBeyondImage(t.read_back, t.written), t.beyond)
        << t.read_back << " / " << t.written;
  }
}

TEST(WritePlan, AlignRecordWidensWithTheImagesOwnBytes) {
  TSrecFile image;
  // Bytes 0x08000000-0x0800000F are the image's; everything after is erased.
  std::string bytes;
  for (int i = 0; i < 16; ++i) bytes.push_back(static_cast<char>(i));
  ASSERT_TRUE(image.LoadFromText(S3Line(0x08000000, bytes) + "\n"));
  const struct {
    const char* name;
    Write in;
    uint32_t granule;
    Write out;
    std::string data;
  } cases[] = {
      {"widened both ways",
       {0x08000006, 4, 1},
       8,
       {0x08000000, 16, 1},
       "00 01 02 03 04 05 AA AA AA AA 0A 0B 0C 0D 0E 0F"},
      {"erased bytes past the image",
       {0x0800000C, 8, 1},
       8,
       {0x08000008, 16, 1},
       "08 09 0A 0B AA AA AA AA AA AA AA AA FF FF FF FF"},
      {"already aligned", {0x08000008, 8, 1}, 8, {0x08000008, 8, 1}, ""},
      {"granule 1", {0x08000006, 4, 1}, 1, {0x08000006, 4, 1}, ""},
      {"granule not a power of two", {0x08000006, 4, 1}, 12, {0x08000006, 4, 1}, ""},
      {"more than 256 bytes", {0x08000006, 252, 1}, 256, {0x08000006, 252, 1}, ""},
  };
  for (const auto& t : cases) {
    std::string data = Spaced(std::string(t.in.bytes, '\xAA'));
    Write write = t.in;
    AlignRecord(write, data, t.granule, image);
    EXPECT_EQ(write.address, t.out.address) << t.name;
    EXPECT_EQ(write.bytes, t.out.bytes) << t.name;
    EXPECT_EQ(data, t.data.empty() ? Spaced(std::string(t.in.bytes, '\xAA')) : t.data) << t.name;
  }
}

}  // namespace
}  // namespace velta::write_plan
