/*
 * Compares the linked-in resource with the file at VELTA_EMBEDDED_IMAGE, then parses it into
 * records, and checks that an unknown name throws.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "embedded_image.h"
#include "embedded_resource.h"

namespace velta {
namespace {

// The program carries the container the build chose, byte for byte, and it loads.
TEST(ResourcesTest, EmbeddedImageIsLinkedInAndLoads) {
  std::ifstream file(VELTA_EMBEDDED_IMAGE, std::ios::binary);
  ASSERT_TRUE(file) << VELTA_EMBEDDED_IMAGE;
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string expected((std::istreambuf_iterator<char>(file)),
                             std::istreambuf_iterator<char>());
  const std::string image = ReadResource("progkz_dat");
  EXPECT_EQ(image, expected);

  TSrecFile store;
  std::vector<std::string> records;
  LoadImageRecords(image, store, records);
  EXPECT_FALSE(records.empty());
  EXPECT_TRUE(store.HasData());
}

TEST(ResourcesTest, MissingResourceThrowsWithItsName) {
  try {
    ReadResource("no_such_image");
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    // Compares text; EXPECT_EQ would compare the two pointers.
    EXPECT_STREQ(e.what(), "Resource no_such_image not found");
  }
}

}  // namespace
}  // namespace velta
