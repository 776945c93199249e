/*
 * Turns the bytes of a firmware file into a sparse image of 32-bit addresses and turns such an
 * image back into S-record text. A path goes through ReadInputFile, which checks and loads the
 * file, then ReadFirmwareContent, which may supply a base for a raw binary, then ReadFirmware,
 * which recognises the format and hands the content to its parser. The parsers put their bytes in
 * place with TMemoryImage::Write, which merges them into separate runs. A refusal is thrown as
 * TFirmwareError, so a caller gets a whole image or none.
 */
#include "firmware_reader.h"

#include <gelf.h>
#include <libelf.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "convert.h"

namespace velta {
namespace {

// One past the highest 32-bit address. Data may end exactly here, and the value itself needs 64
// bits, so end addresses are computed in uint64_t before they are compared with it.
constexpr uint64_t kAddressSpace = uint64_t{1} << 32;

[[noreturn]] void Fail(const std::string& name, size_t line, const std::string& what) {
  throw TFirmwareError(name + ":" + std::to_string(line) + ": " + what);
}

// The lines of a text file, without CR/LF, with trailing blanks removed.
std::vector<std::string> SplitLines(const std::string& content) {
  // Empty lines stay in the result, so index + 1 is the line number in the file that error
  // messages give.
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    std::string line = content.substr(start, end - start);
    // Only the end is trimmed. A line of nothing but blanks becomes empty, and the record readers
    // skip it.
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
      line.pop_back();
    }
    lines.push_back(std::move(line));
    // For a last line without a newline, end is content.size(), so this steps past the end and
    // stops the loop.
    start = end + 1;
  }
  return lines;
}

// The bytes of the hex text after `skip` characters, or an error naming the line.
std::string HexField(const std::string& name, size_t number, const std::string& line, size_t skip) {
  const std::string hex = line.substr(skip);
  for (char c : hex) {
    if (HexDigitValue(c) == 255) Fail(name, number, "bad hex digit '" + std::string(1, c) + "'");
  }
  if (hex.size() % 2 != 0) Fail(name, number, "odd number of hex digits");
  return HexToBytes(hex, false);
}

// The caller must have checked that offset + count lies within bytes, and count may be at most 4.
// The cast to uint8_t matters where char is signed: F0 would otherwise extend to FFFFFFF0 and
// spoil the higher bytes.
uint32_t BigEndian(const std::string& bytes, size_t offset, size_t count) {
  uint32_t value = 0;
  for (size_t i = 0; i < count; ++i) value = (value << 8) | static_cast<uint8_t>(bytes[offset + i]);
  return value;
}

void WriteChecked(TMemoryImage& image, const std::string& name, size_t number, uint64_t address,
                  const std::string& data) {
  // One byte at FFFFFFFF ends exactly at kAddressSpace and is accepted; two bytes there are
  // refused.
  if (address + data.size() > kAddressSpace) Fail(name, number, "data beyond address FFFFFFFF");
  image.Write(address, data);
}

// Checks a record in full before using it. For S1050800AABB8D the count 5 covers two address
// bytes, two data bytes and the checksum; the six bytes add up to 1FF, whose low byte is FF, and
// AA BB goes to address 0800.
TMemoryImage ReadSrec(const std::string& name, const std::string& content) {
  TMemoryImage image;
  const std::vector<std::string> lines = SplitLines(content);
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    const size_t number = i + 1;
    if (line.empty()) continue;
    // The minimum of four characters guarantees at least one decoded byte, so the count in
    // bytes[0] can be read.
    if (line.size() < 4 || line[0] != 'S' || line[1] < '0' || line[1] > '9') {
      Fail(name, number, "not an S-record line");
    }
    const std::string bytes = HexField(name, number, line, 2);
    const size_t count = static_cast<uint8_t>(bytes[0]);
    if (bytes.size() != count + 1) Fail(name, number, "record length does not match its count");
    if ((ByteSum(bytes, true)) != 0xFF) Fail(name, number, "bad checksum");

    // Width of the address field, indexed by the type digit. S5 and S6 carry a record count in
    // that field, and S7 to S9 a start address.
    static constexpr int kAddressBytes[10] = {2, 2, 3, 4, -1, 2, 3, 4, 3, 2};
    const int address_bytes = kAddressBytes[line[1] - '0'];
    if (address_bytes < 0) Fail(name, number, "unknown record type S4");
    // The count includes the address and the checksum. Without this check BigEndian could read
    // past the record and count - data_start below could wrap around. A count of exactly
    // address_bytes + 1 means no data, which Write ignores.
    if (count < static_cast<size_t>(address_bytes) + 1) Fail(name, number, "record too short");
    if (line[1] < '1' || line[1] > '3') continue;  // header, counts and start addresses
    const uint32_t address = BigEndian(bytes, 1, static_cast<size_t>(address_bytes));
    const size_t data_start = 1 + static_cast<size_t>(address_bytes);
    WriteChecked(image, name, number, address, bytes.substr(data_start, count - data_start));
  }
  return image;
}

