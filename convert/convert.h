// Text and hex conversions shared by the sequencer, the page store and the window.
//
// A "byte string" is a std::string used as a counted string of 8-bit units: any byte value,
// 0 included, may occur, and size() is the length. Readers of text never fail: on input they
// cannot read they return the default the caller supplies, and arithmetic wraps modulo 2^32.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velta {

// The text repeated `count` times; a count of 0 or less gives the empty text.
std::string RepeatString(const std::string& text, int32_t count);

// Removes and returns the text before the first `delimiter`, together with the delimiter.
// Without a delimiter in the text the whole text is returned and the text becomes empty.
// An empty delimiter returns the empty text and leaves the text alone.
std::string CutToken(std::string& text, const std::string& delimiter);
std::string CutTokenChar(std::string& text, char delimiter);

// first + separator + second, without the separator when either side is empty.
std::string JoinWith(const std::string& first, const std::string& second,
                     const std::string& separator);

// Sum of all byte values (unsigned, wrapping); with low_byte_only the sum modulo 256.
uint32_t ByteSum(const std::string& data, bool low_byte_only);

// 0-15 for a hex digit of either case, 255 for any other character.
uint8_t HexDigitValue(char c);

// Hex text to number. Empty text or any non-hex character anywhere gives `def`; with more than
// eight digits only the last eight count.
uint32_t HexToIntDef(std::string_view text, uint32_t def);

// Decimal text to number: one leading '-' or '+', commas skipped anywhere; empty text (also
// after the sign) gives 0; any other character gives `def`.
int32_t DecToIntDef(const std::string& text, int32_t def);

inline constexpr char kHexDigits[] = "0123456789ABCDEF";

// Appends one byte as two upper-case hex digits: the writer under every hex text here, kept
// inline for the sequencer's per-byte paths.
inline void AppendHexByte(std::string& out, uint8_t b) {
  out.push_back(kHexDigits[b >> 4]);
  out.push_back(kHexDigits[b & 0x0F]);
}

// Bytes as upper-case hex, "0A FF" spaced or "0AFF" packed.
std::string BytesToHex(const std::string& data, bool spaced);

// Hex text to bytes. Packed: two characters per byte (a lone last digit is one byte); spaced:
// one token per blank-separated field. An unreadable or empty token gives a zero byte. A spaced
// token above 255 throws std::out_of_range.
std::string HexToBytes(const std::string& text, bool spaced);

// `count` bytes of `value` as spaced hex, most (BE) or least (LE) significant byte first.
std::string IntToHexBE(uint32_t value, uint8_t count);
std::string IntToHexLE(uint32_t value, uint8_t count);

// `count` bytes of `value` as a byte string, most significant first.
std::string IntToBytesBE(uint32_t value, uint8_t count);

}  // namespace velta
