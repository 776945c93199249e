// Rules every production front-end applies the same way: how a record size becomes the records
// and writes, how a serial number is written and where it may go, which ports are the same.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velta::production {

struct Image;

// Data bytes per Write Memory record a front-end offers: 64, 128 or 256.
inline constexpr uint32_t kMinRecordSize = 64;
inline constexpr uint32_t kMaxRecordSize = 256;

// How a record size is programmed. The image is cut into 64-byte records and those that
// continue each other are joined into writes of up to the record size (an S3 line carries at
// most 250 bytes, so a 256-byte write is always a join). A run on a damaging line stops joining
// and writes each 64-byte record alone.
struct RecordPlan {
  uint32_t record_cut = 64;      // data bytes per record of the image
  uint32_t max_write_bytes = 0;  // records joined into writes up to this size (0: none)
};
RecordPlan PlanRecords(uint32_t record_size);

// How a serial number is written: 4 bytes least significant first, or N decimal ASCII digits
// with leading zeros.
struct SerialFormat {
  enum class Kind { kU32Le, kAscii };
  Kind kind = Kind::kU32Le;
  uint32_t digits = 0;  // kAscii
};

// The bytes of a serial number as the format writes them: always the format's width. Throws
// std::out_of_range for a number that does not fit (negative, over 32 bits for u32le, more
// digits than ascii:N has): cut short it would repeat another board's number, and longer it
// would overwrite the bytes after the field.
std::string SerialBytes(int64_t serial, const SerialFormat& format);

// True when every byte a serial number of this format takes at `at` is an erased (0xFF) byte
// of the image: the number never overwrites the image's code or data.
bool SerialLandsOnErased(const Image& image, uint32_t at, const SerialFormat& format);

// The first port of the list that names a device given before it ("COM3" and the device it
// maps to are the same port), or nullopt. The same device opened twice could only fail.
std::optional<std::string> FirstDuplicatePort(const std::vector<std::string>& ports);
// Every port of the list that names a device given before it, as (index of the first,
// index of the repeat): the slots of a station that would share a device.
std::vector<std::pair<size_t, size_t>> SharedPorts(const std::vector<std::string>& ports);

}  // namespace velta::production
