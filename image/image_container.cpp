/*
 * Builds, checks and expands the chunked container. Packing writes the header, then compresses the
 * text piece by piece and stores raw whatever does not get smaller. Reading takes two steps:
 * ReadContainerLayout validates the header and walks the length fields into a list of offsets and
 * sizes, then DecodeContainer follows that list without checking bounds again. So the layout
 * passed to it must come from the same data. ContainerCheckByte serves both the writing and the
 * reading side.
 */
#include "image_container.h"

#include <wimlib.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <stdexcept>

namespace velta {
namespace {

constexpr unsigned char kSignature[4] = {0x0A, 0x51, 0xE5, 0xC0};

// Goes from the highest byte down, so the byte at offset ends up lowest: 00 00 01 00 gives 65536.
// The caller must have checked that offset + bytes lies inside data.
uint64_t ReadLE(std::string_view data, size_t offset, size_t bytes) {
  uint64_t value = 0;
  for (size_t i = bytes; i-- > 0;) value = (value << 8) | static_cast<uint8_t>(data[offset + i]);
  return value;
}

void AppendLE(std::string& out, uint64_t value, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

struct FreeDecompressor {
  void operator()(wimlib_decompressor* d) const { wimlib_free_decompressor(d); }
};
struct FreeCompressor {
  void operator()(wimlib_compressor* c) const { wimlib_free_compressor(c); }
};

}  // namespace

// Byte 6 is left out because it holds the result. zlib's crc32 continues from the value passed in,
// so the two calls equal one CRC over the other 23 bytes.
uint8_t ContainerCheckByte(std::string_view header) {
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(header.data()), 6);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(header.data()) + 7,
              static_cast<uInt>(kContainerHeaderSize - 7));
  return static_cast<uint8_t>(crc & 0xFF);
}

std::string MakeContainerHeader(uint8_t algorithm, uint64_t text_size, uint64_t chunk_size) {
  std::string header(reinterpret_cast<const char*>(kSignature), sizeof kSignature);
  header.push_back(static_cast<char>(kContainerHeaderSize));
  header.push_back('\0');
  header.push_back('\0');  // check byte, set below
  header.push_back(static_cast<char>(algorithm));
  AppendLE(header, text_size, 8);
  AppendLE(header, chunk_size, 8);
  // Must come last, since the sum covers the fields appended above; the placeholder itself is not
  // part of it.
  header[6] = static_cast<char>(ContainerCheckByte(header));
  return header;
}

std::optional<TContainerLayout> ReadContainerLayout(std::string_view data, uint8_t algorithm) {
  if (data.size() < kContainerHeaderSize) return std::nullopt;
  if (std::memcmp(data.data(), kSignature, sizeof kSignature) != 0) return std::nullopt;
  if (static_cast<uint8_t>(data[4]) != kContainerHeaderSize) return std::nullopt;
  if (static_cast<uint8_t>(data[6]) != ContainerCheckByte(data)) return std::nullopt;
  if (static_cast<uint8_t>(data[7]) != algorithm) return std::nullopt;

  TContainerLayout layout;
  layout.text_size = ReadLE(data, 8, 8);
  layout.chunk_size = ReadLE(data, 16, 8);
  if (layout.chunk_size == 0 || layout.chunk_size > kContainerMaxChunkSize) return std::nullopt;
  if (layout.text_size > kContainerMaxTextSize) return std::nullopt;

  // Rounds up: 100000 bytes in chunks of 65536 give 1 + 1 = 2 chunks, and empty text gives none.
  const uint64_t count =
      layout.text_size / layout.chunk_size + (layout.text_size % layout.chunk_size != 0 ? 1 : 0);
  // Every chunk needs its length field and at least one byte: a cheap bound before the walk.
  if (count > (data.size() - kContainerHeaderSize) / 5) return std::nullopt;
  layout.chunks.reserve(count);

  size_t offset = kContainerHeaderSize;
  uint64_t remaining = layout.text_size;
  for (uint64_t i = 0; i < count; ++i) {
    // offset never passes data.size() in this loop, so the subtraction cannot wrap.
    if (data.size() - offset < 4) return std::nullopt;
    const uint64_t length = ReadLE(data, offset, 4);
    offset += 4;
    // With the same 100000 bytes, the chunks expand to 65536 and then 34464.
    const uint64_t expanded = remaining < layout.chunk_size ? remaining : layout.chunk_size;
    // A chunk that did not shrink is stored, so no chunk is longer than its text.
    if (length == 0 || length > expanded || length > data.size() - offset) return std::nullopt;
    layout.chunks.push_back({offset, static_cast<size_t>(length), static_cast<size_t>(expanded)});
    offset += static_cast<size_t>(length);
    remaining -= expanded;
  }
  if (offset != data.size()) return std::nullopt;
  return layout;
}

bool DecodeContainer(std::string_view data, const TContainerLayout& layout, char* out) {
  std::unique_ptr<wimlib_decompressor, FreeDecompressor> decompressor;
  for (const TContainerLayout::TChunk& chunk : layout.chunks) {
    const char* source = data.data() + chunk.offset;
    if (chunk.length == chunk.expanded_size) {
      std::memcpy(out, source, chunk.length);
    } else {
      // Created at the first compressed chunk and reused after it, so a container of stored chunks
      // needs no decompressor.
      if (!decompressor) {
        wimlib_decompressor* created = nullptr;
        if (wimlib_create_decompressor(WIMLIB_COMPRESSION_TYPE_LZMS, layout.chunk_size, &created) !=
            0) {
          return false;
        }
        decompressor.reset(created);
      }
      if (wimlib_decompress(source, chunk.length, out, chunk.expanded_size, decompressor.get()) !=
          0) {
        return false;
      }
    }
    out += chunk.expanded_size;
  }
  return true;
}

std::string PackContainer(std::string_view text, uint64_t chunk_size) {
  if (chunk_size == 0 || chunk_size > kContainerMaxChunkSize) {
    throw std::runtime_error("Chunk size out of range");
  }
  if (text.size() > kContainerMaxTextSize) throw std::runtime_error("Image too large to pack");
  wimlib_compressor* created = nullptr;
  if (wimlib_create_compressor(WIMLIB_COMPRESSION_TYPE_LZMS, chunk_size, 0, &created) != 0) {
    throw std::runtime_error("Cannot create the LZMS compressor");
  }
  // Takes ownership at once, so the compressor is freed even when an append below throws.
  std::unique_ptr<wimlib_compressor, FreeCompressor> compressor(created);

  std::string out = MakeContainerHeader(kAlgorithmLzms, text.size(), chunk_size);
  std::string buffer;
  for (size_t done = 0; done < text.size();) {
    const size_t n =
        static_cast<size_t>(text.size() - done < chunk_size ? text.size() - done : chunk_size);
    buffer.resize(n);
    // One byte less room than the chunk: whatever does not shrink is stored instead.
    const size_t packed =
        n > 1 ? wimlib_compress(text.data() + done, n, buffer.data(), n - 1, compressor.get()) : 0;
    // wimlib_compress gives 0 when the result does not fit the room. The length written is then n
    // itself, which DecodeContainer recognises as stored because it equals the expanded size.
    if (packed == 0) {
      AppendLE(out, n, 4);
      out.append(text.data() + done, n);
    } else {
      AppendLE(out, packed, 4);
      out.append(buffer.data(), packed);
    }
    done += n;
  }
  return out;
}

}  // namespace velta