// A record is count, two offset bytes, type, data and checksum, hence count + 5 bytes whose sum
// ends in 00. After :020000040800F2 the base is 08000000, so :0400100001020304E2 writes four bytes
// at 08000010.
TMemoryImage ReadIntelHex(const std::string& name, const std::string& content) {
  TMemoryImage image;
  // Stays in force until the next type 02 or 04 record replaces it, so the order of lines matters.
  uint64_t base = 0;
  const std::vector<std::string> lines = SplitLines(content);
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    const size_t number = i + 1;
    if (line.empty()) continue;
    if (line[0] != ':') Fail(name, number, "not an Intel HEX line");
    const std::string bytes = HexField(name, number, line, 1);
    // Must come before the reads of the count, offset and type bytes, which an empty or short
    // record lacks.
    if (bytes.size() < 5) Fail(name, number, "record too short");
    const size_t count = static_cast<uint8_t>(bytes[0]);
    if (bytes.size() != count + 5) Fail(name, number, "record length does not match its count");
    if (ByteSum(bytes, true) != 0) Fail(name, number, "bad checksum");
    const uint32_t offset = BigEndian(bytes, 1, 2);
    const std::string data = bytes.substr(4, count);
    switch (static_cast<uint8_t>(bytes[3])) {
      case 0x00:
        WriteChecked(image, name, number, base + offset, data);
        break;
      case 0x01:
        // Lines after the end-of-file record are not parsed, so nothing in them can cause an
        // error.
        return image;
      case 0x02:
        if (count != 2) Fail(name, number, "segment address record needs 2 bytes");
        // A segment counts in units of 16 bytes: 1000 gives base 10000.
        base = uint64_t{BigEndian(data, 0, 2)} << 4;
        break;
      case 0x04:
        if (count != 2) Fail(name, number, "linear address record needs 2 bytes");
        base = uint64_t{BigEndian(data, 0, 2)} << 16;
        break;
      case 0x03:
      case 0x05:
        break;  // start addresses do not go into flash
      default:
        Fail(name, number, "unknown record type " + BytesToHex(bytes.substr(3, 1), false));
    }
  }
  return image;
}

// Lets unique_ptr release the libelf handle when one of the later checks throws.
struct ElfEnd {
  void operator()(Elf* elf) const { elf_end(elf); }
};

