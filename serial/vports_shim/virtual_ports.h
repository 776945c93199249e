// Stand-in until the simulator's virtual port helpers are on main.
#pragma once
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdlib>
#include <string>

namespace velta {
inline std::string VirtualPortDir(bool) {
  const char* x = std::getenv("XDG_RUNTIME_DIR");
  return std::string(x ? x : "/tmp") + "/velta";
}
inline std::string VirtualPortLink(int k) {
  return VirtualPortDir(false) + "/ttyV" + std::to_string(k);
}
// True for a character device in the accepted device number ranges. The path text plays no part.
inline bool IsSafeTtyTarget(const std::string& link) {
  struct stat st;
  // stat follows the link, so type and number are those of its target; a dangling link gives
  // false.
  return stat(link.c_str(), &st) == 0 && S_ISCHR(st.st_mode) &&
         ((major(st.st_rdev) >= 136 && major(st.st_rdev) <= 143) || major(st.st_rdev) == 4);
}
}  // namespace velta
