// The window programs read their own options before the application object exists, so that a
// bad command line is refused with its reason even where no display can be opened (over ssh,
// from a script). Qt's options stay Qt's: they are set aside here as QApplication takes them.
#pragma once

#include <string>
#include <vector>

namespace velta {

// The words of argv after the program name that QApplication leaves to the program: Qt's own
// options (-platform NAME, --style=NAME, -reverse, the X11 ones such as -display HOST:N, ...)
// and their values are dropped, as Qt drops them, with one dash or two.
std::vector<std::string> ProgramWords(int argc, const char* const* argv);

}  // namespace velta
