#include "image_source.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>

#include "embedded_image.h"
#include "embedded_resource.h"
#include "firmware_reader.h"
#include "production_log.h"
#include "run_rules.h"
#include "text.h"

namespace velta::production {

namespace {

std::string ReadWhole(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    std::string message = path;
    message.append(": ");
    message.append(std::strerror(errno));
    throw ImageError(message);
  }
  std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) throw ImageError(Cat({path, ": read error"}));
  return content;
}

// Names that promise text records: such a file that reads as binary is a broken one, not a
// binary to program.
bool NamedAsRecords(const std::string& path) {
  static const char* const kExtensions[] = {".hex", ".ihex", ".ihx", ".s19", ".s28",
                                            ".s37", ".srec", ".mot", ".s"};
  std::string lower;
  for (const char c : path)
    lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  for (const char* ext : kExtensions) {
    const size_t n = std::strlen(ext);
    if (lower.size() > n && lower.compare(lower.size() - n, n, ext) == 0) return true;
  }
  return false;
}

}  // namespace

void CountImageBytes(Image& image) {
  image.bytes_before.assign(1, 0);
  for (const std::string& line : image.records) {
    uint64_t bytes = 0;
    if (line.size() > 12 && line.compare(0, 2, "S3") == 0) {
      const unsigned long count = std::strtoul(line.substr(2, 2).c_str(), nullptr, 16);
      bytes = count > 5 ? count - 5 : 0;
    }
    image.bytes_before.push_back(image.bytes_before.back() + bytes);
  }
}

void LoadImage(const ImageSpec& spec, Image& image) {
  image.srec.Clear();
  image.records.clear();
  const auto record_cut = static_cast<uint8_t>(PlanRecords(spec.record_size).record_cut);
  if (spec.path.empty()) {
    image.name = "built-in";
    try {
      LoadImageRecords(ReadResource("progkz_dat"), image.srec, image.records);
    } catch (const std::exception& e) {
      throw ImageError(std::string("built-in image: ") + e.what());
    }
    if (image.srec.Damaged()) {
      throw ImageError(Cat({"built-in image: line ", std::to_string(image.srec.DamagedLine()), ": ",
                            image.srec.DamageReason()}));
    }
    if (record_cut != kImageRecordSize) {
      image.records.clear();
      image.srec.SaveToLines(image.records, record_cut);
    }
  } else {
    image.name = spec.path;
    const std::string content = ReadWhole(spec.path);
    // Records are recognised by their first line; anything else is a raw binary at --base.
    std::optional<uint32_t> base;
    if (spec.base_given ||
        (DetectFirmwareKind(content) == TFirmwareKind::kBinary && !NamedAsRecords(spec.path))) {
      base = spec.base;
    }
    std::string text;
    try {
      text = ToS3Text(ReadFirmware(spec.path, content, base));
    } catch (const TFirmwareError& e) {
      throw ImageError(e.what());
    }
    image.srec.LoadFromText(text);
    image.srec.SaveToLines(image.records, record_cut);
  }
  CountImageBytes(image);
  if (image.bytes_before.back() == 0) throw ImageError(Cat({image.name, ": no data to program"}));
}

std::string ImageSha256(const Image& image) {
  TSrecFile pages = image.srec;
  std::vector<std::string> records;
  pages.SaveToLines(records, kImageRecordSize);
  return RecordsSha256(records);
}

}  // namespace velta::production