// A 32-bit little-endian ARM executable: the file bytes of every PT_LOAD segment at its
// physical address. That is where the bytes are stored (initialised data is copied to RAM by
// the startup code from there), and what a toolchain's S-record or HEX output holds.
TMemoryImage ReadElf(const std::string& name, const std::string& content) {
  auto fail = [&name](const std::string& what) { throw TFirmwareError(name + ": " + what); };
  // EI_CLASS and EI_DATA lie within these first EI_NIDENT bytes. Testing them before libelf is
  // used gives a message about the actual mismatch.
  if (content.size() < EI_NIDENT) fail("ELF file too short for its header");
  const auto elf_class = static_cast<uint8_t>(content[EI_CLASS]);
  const auto elf_data = static_cast<uint8_t>(content[EI_DATA]);
  if (elf_class == ELFCLASS64) fail("64-bit ELF file; STM32 firmware is a 32-bit ARM executable");
  if (elf_class != ELFCLASS32) fail("ELF file of unknown class " + std::to_string(elf_class));
  if (elf_data == ELFDATA2MSB) fail("big-endian ELF file; STM32 firmware is little-endian");
  if (elf_data != ELFDATA2LSB) fail("ELF file of unknown byte order " + std::to_string(elf_data));

  // libelf requires this call before it opens anything; the static makes it happen once per
  // process.
  static const unsigned kLibelfVersion = elf_version(EV_CURRENT);
  if (kLibelfVersion == EV_NONE) fail("libelf refuses its version");
  auto damaged = [&fail]() { fail(std::string("damaged ELF file: ") + elf_errmsg(-1)); };
  std::string buffer = content;  // libelf takes a writable image
  // The handle works on buffer's memory, so buffer is declared first and therefore destroyed last.
  const std::unique_ptr<Elf, ElfEnd> elf(elf_memory(buffer.data(), buffer.size()));
  if (!elf || elf_kind(elf.get()) != ELF_K_ELF) damaged();
  const Elf32_Ehdr* header = elf32_getehdr(elf.get());
  if (!header) damaged();
  if (header->e_type == ET_REL) {
    fail("relocatable ELF object (ET_REL), not a linked executable: give the linker's output");
  }
  // Shared objects and position-independent executables (ET_DYN) are refused here too.
  if (header->e_type != ET_EXEC) {
    fail("ELF file of type " + std::to_string(header->e_type) + ", not an executable (ET_EXEC)");
  }
  if (header->e_machine != EM_ARM) {
    fail("ELF file for machine " + std::to_string(header->e_machine) + ", not ARM");
  }
  size_t count = 0;
  if (elf_getphdrnum(elf.get(), &count) != 0) damaged();
  // With no program headers libelf returns null, which would look like damage. Such a file goes on
  // to the "no loadable bytes" error instead.
  const Elf32_Phdr* segments = count > 0 ? elf32_getphdr(elf.get()) : nullptr;
  if (count > 0 && !segments) damaged();

  TMemoryImage image;
  for (size_t i = 0; i < count; ++i) {
    const Elf32_Phdr& s = segments[i];
    // A segment without file bytes, such as one holding only zero-initialised data, has nothing to
    // store. Where memory size exceeds file size, only the file part is written.
    if (s.p_type != PT_LOAD || s.p_filesz == 0) continue;
    const std::string where = "program header " + std::to_string(i) + ": ";
    // Widened before adding: in 32 bits, offset FFFFFFFF plus size 2 would wrap to 1 and pass.
    if (uint64_t{s.p_offset} + s.p_filesz > content.size()) {
      fail(where + "segment beyond the end of the file");
    }
    if (uint64_t{s.p_paddr} + s.p_filesz > kAddressSpace) {
      fail(where + "segment beyond address FFFFFFFF");
    }
    image.Write(s.p_paddr, content.substr(s.p_offset, s.p_filesz));
  }
  if (image.Empty()) fail("ELF file has no loadable bytes (no PT_LOAD segment with file contents)");
  return image;
}

bool NamedBin(const std::string& path) {
  const std::string name = std::filesystem::path(path).filename().string();
  // The name needs something before the extension, so a file called just ".bin" does not count.
  if (name.size() <= 4) return false;
  std::string ext = name.substr(name.size() - 4);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".bin";
}

// `what` follows the word "bytes": empty for the size of a file, " of data" for the size of an
// image.
std::string TooLarge(uint64_t bytes, uint64_t largest_flash, const char* what) {
  return std::to_string(bytes) + " bytes" + what +
         ", more than the largest flash of any supported chip (" + std::to_string(largest_flash) +
         " bytes)";
}

}  // namespace

