// The image velta-cli programs: the built-in one, or a firmware file read with the same reader
// as velta-pack-image and cut into the same records as the built-in image.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "options.h"
#include "srec_file.h"

namespace velta::cli {

// An image that cannot be programmed; the message names the file and, where it applies, the
// line ("fw.s19:12: bad checksum").
class ImageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Image {
  TSrecFile srec;
  std::vector<std::string> records;  // the S3 records the sequencer writes
  // Data bytes of records [0, i) at index i; back() is the image's byte count.
  std::vector<uint64_t> bytes_before;
  std::string name;  // the file as given, or "built-in"
};

// Fills `image` from options.image_path (with options.base for a raw binary) or the built-in
// image. Throws ImageError; nothing here touches a port.
void LoadImage(const ProgramOptions& options, Image& image);

// Counts the data bytes of every S3 record into image.bytes_before.
void CountImageBytes(Image& image);

}  // namespace velta::cli
