// velta-station: the gang bench in a window. One tile per slot of the fixture, F5 programs
// every board at once, the production log gets one row per board.
#include <CLI/CLI.hpp>
#include <QApplication>
#include <QFileInfo>
#include <QMessageBox>
#include <QScreen>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "log_worker.h"
#include "program_command_line.h"
#include "qt_arguments.h"
#include "station_metrics.h"
#include "station_profile.h"
#include "station_run.h"
#include "station_window.h"
#include "velta_version.h"

namespace {

using namespace velta::station;

constexpr const char* kProgram = "velta-station";

struct Arguments {
  QString profile;
  bool profile_given = false;
  bool full_screen = false;
  Overrides overrides;
  bool version = false;
};

// The command line, each option defined once; --help is generated from it. Qt's own options
// (-platform and the like) are set aside for QApplication before this parser sees the rest.
std::unique_ptr<CLI::App> MakeCommandLine(Arguments& args) {
  auto app = std::make_unique<CLI::App>(
      "Opens the station window: one tile per slot of a gang fixture, each slot programming the\n"
      "image into the board on its port. F5 starts every slot that is not working, a click on a\n"
      "tile or its number key (1-9) starts that slot, F6 toggles continuous mode, Ctrl+, opens\n"
      "the setup.",
      kProgram);
  velta::production::AddWindowInfoOptions(*app, args.version);
  app->add_option_function<std::string>(
         "--profile",
         [&args](const std::string& path) {
           args.profile = QString::fromStdString(path);
           args.profile_given = true;
         },
         "the station profile (default: $XDG_CONFIG_HOME/velta/station.ini)")
      ->type_name("FILE");
  CLI::Option* log =
      velta::production::AddLogUrlOption(*app,
                                         "production log, replacing the profile's:\n"
                                         "sqlite:PATH or postgresql://user@host:port/db",
                                         [&args](const std::string& url) {
                                           if (url.empty())
                                             throw std::invalid_argument("needs a URL");
                                           args.overrides.log_url = url;
                                         });
  app->add_flag("--no-log", args.overrides.no_log, "keep no production log")->excludes(log);
  app->add_option_function<std::string>(
         "--metrics",
         [&args](const std::string& where) {
           try {
             velta::production::ParseMetricsAddress(where);
           } catch (const velta::production::SetupError& e) {
             throw CLI::ValidationError(e.what());
           }
           args.overrides.metrics = where;
         },
         "serve live figures for Prometheus at http://ADDR:PORT/metrics,\n"
         "replacing the profile's (PORT alone: on 127.0.0.1)")
      ->type_name("ADDR:PORT");
  app->add_flag("--fullscreen", args.full_screen,
                "cover the whole screen (a kiosk bench; F11 toggles);\n"
                "else the window opens maximised");
  app->add_option("PORT", args.overrides.ports,
                  "the slots' ports, replacing the profile's:\n"
                  "a device (/dev/ttyUSB0) or a COM name (COM33)")
      ->type_name("");
  return app;
}

// --version and --help are answered before the application object exists, so that they work
// without a display.
bool AnswerInfoOption(int argc, char** argv) {
  return velta::production::AnswerInfoOption(argc, argv, kProgram, velta::kVersion, [] {
    Arguments unused;
    return MakeCommandLine(unused)->help();
  });
}

// The words Qt leaves, read before the application object exists, so that a bad command line
// is refused also where no display can be opened. False when one was refused (and reported).
bool ParseArguments(int argc, char** argv, Arguments& parsed) {
  const std::unique_ptr<CLI::App> line = MakeCommandLine(parsed);
  if (!velta::production::ParseFrontEndWords(*line, velta::ProgramWords(argc, argv), kProgram))
    return false;
  if (!parsed.profile_given) parsed.profile = DefaultProfilePath();
  return true;
}

// The slots the profile and the command line give; throws ProfileError or std::runtime_error.
std::unique_ptr<StationRun> MakeRun(const Arguments& args, bool command_line_ports) {
  Overrides overrides = args.overrides;
  if (!command_line_ports) overrides.ports.clear();
  if (args.profile_given || QFileInfo::exists(args.profile)) {
    return OpenStation(args.profile, overrides);
  }
  // No profile yet: ports on the command line are a station of their own.
  if (overrides.ports.empty()) return nullptr;
  return std::make_unique<StationRun>(ResolveProfile(args.profile, {}, overrides));
}

// A refusal at start reaches the operator too when the program came from a menu: in a box,
// unless no one could see it.
void Refused(const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", kProgram, message.c_str());
  const QString platform = QGuiApplication::platformName();
  if (platform != QLatin1String("offscreen") && platform != QLatin1String("minimal")) {
    QMessageBox::critical(nullptr, QStringLiteral("Velta Station"),
                          QString::fromStdString(message));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (AnswerInfoOption(argc, argv)) return std::fflush(stdout) == 0 ? 0 : 1;
  Arguments args;
  if (!ParseArguments(argc, argv, args)) return 2;
  QApplication app(argc, argv);
  QGuiApplication::setApplicationDisplayName(QStringLiteral("Velta Station"));
  QGuiApplication::setDesktopFileName(QStringLiteral("velta-station"));

  std::unique_ptr<StationRun> run;
  QString problem;
  try {
    run = MakeRun(args, true);
  } catch (const std::exception& e) {
    // A profile named on the command line is the operator's start: it must work. A default
    // profile that broke opens the window with the reason, so that the setup can fix it.
    if (args.profile_given || !args.overrides.ports.empty()) {
      Refused(e.what());
      return 2;
    }
    problem = QString::fromStdString(e.what());
  }
  // Live figures, when the profile or the command line asks for them: served from here for as
  // long as the program runs, whatever profile the window reloads; the address is the first
  // profile's. A port that cannot be had stops the start, as a bad profile does.
  std::unique_ptr<StationMetrics> metrics;
  if (run) {
    try {
      metrics = ServeStationMetrics(*run);
    } catch (const std::exception& e) {
      Refused(e.what());
      run.reset();
      velta::production::LogWorker::WaitRetired();
      return 2;
    }
  }
  int status = 0;
  {
    StationWindow window(std::move(run), args.profile, problem);
    window.SetReload([args, &metrics](QString& reason) -> std::unique_ptr<StationRun> {
      try {
        std::unique_ptr<StationRun> next = MakeRun(args, false);
        if (next && metrics) next->FeedMetrics(metrics->metrics);
        return next;
      } catch (const std::exception& e) {
        reason = QString::fromStdString(e.what());
        return nullptr;
      }
    });
    bool full_screen = args.full_screen;
    if (!full_screen && QFileInfo::exists(args.profile)) {
      try {
        full_screen = WantsFullScreen(LoadProfile(args.profile));
      } catch (const ProfileError&) {
        // The banner says what is wrong with it; the window opens as usual.
      }
    }
    if (full_screen) {
      window.showFullScreen();
    } else {
      // Without a window manager (a kiosk X server) "maximised" means nothing: the window takes
      // the screen's free area itself first.
      if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        window.setGeometry(screen->availableGeometry());
      }
      window.showMaximized();
    }
    status = app.exec();
  }
  // The rows of every station the window held (closed, or reloaded meanwhile) are stored
  // before the program ends; the window is gone by now, so nobody waits on a frozen screen.
  velta::production::LogWorker::WaitRetired();
  return status;
}
