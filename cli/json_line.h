// One JSON object on one line, built field by field in the order added.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velta::cli {

class JsonLine {
 public:
  JsonLine& Add(std::string_view key, std::string_view value);
  JsonLine& Add(std::string_view key, const char* value) {
    return Add(key, std::string_view(value));
  }
  JsonLine& Add(std::string_view key, const std::string& value) {
    return Add(key, std::string_view(value));
  }
  // A missing text is null.
  JsonLine& Add(std::string_view key, const std::optional<std::string>& value);
  JsonLine& Add(std::string_view key, int64_t value);
  JsonLine& Add(std::string_view key, double value);
  JsonLine& Add(std::string_view key, bool value);
  JsonLine& AddNull(std::string_view key);

  // The object with a closing brace, without a line end.
  std::string Text() const { return text_ + "}"; }

 private:
  void Key(std::string_view key);

  std::string text_ = "{";
};

// The text as a JSON string literal, quotes included.
std::string JsonString(std::string_view text);

}  // namespace velta::cli
