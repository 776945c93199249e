// Text joined in one go. (Chains of + between literals and strings also trip GCC 12's
// -Wrestrict at -O3.)
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace velta::production {

inline std::string Cat(std::initializer_list<std::string_view> parts) {
  size_t size = 0;
  for (std::string_view part : parts) size += part.size();
  std::string text;
  text.reserve(size);
  for (std::string_view part : parts) text.append(part);
  return text;
}

}  // namespace velta::production