// Keeps the runs apart: no two overlap or touch, so neighbouring data always ends up in one run.
// The address range is not checked here; the callers above check it before they write.
void TMemoryImage::Write(uint64_t address, const std::string& bytes) {
  if (bytes.empty()) return;
  const uint64_t end = address + bytes.size();
  auto it = runs_.upper_bound(address);
  if (it != runs_.begin()) {
    auto previous = std::prev(it);
    // Only the run just before can hold or touch the address, as runs never overlap. The >= also
    // takes a run that ends exactly at it, so consecutive records extend one run.
    if (previous->first + previous->second.size() >= address) it = previous;
  }
  // A gap remains on both sides, so the bytes become a run of their own. A run starting exactly at
  // `end` touches and is merged below.
  if (it == runs_.end() || it->first > end) {
    runs_.emplace(address, bytes);
    return;
  }
  // The nearest run starts inside or right behind the new data. An empty run is put in front of
  // it, and the loop below absorbs the old one.
  if (it->first > address) it = runs_.emplace(address, std::string()).first;

  // Grow the run in place (appending keeps sequential input linear), write the bytes over it,
  // then absorb the runs it now reaches: their bytes under the new data are replaced.
  std::string& data = it->second;
  const uint64_t base = it->first;
  if (base + data.size() < end) data.resize(end - base);
  data.replace(address - base, bytes.size(), bytes);
  // With runs 100-103 and 108-111, writing 8 bytes at 102 grows the first run to 100-109. The
  // second has 2 bytes covered, so its last 2 are appended and it is erased, leaving 100-111.
  // Erasing a map entry leaves `it` and `data` valid.
  for (auto next = std::next(it); next != runs_.end() && next->first <= base + data.size();) {
    const uint64_t covered = base + data.size() - next->first;
    if (next->second.size() > covered) data.append(next->second, covered);
    next = runs_.erase(next);
  }
}

// Counts stored bytes, not the span from first to last address: gaps add nothing.
uint64_t TMemoryImage::Size() const {
  uint64_t size = 0;
  for (const auto& run : runs_) size += run.second.size();
  return size;
}

TFirmwareKind DetectFirmwareKind(const std::string& content) {
  // Content shorter than four bytes simply compares unequal.
  if (content.compare(0, 4, ELFMAG, SELFMAG) == 0) return TFirmwareKind::kElf;
  const size_t first = content.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return TFirmwareKind::kBinary;
  if (content[first] == ':') return TFirmwareKind::kIntelHex;
  // The digit is required, so text that merely begins with the letter S is still a binary.
  if (content[first] == 'S' && first + 1 < content.size() && content[first + 1] >= '0' &&
      content[first + 1] <= '9') {
    return TFirmwareKind::kSrec;
  }
  return TFirmwareKind::kBinary;
}

TMemoryImage ReadFirmware(const std::string& name, const std::string& content,
                          std::optional<uint32_t> binary_base) {
  TMemoryImage image;
  const TFirmwareKind kind = DetectFirmwareKind(content);
  if (binary_base) {
    if (kind == TFirmwareKind::kElf) {
      throw TFirmwareError(name +
                           ": an ELF file, which places itself by its program headers; a base "
                           "address is only for a raw binary");
    }
    // Records given with a base would be programmed as their own text. A file that only
    // begins like records but does not read as them is data, and is taken raw.
    if (kind == TFirmwareKind::kIntelHex || kind == TFirmwareKind::kSrec) {
      const bool hex = kind == TFirmwareKind::kIntelHex;
      // A trial parse: its image is thrown away and only whether it throws counts. A binary whose
      // first byte happens to be 3A, a colon, fails it and is accepted as data.
      bool records = true;
      try {
        hex ? ReadIntelHex(name, content) : ReadSrec(name, content);
      } catch (const TFirmwareError&) {
        records = false;
      }
      if (records) {
        throw TFirmwareError(name + ": looks like " + (hex ? "an Intel HEX" : "an S-record") +
                             " file, which carries its own addresses; --base is for raw "
                             "binaries only (leave it out for this file)");
      }
    }
    // The sum is made in 64 bits: base FFFFFFF0 takes 16 bytes, and a 17th is refused.
    if (*binary_base + uint64_t{content.size()} > kAddressSpace) {
      throw TFirmwareError(name + ": binary does not fit below address FFFFFFFF at that base");
    }
    image.Write(*binary_base, content);
  } else {
    switch (kind) {
      case TFirmwareKind::kSrec:
        image = ReadSrec(name, content);
        break;
      case TFirmwareKind::kIntelHex:
        image = ReadIntelHex(name, content);
        break;
      case TFirmwareKind::kElf:
        image = ReadElf(name, content);
        break;
      case TFirmwareKind::kBinary:
        throw TFirmwareError(name +
                             ": not an S-record, Intel HEX or ELF file (a raw binary needs "
                             "--base ADDR or a name ending in .bin)");
    }
  }
  // Reached by record files that hold only headers, counts or start addresses, and by empty
  // content given with a base.
  if (image.Empty()) throw TFirmwareError(name + ": no data");
  return image;
}

