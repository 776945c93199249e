// The virtual port folder and the check of what a link may point at.
#include "virtual_ports.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace velta {
namespace {

namespace fs = std::filesystem;

// A scratch folder standing in for the runtime and temp folders; restores the environment.
class VirtualPortsTest : public ::testing::Test {
 protected:
  // mkdtemp writes the final name into its argument, so the template is a local array and not a
  // literal.
  void SetUp() override {
    char tmpl[] = "/tmp/vports-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    Save("XDG_RUNTIME_DIR", saved_xdg_);
    Save("TMPDIR", saved_tmp_);
  }
  void TearDown() override {
    Restore("XDG_RUNTIME_DIR", saved_xdg_);
    Restore("TMPDIR", saved_tmp_);
    fs::remove_all(root_);
  }
  // The value is copied because a later setenv may invalidate the pointer getenv returned. A
  // variable that is not set leaves the slot empty, which differs from one set to "".
  static void Save(const char* name, std::optional<std::string>& slot) {
    if (const char* v = getenv(name)) slot = v;
  }
  static void Restore(const char* name, const std::optional<std::string>& slot) {
    if (slot)
      setenv(name, slot->c_str(), 1);
    else
      unsetenv(name);
  }
  // lstat looks at the entry itself, so a link would not show its target's mode. The mask keeps
  // the nine permission bits.
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
  }

  std::string root_;
  std::optional<std::string> saved_xdg_, saved_tmp_;
};

TEST_F(VirtualPortsTest, FolderUnderRuntimeDirOrUsersTempFolder) {
  setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
  // Passing false just works out the name, so the folder must still be missing on the next line;
  // passing true creates it.
  EXPECT_EQ(VirtualPortDir(false), root_ + "/velta");
  EXPECT_FALSE(fs::exists(root_ + "/velta"));
  EXPECT_EQ(VirtualPortDir(true), root_ + "/velta");
  EXPECT_EQ(Mode(root_ + "/velta"), 0700u);
  EXPECT_EQ(VirtualPortLink(0), root_ + "/velta/ttyV0");
  EXPECT_EQ(VirtualPortLink(23), root_ + "/velta/ttyV23");
  EXPECT_THROW(VirtualPortLink(24), std::out_of_range);
  EXPECT_THROW(VirtualPortLink(-1), std::out_of_range);

  // An empty variable counts as unset, and both fall back to TMPDIR. The second round meets the
  // folder made by the first and must accept it.
  for (const char* unset_or_empty : std::initializer_list<const char*>{"", nullptr}) {
    if (unset_or_empty)
      setenv("XDG_RUNTIME_DIR", unset_or_empty, 1);
    else
      unsetenv("XDG_RUNTIME_DIR");
    setenv("TMPDIR", root_.c_str(), 1);
    const std::string expected = root_ + "/velta-" + std::to_string(getuid());
    EXPECT_EQ(VirtualPortDir(true), expected);
    EXPECT_EQ(Mode(expected), 0700u);
  }
}

TEST_F(VirtualPortsTest, RefusesAFolderOthersCanUseOrThatIsNotAFolder) {
  setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
  ASSERT_EQ(mkdir((root_ + "/velta").c_str(), 0700), 0);
  // The umask can clear bits from mkdir's mode but does not touch chmod's, so this gives exactly
  // 0755.
  ASSERT_EQ(chmod((root_ + "/velta").c_str(), 0755), 0);
  EXPECT_THROW(VirtualPortDir(true), std::runtime_error);
  EXPECT_NO_THROW(VirtualPortDir(false));  // naming it never fails
  EXPECT_FALSE(VirtualPortDirIsPrivate());
  ASSERT_EQ(chmod((root_ + "/velta").c_str(), 0700), 0);
  EXPECT_TRUE(VirtualPortDirIsPrivate());
  ASSERT_EQ(rmdir((root_ + "/velta").c_str()), 0);

  ASSERT_EQ(mkdir((root_ + "/elsewhere").c_str(), 0700), 0);
  // The target is a private 0700 folder, so its mode cannot be the reason for the refusal: the
  // link itself is.
  ASSERT_EQ(symlink((root_ + "/elsewhere").c_str(), (root_ + "/velta").c_str()), 0);
  EXPECT_THROW(VirtualPortDir(true), std::runtime_error);
  EXPECT_FALSE(VirtualPortDirIsPrivate());
  ASSERT_EQ(unlink((root_ + "/velta").c_str()), 0);
  EXPECT_FALSE(VirtualPortDirIsPrivate());  // missing
}

TEST_F(VirtualPortsTest, OnlyTtyTargetsAreSafe) {
  // O_NOCTTY keeps the terminal from becoming the test's controlling one. The master stays open
  // until the end, since the pts entry goes away with it.
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string pts = ptsname(master);
  const std::string file = root_ + "/plain";
  {
    FILE* f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
  }

  struct Case {
    const char* name;
    std::string target;
    bool safe;
  };
  for (const Case& c :
       {Case{"pseudo-terminal", pts, true}, Case{"null device", "/dev/null", false},
        Case{"regular file", file, false}, Case{"controlling tty", "/dev/tty", false},
        Case{"dangling", "/dev/pts/999999", false}}) {
    const std::string link = root_ + "/ttyV0";
    // The result is ignored because the first round has no link to remove.
    unlink(link.c_str());
    ASSERT_EQ(symlink(c.target.c_str(), link.c_str()), 0);
    EXPECT_EQ(IsSafeTtyTarget(link), c.safe) << c.name;
  }
  // A chain of links counts by where it ends.
  ASSERT_EQ(symlink((root_ + "/ttyV0").c_str(), (root_ + "/ttyV1").c_str()), 0);
  // ttyV0 still holds the dangling target of the last case. ttyV1 stores a path, so it follows the
  // new ttyV0 without being made again.
  unlink((root_ + "/ttyV0").c_str());
  ASSERT_EQ(symlink(pts.c_str(), (root_ + "/ttyV0").c_str()), 0);
  EXPECT_TRUE(IsSafeTtyTarget(root_ + "/ttyV1"));
  close(master);
}

}  // namespace
}  // namespace velta
