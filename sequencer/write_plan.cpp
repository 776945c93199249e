#include "write_plan.h"

#include "convert.h"

namespace velta::write_plan {

namespace {

uint32_t Field(std::string_view text) {
  return HexToIntDef(text, 0);
}

// Appends `count` data bytes of a record's body as spaced hex.
void AppendBody(std::string& data, std::string_view body, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    if (!data.empty()) data.push_back(' ');
    AppendHexByte(data, static_cast<uint8_t>(Field(body.substr(0, 2))));
    body.remove_prefix(body.size() < 2 ? body.size() : 2);
  }
}

}  // namespace

Write NextRecordJoined(const std::vector<std::string>& lines, int32_t& step, uint32_t join_limit,
                       std::string& data) {
  Write write;
  data.clear();
  while (step >= 0 && static_cast<size_t>(step) < lines.size() && write.bytes == 0) {
    const std::string_view line(lines[static_cast<size_t>(step)]);
    if (line.size() > 8 && line.substr(0, 2) == "S3") {
      const uint32_t count = Field(line.substr(2, 2));
      // A count below 5 has no data bytes; it would otherwise wrap to a huge byte count.
      write.bytes = count > 5 ? count - 5 : 0;
      write.address = Field(line.substr(4, 8));
      AppendBody(data, line.size() > 12 ? line.substr(12) : std::string_view(), write.bytes);
    }
    if (write.bytes == 0) ++step;  // not a record: skip the line
  }
  write.records = write.bytes != 0 ? 1 : 0;
  // Records that continue this one at the next address join it, up to join_limit: one write
  // and one read-back where the record format allows fewer bytes per line.
  while (write.bytes != 0 && join_limit > write.bytes) {
    const size_t next = static_cast<size_t>(step) + static_cast<size_t>(write.records);
    if (next >= lines.size()) break;
    const std::string_view line(lines[next]);
    if (line.size() <= 12 || line.substr(0, 2) != "S3") break;
    const uint32_t count = Field(line.substr(2, 2));
    const uint32_t more = count > 5 ? count - 5 : 0;
    if (more == 0 || Field(line.substr(4, 8)) != write.address + write.bytes ||
        write.bytes + more > join_limit) {
      break;
    }
    AppendBody(data, line.substr(12), more);
    write.bytes += more;
    ++write.records;
  }
  return write;
}

bool ProgrammedBeyondImage(std::string_view read_back, std::string_view written) {
  // Both texts are spaced hex of the same bytes ("11 22 33"): digit pairs at every third place.
  if (read_back.size() != written.size()) return false;
  for (size_t at = 0; at + 1 < read_back.size(); at += 3) {
    const uint8_t flash =
        static_cast<uint8_t>(HexDigitValue(read_back[at]) << 4 | HexDigitValue(read_back[at + 1]));
    const uint8_t image =
        static_cast<uint8_t>(HexDigitValue(written[at]) << 4 | HexDigitValue(written[at + 1]));
    if ((image & ~flash) != 0) return true;
  }
  return false;
}

int32_t BytesWithBitsCleared(std::string_view read_back, std::string_view written) {
  if (read_back.size() != written.size()) return -1;
  int32_t differing = 0;
  for (size_t at = 0; at + 1 < read_back.size(); at += 3) {
    const uint8_t flash =
        static_cast<uint8_t>(HexDigitValue(read_back[at]) << 4 | HexDigitValue(read_back[at + 1]));
    const uint8_t image =
        static_cast<uint8_t>(HexDigitValue(written[at]) << 4 | HexDigitValue(written[at + 1]));
    if (flash == image) continue;
    if ((flash & ~image) != 0) return -1;
    ++differing;
  }
  return differing;
}

int32_t RewriteStart(const std::vector<std::string>& lines, uint32_t from) {
  uint64_t previous_end = 0;
  int32_t start = -2;  // not found yet
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line(lines[i]);
    if (line.size() <= 12 || line.substr(0, 2) != "S3") continue;
    const uint32_t count = Field(line.substr(2, 2));
    if (count <= 5) continue;
    const uint64_t address = Field(line.substr(4, 8));
    const uint64_t end = address + (count - 5);
    if (address < previous_end) return -1;
    previous_end = end;
    if (start == -2 && end > from) {
      if (address < from) return -1;
      start = static_cast<int32_t>(i);
    }
  }
  return start == -2 ? static_cast<int32_t>(lines.size()) : start;
}

void AlignRecord(Write& write, std::string& data, uint32_t granule, const TSrecFile& image) {
  if (granule <= 1 || (granule & (granule - 1)) != 0) return;
  const uint32_t start = write.address & ~(granule - 1);
  const uint32_t end = write.address + write.bytes;
  const uint32_t aligned_end = (end + granule - 1) & ~(granule - 1);
  if (start == write.address && aligned_end == end) return;
  // A write carries at most 256 bytes.
  if (aligned_end - start > 256 || aligned_end < start) return;

  // The widening bytes are the image's own (0xFF where it has none), so writing them changes
  // nothing the image does not hold. Records of the page store start and end on 8-byte steps
  // inside 64-byte pieces, so a widening never leaves the record's page.
  std::string page;
  uint32_t page_base = 1;  // no page loaded yet (a page base has its low 8 bits clear)
  auto image_byte = [&](uint32_t at) {
    if ((at & ~0xFFu) != page_base) {
      page_base = at & ~0xFFu;
      page = image.ReadPage(at);
    }
    return static_cast<uint8_t>(page[TSrecFile::kKeySize + (at & 0xFF)]);
  };
  std::string before;
  for (uint32_t at = start; at < write.address; ++at) {
    AppendHexByte(before, image_byte(at));
    before.push_back(' ');
  }
  data.insert(0, before);
  for (uint32_t at = end; at < aligned_end; ++at) {
    data.push_back(' ');
    AppendHexByte(data, image_byte(at));
  }
  write.address = start;
  write.bytes = aligned_end - start;
}

}  // namespace velta::write_plan
