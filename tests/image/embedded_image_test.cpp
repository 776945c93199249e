/*
 * Checks the path from a packed firmware image to its S3 records: container header and chunk
 * layout, decompression through a compression library or zlib, and loading into a page store. The
 * helpers build sample text, noise and deflate streams; PackContainer wraps text, and
 * DecompressData and LoadImageRecords take it apart again. Refused input has to come back as an
 * empty result, which the negative cases compare against. Fake library classes replace the system
 * one where the sequence of calls matters.
 */
#include "embedded_image.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

#include "image_container.h"

namespace velta {
namespace {

// Text that looks like an image: S3 lines over a few pages, with repeats LZMS can use.
std::string SampleText(size_t lines) {
  // Each line is 48 characters: S315, 8 address digits, 32 data digits, 2 checksum digits and CR
  // LF. The chunk counts expected below follow from that: 6000 lines are 288000 bytes, which need
  // five chunks of 65536.
  std::string text;
  char buf[64];
  for (size_t i = 0; i < lines; ++i) {
    const uint32_t address = 0x08000000 + static_cast<uint32_t>(i) * 16;
    // The checksum covers the count byte, so the sum starts at 21: 4 address bytes, 16 data bytes
    // and the checksum itself. The first line reaches 21 + 8 + 1560 = 1589 (0x635), and 255 - 0x35
    // gives CA.
    unsigned sum = 21;
    for (int s = 0; s < 32; s += 8) sum += (address >> s) & 0xFF;
    std::snprintf(buf, sizeof buf, "S315%08X", address);
    text += buf;
    for (int b = 0; b < 16; ++b) {
      const unsigned v = static_cast<unsigned>((i * 7 + static_cast<size_t>(b) * 13) % 251);
      std::snprintf(buf, sizeof buf, "%02X", v);
      text += buf;
      sum += v;
    }
    std::snprintf(buf, sizeof buf, "%02X\r\n", 255 - (sum & 0xFF));
    text += buf;
  }
  return text;
}

std::string RandomBytes(size_t n, unsigned seed) {
  // A fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// A negative window_bits makes zlib write a bare deflate stream; a positive one adds the zlib
// header and the Adler-32 trailer.
std::string Deflate(const std::string& data, int window_bits) {
  z_stream s{};
  EXPECT_EQ(deflateInit2(&s, 9, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&s, static_cast<uLong>(data.size())) + 16, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

TEST(ImageContainerTest, HeaderCheckByte) {
  const std::string header = MakeContainerHeader(5, 280478, 65536);
  ASSERT_EQ(header.size(), 24u);
  // The explicit length keeps the zero at index 5 from ending the string. Index 6 is the check
  // byte and index 7 the algorithm. The two sizes follow at 8 and 16, so the third byte of 65536
  // (0x00010000) lands at index 18.
  EXPECT_EQ(header.substr(0, 8), std::string("\x0A\x51\xE5\xC0\x18\x00\x43\x05", 8));
  EXPECT_EQ(static_cast<uint8_t>(header[8]), 280478 & 0xFF);
  EXPECT_EQ(static_cast<uint8_t>(header[18]), 1);  // 65536 little-endian
  // The finished header is passed in with 0x43 already in place, so the stored check byte must not
  // alter the result.
  EXPECT_EQ(ContainerCheckByte(header), 0x43);
}

TEST(ImageContainerTest, PackedTextRoundTrips) {
  struct Case {
    const char* name;
    std::string text;
    size_t chunks;
    size_t stored;  // chunks kept as is
  };
  // In the last case the text ends at byte 144000, inside the third chunk, which still shrinks;
  // only the fourth, 12928 bytes of pure noise, is stored.
  const Case cases[] = {
      {"empty", "", 0, 0},
      {"one byte", "S", 1, 1},
      {"one chunk", SampleText(100), 1, 0},
      {"exactly two chunks", SampleText(10000).substr(0, 2 * 65536), 2, 0},
      {"five chunks, short last", SampleText(6000), 5, 0},
      {"incompressible", RandomBytes(65536 + 1000, 7), 2, 2},
      {"text then noise", SampleText(3000) + RandomBytes(65536, 8), 4, 1},
  };
  for (const Case& c : cases) {
    const std::string packed = PackContainer(c.text);
    const auto layout = ReadContainerLayout(packed, kAlgorithmLzms);
    ASSERT_TRUE(layout) << c.name;
    EXPECT_EQ(layout->text_size, c.text.size()) << c.name;
    EXPECT_EQ(layout->chunk_size, 65536u) << c.name;
    EXPECT_EQ(layout->chunks.size(), c.chunks) << c.name;
    size_t stored = 0;
    for (const auto& chunk : layout->chunks) stored += chunk.length == chunk.expanded_size;
    EXPECT_EQ(stored, c.stored) << c.name;
    EXPECT_EQ(DecompressData(packed, 5), c.text) << c.name;
  }
}

// Whatever happens to a container, the result is the text or empty, never a crash or a read
// beyond the data (the sanitizer build checks the latter).
TEST(ImageContainerTest, DamagedContainersGiveEmptyText) {
  const std::string text = SampleText(5000);  // two chunks
  const std::string good = PackContainer(text);
  ASSERT_EQ(DecompressData(good, 5), text);

  // Single steps cover the whole header and the first length field; beyond 64 a stride of 97 keeps
  // the number of decompressions down.
  for (size_t cut = 0; cut < good.size(); cut += (cut < 64 ? 1 : 97)) {
    EXPECT_EQ(DecompressData(good.substr(0, cut), 5), "") << "cut at " << cut;
  }
  EXPECT_EQ(DecompressData(good + "x", 5), "");

  // Every header byte, and every byte of both chunk length fields.
  const auto layout = ReadContainerLayout(good, kAlgorithmLzms);
  ASSERT_TRUE(layout);
  std::vector<size_t> positions;
  for (size_t i = 0; i < 24; ++i) positions.push_back(i);
  // The offset is that of the chunk's data; its four-byte length field lies directly before it.
  for (const auto& chunk : layout->chunks)
    for (size_t i = 4; i > 0; --i) positions.push_back(chunk.offset - i);
  for (size_t pos : positions) {
    for (uint8_t flip : {0x01, 0x80, 0xFF}) {
      std::string bad = good;
      bad[pos] = static_cast<char>(bad[pos] ^ flip);
      EXPECT_EQ(DecompressData(bad, 5), "") << "byte " << pos << " ^ " << int(flip);
    }
  }

  // Altered compressed data: LZMS notices little, so only "no crash" and a bounded result.
  std::mt19937 rng(42);
  for (int i = 0; i < 200; ++i) {
    std::string bad = good;
    const size_t pos = 24 + rng() % (bad.size() - 24);
    // The mask runs from 1 to 255, never 0, so the byte really changes.
    bad[pos] = static_cast<char>(bad[pos] ^ (1 + rng() % 255));
    const std::string out = DecompressData(bad, 5);
    EXPECT_TRUE(out.empty() || out.size() == text.size());
  }
}

TEST(ImageContainerTest, HeaderFieldsOutOfRangeAreRefused) {
  struct Case {
    const char* name;
    uint8_t algorithm;
    uint64_t size;
    uint64_t chunk;
    std::string body;
  };
  // A little-endian length of 3, then the bytes. With a text size of 3 the length equals the
  // expanded size, so the chunk counts as stored and "abc" comes back without LZMS.
  const std::string one_chunk = std::string("\x03\x00\x00\x00", 4) + "abc";
  const Case cases[] = {
      {"fits", 5, 3, 65536, one_chunk},
      {"absurd size", 5, ~uint64_t{0}, 65536, one_chunk},
      {"size beyond limit", 5, kContainerMaxTextSize + 1, kContainerMaxChunkSize, one_chunk},
      {"size needs more chunks", 5, 65537, 65536, one_chunk},
      {"size needs fewer", 5, 2, 65536, one_chunk},
      {"chunk size 0", 5, 3, 0, one_chunk},
      {"chunk size absurd", 5, 3, ~uint64_t{0}, one_chunk},
      {"chunk longer than its text", 5, 2, 65536, one_chunk},
      {"chunk length 0", 5, 3, 65536, std::string(4, '\0')},
      {"chunk length beyond data", 5, 3, 65536, std::string("\xFF\xFF\xFF\x7F", 4) + "abc"},
      {"other algorithm", 4, 3, 65536, one_chunk},
  };
  for (const Case& c : cases) {
    const std::string container = MakeContainerHeader(c.algorithm, c.size, c.chunk) + c.body;
    const std::string expected = std::string(c.name) == "fits" ? "abc" : "";
    EXPECT_EQ(DecompressData(container, 5), expected) << c.name;
  }
}

// Follows a two-step protocol: a null buffer asks for the size, a real one is filled. Calls are
// counted in the test's own variable, which must outlive this object and can be read after
// DecompressData returns.
class FakeDecompressor : public TDecompressor {
 public:
  FakeDecompressor(int& calls, TStatus query, size_t query_size)
      : calls_(calls), query_(query), query_size_(query_size) {}
  TStatus Decompress(const std::string&, char* buffer, size_t buffer_size, size_t& size) override {
    ++calls_;
    size = query_size_;
    if (buffer == nullptr) return query_;
    EXPECT_EQ(buffer_size, query_size_);
    for (size_t i = 0; i < buffer_size; ++i) buffer[i] = 'x';
    size = buffer_size / 2;  // reports fewer bytes than the buffer holds
    return TStatus::kOk;
  }

 private:
  int& calls_;
  TStatus query_;
  size_t query_size_;
};

class FakeLibrary : public TCompressionLibrary {
 public:
  FakeLibrary(int& calls, TDecompressor::TStatus query, size_t query_size, bool offers)
      : calls_(calls), query_(query), query_size_(query_size), offers_(offers) {}
  std::unique_ptr<TDecompressor> CreateDecompressor(uint8_t) override {
    if (!offers_) return nullptr;
    return std::make_unique<FakeDecompressor>(calls_, query_, query_size_);
  }

 private:
  int& calls_;
  TDecompressor::TStatus query_;
  size_t query_size_;
  bool offers_;
};

TEST(DecompressDataTest, SystemPathFollowsTheSizeQuery) {
  using S = TDecompressor::TStatus;
  struct Case {
    const char* name;
    bool offers;
    S query;
    size_t query_size;
    std::string expected;
    int calls;
  };
  // The call count tells the paths apart: 0 without a decompressor, 1 when the size query settles
  // the matter, 2 when kBufferTooSmall leads to a call with a buffer. In the last case the query
  // says 10 and the fill reports 5, so the result must be cut to five characters.
  const Case cases[] = {
      {"algorithm not offered", false, S::kBufferTooSmall, 10, "", 0},
      {"size query fails: no buffer from its size", true, S::kFailed, ~size_t{0}, "", 1},
      {"nothing to expand", true, S::kOk, 0, "", 1},
      {"expands, result as long as reported", true, S::kBufferTooSmall, 10, "xxxxx", 2},
  };
  for (const Case& c : cases) {
    int calls = 0;
    const std::string out = DecompressData("data", 9, [&] {
      return std::make_unique<FakeLibrary>(calls, c.query, c.query_size, c.offers);
    });
    EXPECT_EQ(out, c.expected) << c.name;
    EXPECT_EQ(calls, c.calls) << c.name;
  }
  // The real library offers LZMS only.
  EXPECT_EQ(DecompressData(PackContainer("S3"), 4), "");
  EXPECT_NE(LoadSystemCompressionLibrary()->CreateDecompressor(5), nullptr);
  EXPECT_EQ(LoadSystemCompressionLibrary()->CreateDecompressor(3), nullptr);
}

TEST(DecompressDataTest, AbsentSystemLibraryLeavesTheZlibPath) {
  const auto absent = [] { return std::unique_ptr<TCompressionLibrary>(); };
  const std::string text = SampleText(200);
  // Without a library the data is inflated as a raw stream, hence the -15.
  EXPECT_EQ(DecompressData(Deflate(text, -15), 5, absent), text);
  EXPECT_EQ(DecompressData(Deflate(text, -15), 77, absent), text);  // algorithm plays no part
  EXPECT_EQ(DecompressData(PackContainer(text), 5, absent), "");    // no LZMS decoder there
}

TEST(InflateBufferTest, Cases) {
  const std::string text = SampleText(300);  // about 13 KB
  const std::string big = SampleText(5000);  // about 230 KB
  const std::string raw = Deflate(text, -15);
  const std::string zlib = Deflate(text, 15);
  std::string bad_adler = zlib;
  bad_adler.back() = static_cast<char>(bad_adler.back() ^ 1);

  struct Case {
    const char* name;
    std::string data;
    bool has_header;
    std::string expected;
  };
  // The output limit is 102400 bytes: longer text is cut there, not refused. A wrong Adler-32
  // empties the result, while a missing one still gives the text.
  const Case cases[] = {
      {"raw deflate", raw, false, text},
      {"zlib stream with its header", zlib, true, text},
      {"zlib stream given as raw", zlib, false, ""},
      {"raw given as zlib", raw, true, ""},
      {"wrong Adler-32", bad_adler, true, ""},
      {"no Adler-32 trailer", zlib.substr(0, zlib.size() - 4), true, text},
      {"output beyond the limit dropped", Deflate(big, -15), false, big.substr(0, 102400)},
      {"exactly the limit", Deflate(big.substr(0, 102400), -15), false, big.substr(0, 102400)},
      {"empty", "", false, ""},
      {"garbage", RandomBytes(500, 3), true, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(InflateBuffer(c.data, c.has_header), c.expected) << c.name;
  }
}

TEST(LoadImageRecordsTest, ReloadGivesTheSameRecords) {
  const std::string packed = PackContainer(SampleText(3000));
  TSrecFile store;
  std::vector<std::string> records;
  LoadImageRecords(packed, store, records);
  ASSERT_EQ(records.size(), 3000u / 4);  // 16-byte lines, four to a 64-byte record
  const std::vector<std::string> first = records;
  // The store and vector are reused as they are, so leftovers of the first load would show as
  // extra records.
  LoadImageRecords(packed, store, records);
  EXPECT_EQ(records, first);
  // 48000 bytes fill 187.5 pages; the integer division gives 187, and the half-filled page is the
  // one added.
  EXPECT_EQ(store.Pages().size(), 3000u * 16 / 256 + 1);

  // Text without S3 records, and a container that does not decompress: both empty.
  LoadImageRecords(PackContainer("S1130000000102030405060708090A0B0C0D0E0F74\r\n"), store, records);
  EXPECT_TRUE(records.empty());
  EXPECT_FALSE(store.HasData());
  // Loads good data first, so that the empty results below show that a failed load clears it.
  LoadImageRecords(packed, store, records);
  LoadImageRecords(packed.substr(0, 100), store, records);
  EXPECT_TRUE(records.empty());
  EXPECT_FALSE(store.HasData());
  EXPECT_EQ(ImageStateText(store), "File loaded");
}

// A damaged line (LZMS itself detects no corruption; the line checksums do) makes the whole
// image unusable: nothing of it is programmed, and the image panel says where.
TEST(LoadImageRecordsTest, DamagedLineLeavesNoRecordsAndIsNamed) {
  std::string text = SampleText(40);
  const size_t fifth = [&] {
    size_t at = 0;
    for (int i = 0; i < 4; ++i) at = text.find("\r\n", at) + 2;
    return at;
  }();
  // Offset 14 passes S315, the address and the first data byte. Here 0x29 becomes 0xA9, still
  // valid hex, so only the checksum reveals the damage.
  text[fifth + 14] = text[fifth + 14] == 'A' ? 'B' : 'A';  // a data digit of line 5
  TSrecFile store;
  std::vector<std::string> records = {"S3old"};
  LoadImageRecords(PackContainer(text), store, records);
  EXPECT_TRUE(records.empty());
  EXPECT_EQ(ImageStateText(store), "Image damaged: line 5, bad checksum");
}

}  // namespace
}  // namespace velta
