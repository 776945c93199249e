// Loads arbitrary text into the S-record page store and checks the store's invariants: every
// entry is a six-digit key plus 256 data bytes, keys are unique and match no other entry, no
// stored page is blank, and the record lines written by SaveToLines are well-formed S3 lines of
// at most the chosen size that load back into exactly the same pages. The first input byte is
// the record size for SaveToLines, the rest is the text.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "convert.h"
#include "fuzz_check.h"
#include "srec_file.h"

namespace {

std::map<std::string, std::string> PagesByKey(const velta::TSrecFile& store) {
  std::map<std::string, std::string> pages;
  for (const std::string& entry : store.Pages()) {
    FUZZ_CHECK(entry.size() == 262, "entry of %zu bytes", entry.size());
    const std::string key = entry.substr(0, 6);
    for (char c : key) {
      FUZZ_CHECK((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'), "key '%s'", key.c_str());
    }
    FUZZ_CHECK(entry.find_first_not_of('\xFF', 6) != std::string::npos, "blank page %s stored",
               key.c_str());
    FUZZ_CHECK(pages.emplace(key, entry.substr(6)).second, "key %s stored twice", key.c_str());
    const uint32_t base = velta::HexToIntDef(key, 0) << 8;
    FUZZ_CHECK(store.FindPage(base) >= 0 && store.Pages()[store.FindPage(base)] == entry,
               "FindPage misses %s", key.c_str());
  }
  FUZZ_CHECK(store.HasData() == !pages.empty(), "HasData disagrees with Pages");
  return pages;
}

void CheckLine(const std::string& line, unsigned size) {
  FUZZ_CHECK(line.size() >= 2 + 2 + 8 + 2 + 2 && line.size() % 2 == 0 && line.rfind("S3", 0) == 0,
             "malformed line '%s'", line.c_str());
  for (size_t i = 2; i < line.size(); ++i) {
    const char c = line[i];
    FUZZ_CHECK((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'), "line '%s'", line.c_str());
  }
  const std::string bytes = velta::HexToBytes(line.substr(2), false);
  FUZZ_CHECK(static_cast<uint8_t>(bytes[0]) == bytes.size() - 1, "count of '%s'", line.c_str());
  FUZZ_CHECK(bytes.size() - 6 <= size, "record of %zu bytes over size %u", bytes.size() - 6, size);
  FUZZ_CHECK(velta::ByteSum(bytes, true) == 0xFF, "checksum of '%s'", line.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 65536) return 0;
  const uint8_t record_size = data[0];
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);

  velta::TSrecFile store;
  const bool loaded = store.LoadFromText(text);
  const auto pages = PagesByKey(store);
  FUZZ_CHECK(loaded == !pages.empty(), "LoadFromText result disagrees with the pages");

  std::vector<std::string> lines;
  store.SaveToLines(lines, record_size);
  const unsigned effective = record_size == 0 ? 64 : record_size;
  uint64_t last = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    CheckLine(lines[i], effective);
    const uint64_t address = velta::HexToIntDef(lines[i].substr(4, 8), 0);
    FUZZ_CHECK(i == 0 || address > last, "lines out of order at %zu", i);
    last = address;
  }
  FUZZ_CHECK(PagesByKey(store) == pages, "SaveToLines changed the pages");

  velta::TSrecFile again;
  again.LoadFromLines(lines);
  FUZZ_CHECK(PagesByKey(again) == pages, "the written lines load into other pages");
  return 0;
}
