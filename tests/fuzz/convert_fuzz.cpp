// Fuzzes the text readers and hex conversions with arbitrary text. The first input byte picks
// the operation, the rest is the text. Beyond "no crash, no out-of-bounds read" it checks the
// properties callers rely on: a reader gives the caller's default exactly when the text is
// unreadable, packed hex reads two characters per byte, and hex written by BytesToHex reads back
// to the same bytes in both layouts.
#include <cstdint>
#include <stdexcept>
#include <string>

#include "convert.h"
#include "fuzz_check.h"

namespace {

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

void CheckHexToIntDef(const std::string& text) {
  const uint32_t a = velta::HexToIntDef(text, 0x12345678u);
  const uint32_t b = velta::HexToIntDef(text, 0x9ABCDEF0u);
  bool readable = !text.empty();
  for (char c : text) readable = readable && IsHexDigit(c);
  if (!readable) {
    FUZZ_CHECK(a == 0x12345678u && b == 0x9ABCDEF0u, "unreadable hex '%s' gave %u/%u", text.c_str(),
               a, b);
    return;
  }
  FUZZ_CHECK(a == b, "readable hex '%s' depends on the default", text.c_str());
  // Only the last eight digits count.
  const std::string tail = text.size() > 8 ? text.substr(text.size() - 8) : text;
  FUZZ_CHECK(velta::HexToIntDef(tail, 0) == a, "'%s' differs from its last eight digits",
             text.c_str());
  // Packed hex of a 32-bit value reads back to it.
  const std::string bytes = velta::IntToBytesBE(a, 4);
  FUZZ_CHECK(velta::HexToIntDef(velta::BytesToHex(bytes, false), 1) == a, "round trip of %u failed",
             a);
}

void CheckDecToIntDef(const std::string& text) {
  const int32_t a = velta::DecToIntDef(text, 123456);
  const int32_t b = velta::DecToIntDef(text, -654321);
  size_t start = 0;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) start = 1;
  bool readable = true;
  for (size_t i = start; i < text.size(); ++i) {
    readable = readable && ((text[i] >= '0' && text[i] <= '9') || text[i] == ',');
  }
  if (!readable) {
    FUZZ_CHECK(a == 123456 && b == -654321, "unreadable decimal '%s' gave %d/%d", text.c_str(), a,
               b);
    return;
  }
  FUZZ_CHECK(a == b, "readable decimal '%s' depends on the default", text.c_str());
  // Commas are skipped wherever they stand; the sign negates modulo 2^32.
  std::string plain;
  for (size_t i = start; i < text.size(); ++i) {
    if (text[i] != ',') plain += text[i];
  }
  const uint32_t magnitude = static_cast<uint32_t>(velta::DecToIntDef(plain, 0));
  const uint32_t expected = (start == 1 && text[0] == '-') ? 0u - magnitude : magnitude;
  FUZZ_CHECK(static_cast<uint32_t>(a) == expected, "'%s' gave %d, expected %u", text.c_str(), a,
             expected);
}

void CheckPackedHexToBytes(const std::string& text) {
  const std::string bytes = velta::HexToBytes(text, false);  // never throws in this layout
  FUZZ_CHECK(bytes.size() == (text.size() + 1) / 2, "packed '%s' gave %zu bytes", text.c_str(),
             bytes.size());
  // Arbitrary bytes survive BytesToHex and back, packed and spaced.
  FUZZ_CHECK(velta::HexToBytes(velta::BytesToHex(text, false), false) == text,
             "packed round trip failed");
  FUZZ_CHECK(velta::HexToBytes(velta::BytesToHex(text, true), true) == text,
             "spaced round trip failed");
  const std::string hex = velta::BytesToHex(text, true);
  FUZZ_CHECK(text.empty() ? hex.empty() : hex.size() == text.size() * 3 - 1,
             "spaced hex of %zu bytes has length %zu", text.size(), hex.size());
}

void CheckSpacedHexToBytes(const std::string& text) {
  std::string bytes;
  try {
    bytes = velta::HexToBytes(text, true);
  } catch (const std::out_of_range&) {
    return;  // a token above 255 is refused by design
  }
  // One byte per token; a single trailing space adds nothing.
  size_t tokens = 0;
  std::string rest = text;
  while (!rest.empty()) {
    velta::CutTokenChar(rest, ' ');
    ++tokens;
  }
  FUZZ_CHECK(bytes.size() == tokens, "spaced '%s' gave %zu bytes for %zu tokens", text.c_str(),
             bytes.size(), tokens);
}

void CheckCutToken(const std::string& text) {
  // Splits the text on its first byte; the pieces and delimiters put together give the text.
  if (text.empty()) return;
  const std::string delimiter = text.substr(0, 1 + static_cast<uint8_t>(text[0]) % 3);
  std::string rest = text;
  std::string rebuilt;
  size_t rounds = 0;
  while (!rest.empty()) {
    const size_t before = rest.size();
    const std::string token = velta::CutToken(rest, delimiter);
    FUZZ_CHECK(rest.size() < before, "CutToken made no progress");
    rebuilt += token;
    if (before - token.size() > rest.size()) rebuilt += delimiter;
    FUZZ_CHECK(++rounds <= text.size(), "CutToken loops");
  }
  FUZZ_CHECK(rebuilt == text, "CutToken pieces do not rebuild '%s'", text.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // Readers are specified for short texts; longer inputs only slow the search down.
  const std::string text(reinterpret_cast<const char*>(data) + 1,
                         size - 1 > 4096 ? 4096 : size - 1);
  switch (data[0] % 6) {
    case 0:
      CheckHexToIntDef(text);
      break;
    case 1:
      CheckDecToIntDef(text);
      break;
    case 2:
      CheckPackedHexToBytes(text);
      break;
    case 3:
      CheckSpacedHexToBytes(text);
      break;
    case 4:
      CheckCutToken(text);
      break;
    case 5: {
      const uint8_t count = text.empty() ? 0 : static_cast<uint8_t>(text[0]) % 9;
      const uint32_t value = velta::HexToIntDef(text.substr(text.empty() ? 0 : 1), 0);
      const std::string be = velta::IntToHexBE(value, count);
      const std::string bytes = velta::HexToBytes(be, true);
      FUZZ_CHECK(bytes == velta::IntToBytesBE(value, count), "IntToHexBE and IntToBytesBE differ");
      FUZZ_CHECK(velta::BytesToHex(bytes, true) == be, "IntToHexBE is not spaced upper-case hex");
      break;
    }
  }
  return 0;
}
