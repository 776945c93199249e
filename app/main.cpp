// The programmer: one window that programs the built-in firmware image through a serial port.
#include <QApplication>
#include <cstdio>
#include <string_view>

#include "main_window.h"
#include "sequencer.h"
#include "velta_version.h"

namespace {

constexpr const char* kProgram = "velta-programmer";

constexpr const char* kUsage = R"(Usage: velta-programmer [Qt options]
Opens the programmer window, which writes the built-in firmware image into an STM32 chip
through its ROM serial bootloader. Pick the port, press Start (F5).

  --help      this text
  --version   print the version and exit
)";

// --version and --help are answered before the application object exists, so that they work
// without a display (from a package's tests, over ssh, in a build script).
bool AnswerInfoOption(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg == "--version") {
      std::printf("%s %s\n", kProgram, velta::kVersion);
      return true;
    }
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return true;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (AnswerInfoOption(argc, argv)) return std::fflush(stdout) == 0 ? 0 : 1;
  QApplication app(argc, argv);
  QGuiApplication::setApplicationDisplayName(velta::kAppTitle);
  // Ties the window to its desktop entry, so that the menu's icon and name follow it on Wayland.
  QGuiApplication::setDesktopFileName(QStringLiteral("velta-programmer"));
  velta::TFSTProg window;
  window.show();
  return app.exec();
}
