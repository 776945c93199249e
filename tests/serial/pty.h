// A pseudo-terminal opened by the test itself and offered as a virtual COM port: the port under
// test opens the terminal side, the test reads and writes the line on the master side.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QProcess>
#include <cstdio>
#include <string>

namespace velta::test {

inline std::string VirtualDir() {
  return std::string(getenv("XDG_RUNTIME_DIR")) + "/velta";
}

inline std::string VirtualLink(int k) {
  return VirtualDir() + "/ttyV" + std::to_string(k);
}

// Points virtual port k (COM 1001 + k) at target, replacing an older link.
inline void LinkVirtual(int k, const std::string& target) {
  mkdir(VirtualDir().c_str(), 0700);
  unlink(VirtualLink(k).c_str());
  if (symlink(target.c_str(), VirtualLink(k).c_str()) != 0) perror("symlink");
}

inline void UnlinkVirtual(int k) {
  unlink(VirtualLink(k).c_str());
}

class Pty {
 public:
  Pty() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    grantpt(master_);
    unlockpt(master_);
    slave_ = ptsname(master_);
    // Keep one handle on the terminal side so that it stays alive between opens of the port.
    keep_ = open(slave_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  }
  ~Pty() {
    CloseMaster();
    if (keep_ >= 0) close(keep_);
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  const std::string& Slave() const { return slave_; }
  // A handle on the terminal side, for looking at its settings.
  int Terminal() const { return keep_; }
  void Write(const std::string& bytes) const {
    if (::write(master_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
      perror("pty write");
    }
  }
  // Reads up to n bytes, waiting at most timeout_ms for each piece.
  std::string Read(size_t n, int timeout_ms = 5000) const {
    std::string got;
    while (got.size() < n) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, timeout_ms) <= 0) break;
      char buf[4096];
      const ssize_t r = ::read(master_, buf, std::min(sizeof buf, n - got.size()));
      if (r <= 0) break;
      got.append(buf, static_cast<size_t>(r));
    }
    return got;
  }
  void CloseMaster() {
    if (master_ >= 0) close(master_);
    master_ = -1;
  }

 private:
  int master_ = -1;
  int keep_ = -1;
  std::string slave_;
};

// Another program that holds a device with an exclusive advisory lock, as serial tools do.
class Holder {
 public:
  explicit Holder(const std::string& path) {
    // -o: only flock itself holds the lock, so that killing it frees the device at once.
    process_.start("flock",
                   {"-o", "-x", QString::fromStdString(path), "-c", "echo held; sleep 30"});
    process_.waitForReadyRead(5000);
  }
  ~Holder() {
    process_.kill();
    process_.waitForFinished(5000);
  }

 private:
  QProcess process_;
};

}  // namespace velta::test
