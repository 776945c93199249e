#include "virtual_ports.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace velta {
namespace {

bool AllDigits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// /dev/pts/N, or /dev/<letters>N for serial nodes (ttyS0, ttyUSB1, ttyACM2, ttyAMA3, rfcomm4).
// Consoles (/dev/tty, /dev/ttyN) and the multiplexer /dev/ptmx are not serial ports.
bool IsTtyPath(const std::string& path) {
  static const std::string kPts = "/dev/pts/";
  if (path.compare(0, kPts.size(), kPts) == 0) return AllDigits(path.substr(kPts.size()));
  for (const char* prefix :
       {"/dev/ttyS", "/dev/ttyUSB", "/dev/ttyACM", "/dev/ttyAMA", "/dev/rfcomm"}) {
    const size_t n = std::strlen(prefix);
    if (path.compare(0, n, prefix) == 0 && AllDigits(path.substr(n))) return true;
  }
  return false;
}

}  // namespace

std::string VirtualPortDir(bool create) {
  std::string dir;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] != '\0') {
    dir = std::string(runtime) + "/velta";
  } else {
    const char* tmp = std::getenv("TMPDIR");
    dir = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/velta-" +
          std::to_string(getuid());
  }
  if (!create) return dir;

  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    throw std::runtime_error("cannot create " + dir + ": " + std::strerror(errno));
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0)
    throw std::runtime_error("cannot inspect " + dir + ": " + std::strerror(errno));
  // In a shared temp folder anyone could have made the name first: use it only when it is
  // ours and nobody else can put links into it.
  if (!S_ISDIR(st.st_mode)) throw std::runtime_error(dir + " is not a folder");
  if (st.st_uid != getuid()) throw std::runtime_error(dir + " belongs to another user");
  if ((st.st_mode & 077) != 0)
    throw std::runtime_error(dir + " is open to other users (mode must be 0700)");
  return dir;
}

bool VirtualPortDirIsPrivate() {
  struct stat st {};
  return lstat(VirtualPortDir(false).c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         st.st_uid == getuid() && (st.st_mode & 077) == 0;
}

std::string VirtualPortLink(int k) {
  if (k < 0 || k >= kVirtualPortCount)
    throw std::out_of_range("virtual port index " + std::to_string(k) + " is not in 0..23");
  return VirtualPortDir(false) + "/ttyV" + std::to_string(k);
}

bool IsSafeTtyTarget(const std::string& link) {
  char* resolved = realpath(link.c_str(), nullptr);
  if (resolved == nullptr) return false;
  const std::string target(resolved);
  std::free(resolved);
  struct stat st {};
  return stat(target.c_str(), &st) == 0 && S_ISCHR(st.st_mode) && IsTtyPath(target);
}

}  // namespace velta
