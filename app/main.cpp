// The programmer: one window that programs the built-in firmware image through a serial port.
#include <CLI/CLI.hpp>
#include <QApplication>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "log_target.h"
#include "log_worker.h"
#include "main_window.h"
#include "program_command_line.h"
#include "qt_arguments.h"
#include "sequencer.h"
#include "velta_version.h"

namespace {

constexpr const char* kProgram = "velta-programmer";

struct Arguments {
  std::string log_url;  // empty: no production log
  bool version = false;
};

// The command line, each option defined once; --help is generated from it. Qt's own options
// (-platform and the like) are set aside for QApplication before this parser sees the rest.
std::unique_ptr<CLI::App> MakeCommandLine(Arguments& args) {
  auto app = std::make_unique<CLI::App>(
      "Opens the programmer window, which writes the built-in firmware image into an STM32 chip\n"
      "through its ROM serial bootloader. Pick the port, press Start (F5).",
      kProgram);
  velta::production::AddWindowInfoOptions(*app, args.version);
  velta::production::AddLogUrlOption(*app,
                                     "record every finished run in a production log:\n"
                                     "sqlite:PATH or postgresql://user@host:port/db",
                                     [&args](const std::string& url) {
                                       velta::ParseLogTarget(url);
                                       args.log_url = url;
                                     });
  return app;
}

// --version and --help are answered before the application object exists, so that they work
// without a display (from a package's tests, over ssh, in a build script).
bool AnswerInfoOption(int argc, char** argv) {
  return velta::production::AnswerInfoOption(argc, argv, kProgram, velta::kVersion, [] {
    Arguments unused;
    return MakeCommandLine(unused)->help();
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (AnswerInfoOption(argc, argv)) return std::fflush(stdout) == 0 ? 0 : 1;
  // The words Qt leaves are read before the application object exists: a word nobody knows
  // stops here, before any window, and also where no display can be opened.
  Arguments args;
  {
    const std::unique_ptr<CLI::App> line = MakeCommandLine(args);
    if (!velta::production::ParseFrontEndWords(*line, velta::ProgramWords(argc, argv), kProgram))
      return 2;
  }
  QApplication app(argc, argv);
  QGuiApplication::setApplicationDisplayName(velta::kAppTitle);
  // Ties the window to its desktop entry, so that the menu's icon and name follow it on Wayland.
  QGuiApplication::setDesktopFileName(QStringLiteral("velta-programmer"));
  // The log stores rows on its own thread; rows still queued when the window closes are stored
  // (or spooled) before the program ends.
  std::unique_ptr<velta::production::LogWorker> log;
  if (!args.log_url.empty()) {
    log = std::make_unique<velta::production::LogWorker>(velta::ParseLogTarget(args.log_url));
    log->SetNoticeHandler(
        [](const std::string& text) { std::fprintf(stderr, "%s: %s\n", kProgram, text.c_str()); });
  }
  velta::TFSTProg window;
  window.SetProductionLog(log.get());
  window.show();
  return app.exec();
}
