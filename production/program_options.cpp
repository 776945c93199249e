/*
 * Copies the image options and a record size into one ImageSpec, which the ProgramOptions overload
 * of LoadImage hands to the ImageSpec overload.
 */
#include "program_options.h"

namespace velta::production {

ImageSpec ImageSpecOf(const ImageOptions& options, uint32_t record_size) {
  ImageSpec spec;
  spec.path = options.image_path;
  spec.base = options.base;
  spec.base_given = options.base_given;
  spec.expect_sha256 = options.expect_sha256;
  spec.record_size = record_size;
  return spec;
}

void LoadImage(const ProgramOptions& options, Image& image) {
  LoadImage(ImageSpecOf(options, options.record_size), image);
}

}  // namespace velta::production
