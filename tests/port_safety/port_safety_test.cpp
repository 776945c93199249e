// What the port picker may touch: probing opens and closes terminal device nodes and nothing
// else, and a virtual port is offered only from the user's own closed folder and only when its
// link leads to a pseudo-terminal or a serial tty.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "com_table.h"
#include "virtual_ports.h"

namespace velta {
namespace {

namespace fs = std::filesystem;

int OpenFdCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A runtime folder of our own for the virtual port links, and one pseudo-terminal.
class PortSafetyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/port-safety-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    if (const char* v = getenv("XDG_RUNTIME_DIR")) saved_xdg_ = v;
    setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
    dir_ = VirtualPortDir(true);
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    pts_ = ptsname(master_);
  }
  void TearDown() override {
    if (master_ >= 0) close(master_);
    if (saved_xdg_)
      setenv("XDG_RUNTIME_DIR", saved_xdg_->c_str(), 1);
    else
      unsetenv("XDG_RUNTIME_DIR");
    fs::remove_all(root_);
  }
  void Link(int k, const std::string& target) {
    const std::string link = VirtualPortLink(k);
    unlink(link.c_str());
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0) << link;
  }

  std::string root_, dir_, pts_;
  int master_ = -1;
  std::optional<std::string> saved_xdg_;
};

TEST_F(PortSafetyTest, ProbingAPseudoTerminalOpensAndClosesItOnly) {
  Link(0, pts_);
  // A slave opened by us keeps the terminal's settings observable across the probe.
  const int slave = open(pts_.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  termios before{}, after{};
  ASSERT_EQ(tcgetattr(slave, &before), 0);
  const int fds = OpenFdCount();

  EXPECT_EQ(ComOpenPath(kFirstVirtualCom), pts_);
  EXPECT_EQ(ProbeComPort(kFirstVirtualCom), PortStatus::kFree);

  EXPECT_EQ(OpenFdCount(), fds) << "the probe left a descriptor open";
  ASSERT_EQ(tcgetattr(slave, &after), 0);
  EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0) << "the probe changed the settings";
  close(slave);
}

TEST_F(PortSafetyTest, LinksToAnythingButATerminalAreNotOfferedNorOpened) {
  const std::string file = root_ + "/firmware.bin";
  const std::string fifo = root_ + "/fifo";
  const std::string folder = root_ + "/folder";
  { ASSERT_GE(creat(file.c_str(), 0600), 0); }
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);

  // Any open of these would show up as an inotify event.
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  for (const std::string& path : {file, fifo, folder}) {
    ASSERT_GE(inotify_add_watch(watch, path.c_str(), IN_OPEN | IN_MODIFY | IN_ATTRIB), 0);
  }

  struct Case {
    const char* name;
    std::string target;
  };
  const Case cases[] = {{"regular file", file},
                        {"fifo", fifo},
                        {"folder", folder},
                        {"null device", "/dev/null"},
                        {"controlling tty", "/dev/tty"},
                        {"dangling", root_ + "/missing"},
                        {"terminal multiplexer", "/dev/ptmx"}};
  int k = 0;
  for (const Case& c : cases) {
    Link(k, c.target);
    EXPECT_EQ(ComOpenPath(kFirstVirtualCom + k), "") << c.name;
    EXPECT_EQ(ProbeComPort(kFirstVirtualCom + k), PortStatus::kAbsent) << c.name;
    ++k;
  }
  char events[4096];
  errno = 0;
  EXPECT_EQ(read(watch, events, sizeof events), -1) << "a non-terminal was opened";
  EXPECT_EQ(errno, EAGAIN);
  close(watch);
}

TEST_F(PortSafetyTest, LinksInAFolderOthersCanUseAreNotOffered) {
  Link(0, pts_);
  ASSERT_EQ(ComOpenPath(kFirstVirtualCom), pts_);
  for (mode_t mode : {0770, 0707, 0755, 0777}) {
    ASSERT_EQ(chmod(dir_.c_str(), mode), 0);
    EXPECT_EQ(ComOpenPath(kFirstVirtualCom), "") << std::oct << mode;
    EXPECT_EQ(ProbeComPort(kFirstVirtualCom), PortStatus::kAbsent) << std::oct << mode;
  }
  ASSERT_EQ(chmod(dir_.c_str(), 0700), 0);
  EXPECT_EQ(ComOpenPath(kFirstVirtualCom), pts_);

  // The folder's name leading elsewhere (a link put there by someone) is not the folder.
  const std::string real = root_ + "/elsewhere";
  fs::rename(dir_, real);
  ASSERT_EQ(symlink(real.c_str(), dir_.c_str()), 0);
  EXPECT_EQ(ComOpenPath(kFirstVirtualCom), "");
  EXPECT_EQ(ProbeComPort(kFirstVirtualCom), PortStatus::kAbsent);
}

}  // namespace
}  // namespace velta
