/*
 * Converts between byte strings, numbers and hex or decimal text, and splits, joins and sums
 * strings. Hex reading builds up from HexDigitValue through HexToIntDef to HexToBytes; the hex
 * writers share AppendHexByte. No state is kept between calls, and only the token cutters change
 * their argument.
 */
#include "convert.h"

#include <stdexcept>

namespace velta {

std::string RepeatString(const std::string& text, int32_t count) {
  std::string result;
  if (count <= 0) return result;
  result.reserve(text.size() * static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) result += text;
  return result;
}

// Repeated calls peel off fields: "a,b" gives "a", then "b". An empty result may be an empty
// field, so it does not by itself mark the end.
std::string CutToken(std::string& text, const std::string& delimiter) {
  if (delimiter.empty()) return {};
  const size_t p = text.find(delimiter);
  if (p == std::string::npos) {
    std::string token;
    token.swap(text);
    return token;
  }
  std::string token = text.substr(0, p);
  text.erase(0, p + delimiter.size());
  return token;
}

std::string CutTokenChar(std::string& text, char delimiter) {
  return CutToken(text, std::string(1, delimiter));
}

std::string JoinWith(const std::string& first, const std::string& second,
                     const std::string& separator) {
  if (first.empty()) return second;
  if (second.empty()) return first;
  std::string result;
  result.reserve(first.size() + separator.size() + second.size());
  result += first;
  result += separator;
  result += second;
  return result;
}

uint32_t ByteSum(const std::string& data, bool low_byte_only) {
  uint32_t sum = 0;
  // The cast stops bytes from 0x80 up being added as negative numbers where char is signed.
  for (char c : data) sum += static_cast<uint8_t>(c);
  return low_byte_only ? (sum & 0xFF) : sum;
}

uint8_t HexDigitValue(char c) {
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
  return 255;
}

uint32_t HexToIntDef(std::string_view text, uint32_t def) {
  bool valid = !text.empty();
  uint32_t acc = 0;
  for (char c : text) {
    const uint8_t v = HexDigitValue(c);
    if (v == 255) {
      valid = false;
      continue;
    }
    // The shift pushes older digits out at the top: "123456789" gives 0x23456789.
    acc = (acc << 4) + v;
  }
  return valid ? acc : def;
}

int32_t DecToIntDef(const std::string& text, int32_t def) {
  size_t i = 0;
  bool negative = false;
  if (!text.empty() && text[0] == '-') {
    negative = true;
    i = 1;
  } else if (!text.empty() && text[0] == '+') {
    i = 1;
  }
  bool valid = true;
  uint32_t acc = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      acc = acc * 10u + static_cast<uint32_t>(c - '0');
    } else if (c != ',') {
      valid = false;
    }
  }
  // The sign is applied modulo 2^32: "-1,234" gives -1234, and "4294967295" without a sign comes
  // out as -1.
  if (negative) acc = 0u - acc;
  return valid ? static_cast<int32_t>(acc) : def;
}

std::string BytesToHex(const std::string& data, bool spaced) {
  std::string out;
  out.reserve(data.size() * (spaced ? 3 : 2));
  for (size_t i = 0; i < data.size(); ++i) {
    if (spaced && i > 0) out.push_back(' ');
    AppendHexByte(out, static_cast<uint8_t>(data[i]));
  }
  return out;
}

std::string HexToBytes(const std::string& text, bool spaced) {
  std::string out;
  if (!spaced) {
    out.reserve((text.size() + 1) / 2);
    // Packed "0AFFC" gives 0A FF 0C, as substr returns just the one character left at the end.
    for (size_t i = 0; i < text.size(); i += 2) {
      const std::string token = text.substr(i, 2);
      out.push_back(static_cast<char>(HexToIntDef(token, 0) & 0xFF));
    }
    return out;
  }
  size_t pos = 0;
  while (pos < text.size()) {
    size_t blank = text.find(' ', pos);
    if (blank == std::string::npos) blank = text.size();
    const uint32_t value = HexToIntDef(text.substr(pos, blank - pos), 0);
    if (value > 255) throw std::out_of_range("Range check error");
    out.push_back(static_cast<char>(value));
    // Steps over one blank only, so two in a row make an empty token and a zero byte: "0A  FF"
    // gives 0A 00 FF. One trailing blank adds nothing.
    pos = blank + 1;
  }
  return out;
}

std::string IntToHexBE(uint32_t value, uint8_t count) {
  std::string out;
  out.reserve(count * 3u);
  for (int i = count - 1; i >= 0; --i) {
    if (!out.empty()) out.push_back(' ');
    // Bytes beyond the fourth are the zeros a wider number would have.
    AppendHexByte(out, i < 4 ? static_cast<uint8_t>(value >> (8 * i)) : uint8_t{0});
  }
  return out;
}

std::string IntToHexLE(uint32_t value, uint8_t count) {
  std::string out;
  out.reserve(count * 3u);
  for (int i = 0; i < count; ++i) {
    if (!out.empty()) out.push_back(' ');
    AppendHexByte(out, i < 4 ? static_cast<uint8_t>(value >> (8 * i)) : uint8_t{0});
  }
  return out;
}

std::string IntToBytesBE(uint32_t value, uint8_t count) {
  std::string out(count, '\0');
  for (int i = 0; i < count; ++i) {
    const int shift = 8 * (count - 1 - i);
    // With count 6 the first two shifts are 40 and 32, so those bytes are zero and the value fills
    // the last four.
    out[static_cast<size_t>(i)] = shift < 32 ? static_cast<char>(value >> shift) : '\0';
  }
  return out;
}

}  // namespace velta
