/*
 * Builds a JSON object's text field by field, with no document tree in between. Each Add writes
 * the key through Key, then its value, and returns the line so calls can be chained. Keys are not
 * checked for duplicates.
 */
#include "json_line.h"

#include <cmath>
#include <cstdio>

namespace velta::cli {

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    // Bytes of UTF-8 sequences are 0x80 or more and negative where char is signed; unsigned, they
    // do not fall below 0x20 and get escaped.
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (u < 0x20 || u == 0x7F) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
          out += escaped;
        } else {
          out.push_back(c);  // UTF-8 passes through as it is
        }
    }
  }
  out.push_back('"');
  return out;
}

void JsonLine::Key(std::string_view key) {
  // A text of at most one character holds no field yet, so the first key gets no comma.
  if (text_.size() > 1) text_.push_back(',');
  text_ += JsonString(key);
  text_.push_back(':');
}

JsonLine& JsonLine::Add(std::string_view key, std::string_view value) {
  Key(key);
  text_ += JsonString(value);
  return *this;
}

JsonLine& JsonLine::Add(std::string_view key, const std::optional<std::string>& value) {
  return value ? Add(key, std::string_view(*value)) : AddNull(key);
}

JsonLine& JsonLine::Add(std::string_view key, int64_t value) {
  Key(key);
  text_ += std::to_string(value);
  return *this;
}

JsonLine& JsonLine::Add(std::string_view key, double value) {
  Key(key);
  // JSON has no notation for NaN or infinity, so they become null; finite values get three
  // decimals, 2.5 as 2.500.
  if (!std::isfinite(value)) {
    text_ += "null";
    return *this;
  }
  char number[32];
  std::snprintf(number, sizeof number, "%.3f", value);
  text_ += number;
  return *this;
}

JsonLine& JsonLine::Add(std::string_view key, bool value) {
  Key(key);
  text_ += value ? "true" : "false";
  return *this;
}

JsonLine& JsonLine::AddNull(std::string_view key) {
  Key(key);
  text_ += "null";
  return *this;
}

}  // namespace velta::cli
