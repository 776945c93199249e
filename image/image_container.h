// The compressed image container: a 24-byte header, then the text in LZMS-compressed chunks.
//
//   offset size field
//   0      4    signature 0A 51 E5 C0
//   4      1    header size, 24
//   5      1    reserved, 0
//   6      1    check byte: low 8 bits of the CRC-32 of header bytes 0-5 and 7-23
//   7      1    algorithm, 5 for LZMS
//   8      8    size of the uncompressed text, little-endian
//   16     8    chunk size: uncompressed bytes per chunk, little-endian
//   24     ...  per chunk: a 4-byte little-endian length L, then L bytes. A chunk expands to the
//               chunk size, the last one to the remainder; L equal to that size means the chunk
//               is stored as is (it did not shrink), otherwise it is LZMS data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velta {

inline constexpr uint8_t kAlgorithmLzms = 5;
inline constexpr size_t kContainerHeaderSize = 24;
inline constexpr uint64_t kContainerChunkSize = 65536;
// Bounds a reader accepts before it sizes anything from the header: wimlib's LZMS block limit
// for the chunk size, and far more text than any flash holds for the total.
inline constexpr uint64_t kContainerMaxChunkSize = uint64_t{1} << 30;
inline constexpr uint64_t kContainerMaxTextSize = uint64_t{256} << 20;

// The 24 header bytes for the given fields, check byte included.
std::string MakeContainerHeader(uint8_t algorithm, uint64_t text_size, uint64_t chunk_size);
// Low 8 bits of the CRC-32 of header bytes 0-5 and 7-23; the header must hold 24 bytes.
uint8_t ContainerCheckByte(std::string_view header);

// Where each chunk of a container lies, after every field was checked.
struct TContainerLayout {
  uint64_t text_size = 0;
  uint64_t chunk_size = 0;
  struct TChunk {
    size_t offset;         // of the chunk's data in the container
    size_t length;         // compressed length L
    size_t expanded_size;  // bytes of text it expands to
  };
  std::vector<TChunk> chunks;
};

// Checks signature, header size, check byte, algorithm, the size fields against the limits
// above and every chunk length against the data; nullopt when anything is off. The chunk
// list must end exactly at the end of the data.
std::optional<TContainerLayout> ReadContainerLayout(std::string_view data, uint8_t algorithm);

// Expands every chunk into `out`, which holds layout.text_size bytes. False when a chunk
// does not decode.
bool DecodeContainer(std::string_view data, const TContainerLayout& layout, char* out);

// The text packed into a container: LZMS chunks of chunk_size bytes, a chunk stored as is when
// it does not shrink. Throws std::runtime_error when the compressor cannot be created.
std::string PackContainer(std::string_view text, uint64_t chunk_size = kContainerChunkSize);

}  // namespace velta
