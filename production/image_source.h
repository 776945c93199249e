// The image a production front-end programs: the built-in one, or a firmware file read with
// the same reader as velta-pack-image and cut into the same records as the built-in image.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "srec_file.h"

namespace velta::production {

inline constexpr uint32_t kDefaultBase = 0x08000000;

// An image that cannot be programmed; the message names the file and, where it applies, the
// line ("fw.s19:12: bad checksum").
class ImageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where the image comes from and how it is cut.
struct ImageSpec {
  std::string path;  // empty: the built-in image
  uint32_t base = kDefaultBase;
  bool base_given = false;    // the file is a raw binary at `base` whatever it looks like
  uint32_t record_size = 64;  // data bytes per Write Memory record: 64, 128 or 256
  // The approved image's ImageSha256 (64 lower-case hex digits): any other image is refused.
  // Empty: every image is taken.
  std::string expect_sha256;
};

struct Image {
  TSrecFile srec;
  std::vector<std::string> records;  // the S3 records the sequencer writes
  // Data bytes of records [0, i) at index i; back() is the image's byte count.
  std::vector<uint64_t> bytes_before;
  std::string name;  // the file as given, or "built-in"
};

// The built-in image as it is, cut into 64-byte records: a damaged one holds its damage and no
// records (ImageStateText tells what). Whatever the resource's reader throws (a missing
// resource, one that does not decompress) is thrown as it is, before `image` is touched.
void LoadBuiltInImage(Image& image);

// Fills `image` from spec.path (with spec.base for a raw binary) or the built-in image. Throws
// ImageError, also for an image other than spec.expect_sha256 (naming both hashes); nothing
// here touches a port.
void LoadImage(const ImageSpec& spec, Image& image);

// Counts the data bytes of every S3 record into image.bytes_before.
void CountImageBytes(Image& image);

// SHA-256 of the image as 64-byte records (64 lower-case hex digits): one value per image,
// whatever the record size of the run.
std::string ImageSha256(const Image& image);

// SHA-256 of the records as the programmer writes them, each followed by "\n", as 64
// lower-case hex digits.
std::string RecordsSha256(const std::vector<std::string>& records);

// `text` as an expected ImageSha256: 64 hex digits in either case, given back in lower case;
// nullopt for anything else.
std::optional<std::string> ParseSha256(const std::string& text);

}  // namespace velta::production
