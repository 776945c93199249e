#include "embedded_image.h"

#include <zlib.h>

#include <limits>

#include "image_container.h"

namespace velta {
namespace {

class TContainerDecompressor final : public TDecompressor {
 public:
  TStatus Decompress(const std::string& data, char* buffer, size_t buffer_size,
                     size_t& size) override {
    // The header is re-read on every call; nothing is sized from it before every field and
    // every chunk length has been checked against the data.
    const std::optional<TContainerLayout> layout = ReadContainerLayout(data, kAlgorithmLzms);
    if (!layout) return TStatus::kFailed;
    size = static_cast<size_t>(layout->text_size);
    if (buffer_size < size || (buffer == nullptr && size > 0)) return TStatus::kBufferTooSmall;
    if (size == 0) return TStatus::kOk;
    return DecodeContainer(data, *layout, buffer) ? TStatus::kOk : TStatus::kFailed;
  }
};

class TContainerLibrary final : public TCompressionLibrary {
 public:
  std::unique_ptr<TDecompressor> CreateDecompressor(uint8_t algorithm) override {
    if (algorithm != kAlgorithmLzms) return nullptr;
    return std::make_unique<TContainerDecompressor>();
  }
};

}  // namespace

std::unique_ptr<TCompressionLibrary> LoadSystemCompressionLibrary() {
  return std::make_unique<TContainerLibrary>();
}

std::string DecompressData(const std::string& data, uint8_t algorithm) {
  return DecompressData(data, algorithm, LoadSystemCompressionLibrary);
}

std::string DecompressData(const std::string& data, uint8_t algorithm,
                           const TCompressionLibraryLoader& load_library) {
  std::unique_ptr<TCompressionLibrary> library = load_library ? load_library() : nullptr;
  if (!library) return InflateBuffer(data, false);
  return SystemDecompress(data, algorithm, *library);
}

std::string SystemDecompress(const std::string& data, uint8_t algorithm,
                             TCompressionLibrary& library) {
  std::string result;
  std::unique_ptr<TDecompressor> decompressor = library.CreateDecompressor(algorithm);
  if (!decompressor) return result;

  size_t size = 0;
  // Only a size query that failed for want of a buffer reports a size to trust.
  if (decompressor->Decompress(data, nullptr, 0, size) != TDecompressor::TStatus::kBufferTooSmall) {
    return result;
  }
  std::string buffer(size, '\0');
  size_t written = 0;
  if (decompressor->Decompress(data, buffer.data(), buffer.size(), written) ==
      TDecompressor::TStatus::kOk) {
    buffer.resize(written < size ? written : size);
    result = std::move(buffer);
  }
  return result;
}

std::string InflateBuffer(const std::string& data, bool has_header) {
  const std::string input = has_header ? data : std::string("\x78\xDA", 2) + data;
  // zlib counts input in 32-bit units; the single read could not take more.
  if (input.size() > std::numeric_limits<uInt>::max()) return {};
  std::string out(kInflateLimit, '\0');

  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return {};
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  stream.avail_in = static_cast<uInt>(input.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  // One read: stops when the output is full, the input is used up or the stream ends.
  const int status = inflate(&stream, Z_NO_FLUSH);
  const size_t produced = stream.total_out;
  inflateEnd(&stream);

  if (status != Z_OK && status != Z_STREAM_END) return {};
  out.resize(produced);
  return out;
}

void LoadImageRecords(const std::string& compressed, TSrecFile& srec_file,
                      std::vector<std::string>& image_records) {
  const std::string text = DecompressData(compressed, kImageAlgorithm);
  srec_file.Clear();
  srec_file.LoadFromText(text);
  image_records.clear();
  // A damaged image lacks the bytes of its damaged lines: none of it is programmed.
  if (srec_file.Damaged()) return;
  srec_file.SaveToLines(image_records, kImageRecordSize);
}

std::string ImageStateText(const TSrecFile& srec_file) {
  if (!srec_file.Damaged()) return "File loaded";
  return "Image damaged: line " + std::to_string(srec_file.DamagedLine()) + ", " +
         srec_file.DamageReason();
}

}  // namespace velta
