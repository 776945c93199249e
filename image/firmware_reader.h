// Reads a firmware file (Motorola S-records S1/S2/S3, Intel HEX, or a raw binary at a given
// base address) into a sparse memory image and writes it back as S3 record text.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

namespace velta {

// A firmware input that cannot be read: the message names the file and, where it applies, the
// line, as "file:line: what".
class TFirmwareError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Bytes by address, in runs: start address -> contiguous bytes. Later data overwrites earlier.
class TMemoryImage {
 public:
  void Write(uint64_t address, const std::string& bytes);
  bool Empty() const { return runs_.empty(); }
  uint64_t Size() const;
  const std::map<uint64_t, std::string>& Runs() const { return runs_; }

 private:
  std::map<uint64_t, std::string> runs_;
};

enum class TFirmwareKind { kSrec, kIntelHex, kBinary };

// Recognises S-record and Intel HEX text by their first non-blank line; anything else is a
// binary, which needs a base address.
TFirmwareKind DetectFirmwareKind(const std::string& content);

// Parses `content` (named `name` in messages). Throws TFirmwareError.
TMemoryImage ReadFirmware(const std::string& name, const std::string& content,
                          std::optional<uint32_t> binary_base);

// The image as S3 records of up to `per_line` data bytes, lines ending in CR LF, closed by an
// S7 record.
std::string ToS3Text(const TMemoryImage& image, size_t per_line = 32);

// The image as Intel HEX: an extended linear address record (type 04) wherever the upper 16
// address bits change, data records (type 00) of up to `per_line` bytes that never cross a
// 64 KiB boundary, lines ending in CR LF, closed by the end-of-file record.
std::string ToIntelHexText(const TMemoryImage& image, size_t per_line = 16);

}  // namespace velta
