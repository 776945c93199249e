#include "srec_file.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <istream>
#include <iterator>

#include "convert.h"

namespace velta {
namespace {

// Writes the six upper-case hex digits of address >> 8 (a logical shift of the unsigned
// address) at `key`.
void WriteKey(char* key, uint32_t address) {
  uint32_t page = address >> 8;
  for (size_t i = TSrecFile::kKeySize; i-- > 0;) {
    key[i] = kHexDigits[page & 0x0F];
    page >>= 4;
  }
}

bool AllErased(std::string_view data) {
  // An AND over all bytes; written as a plain loop so the compiler can vectorise it.
  unsigned char all = 0xFF;
  for (char c : data) all &= static_cast<unsigned char>(c);
  return all == 0xFF;
}

// HexDigitValue as a table: parsing a large image looks up every character.
constexpr std::array<uint8_t, 256> kDigitValues = [] {
  std::array<uint8_t, 256> table{};
  table.fill(255);
  for (size_t c = 0; c < 10; ++c) table['0' + c] = static_cast<uint8_t>(c);
  for (size_t c = 0; c < 6; ++c) {
    table['A' + c] = static_cast<uint8_t>(10 + c);
    table['a' + c] = static_cast<uint8_t>(10 + c);
  }
  return table;
}();

// HexToIntDef(text, 0) on a view: empty text or any non-hex character gives 0.
uint32_t HexField(std::string_view text) {
  if (text.empty()) return 0;
  uint32_t value = 0;
  for (char c : text) {
    const uint8_t digit = kDigitValues[static_cast<unsigned char>(c)];
    if (digit == 255) return 0;
    value = (value << 4) + digit;
  }
  return value;
}

// One byte as HexToBytes (packed) makes it from the pair of characters at `pos`: an invalid
// pair gives 0, a lone last character its own value.
uint8_t HexPair(std::string_view text, size_t pos) {
  return static_cast<uint8_t>(HexField(text.substr(pos, 2)) & 0xFF);
}

}  // namespace

TSrecFile::TSrecFile(const std::string& file_name) {
  if (file_name.empty()) {
    Clear();
  } else {
    LoadFromFile(file_name);
  }
}

TSrecFile::~TSrecFile() = default;

void TSrecFile::Clear() {
  pages_.clear();
  index_.clear();
  removed_tree_.clear();
  removed_count_ = 0;
  low_address_ = 0;
  high_address_ = 0;
  lines_seen_ = 0;
  damaged_line_ = 0;
  damage_reason_.clear();
}

bool TSrecFile::HasData() const {
  return !index_.empty();
}

int32_t TSrecFile::LowAddress() const {
  return low_address_;
}

int32_t TSrecFile::HighAddress() const {
  return high_address_;
}

const std::vector<std::string>& TSrecFile::Pages() const {
  Compact();
  return pages_;
}

int32_t TSrecFile::RemovedBefore(size_t slot) const {
  // Prefix sum over slots [0, slot) of the Fenwick tree (1-based inside).
  int32_t sum = 0;
  for (size_t i = slot; i > 0; i &= i - 1) sum += removed_tree_[i];
  return sum;
}

void TSrecFile::MarkRemoved(size_t slot) {
  if (removed_tree_.empty()) removed_tree_.assign(pages_.size() + 1, 0);
  for (size_t i = slot + 1; i < removed_tree_.size(); i += i & (~i + 1)) ++removed_tree_[i];
  pages_[slot].clear();
  ++removed_count_;
}

void TSrecFile::Compact() const {
  if (removed_count_ == 0) return;
  std::erase_if(pages_, [](const std::string& entry) { return entry.empty(); });
  index_.clear();
  for (size_t slot = 0; slot < pages_.size(); ++slot) {
    index_[HexToIntDef(pages_[slot].substr(0, kKeySize), 0)] = slot;
  }
  removed_tree_.clear();
  removed_count_ = 0;
}

int32_t TSrecFile::FindPage(uint32_t address) const {
  const auto it = index_.find(address >> 8);
  if (it == index_.end()) return -1;
  if (removed_count_ == 0) return static_cast<int32_t>(it->second);
  return static_cast<int32_t>(it->second) - RemovedBefore(it->second);
}

std::string TSrecFile::ReadPage(uint32_t address) const {
  std::string entry;
  LoadPage(address, entry);
  return entry;
}

void TSrecFile::LoadPage(uint32_t address, std::string& entry) const {
  const auto it = index_.find(address >> 8);
  if (it != index_.end()) {
    entry.assign(pages_[it->second]);
  } else {
    entry.assign(kEntrySize, '\xFF');
    WriteKey(entry.data(), address);
  }
}

void TSrecFile::WritePage(uint32_t page_base, const std::string& entry) {
  // A copy: the entry may be one of Pages() itself, which storing can move.
  std::array<char, kPageSize> data;
  data.fill('\xFF');
  if (entry.size() > kKeySize) entry.copy(data.data(), kPageSize, kKeySize);
  StorePage(page_base, std::string_view(data.data(), data.size()));
}

void TSrecFile::StorePage(uint32_t page_base, std::string_view data) {
  const uint32_t page = page_base >> 8;
  const auto it = index_.find(page);

  if (AllErased(data)) {
    if (it != index_.end()) {
      MarkRemoved(it->second);
      index_.erase(it);
    }
    return;
  }

  std::string* stored;
  if (it != index_.end()) {
    stored = &pages_[it->second];
  } else {
    index_.emplace(page, pages_.size());
    pages_.emplace_back();
    stored = &pages_.back();
    if (!removed_tree_.empty()) {
      // Extend the Fenwick tree by one live slot: its node covers (i - lowbit(i), i].
      const size_t i = pages_.size();
      const size_t low = i - (i & (~i + 1));
      removed_tree_.push_back(RemovedBefore(i - 1) - RemovedBefore(low));
    }
  }
  stored->resize(kEntrySize);
  WriteKey(stored->data(), page_base);
  stored->replace(kKeySize, kPageSize, data);

  const auto base = static_cast<int32_t>(page_base);
  if (low_address_ == 0) low_address_ = base;
  if (base < low_address_) low_address_ = base;
  const auto last = static_cast<int32_t>(page_base + 255u);
  if (last > high_address_) high_address_ = last;
}

std::string TSrecFile::SetPageByte(uint32_t address, const std::string& entry, uint8_t value) {
  std::string result = entry;
  const size_t pos = kKeySize + (address & 0xFF);
  if (pos < result.size()) result[pos] = static_cast<char>(value);
  return result;
}

void TSrecFile::ParseLine(const std::string& line) {
  NoteLine(line);
}

void TSrecFile::NoteLine(std::string_view line) {
  const char* damage = ParseRecord(line);
  if (damage != nullptr && damaged_line_ == 0) {
    damaged_line_ = lines_seen_;
    damage_reason_ = damage;
  }
}

const char* TSrecFile::ParseRecord(std::string_view line) {
  ++lines_seen_;
  const size_t len = line.size();
  // Blank lines separate nothing and carry nothing.
  if (std::all_of(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t'; })) {
    return nullptr;
  }
  if (len < 2 || line[0] != 'S' || line[1] < '0' || line[1] > '9') {
    return "not an S-record line";
  }
  // Type, then count, address, data and checksum as hex pairs. The checksum makes the low byte
  // of the sum of every pair FF.
  uint32_t sum = 0;
  for (size_t i = 2; i < len; ++i) {
    if (kDigitValues[static_cast<unsigned char>(line[i])] == 255) return "bad hex digit";
  }
  if ((len - 2) % 2 != 0) return "odd number of hex digits";
  if (len < 6) return "record too short";
  for (size_t i = 2; i < len; i += 2) sum += HexPair(line, i);
  const uint32_t count = HexField(line.substr(2, 2));
  if ((len - 4) / 2 != count) return "record length does not match its count";
  if ((sum & 0xFF) != 0xFF) return "bad checksum";
  // Only S3 records carry data for this store; headers, counts, start addresses and 16- or
  // 24-bit data records are passed over.
  if (line[1] != '3') return nullptr;
  if (count < 5) return count == 4 ? nullptr : "record too short";

  const size_t n = count - 5;
  uint32_t address = HexField(line.substr(4, 8));
  const std::string_view data = line.substr(12, 2 * n);

  // The current page lives in a buffer kept between records, so a record costs no allocation.
  std::string& current = scratch_page_;
  uint32_t base = address & ~0xFFu;
  LoadPage(base, current);
  for (size_t i = 0; i < data.size(); i += 2) {
    if ((address & ~0xFFu) != base) {
      StorePage(base, std::string_view(current).substr(kKeySize));
      base = address & ~0xFFu;
      LoadPage(base, current);
    }
    // The same as SetPageByte, without copying the page for every byte.
    current[kKeySize + (address & 0xFF)] = static_cast<char>(HexPair(data, i));
    ++address;
  }
  StorePage(base, std::string_view(current).substr(kKeySize));
  return nullptr;
}

bool TSrecFile::LoadFromLines(const std::vector<std::string>& lines) {
  Clear();
  for (const std::string& line : lines) NoteLine(line);
  return HasData();
}

bool TSrecFile::LoadFromText(const std::string& text) {
  // Lines end at CR, at LF and at each CR LF pair; the same as splitting into a list first,
  // without holding a second copy of a large image.
  Clear();
  const std::string_view all(text);
  size_t start = 0;
  while (start < all.size()) {
    size_t end = start;
    while (end < all.size() && all[end] != '\r' && all[end] != '\n') ++end;
    NoteLine(all.substr(start, end - start));
    if (end < all.size() && all[end] == '\r' && end + 1 < all.size() && all[end + 1] == '\n') {
      ++end;
    }
    start = end + 1;
  }
  return HasData();
}

bool TSrecFile::LoadFromStream(std::istream& stream) {
  std::string text;
  try {
    text.assign(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
    if (stream.bad()) text.clear();
  } catch (...) {
    text.clear();
  }
  return LoadFromText(text);
}

bool TSrecFile::LoadFromFile(const std::string& file_name) {
  Clear();
  try {
    std::ifstream file(file_name, std::ios::binary);
    if (!file) return false;
    return LoadFromStream(file);
  } catch (...) {
    Clear();
    return false;
  }
}

std::string TSrecFile::MakeRecord(uint32_t address, const std::string& data) {
  size_t first = 0;
  size_t last = data.size();
  while (last - first >= 8 && AllErased(std::string_view(data).substr(first, 8))) {
    first += 8;
    address += 8;
  }
  while (last - first >= 8 && AllErased(std::string_view(data).substr(last - 8, 8))) last -= 8;
  if (first == last) return {};

  std::string record;
  record.reserve(5 + (last - first));
  record.push_back(static_cast<char>((last - first + 5) & 0xFF));
  record += IntToBytesBE(address, 4);
  record.append(data, first, last - first);
  const uint32_t checksum = 255u - ByteSum(record, true);
  return "S3" + BytesToHex(record, false) +
         BytesToHex(std::string(1, static_cast<char>(checksum)), false);
}

void TSrecFile::SaveToLines(std::vector<std::string>& target, uint8_t size) {
  Compact();
  std::sort(pages_.begin(), pages_.end(), [](const std::string& a, const std::string& b) {
    return std::string_view(a).substr(0, kKeySize) < std::string_view(b).substr(0, kKeySize);
  });
  for (size_t slot = 0; slot < pages_.size(); ++slot) {
    index_[HexToIntDef(pages_[slot].substr(0, kKeySize), 0)] = slot;
  }

  // An S3 count byte covers 4 address bytes, the data and the checksum, so one line carries at
  // most 250 data bytes; larger sizes are cut at that.
  const size_t piece = size == 0 ? 64 : std::min<size_t>(size, 250);
  for (const std::string& entry : pages_) {
    const uint32_t base = HexToIntDef(entry.substr(0, kKeySize), 0) << 8;
    for (size_t offset = 0; offset < kPageSize; offset += piece) {
      std::string record =
          MakeRecord(base + static_cast<uint32_t>(offset), entry.substr(kKeySize + offset, piece));
      if (!record.empty()) target.push_back(std::move(record));
    }
  }
}

}  // namespace velta
