// Fuzzes the decompression of the embedded image: the container reader with its LZMS chunks
// behind DecompressData, and the path with no system library. The first input byte picks the
// mode, the rest is the data:
// (mode = first byte mod 4, except that 6 mod 8 reads as mode 1)
//   0: the data as a container, its header check byte set right so that the fuzzer gets past
//      it to the size fields and the chunks;
//   1: the data as it is;
//   2: the data packed into a container (small chunks) and decompressed again: it must come
//      back unchanged; then one byte of the packed chunks is changed, which must not crash;
//   3: as 0, but with the system library absent (only the zlib path is open).
// Results are bounded: a container gives either nothing or exactly the text size its header
// announces; the zlib path never more than its output limit.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "embedded_image.h"
#include "fuzz_check.h"
#include "image_container.h"

namespace {

// Headers that announce more text than this are only read, not expanded, so that one input
// does not spend its time filling a huge buffer; the reader's own limits are checked anyway.
constexpr uint64_t kExpandLimit = 4u << 20;

void CheckContainer(const std::string& data) {
  const auto layout = velta::ReadContainerLayout(data, velta::kAlgorithmLzms);
  if (layout) {
    FUZZ_CHECK(layout->text_size <= velta::kContainerMaxTextSize, "text size %llu accepted",
               static_cast<unsigned long long>(layout->text_size));
    uint64_t total = 0;
    for (const auto& chunk : layout->chunks) {
      FUZZ_CHECK(chunk.offset + chunk.length <= data.size(), "chunk beyond the data");
      FUZZ_CHECK(chunk.length <= chunk.expanded_size, "chunk longer than its text");
      total += chunk.expanded_size;
    }
    FUZZ_CHECK(total == layout->text_size, "chunks expand to %llu, header says %llu",
               static_cast<unsigned long long>(total),
               static_cast<unsigned long long>(layout->text_size));
    if (layout->text_size > kExpandLimit) return;
  }
  const std::string out = velta::DecompressData(data, velta::kImageAlgorithm);
  if (!layout) {
    FUZZ_CHECK(out.empty(), "a rejected container gave %zu bytes", out.size());
  } else {
    FUZZ_CHECK(out.empty() || out.size() == layout->text_size, "gave %zu bytes, header says %llu",
               out.size(), static_cast<unsigned long long>(layout->text_size));
  }
  // Only algorithm 5 is offered.
  FUZZ_CHECK(velta::DecompressData(data, 4).empty(), "algorithm 4 decompressed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size == 0 || size > (1u << 20)) return 0;
  std::string data(reinterpret_cast<const char*>(bytes) + 1, size - 1);
  // Packing (mode 2) is slow, so it is picked for one value of the first byte in eight only.
  const uint8_t mode = bytes[0] % 8 == 2 ? 2 : bytes[0] % 8 == 6 ? 1 : bytes[0] % 4;
  switch (mode) {
    case 0:
    case 3:
      if (data.size() >= velta::kContainerHeaderSize) {
        data[6] = static_cast<char>(velta::ContainerCheckByte(data));
      }
      if (mode == 3) {
        const std::string out = velta::DecompressData(data, velta::kImageAlgorithm, [] {
          return std::unique_ptr<velta::TCompressionLibrary>();
        });
        FUZZ_CHECK(out.size() <= velta::kInflateLimit, "zlib path gave %zu bytes", out.size());
        FUZZ_CHECK(out == velta::InflateBuffer(data, false), "absent library is not the zlib path");
        break;
      }
      CheckContainer(data);
      break;
    case 1:
      CheckContainer(data);
      break;
    case 2: {
      if (data.size() < 2 || data.size() > 16384) break;
      const uint64_t chunk = 1 + (static_cast<uint8_t>(data[0]) * 64u);
      const std::string text = data.substr(2);
      std::string packed = velta::PackContainer(text, chunk);
      FUZZ_CHECK(velta::DecompressData(packed, velta::kImageAlgorithm) == text,
                 "%zu bytes in chunks of %llu do not come back", text.size(),
                 static_cast<unsigned long long>(chunk));
      if (packed.size() > velta::kContainerHeaderSize) {
        const size_t at =
            velta::kContainerHeaderSize +
            static_cast<uint8_t>(data[1]) * 7919u % (packed.size() - velta::kContainerHeaderSize);
        packed[at] = static_cast<char>(packed[at] ^ (1 + static_cast<uint8_t>(data[1]) % 255));
        CheckContainer(packed);
      }
      break;
    }
  }
  return 0;
}
