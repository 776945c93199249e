// JSON as velta writes it, on nlohmann's JSON library. ordered_json keeps the fields in the order
// they were added: the order people read them in, the same on every line.
#pragma once

#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace velta {

using Json = nlohmann::ordered_json;

// A missing value is null.
template <typename T>
Json OrNull(const std::optional<T>& value) {
  return value ? Json(*value) : Json();
}

// Seconds and rates to the millisecond; a value that is not finite is null.
inline Json Millis(double value) {
  return std::isfinite(value) ? Json(std::round(value * 1000) / 1000) : Json();
}

// One object on one line. Bytes that are not UTF-8 (a device name, a driver's message) become
// U+FFFD instead of ending the program.
inline std::string JsonLineText(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Indented by two spaces, for files people read.
inline std::string JsonIndentedText(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

}  // namespace velta
