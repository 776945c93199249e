/*
 * Reads typed addresses strictly and formats them for messages. ParseAddressText picks the base
 * from the prefix, then accumulates in 64 bits so that passing the 32-bit limit can be seen.
 */
#include "address_text.h"

#include <cstdio>

namespace velta {

std::optional<uint32_t> ParseAddressText(std::string_view text, AddressTextError* why) {
  auto fail = [why](AddressTextError reason) -> std::optional<uint32_t> {
    if (why != nullptr) *why = reason;
    return std::nullopt;
  };
  // A bare "0x" is too short to count as hex; it is read as decimal and fails at the 'x'.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string_view digits = hex ? text.substr(2) : text;
  if (digits.empty()) return fail(AddressTextError::kNotANumber);
  const uint64_t base = hex ? 16 : 10;
  uint64_t value = 0;
  bool too_large = false;
  for (const char c : digits) {
    uint64_t digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<uint64_t>(c - '0');
    } else if (hex && c >= 'a' && c <= 'f') {
      digit = static_cast<uint64_t>(c - 'a' + 10);
    } else if (hex && c >= 'A' && c <= 'F') {
      digit = static_cast<uint64_t>(c - 'A' + 10);
    } else {
      return fail(AddressTextError::kNotANumber);
    }
    // Leading zeros may be as many as anyone types; the value stops growing once too large.
    if (!too_large) value = value * base + digit;
    // The scan goes on after an overflow, so "99999999999z" is reported as not a number. Before
    // the stop, value is at most 0xFFFFFFFF, and one more digit fits in 64 bits.
    if (value > 0xFFFFFFFFu) too_large = true;
  }
  if (too_large) return fail(AddressTextError::kTooLarge);
  return static_cast<uint32_t>(value);
}

std::string HexText(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%08llX", static_cast<unsigned long long>(value));
  return text;
}

}  // namespace velta
