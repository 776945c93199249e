// The programmer: one window that programs the built-in firmware image through a serial port.
#include <QApplication>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "log_target.h"
#include "main_window.h"
#include "production_log.h"
#include "sequencer.h"
#include "velta_version.h"

namespace {

constexpr const char* kProgram = "velta-programmer";

constexpr const char* kUsage = R"(Usage: velta-programmer [Qt options]
Opens the programmer window, which writes the built-in firmware image into an STM32 chip
through its ROM serial bootloader. Pick the port, press Start (F5).

  --log URL   record every finished run in a production log: sqlite:PATH or
              postgresql://user@host:port/db (the password comes from PGPASSWORD or ~/.pgpass)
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

// The URL of --log URL or --log=URL, if given. Qt's own options are left to QApplication.
std::optional<std::string> LogUrl(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg == "--log" && i + 1 < argc) return std::string(argv[i + 1]);
    if (arg.substr(0, 6) == "--log=") return std::string(arg.substr(6));
    if (arg == "--log") throw std::invalid_argument("--log needs a URL");
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  if (AnswerInfoOption(argc, argv)) return std::fflush(stdout) == 0 ? 0 : 1;
  // The log is opened before the window: a bad URL stops here, with its reason.
  std::unique_ptr<velta::ProductionLog> log;
  try {
    if (const std::optional<std::string> url = LogUrl(argc, argv)) {
      velta::ProductionLog::Options options;
      options.notice = [](const std::string& text) {
        std::fprintf(stderr, "%s: %s\n", kProgram, text.c_str());
      };
      log = std::make_unique<velta::ProductionLog>(velta::ParseLogTarget(*url), options);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", kProgram, e.what());
    return 2;
  }
  QApplication app(argc, argv);
  QGuiApplication::setApplicationDisplayName(velta::kAppTitle);
  // Ties the window to its desktop entry, so that the menu's icon and name follow it on Wayland.
  QGuiApplication::setDesktopFileName(QStringLiteral("velta-programmer"));
  velta::TFSTProg window;
  window.SetProductionLog(log.get());
  window.show();
  return app.exec();
}
