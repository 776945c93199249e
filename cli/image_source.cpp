/*
 * Fills an Image with S-records ready for programming, from the built-in resource or from a
 * firmware file. Both ways end in the same record list, from which a running count of data bytes
 * is made. Reader errors that are caught here leave as ImageError, with text that can be shown as
 * it is.
 */
#include "image_source.h"

#include <cstdlib>
#include <optional>

#include "chip_catalogue.h"
#include "embedded_image.h"
#include "embedded_resource.h"
#include "firmware_reader.h"
#include "text.h"

namespace velta::cli {

// Entry i is the number of data bytes before record i, so there is one entry more than records and
// the last is the total. The S3 count field includes four address bytes and one checksum byte:
// "S315" means 0x15 = 21, so 16 data bytes. Other lines add 0 but keep their entry, so indexes
// stay aligned.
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

void LoadImage(const ProgramOptions& options, Image& image) {
  image.srec.Clear();
  image.records.clear();
  if (options.image_path.empty()) {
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
    if (options.record_size != kImageRecordSize) {
      image.records.clear();
      image.srec.SaveToLines(image.records,
                             static_cast<uint8_t>(std::min<uint32_t>(options.record_size, 128)));
    }
  } else {
    image.name = options.image_path;
    std::string text;
    try {
      const std::optional<uint32_t> base =
          options.base_given ? std::optional<uint32_t>(options.base) : std::nullopt;
      text = ToS3Text(ReadFirmwareFile(options.image_path, base, LargestFlashSize()));
    } catch (const TFirmwareError& e) {
      throw ImageError(e.what());
    }
    image.srec.LoadFromText(text);
    // An S3 line carries at most 250 bytes: 256-byte writes join two 128-byte records.
    image.srec.SaveToLines(image.records,
                           static_cast<uint8_t>(std::min<uint32_t>(options.record_size, 128)));
  }
  // Must follow any re-splitting above, since the entries match the records by index.
  CountImageBytes(image);
  if (image.bytes_before.back() == 0) throw ImageError(Cat({image.name, ": no data to program"}));
}

}  // namespace velta::cli
