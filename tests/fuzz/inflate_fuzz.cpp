// Fuzzes InflateBuffer. The first input byte picks the mode, the rest is the data:
//   0/1: the data inflated as it is, without/with its own zlib header: never more than the
//        output limit;
//   2/3: the data deflated by zlib (raw/with header), then inflated: the same bytes come back up
//        to the output limit; cut short anywhere, it gives a prefix of them or nothing.
#include <zlib.h>

#include <cstdint>
#include <string>

#include "embedded_image.h"
#include "fuzz_check.h"

namespace {

// Deflates with zlib; raw deflate when !with_header.
std::string Deflate(const std::string& text, bool with_header, int level) {
  z_stream s{};
  FUZZ_CHECK(
      deflateInit2(&s, level, Z_DEFLATED, with_header ? 15 : -15, 8, Z_DEFAULT_STRATEGY) == Z_OK,
      "deflateInit2");
  std::string out(deflateBound(&s, text.size()), '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  s.avail_in = static_cast<uInt>(text.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  FUZZ_CHECK(deflate(&s, Z_FINISH) == Z_STREAM_END, "deflate");
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size < 2 || size > (1u << 20)) return 0;
  const uint8_t mode = bytes[0] % 4;
  const uint8_t knob = bytes[1];
  std::string data(reinterpret_cast<const char*>(bytes) + 2, size - 2);
  if (mode < 2) {
    const std::string out = velta::InflateBuffer(data, mode == 1);
    FUZZ_CHECK(out.size() <= velta::kInflateLimit, "%zu bytes out", out.size());
    return 0;
  }
  // Repeating the text lets small inputs reach the output limit.
  const int repeat = 1 + knob % 8 * (knob % 8) * 40;
  std::string text;
  for (int i = 0; i < repeat && text.size() < velta::kInflateLimit + 65536; ++i) text += data;
  const bool with_header = mode == 3;
  const std::string packed = Deflate(text, with_header, knob % 10);
  const std::string expected = text.substr(0, velta::kInflateLimit);
  FUZZ_CHECK(velta::InflateBuffer(packed, with_header) == expected, "%zu bytes did not come back",
             text.size());
  const size_t cut = packed.size() * (knob % 17) / 17;
  const std::string part = velta::InflateBuffer(packed.substr(0, cut), with_header);
  FUZZ_CHECK(expected.compare(0, part.size(), part) == 0 && part.size() <= expected.size(),
             "a stream cut at %zu gave bytes that are not a prefix", cut);
  return 0;
}
