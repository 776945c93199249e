#include "qt_arguments.h"

#include <array>
#include <string_view>

namespace velta {
namespace {

// Qt's options that take the next word as their value: QGuiApplication's, QApplication's and
// those of the X11 platform plugin (taken there when X11 is the platform, which is the case the
// early parse is for).
constexpr std::array<std::string_view, 17> kWithValue = {"-platform",
                                                         "-platformpluginpath",
                                                         "-platformtheme",
                                                         "-plugin",
                                                         "-qwindowgeometry",
                                                         "-qwindowicon",
                                                         "-qwindowtitle",
                                                         "-session",
                                                         "-style",
                                                         "-stylesheet",
                                                         "-qmljsdebugger",
                                                         "-display",
                                                         "-geometry",
                                                         "-title",
                                                         "-icon",
                                                         "-name",
                                                         "-visual"};

// Qt's options that stand alone.
constexpr std::array<std::string_view, 8> kFlags = {"-reverse", "-widgetcount", "-testability",
                                                    "-nograb",  "-dograb",      "-sync",
                                                    "-qdevel",  "-qdebug"};

// Qt's options that carry their value after "=".
constexpr std::array<std::string_view, 3> kWithEquals = {
    "-style=", "-stylesheet=", "-qmljsdebugger="};

template <std::size_t N>
bool Contains(const std::array<std::string_view, N>& list, std::string_view word) {
  for (std::string_view entry : list) {
    if (entry == word) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> ProgramWords(int argc, const char* const* argv) {
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    std::string_view word(argv[i]);
    // Qt reads "--name" as "-name"; a lone "--" is no option of Qt's and stays.
    std::string_view option = word;
    if (option.starts_with("--")) option.remove_prefix(1);
    if (!option.starts_with('-') || option == "-") {
      words.emplace_back(word);
      continue;
    }
    if (Contains(kWithValue, option)) {
      ++i;  // its value, if there is one
      continue;
    }
    if (Contains(kFlags, option)) continue;
    bool taken = false;
    for (std::string_view prefix : kWithEquals) {
      if (option.starts_with(prefix)) taken = true;
    }
    if (!taken) words.emplace_back(word);
  }
  return words;
}

}  // namespace velta
