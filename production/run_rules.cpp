/*
 * Pure calculations on options and a loaded image, with no state kept between calls. SerialBytes
 * is the one place that fixes a serial field's width, and SerialLandsOnErased measures with it, so
 * the check and the written bytes agree. FirstDuplicatePort is likewise a view of SharedPorts.
 */
#include "run_rules.h"

#include <algorithm>
#include <map>
#include <stdexcept>

#include "com_table.h"
#include "image_source.h"
#include "text.h"

namespace velta::production {

RecordPlan PlanRecords(uint32_t record_size) {
  RecordPlan plan;
  plan.record_cut = kMinRecordSize;
  // A size of 256 gives writes of up to 256 bytes, joined from 64-byte records; 64 gives 0, since
  // one record already fills the write.
  plan.max_write_bytes = record_size > kMinRecordSize ? record_size : 0;
  return plan;
}

std::string SerialBytes(int64_t serial, const SerialFormat& format) {
  if (format.kind == SerialFormat::Kind::kU32Le) {
    if (serial < 0 || serial > int64_t{0xFFFFFFFF})
      throw std::out_of_range(
          Cat({"serial number ", std::to_string(serial), " does not fit u32le"}));
    std::string bytes;
    // 0x01020304 becomes the bytes 04 03 02 01.
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((serial >> (8 * i)) & 0xFF));
    return bytes;
  }
  std::string digits = std::to_string(serial);
  if (serial < 0 || digits.size() > format.digits)
    throw std::out_of_range(
        Cat({"serial number ", digits, " does not fit ascii:", std::to_string(format.digits)}));
  // The size check above keeps this subtraction from wrapping; with 6 digits, 42 becomes "000042".
  digits.insert(0, format.digits - digits.size(), '0');
  return digits;
}

bool SerialLandsOnErased(const Image& image, uint32_t at, const SerialFormat& format) {
  const auto length = static_cast<uint32_t>(SerialBytes(0, format).size());
  // Counted in 64 bits: for four bytes at 0xFFFFFFFE a 32-bit end would wrap to 2, and the loop
  // would accept the field without looking at it.
  for (uint64_t a = at; a < uint64_t{at} + length; ++a) {
    const auto address = static_cast<uint32_t>(a);
    const std::string page = image.srec.ReadPage(address);
    if (page[TSrecFile::kKeySize + (address & 0xFF)] != '\xFF') return false;
  }
  return true;
}

std::vector<std::pair<size_t, size_t>> SharedPorts(const std::vector<std::string>& ports) {
  std::map<std::string, size_t> seen;
  std::vector<std::pair<size_t, size_t>> shared;
  for (size_t i = 0; i < ports.size(); ++i) {
    // By the node each name resolves to: a COM name, its device, and a stable link to it
    // (/dev/serial/by-path/...) are one port.
    const auto [at, fresh] = seen.emplace(PortIdentity(ports[i]), i);
    // emplace keeps the first index, so for ports A, B, A, A the pairs are (0, 2) and (0, 3).
    if (!fresh) shared.emplace_back(at->second, i);
  }
  return shared;
}

std::optional<std::string> FirstDuplicatePort(const std::vector<std::string>& ports) {
  const auto shared = SharedPorts(ports);
  if (shared.empty()) return std::nullopt;
  return ports[shared.front().second];
}

}  // namespace velta::production
