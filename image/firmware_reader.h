// Reads a firmware file (Motorola S-records S1/S2/S3, Intel HEX, a 32-bit little-endian ARM
// ELF executable, or a raw binary at a given base address) into a sparse memory image and
// writes it back as S3 record text.
#pragma once

#include <cstdint>
#include <limits>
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

enum class TFirmwareKind { kSrec, kIntelHex, kElf, kBinary };

// Where a raw binary goes when its file name ends in ".bin" and no base was given.
inline constexpr uint32_t kDefaultBinaryBase = 0x08000000;

// Recognises an ELF file by its magic bytes, S-record and Intel HEX text by their first
// non-blank line; anything else is a binary, which needs a base address.
TFirmwareKind DetectFirmwareKind(const std::string& content);

// Parses `content` (named `name` in messages). With `binary_base` the content is a raw binary
// at that address (an ELF file, or one that reads whole as Intel HEX or S-records, is refused:
// it carries its own addresses); without it, an
// S-record, Intel HEX or ELF file, anything else refused. An ELF file gives the file bytes of
// its PT_LOAD segments at their physical (load) addresses. Throws TFirmwareError.
TMemoryImage ReadFirmware(const std::string& name, const std::string& content,
                          std::optional<uint32_t> binary_base);

// The whole content of the input file at `path`. Refuses, naming the file: a folder, anything
// but a regular file (a device or a pipe could be read forever), a file that cannot be read,
// an empty one, and one larger than `max_bytes` (the largest flash a firmware could fill).
// Throws TFirmwareError.
std::string ReadInputFile(const std::string& path,
                          uint64_t max_bytes = std::numeric_limits<uint64_t>::max());

// Parses the content of the firmware file `path` as ReadFirmware does, except that a file of
// no known format is a raw binary at kDefaultBinaryBase when its name ends in ".bin" (any case)
// and no base was given. Refuses an image with more data than `largest_flash` bytes.
TMemoryImage ReadFirmwareContent(const std::string& path, const std::string& content,
                                 std::optional<uint32_t> binary_base, uint64_t largest_flash);

// ReadInputFile then ReadFirmwareContent; a file that will be read as a raw binary is refused
// before it is read when it is larger than `largest_flash`.
TMemoryImage ReadFirmwareFile(const std::string& path, std::optional<uint32_t> binary_base,
                              uint64_t largest_flash);

// The image as S3 records of up to `per_line` data bytes, lines ending in CR LF, closed by an
// S7 record.
std::string ToS3Text(const TMemoryImage& image, size_t per_line = 32);

// The image as Intel HEX: an extended linear address record (type 04) wherever the upper 16
// address bits change, data records (type 00) of up to `per_line` bytes that never cross a
// 64 KiB boundary, lines ending in CR LF, closed by the end-of-file record.
std::string ToIntelHexText(const TMemoryImage& image, size_t per_line = 16);

}  // namespace velta