std::string ReadInputFile(const std::string& path, uint64_t max_bytes) {
  auto fail = [&path](const std::string& what) { throw TFirmwareError(path + ": " + what); };
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(path, error);
  if (error) fail(error.message());
  if (std::filesystem::is_directory(status)) fail("a folder, not a firmware file");
  if (!std::filesystem::is_regular_file(status)) fail("not a regular file");
  const uint64_t size = std::filesystem::file_size(path, error);
  if (error) fail(error.message());
  if (size == 0) fail("empty file");
  // Tested on the size the file system reports, so an oversized file is never loaded into memory.
  if (size > max_bytes) fail(TooLarge(size, max_bytes, ""));

  std::ifstream file(path, std::ios::binary);
  if (!file) fail(std::strerror(errno));
  std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) fail("read error");
  // The file can have been emptied since its size was taken.
  if (content.empty()) fail("empty file");
  return content;
}

TMemoryImage ReadFirmwareContent(const std::string& path, const std::string& content,
                                 std::optional<uint32_t> binary_base, uint64_t largest_flash) {
  // An ELF file named .bin gets no default base, because ReadFirmware refuses ELF content that
  // comes with one.
  if (!binary_base && NamedBin(path) && DetectFirmwareKind(content) != TFirmwareKind::kElf) {
    binary_base = kDefaultBinaryBase;
  }
  TMemoryImage image = ReadFirmware(path, content, binary_base);
  // Counts decoded bytes, since record text and ELF files are larger than the data they carry.
  if (image.Size() > largest_flash) {
    throw TFirmwareError(path + ": " + TooLarge(image.Size(), largest_flash, " of data"));
  }
  return image;
}

TMemoryImage ReadFirmwareFile(const std::string& path, std::optional<uint32_t> binary_base,
                              uint64_t largest_flash) {
  // A raw binary is exactly as large as its data: refuse an oversized one before reading it.
  const bool raw = binary_base || NamedBin(path);
  // Other formats get no limit here, as their file size says little about their data;
  // ReadFirmwareContent checks the image afterwards.
  const std::string content =
      ReadInputFile(path, raw ? largest_flash : std::numeric_limits<uint64_t>::max());
  return ReadFirmwareContent(path, content, binary_base, largest_flash);
}

std::string ToS3Text(const TMemoryImage& image, size_t per_line) {
  // The count byte holds at most 255, of which 4 go to the address and 1 to the checksum, leaving
  // 250. Zero would keep the loop below from advancing. Either case falls back to 32.
  if (per_line == 0 || per_line > 250) per_line = 32;
  std::string text;
  // Two characters per data byte plus a margin over the 16 other characters of a record. It is
  // only an estimate: many short runs need more lines, and the string then grows.
  text.reserve(static_cast<size_t>(image.Size() * 2 + image.Size() / per_line * 18 + 64));
  for (const auto& [start, data] : image.Runs()) {
    // Records start afresh at the beginning of a run, so gaps are left out and not filled.
    for (size_t offset = 0; offset < data.size(); offset += per_line) {
      const std::string chunk = data.substr(offset, per_line);
      std::string record;
      record.push_back(static_cast<char>(chunk.size() + 5));
      record += IntToBytesBE(static_cast<uint32_t>(start + offset), 4);
      record += chunk;
      // Added last, because it covers the count, address and data before it. AA BB at 08000000
      // gives 07 08 00 00 00 AA BB with sum 174, so the checksum is FF - 74 = 8B.
      record.push_back(static_cast<char>(0xFF - ByteSum(record, true)));
      text += "S3";
      text += BytesToHex(record, false);
      text += "\r\n";
    }
  }
  // Start address 0, as the image keeps none; the checksum is FF - 05 = FA. An empty image gives
  // this line alone.
  text += "S70500000000FA\r\n";
  return text;
}

}  // namespace velta
