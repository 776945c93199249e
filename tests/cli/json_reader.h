// A reader for the flat JSON objects velta-cli prints, one a line: string, number, true,
// false and null values. Anything else, or a malformed line, gives nullopt, so a test sees a
// broken line as a failure and not as a missing field.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <variant>

namespace velta::test {

struct JsonNull {
  bool operator==(const JsonNull&) const = default;
};
using JsonValue = std::variant<JsonNull, bool, double, std::string>;
using JsonObject = std::map<std::string, JsonValue>;

class JsonReader {
 public:
  explicit JsonReader(const std::string& text) : s_(text) {}

  std::optional<JsonObject> Object() {
    JsonObject object;
    Skip();
    if (!Eat('{')) return std::nullopt;
    Skip();
    if (Eat('}')) return End(object);
    while (true) {
      Skip();
      auto key = String();
      Skip();
      if (!key || !Eat(':')) return std::nullopt;
      Skip();
      auto value = Value();
      if (!value) return std::nullopt;
      if (!object.emplace(*key, *value).second) return std::nullopt;  // duplicate key
      Skip();
      if (Eat('}')) return End(object);
      if (!Eat(',')) return std::nullopt;
    }
  }

 private:
  std::optional<JsonObject> End(const JsonObject& object) {
    Skip();
    return i_ == s_.size() ? std::optional<JsonObject>(object) : std::nullopt;
  }
  void Skip() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\r')) ++i_;
  }
  bool Eat(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool Word(const char* w) {
    const std::string word(w);
    if (s_.compare(i_, word.size(), word) != 0) return false;
    i_ += word.size();
    return true;
  }
  std::optional<std::string> String() {
    if (!Eat('"')) return std::nullopt;
    std::string out;
    while (i_ < s_.size() && s_[i_] != '"') {
      char c = s_[i_++];
      if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
      if (c == '\\') {
        if (i_ >= s_.size()) return std::nullopt;
        const char e = s_[i_++];
        switch (e) {
          case '"':
            c = '"';
            break;
          case '\\':
            c = '\\';
            break;
          case '/':
            c = '/';
            break;
          case 'n':
            c = '\n';
            break;
          case 'r':
            c = '\r';
            break;
          case 't':
            c = '\t';
            break;
          case 'b':
            c = '\b';
            break;
          case 'f':
            c = '\f';
            break;
          case 'u': {
            if (i_ + 4 > s_.size()) return std::nullopt;
            const long code = std::strtol(s_.substr(i_, 4).c_str(), nullptr, 16);
            i_ += 4;
            if (code >= 0x80) return std::nullopt;  // only ASCII escapes are written
            c = static_cast<char>(code);
            break;
          }
          default:
            return std::nullopt;
        }
      }
      out.push_back(c);
    }
    if (!Eat('"')) return std::nullopt;
    return out;
  }
  std::optional<JsonValue> Value() {
    if (i_ >= s_.size()) return std::nullopt;
    if (s_[i_] == '"') {
      auto text = String();
      if (!text) return std::nullopt;
      return JsonValue(*text);
    }
    if (Word("null")) return JsonValue(JsonNull{});
    if (Word("true")) return JsonValue(true);
    if (Word("false")) return JsonValue(false);
    const char* begin = s_.c_str() + i_;
    char* end = nullptr;
    const double v = std::strtod(begin, &end);
    if (end == begin) return std::nullopt;
    i_ += static_cast<size_t>(end - begin);
    return JsonValue(v);
  }

  const std::string& s_;
  size_t i_ = 0;
};

inline std::optional<JsonObject> ParseJsonLine(const std::string& line) {
  return JsonReader(line).Object();
}

inline std::string Text(const JsonObject& o, const std::string& key) {
  auto it = o.find(key);
  if (it == o.end()) return "<missing>";
  if (auto* s = std::get_if<std::string>(&it->second)) return *s;
  if (std::holds_alternative<JsonNull>(it->second)) return "<null>";
  return "<not text>";
}

inline bool IsNull(const JsonObject& o, const std::string& key) {
  auto it = o.find(key);
  return it != o.end() && std::holds_alternative<JsonNull>(it->second);
}

inline double Number(const JsonObject& o, const std::string& key) {
  auto it = o.find(key);
  if (it == o.end()) return -1;
  if (auto* d = std::get_if<double>(&it->second)) return *d;
  return -1;
}

}  // namespace velta::test
