// The S-record page store: a firmware image held as sparse 256-byte pages keyed by address,
// filled from S3 record text and cut back into S3 record lines of a chosen data size.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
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
  void WritePage(uint32_t page_base, const std::string& entry);
  static std::string SetPageByte(uint32_t address, const std::string& entry, uint8_t value);

  void ParseLine(const std::string& line);
  bool LoadFromLines(const std::vector<std::string>& lines);
  bool LoadFromText(const std::string& text);
  bool LoadFromStream(std::istream& stream);
  bool LoadFromFile(const std::string& file_name);

  static std::string MakeRecord(uint32_t address, const std::string& data);
  void SaveToLines(std::vector<std::string>& target, uint8_t size);

  // Page entries: 6 key characters, then 256 data bytes.
  const std::vector<std::string>& Pages() const { return pages_; }

 private:
  std::vector<std::string> pages_;
  int32_t low_address_ = 0;
  int32_t high_address_ = 0;
  // (the implementation may add an index by key here)
};

}  // namespace velta
