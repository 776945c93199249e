// velta-station: the gang bench in a window. One tile per slot of the fixture, F5 programs
// every board at once, the production log gets one row per board.
#include <QApplication>
#include <QFileInfo>
#include <QMessageBox>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "station_profile.h"
#include "station_run.h"
#include "station_window.h"
#include "velta_version.h"

namespace {

using namespace velta::station;

constexpr const char* kProgram = "velta-station";

constexpr const char* kUsage =
    R"(Usage: velta-station [--profile FILE] [--log URL | --no-log] [--fullscreen] [PORT...]
Opens the station window: one tile per slot of a gang fixture, each slot programming the image
into the board on its port. F5 starts every slot that is not working, a click on a tile or its
number key (1-9) starts that slot, F6 toggles continuous mode, Ctrl+, opens the setup.

  --profile FILE  the station profile (default: $XDG_CONFIG_HOME/velta/station.ini)
  --log URL       production log: sqlite:PATH or postgresql://user@host:port/db (the password
                  comes from PGPASSWORD or ~/.pgpass); replaces the profile's
  --no-log        keep no production log
  --fullscreen    cover the whole screen (a kiosk bench; F11 toggles); else the window opens
                  maximised
  PORT...         the slots' ports, replacing the profile's: a device (/dev/ttyUSB0) or a COM
                  name (COM33)
  --help          this text
  --version       print the version and exit
)";

struct Arguments {
  QString profile;
  bool profile_given = false;
  bool full_screen = false;
  Overrides overrides;
};

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// --version and --help are answered before the application object exists, so that they work
// without a display.
bool AnswerInfoOption(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg == "--") return false;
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

// The arguments Qt left, without the program name.
Arguments ParseArguments(const QStringList& args) {
  Arguments parsed;
  bool options_done = false;
  for (qsizetype i = 1; i < args.size(); ++i) {
    const std::string arg = args[i].toStdString();
    if (options_done || arg.rfind("--", 0) != 0) {
      parsed.overrides.ports.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_done = true;
      continue;
    }
    const size_t eq = arg.find('=');
    const std::string name = arg.substr(0, eq);
    auto value = [&]() -> std::string {
      if (eq != std::string::npos) return arg.substr(eq + 1);
      if (i + 1 >= args.size()) throw UsageError(name + " needs a value");
      return args[++i].toStdString();
    };
    if (name == "--profile") {
      parsed.profile = QString::fromStdString(value());
      parsed.profile_given = true;
    } else if (name == "--log") {
      parsed.overrides.log_url = value();
      if (parsed.overrides.log_url.empty()) throw UsageError("--log needs a URL");
    } else if (name == "--no-log" && eq == std::string::npos) {
      parsed.overrides.no_log = true;
    } else if (name == "--fullscreen" && eq == std::string::npos) {
      parsed.full_screen = true;
    } else {
      throw UsageError("unknown option '" + arg + "'");
    }
  }
  if (!parsed.overrides.log_url.empty() && parsed.overrides.no_log) {
    throw UsageError("--log and --no-log do not go together");
  }
  if (!parsed.profile_given) parsed.profile = DefaultProfilePath();
  return parsed;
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
  QApplication app(argc, argv);
  QGuiApplication::setApplicationDisplayName(QStringLiteral("Velta Station"));
  QGuiApplication::setDesktopFileName(QStringLiteral("velta-station"));
  Arguments args;
  try {
    args = ParseArguments(QApplication::arguments());
  } catch (const UsageError& e) {
    std::fprintf(stderr, "%s: %s (see %s --help)\n", kProgram, e.what(), kProgram);
    return 2;
  }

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
  StationWindow window(std::move(run), args.profile, problem);
  window.SetReload([args](QString& reason) -> std::unique_ptr<StationRun> {
    try {
      return MakeRun(args, false);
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
    window.showMaximized();
  }
  return app.exec();
}
