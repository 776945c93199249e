/*
 * Pins down the conversions between text, numbers and raw bytes, one test for each function or
 * small group. The larger tables feed rows through one call and print the input text on a failure,
 * so the row can be found. The number parsers get unusual fallbacks, 7 and 99, which tells a
 * returned default from a parsed 0. Strings holding a NUL byte use the s suffix, because a plain
 * literal turned into a string stops at its first NUL.
 */
#include "convert.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "address_text.h"

namespace velta {
namespace {

using std::string_literals::operator""s;

// Text with a character that is no hex digit, such as a space, a sign, an x or a NUL, gives the
// default, and so does empty text. Too many digits do not: 123456789 loses its leading 1 and gives
// 0x23456789, which is 591751049.
TEST(HexToIntDef, Table) {
  struct Case {
    std::string text;
    uint32_t expected;
  } cases[] = {
      {"1f", 31},
      {"FFFFFFFF", 4294967295u},
      {"123456789", 591751049},
      {"", 7},
      {" 1F", 7},
      {"0x10", 7},
      {"-1", 7},
      {"0410", 0x0410},
      {"aBcD", 0xABCD},
      {"1F\0"s, 7},
  };
  for (const auto& c : cases) EXPECT_EQ(HexToIntDef(c.text, 7), c.expected) << c.text;
}

// Unlike the hex parser, empty text and a lone sign give 0, not the default. Commas are skipped,
// and large values wrap to 32 bits: 4294967295 becomes -1 and 4294967296 becomes 0.
TEST(DecToIntDef, Table) {
  struct Case {
    std::string text;
    int32_t expected;
  } cases[] = {
      {"115200", 115200}, {"-42", -42},       {"+42", 42},       {"1,000", 1000}, {"", 0},
      {"-", 0},           {"+", 0},           {"--1", 99},       {"4 2", 99},     {"1.5", 99},
      {"12a", 99},        {"4294967295", -1}, {"4294967296", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(DecToIntDef(c.text, 99), c.expected) << c.text;
}

// The value decides what is too large, not the length: sixteen hex digits with leading zeros still
// parse as 16. In rows that succeed the reason is a filler, since it is compared only when no
// value is expected.
TEST(ParseAddressText, Table) {
  constexpr auto kBad = AddressTextError::kNotANumber;
  constexpr auto kLarge = AddressTextError::kTooLarge;
  struct Case {
    std::string text;
    std::optional<uint32_t> expected;
    AddressTextError why;
  } cases[] = {
      {"0x08000000", 0x08000000, kBad},
      {"0X1f", 0x1F, kBad},
      {"134217728", 0x08000000, kBad},
      {"0", 0, kBad},
      {"0xFFFFFFFF", 0xFFFFFFFF, kBad},
      {"4294967295", 0xFFFFFFFF, kBad},
      {"0x0000000000000010", 16, kBad},
      {"0x100000000", std::nullopt, kLarge},
      {"4294967296", std::nullopt, kLarge},
      {"99999999999999999999999", std::nullopt, kLarge},
      {"", std::nullopt, kBad},
      {"0x", std::nullopt, kBad},
      {"0x1G", std::nullopt, kBad},
      {"-1", std::nullopt, kBad},
      {"+1", std::nullopt, kBad},
      {" 1", std::nullopt, kBad},
      {"1 ", std::nullopt, kBad},
      {"1f", std::nullopt, kBad},
      {"1\0"s, std::nullopt, kBad},
  };
  for (const auto& c : cases) {
    AddressTextError why = c.why == kBad ? kLarge : kBad;  // anything but the expected reason
    EXPECT_EQ(ParseAddressText(c.text, &why), c.expected) << c.text;
    if (!c.expected) {
      EXPECT_EQ(why, c.why) << c.text;
    }
  }
}

// What HexText writes, ParseAddressText reads back.
TEST(HexText, EightUpperCaseDigitsAtLeast) {
  EXPECT_EQ(HexText(0), "0x00000000");
  EXPECT_EQ(HexText(0x0800FC1A), "0x0800FC1A");
  EXPECT_EQ(HexText(0xFFFFFFFF), "0xFFFFFFFF");
  EXPECT_EQ(HexText(0x100000000), "0x100000000");  // the end of the last 4 GiB
  EXPECT_EQ(ParseAddressText(HexText(0x2000ABCD)), 0x2000ABCDu);
}

// 255 marks a character that is no hex digit; it cannot be mistaken for a digit, whose value is at
// most 15.
TEST(HexDigitValue, Table) {
  EXPECT_EQ(HexDigitValue('g'), 255);
  EXPECT_EQ(HexDigitValue(' '), 255);
  EXPECT_EQ(HexDigitValue('-'), 255);
  EXPECT_EQ(HexDigitValue('f'), 15);
  EXPECT_EQ(HexDigitValue('F'), 15);
  EXPECT_EQ(HexDigitValue('0'), 0);
  EXPECT_EQ(HexDigitValue('9'), 9);
  EXPECT_EQ(HexDigitValue('\xC6'), 255);  // a high byte is not a letter
}

TEST(BytesToHex, SpacedAndPacked) {
  EXPECT_EQ(BytesToHex("\x0A\xFF", true), "0A FF");
  EXPECT_EQ(BytesToHex("\x0A\xFF", false), "0AFF");
  EXPECT_EQ(BytesToHex("", true), "");
  EXPECT_EQ(BytesToHex("\0\0"s, true), "00 00");
}

// Packed text is paired from the left, so 0A1 gives 0A and then 01 from the odd last digit. In
// spaced text an empty token before or between separators becomes a zero byte, while a trailing
// space adds nothing. The token 100 throws instead of being cut down.
TEST(HexToBytes, Table) {
  struct Case {
    std::string text;
    bool spaced;
    std::string expected;
  } cases[] = {
      {"0A1", false, "\x0A\x01"s},
      {"ZZ", false, "\0"s},
      {"0410", false, "\x04\x10"s},
      {"", false, ""},
      {"12  34", true, "\x12\0\x34"s},
      {"12 ", true, "\x12"s},
      {" 12", true, "\0\x12"s},
      {"A", false, "\x0A"s},
      {"ff 00 7f", true, "\xFF\x00\x7F"s},
  };
  for (const auto& c : cases)
    EXPECT_EQ(HexToBytes(c.text, c.spaced), c.expected) << '"' << c.text << '"';
  EXPECT_THROW(HexToBytes("100", true), std::out_of_range);
  EXPECT_THROW(HexToBytes("12 100", true), std::out_of_range);
}

// The width counts bytes: a larger one pads with zeros on the high side, a smaller one keeps the
// low bytes, so 0x1234 in one byte gives 34.
TEST(IntToHex, BigAndLittleEndian) {
  EXPECT_EQ(IntToHexBE(0x1FFF7800, 4), "1F FF 78 00");
  EXPECT_EQ(IntToHexLE(0x1FFF7800, 4), "00 78 FF 1F");
  EXPECT_EQ(IntToHexBE(0x1FFF7800, 6), "00 00 1F FF 78 00");
  EXPECT_EQ(IntToHexLE(0x1FFF7800, 6), "00 78 FF 1F 00 00");
  EXPECT_EQ(IntToHexBE(0x1234, 1), "34");
  EXPECT_EQ(IntToHexBE(0x1234, 0), "");
  EXPECT_EQ(IntToHexLE(0xFEFF7FAA, 4), "AA 7F FF FE");
  EXPECT_EQ(IntToBytesBE(5, 2), "\x00\x05"s);
  EXPECT_EQ(IntToBytesBE(0x01020304, 6), "\0\0\x01\x02\x03\x04"s);
  EXPECT_EQ(IntToBytesBE(7, 0), "");
}

// The token is returned and removed from the text together with the separator after it, so
// repeated calls walk through a list. An empty separator cuts nothing and leaves the text as it
// was.
TEST(CutToken, Table) {
  std::string text = "AB CD";
  EXPECT_EQ(CutTokenChar(text, ' '), "AB");
  EXPECT_EQ(text, "CD");
  EXPECT_EQ(CutTokenChar(text, ' '), "CD");
  EXPECT_EQ(text, "");
  text = "AB";
  EXPECT_EQ(CutToken(text, ""), "");
  EXPECT_EQ(text, "AB");
  text = "a--b--c";
  EXPECT_EQ(CutToken(text, "--"), "a");
  EXPECT_EQ(text, "b--c");
  text = " X";
  EXPECT_EQ(CutTokenChar(text, ' '), "");
  EXPECT_EQ(text, "X");
}

TEST(JoinWith, EmptySidesDropTheSeparator) {
  EXPECT_EQ(JoinWith("", "11", " "), "11");
  EXPECT_EQ(JoinWith("11", "", " "), "11");
  EXPECT_EQ(JoinWith("11", "22", " "), "11 22");
  EXPECT_EQ(JoinWith("", "", " "), "");
}

// The flag keeps the low byte of the sum: 0xFF + 0x02 is 257, or 1 with the flag set. A negative
// repeat count gives an empty string.
TEST(ByteSumAndRepeat, Table) {
  EXPECT_EQ(ByteSum("\xFF\x02", false), 257u);
  EXPECT_EQ(ByteSum("\xFF\x02", true), 1u);
  EXPECT_EQ(ByteSum("", false), 0u);
  EXPECT_EQ(RepeatString("\xFF", 256), std::string(256, '\xFF'));
  EXPECT_EQ(RepeatString("\xFF", -1), "");
  EXPECT_EQ(RepeatString("ab", 3), "ababab");
}

}  // namespace
}  // namespace velta
