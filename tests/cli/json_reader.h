// Reads the JSON objects velta-cli prints, one a line, with nlohmann's parser. A malformed line,
// or one that is not an object, gives nullopt, so a test sees a broken line as a failure and not
// as a missing field.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace velta::test {

using JsonObject = nlohmann::json;

inline std::optional<JsonObject> ParseJsonLine(const std::string& line) {
  JsonObject value = JsonObject::parse(line, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

inline std::string Text(const JsonObject& o, const std::string& key) {
  if (!o.is_object() || !o.contains(key)) return "<missing>";
  const JsonObject& v = o.at(key);
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "<null>";
  return "<not text>";
}

inline bool IsNull(const JsonObject& o, const std::string& key) {
  return o.is_object() && o.contains(key) && o.at(key).is_null();
}

inline double Number(const JsonObject& o, const std::string& key) {
  if (!o.is_object() || !o.contains(key) || !o.at(key).is_number()) return -1;
  return o.at(key).get<double>();
}

inline std::optional<bool> Flag(const JsonObject& o, const std::string& key) {
  if (!o.is_object() || !o.contains(key) || !o.at(key).is_boolean()) return std::nullopt;
  return o.at(key).get<bool>();
}

}  // namespace velta::test
