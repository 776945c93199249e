/*
 * Turns an image specification into S3 records ready to write, with running byte counts and an
 * optional check against an approved hash. Both sources, built-in and file, end in the same steps:
 * cut, count, refuse an empty image, compare the hash. Failures that LoadImage detects itself are
 * thrown as ImageError.
 */
#include "image_source.h"

#include <QCryptographicHash>
#include <cctype>
#include <cstdlib>
#include <optional>

#include "chip_catalogue.h"
#include "embedded_image.h"
#include "embedded_resource.h"
#include "firmware_reader.h"
#include "run_rules.h"
#include "text.h"

namespace velta::production {

// Leaves one more entry than there are records, starting with 0, so back() is valid even for an
// empty image.
void CountImageBytes(Image& image) {
  image.bytes_before.assign(1, 0);
  for (const std::string& line : image.records) {
    uint64_t bytes = 0;
    // Type, count and a four-byte address take 2 + 2 + 8 = 12 characters; a shorter line has no
    // data.
    if (line.size() > 12 && line.compare(0, 2, "S3") == 0) {
      // The count also covers four address bytes and one checksum byte: "45" is 69, so 64 data
      // bytes.
      const unsigned long count = std::strtoul(line.substr(2, 2).c_str(), nullptr, 16);
      bytes = count > 5 ? count - 5 : 0;
    }
    // Other records add 0 but still get an entry, which keeps the indexes in step with `records`.
    image.bytes_before.push_back(image.bytes_before.back() + bytes);
  }
}

void LoadBuiltInImage(Image& image) {
  const std::string compressed = ReadResource("progkz_dat");
  Image loaded;
  loaded.name = "built-in";
  LoadImageRecords(compressed, loaded.srec, loaded.records);
  CountImageBytes(loaded);
  image = std::move(loaded);
}

void LoadImage(const ImageSpec& spec, Image& image) {
  image.srec.Clear();
  image.records.clear();
  const auto record_cut = static_cast<uint8_t>(PlanRecords(spec.record_size).record_cut);
  if (spec.path.empty()) {
    try {
      LoadBuiltInImage(image);
    } catch (const std::exception& e) {
      throw ImageError(std::string("built-in image: ") + e.what());
    }
    // Checked before the byte count, so a damaged image is reported by its line and not as having
    // no data.
    if (image.srec.Damaged()) {
      throw ImageError(Cat({"built-in image: line ", std::to_string(image.srec.DamagedLine()), ": ",
                            image.srec.DamageReason()}));
    }
    // LoadBuiltInImage has already cut the records at the default size; only another size needs a
    // new cut.
    if (record_cut != kImageRecordSize) {
      image.records.clear();
      image.srec.SaveToLines(image.records, record_cut);
    }
  } else {
    image.name = spec.path;
    std::string text;
    try {
      const std::optional<uint32_t> base =
          spec.base_given ? std::optional<uint32_t>(spec.base) : std::nullopt;
      text = ToS3Text(ReadFirmwareFile(spec.path, base, LargestFlashSize()));
    } catch (const TFirmwareError& e) {
      throw ImageError(e.what());
    }
    image.srec.LoadFromText(text);
    image.srec.SaveToLines(image.records, record_cut);
  }
  // Counted after the final cut, because a new cut makes the earlier totals wrong.
  CountImageBytes(image);
  if (image.bytes_before.back() == 0) throw ImageError(Cat({image.name, ": no data to program"}));
  if (!spec.expect_sha256.empty()) {
    // The comparison is exact text, so the expected hash must be in lower case, as ParseSha256
    // returns it.
    const std::string sha256 = ImageSha256(image);
    if (sha256 != spec.expect_sha256) {
      throw ImageError(Cat({image.name, ": not the approved image: its SHA-256 is ", sha256,
                            ", the approved one ", spec.expect_sha256}));
    }
  }
}

std::string RecordsSha256(const std::vector<std::string>& records) {
  QCryptographicHash hash(QCryptographicHash::Sha256);
  for (const std::string& r : records) {
    hash.addData(QByteArrayView(r.data(), static_cast<qsizetype>(r.size())));
    hash.addData(QByteArrayView("\n", 1));
  }
  return hash.result().toHex().toStdString();
}

// Cuts a copy of the pages afresh and ignores image.records, so the run's own cut cannot change
// the hash.
std::string ImageSha256(const Image& image) {
  TSrecFile pages = image.srec;
  std::vector<std::string> records;
  pages.SaveToLines(records, kImageRecordSize);
  return RecordsSha256(records);
}

std::optional<std::string> ParseSha256(const std::string& text) {
  if (text.size() != 64 || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
    return std::nullopt;
  std::string lower = text;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

}  // namespace velta::production
