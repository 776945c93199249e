#include "qt_arguments.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velta {
namespace {

struct Case {
  std::vector<const char*> argv;  // after the program name
  std::vector<std::string> left;
};

TEST(ProgramWords, LeavesTheProgramItsWordsAndQtItsOptions) {
  const Case cases[] = {
      {{}, {}},
      {{"--lgo", "x"}, {"--lgo", "x"}},
      {{"-platform", "offscreen", "--lgo", "x"}, {"--lgo", "x"}},
      {{"--platform", "offscreen", "COM33"}, {"COM33"}},
      {{"--log", "sqlite:a.db", "-style", "fusion", "-reverse"}, {"--log", "sqlite:a.db"}},
      {{"-style=fusion", "--stylesheet=a.qss", "-qmljsdebugger=port:1"}, {}},
      {{"-display", ":1", "-geometry", "10x10", "-name", "bench", "-nograb"}, {}},
      {{"--", "/dev/ttyUSB0", "-"}, {"--", "/dev/ttyUSB0", "-"}},
      // Words that only begin like Qt's options are the program's.
      {{"--platforms", "-stylex", "-h"}, {"--platforms", "-stylex", "-h"}},
      // An option of Qt's at the end, its value missing.
      {{"COM1", "-platform"}, {"COM1"}},
  };
  for (const Case& c : cases) {
    std::vector<const char*> argv = {"velta-station"};
    argv.insert(argv.end(), c.argv.begin(), c.argv.end());
    EXPECT_EQ(ProgramWords(static_cast<int>(argv.size()), argv.data()), c.left)
        << "first word: " << (c.argv.empty() ? "(none)" : c.argv.front());
  }
}

}  // namespace
}  // namespace velta
