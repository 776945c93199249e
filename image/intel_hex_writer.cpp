/*
 * Turns the runs of a memory image into Intel HEX text. Each run is cut into data records, with an
 * extended linear address record (type 04) whenever the upper 16 address bits change, and a fixed
 * end-of-file record closes the text.
 */
#include <algorithm>
#include <string>

#include "convert.h"
#include "firmware_reader.h"

namespace velta {
namespace {

void AppendRecord(std::string& text, uint8_t type, uint16_t address, const std::string& data) {
  std::string record;
  record.push_back(static_cast<char>(data.size()));
  record += IntToBytesBE(address, 2);
  record.push_back(static_cast<char>(type));
  record += data;
  // Brings the byte sum to 0 modulo 256: 02 00 00 04 08 00 sums to 0E, giving F2.
  record.push_back(static_cast<char>((0x100 - (ByteSum(record, true) & 0xFF)) & 0xFF));
  text += ':';
  text += BytesToHex(record, false);
  text += "\r\n";
}

}  // namespace

std::string ToIntelHexText(const TMemoryImage& image, size_t per_line) {
  if (per_line == 0 || per_line > 255) per_line = 16;
  std::string text;
  text.reserve(static_cast<size_t>(image.Size() * 2 + image.Size() / per_line * 13 + 64));
  uint64_t upper = ~uint64_t{0};  // no extended address record written yet
  for (const auto& [start, data] : image.Runs()) {
    size_t offset = 0;
    while (offset < data.size()) {
      const uint64_t address = start + offset;
      if ((address >> 16) != upper) {
        upper = address >> 16;
        AppendRecord(text, 0x04, 0, IntToBytesBE(static_cast<uint32_t>(upper), 2));
      }
      // A record stays inside its 64 KiB segment.
      const size_t room = static_cast<size_t>(0x10000 - (address & 0xFFFF));
      // At 0x0800FFF8 with 16 per line, room is 8, so the other bytes follow under a new upper
      // address.
      const size_t n = std::min({per_line, data.size() - offset, room});
      AppendRecord(text, 0x00, static_cast<uint16_t>(address & 0xFFFF), data.substr(offset, n));
      offset += n;
    }
  }
  text += ":00000001FF\r\n";
  return text;
}

}  // namespace velta
