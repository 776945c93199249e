// Addresses and lengths as people type them on a command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velta {

// Why a text is not an address.
enum class AddressTextError {
  kNotANumber,  // empty, a sign, a blank, a non-digit anywhere
  kTooLarge,    // above 0xFFFFFFFF
};

// Decimal digits, or hex digits after "0x" or "0X"; at most 0xFFFFFFFF. Nothing else is taken:
// no sign, no blanks, no suffix. On failure gives nullopt and, when `why` is given, the reason.
std::optional<uint32_t> ParseAddressText(std::string_view text, AddressTextError* why = nullptr);

// An address (or another 32-bit word) as every message shows it: "0x" and at least 8 upper-case
// hex digits ("0x08000000"); an end past 4 GiB takes more ("0x100000000").
std::string HexText(uint64_t value);

}  // namespace velta
