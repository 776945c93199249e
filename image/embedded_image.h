// Decompression of the embedded firmware image, and the steps that turn its compressed bytes
// into the page store's content and the list of records the programmer writes.
//
// The system decompressor is reached through a small library interface, loaded anew for each
// DecompressData call; when it is absent only the zlib inflater is left.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "srec_file.h"

namespace velta {

// One decompressor, created for one algorithm. Closing it is destroying it.
class TDecompressor {
 public:
  enum class TStatus { kOk, kBufferTooSmall, kFailed };
  virtual ~TDecompressor() = default;
  // Expands `data` into buffer[0, buffer_size); buffer may be null when buffer_size is 0.
  // kOk: `size` is the number of bytes written. kBufferTooSmall: nothing written, `size` is
  // the number of bytes needed. kFailed: the data cannot be expanded; `size` means nothing.
  virtual TStatus Decompress(const std::string& data, char* buffer, size_t buffer_size,
                             size_t& size) = 0;
};

// The system's compression library.
class TCompressionLibrary {
 public:
  virtual ~TCompressionLibrary() = default;
  // A decompressor for the algorithm number, or null when the library does not offer it.
  virtual std::unique_ptr<TDecompressor> CreateDecompressor(uint8_t algorithm) = 0;
};

// Loads the library for one decompression; returns null when it is absent.
using TCompressionLibraryLoader = std::function<std::unique_ptr<TCompressionLibrary>()>;

// The system library of this platform: the container reader with LZMS chunks (algorithm 5, the
// only one it offers), decoded by wimlib.
std::unique_ptr<TCompressionLibrary> LoadSystemCompressionLibrary();

// The decompressed data, or empty on any failure. Uses the system library when it loads,
// else InflateBuffer(data, false).
std::string DecompressData(const std::string& data, uint8_t algorithm);
std::string DecompressData(const std::string& data, uint8_t algorithm,
                           const TCompressionLibraryLoader& load_library);

// Creates a decompressor, asks it for the size, expands into a buffer of that size. Empty on
// any failure.
std::string SystemDecompress(const std::string& data, uint8_t algorithm,
                             TCompressionLibrary& library);

// Inflates zlib data (has_header) or raw deflate data (!has_header, a zlib header 78 DA is put
// in front) in a single read into kInflateLimit bytes. Errors reported by zlib give empty;
// input that ends early (no Adler-32 trailer) gives what was inflated.
inline constexpr size_t kInflateLimit = 102400;
std::string InflateBuffer(const std::string& data, bool has_header);

// Algorithm number of the embedded image.
inline constexpr uint8_t kImageAlgorithm = 5;
// Data bytes per record of the programmer's record list.
inline constexpr uint8_t kImageRecordSize = 64;

// The middle of loading the embedded image: decompresses `compressed`, reloads the page store
// from the text and rebuilds `image_records` (cleared first) with 64-byte records. Failures to
// decompress leave an empty store and an empty list. A text with a damaged line leaves the list
// empty too (the store keeps what it read and says where the damage is).
void LoadImageRecords(const std::string& compressed, TSrecFile& srec_file,
                      std::vector<std::string>& image_records);

// What the image panel shows after a load: "File loaded", or for a damaged image
// "Image damaged: line N, <what>".
std::string ImageStateText(const TSrecFile& srec_file);

}  // namespace velta
