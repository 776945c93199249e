#include "port_claim.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <fstream>
#include <stdexcept>

#include "virtual_ports.h"

namespace velta::sim {
namespace {

bool ProcessRuns(pid_t pid) {
  return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM);
}

pid_t ReadPid(const std::string& path) {
  std::ifstream in(path);
  long pid = 0;
  return (in >> pid) ? static_cast<pid_t>(pid) : -1;
}

}  // namespace

PortClaim::PortClaim(int wanted, const std::string& tty) {
  velta::VirtualPortDir(true);  // made 0700, or refused
  if (wanted >= 0) {
    if (!TryClaim(wanted, tty))
      throw std::runtime_error("virtual port " + std::to_string(wanted) + " (COM " +
                               std::to_string(velta::kFirstVirtualPortCom + wanted) +
                               ") is in use");
    return;
  }
  for (int k = 0; k < velta::kVirtualPortCount; ++k)
    if (TryClaim(k, tty)) return;
  throw std::runtime_error("all 24 virtual ports are in use");
}

PortClaim::~PortClaim() {
  if (index_ < 0) return;
  // Remove the link only while it is still ours.
  char target[4096];
  const ssize_t n = readlink(link_.c_str(), target, sizeof target - 1);
  if (n > 0 && std::string(target, static_cast<size_t>(n)) == tty_) unlink(link_.c_str());
  unlink(pid_file_.c_str());
}

bool PortClaim::TryClaim(int k, const std::string& tty) {
  const std::string link = velta::VirtualPortLink(k);
  const std::string pid_file = link + ".pid";
  bool stale_owner = false;  // the port belonged to a simulator that is gone
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd = open(pid_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno != EEXIST) return false;
      const pid_t owner = ReadPid(pid_file);
      if (ProcessRuns(owner)) return false;
      if (owner < 0) {
        // Being written right now by a starting simulator, or garbage: leave it alone unless
        // it is old.
        struct stat st {};
        if (stat(pid_file.c_str(), &st) == 0 && time(nullptr) - st.st_mtime < 5) return false;
      }
      unlink(pid_file.c_str());  // stale: its simulator is gone
      stale_owner = true;
      continue;
    }
    const std::string pid = std::to_string(getpid()) + "\n";
    const bool ok = write(fd, pid.data(), pid.size()) == static_cast<ssize_t>(pid.size());
    close(fd);
    if (!ok) {
      unlink(pid_file.c_str());
      return false;
    }
    struct stat st {};
    if (lstat(link.c_str(), &st) == 0 && !stale_owner) {
      // A link without owner file was made by hand or by another tool: it is left alone
      // while it still leads to a terminal. A dead simulator's link is replaced even when
      // its terminal number has been reused since.
      if (!S_ISLNK(st.st_mode) || velta::IsSafeTtyTarget(link)) {
        unlink(pid_file.c_str());
        return false;
      }
    }
    if (lstat(link.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
      unlink(pid_file.c_str());
      return false;
    }
    const std::string tmp = link + ".new." + std::to_string(getpid());
    unlink(tmp.c_str());
    if (symlink(tty.c_str(), tmp.c_str()) != 0 || rename(tmp.c_str(), link.c_str()) != 0) {
      unlink(tmp.c_str());
      unlink(pid_file.c_str());
      throw std::runtime_error("cannot create " + link + ": " + std::strerror(errno));
    }
    index_ = k;
    link_ = link;
    pid_file_ = pid_file;
    tty_ = tty;
    return true;
  }
  return false;
}

}  // namespace velta::sim
