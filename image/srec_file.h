// The S-record page store: a firmware image held as sparse 256-byte pages keyed by address,
// filled from S3 record text and cut back into S3 record lines of a chosen data size.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velta {

class TSrecFile {
 public:
  // An empty name gives an empty store; a non-empty one is loaded with LoadFromFile.
  explicit TSrecFile(const std::string& file_name = "");
  ~TSrecFile();

  void Clear();
  bool HasData() const;
  // Lowest page base written with data since the last Clear; 0 means none yet.
  int32_t LowAddress() const;
  // Last address (base + 255) of the highest page written with data; 0 means none yet.
  int32_t HighAddress() const;

  // Position in Pages of the entry for the address's page, or -1.
  int32_t FindPage(uint32_t address) const;
  // The stored entry of the address's page, or a fresh blank one (not stored).
  std::string ReadPage(uint32_t address) const;
  // Stores, replaces or removes (when all its data bytes are 0xFF) the page at page_base.
  // The stored entry always carries the key of page_base followed by the entry's 256 data
  // bytes, so the store keeps one entry per key whatever the caller passes.
  void WritePage(uint32_t page_base, const std::string& entry);
  static std::string SetPageByte(uint32_t address, const std::string& entry, uint8_t value);

  // Merges one S3 record. A line that is not a well-formed S-record (see Damaged) stores
  // nothing and marks the store damaged; other record types and blank lines are passed over.
  void ParseLine(const std::string& line);
  bool LoadFromLines(const std::vector<std::string>& lines);
  bool LoadFromText(const std::string& text);
  bool LoadFromStream(std::istream& stream);
  bool LoadFromFile(const std::string& file_name);

  // True when a line since the last Clear was not a well-formed S-record: not "S" and a type
  // digit, a character that is not a hex digit, an odd digit count, a length that disagrees
  // with its count, or a bad checksum. A damaged image must not be programmed, not even in
  // part: the bytes of the damaged line are missing from it.
  bool Damaged() const { return damaged_line_ != 0; }
  // The first damaged line: its number, counted from 1 since the last Clear, and what is wrong
  // with it ("bad checksum"). 0 and empty when none.
  size_t DamagedLine() const { return damaged_line_; }
  const std::string& DamageReason() const { return damage_reason_; }

  static std::string MakeRecord(uint32_t address, const std::string& data);
  void SaveToLines(std::vector<std::string>& target, uint8_t size);

  // Page entries: 6 key characters, then 256 data bytes. Insertion order until SaveToLines
  // sorts them by key.
  const std::vector<std::string>& Pages() const;

  static constexpr size_t kKeySize = 6;
  static constexpr size_t kPageSize = 256;
  static constexpr size_t kEntrySize = kKeySize + kPageSize;

 private:
  // Counts the line, checks it and merges it when it is an S3 record; gives what is wrong with
  // it, or nullptr.
  const char* ParseRecord(std::string_view line);
  void NoteLine(std::string_view line);
  void LoadPage(uint32_t address, std::string& entry) const;
  // Stores, replaces or removes the page from its 256 data bytes.
  void StorePage(uint32_t page_base, std::string_view data);
  void Compact() const;
  void MarkRemoved(size_t slot);
  int32_t RemovedBefore(size_t slot) const;

  // Slots in insertion order. A removed page leaves an empty slot behind until the next
  // Compact, so that a removal costs O(log n) instead of shifting every later entry and
  // renumbering the index.
  mutable std::vector<std::string> pages_;
  // Page number (address >> 8) -> slot in pages_ of its live entry.
  mutable std::unordered_map<uint32_t, size_t> index_;
  // Fenwick tree over pages_ counting removed slots, so that a slot's position in the
  // compacted list is slot - (removed slots before it). Empty while nothing was removed.
  mutable std::vector<int32_t> removed_tree_;
  mutable size_t removed_count_ = 0;
  // The page a record is being merged into, reused from record to record.
  std::string scratch_page_;
  int32_t low_address_ = 0;
  int32_t high_address_ = 0;
  size_t lines_seen_ = 0;
  size_t damaged_line_ = 0;
  std::string damage_reason_;
};

}  // namespace velta
