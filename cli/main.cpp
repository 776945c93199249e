// velta-cli: programs the image into every port given, all at once, without a window; reads,
// verifies, erases, unprotects and describes chips on the same per-port controller.
// `velta-cli --help` for the commands; exit status 0 done, 1 a port in error, 2 bad usage or a
// bad image, 130 interrupted.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "com_table.h"
#include "embedded_image.h"
#include "gang.h"
#include "image_source.h"
#include "line_server.h"
#include "log_command.h"
#include "log_target.h"
#include "log_worker.h"
#include "metrics_server.h"
#include "options.h"
#include "port_list.h"
#include "production_log.h"
#include "program_setup.h"
#include "read_output.h"
#include "reporter.h"
#include "run_rules.h"
#include "text.h"
#include "velta_version.h"

namespace {

using namespace velta;
using namespace velta::cli;
using production::Cat;
using production::OpenProductionLog;
using production::PrepareProgram;
using production::ProgramSetup;

int g_signal_pipe[2] = {-1, -1};

void OnInterrupt(int) {
  const char c = 1;
  // Nothing to do when the pipe is full: an interrupt is already on its way.
  [[maybe_unused]] const ssize_t n = write(g_signal_pipe[1], &c, 1);
}

void PrintNotice(const std::string& text) {
  std::fprintf(stderr, "velta-cli: %s\n", text.c_str());
}

// The command the words name, for a usage error's pointer to its own help; empty when none.
std::string CommandOf(const std::vector<std::string>& args) {
  static const char* const kCommands[] = {"program",   "info",  "read", "verify", "erase",
                                          "unprotect", "ports", "log",  "image"};
  if (args.empty()) return {};
  for (const char* command : kCommands) {
    if (args[0] == command) return command;
  }
  return {};
}

int UsageFailure(const std::string& message, const std::string& command) {
  const std::string help =
      command.empty() ? "velta-cli --help" : "velta-cli " + command + " --help";
  std::fprintf(stderr, "velta-cli: %s (see %s)\n", message.c_str(), help.c_str());
  return kExitUsage;
}

// Words that cannot name a port are bad usage, refused before any port opens: a port is a COM
// name of the table (COM 1 to COM 1024) or a device path.
void CheckPortNames(const std::vector<std::string>& ports) {
  for (const std::string& port : ports) {
    if (ParseComName(port) != 0 || port.find('/') != std::string::npos) continue;
    const bool com_like = port.size() >= 3 && (port[0] | 0x20) == 'c' && (port[1] | 0x20) == 'o' &&
                          (port[2] | 0x20) == 'm';
    throw UsageError(
        Cat({"'", port, "' is not a port: ",
             com_like ? Cat({"COM numbers run from 1 to ", std::to_string(kMaxComPorts)})
                      : std::string("give a device (/dev/ttyUSB0) or a COM name (COM33)"),
             "; velta-cli ports lists the ports of this machine"}));
  }
}

// The settings every command that opens ports shares.
production::RunSettings PortSettings(const PortOptions& options) {
  CheckPortNames(options.ports);
  if (const auto twice = production::FirstDuplicatePort(options.ports)) {
    throw UsageError(Cat({"port ", *twice, " given twice"}));
  }
  production::RunSettings settings;
  settings.baud = options.baud;
  settings.timeout_s = options.timeout_s;
  settings.boot_sequence = options.boot_sequence;
  settings.exit_sequence = options.exit_sequence;
  return settings;
}

// Runs every port of `options` at once until each has ended (or Ctrl+C); gives the exit
// status.
int RunPorts(QCoreApplication& app, const PortOptions& options, const production::Image& image,
             const production::RunSettings& settings, production::LogWorker* log,
             const production::LogContext& log_context, production::Metrics* metrics = nullptr) {
  if (pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::perror("velta-cli: pipe");
    return kExitError;
  }
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  const OutputStyle style = options.json                 ? OutputStyle::kJson
                            : isatty(STDOUT_FILENO) == 1 ? OutputStyle::kLive
                                                         : OutputStyle::kPlain;
  const std::unique_ptr<Reporter> reporter = MakeReporter(style, stdout);
  Gang gang(image, settings, options.ports, *reporter, log, log_context);
  gang.SetVerbose(options.verbose);
  if (metrics != nullptr) gang.FeedMetrics(*metrics);

  QSocketNotifier interrupt(g_signal_pipe[0], QSocketNotifier::Read);
  QObject::connect(&interrupt, &QSocketNotifier::activated, [&] {
    char buffer[16];
    while (read(g_signal_pipe[0], buffer, sizeof buffer) > 0) {
    }
    gang.Interrupt();
  });
  gang.Start([&app](int status) { app.exit(status); });
  return app.exec();
}

// The image of program and verify, read in full before any port is touched; a bad one is
// reported and gives false.
bool LoadImageOrReport(const ImageOptions& options, uint32_t record_size,
                       production::Image& image) {
  try {
    production::LoadImage(ImageSpecOf(options, record_size), image);
  } catch (const production::ImageError& e) {
    std::fprintf(stderr, "velta-cli: %s\n", e.what());
    return false;
  }
  return true;
}

production::LogContext LogContextOf(const production::Image& image, uint32_t record_size) {
  production::LogContext context;
  context.image_name = image.name;
  context.record_size = record_size;
  context.image_sha256 = production::ImageSha256(image);
  return context;
}

int Program(QCoreApplication& app, const ProgramOptions& options) {
  CheckPortNames(options.ports);
  ProgramSetup setup;
  try {
    PrepareProgram(options, setup, PrintNotice);
  } catch (const production::ImageError& e) {
    std::fprintf(stderr, "velta-cli: %s\n", e.what());
    return kExitUsage;
  }
  // Live figures: the port is taken before any board is touched, so that one in use stops
  // the command at once.
  std::unique_ptr<production::Metrics> metrics;
  std::unique_ptr<production::MetricsServer> server;
  if (options.metrics) {
    metrics = std::make_unique<production::Metrics>(velta::kVersion);
    metrics->SetBench(production::BenchName(setup.context));
    metrics->SetImage(setup.image.name, setup.context.image_sha256);
    server = std::make_unique<production::MetricsServer>(*metrics);
    server->Listen(*options.metrics);  // SetupError: a usage failure, as a bad option
    if (options.verbose) PrintNotice(Cat({"live figures at ", server->Url()}));
  }
  return RunPorts(app, options, setup.image, setup.settings, setup.log.get(), setup.context,
                  metrics.get());
}

// The commands that need no image run with an empty one.
production::Image NoImage() {
  production::Image image;
  image.name = "none";
  production::CountImageBytes(image);
  return image;
}

int Info(QCoreApplication& app, const InfoOptions& options) {
  production::RunSettings settings = PortSettings(options);
  settings.operation = Operation::kInfo;
  const production::Image none = NoImage();
  return RunPorts(app, options, none, settings, nullptr, {});
}

int Read(QCoreApplication& app, const ReadOptions& options) {
  production::RunSettings settings = PortSettings(options);
  if (options.start && options.length &&
      uint64_t{*options.start} + *options.length - 1 > 0xFFFFFFFFull) {
    throw UsageError("--length: the range runs past address 0xFFFFFFFF");
  }
  try {
    CheckReadOutput(options.out);
  } catch (const ReadFileError& e) {
    throw UsageError(Cat({"--out: ", e.what()}));
  }
  settings.operation = Operation::kRead;
  settings.read_start = options.start;
  settings.read_length = options.length;
  settings.read_sink = [out = options.out, format = options.format](uint32_t address,
                                                                    const std::string& data) {
    try {
      WriteReadOutput(out, format, address, data);
    } catch (const ReadFileError& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  const production::Image none = NoImage();
  return RunPorts(app, options, none, settings, nullptr, {});
}

int Verify(QCoreApplication& app, const VerifyOptions& options) {
  production::RunSettings settings = PortSettings(options);
  production::Image image;
  if (!LoadImageOrReport(options, kDefaultRecordSize, image)) return kExitUsage;
  const std::unique_ptr<production::LogWorker> log = OpenProductionLog(options, PrintNotice);
  settings.log = log.get();
  settings.operation = Operation::kVerify;
  production::LogContext context = LogContextOf(image, kDefaultRecordSize);
  context.bench = options.bench;
  return RunPorts(app, options, image, settings, log.get(), context);
}

int Erase(QCoreApplication& app, const EraseOptions& options) {
  production::RunSettings settings = PortSettings(options);
  settings.operation = Operation::kErase;
  const production::Image none = NoImage();
  return RunPorts(app, options, none, settings, nullptr, {});
}

int Unprotect(QCoreApplication& app, const UnprotectOptions& options) {
  production::RunSettings settings = PortSettings(options);
  settings.operation = Operation::kUnprotect;
  const production::Image none = NoImage();
  return RunPorts(app, options, none, settings, nullptr, {});
}

// image hash: the SHA-256 that --expect-sha256 takes, on a line of its own for scripts.
int ImageHash(const ImageHashOptions& options) {
  production::Image image;
  if (!LoadImageOrReport(options, kDefaultRecordSize, image)) return kExitUsage;
  std::printf("%s\n", production::ImageSha256(image).c_str());
  return kExitDone;
}

int Dispatch(QCoreApplication& app, const CommandLine& line) {
  switch (line.command) {
    case Command::kHelp:
      std::fputs(line.help.c_str(), stdout);
      return kExitDone;
    case Command::kVersion:
      std::printf("velta-cli %s\n", velta::kVersion);
      return kExitDone;
    case Command::kPorts:
      std::fputs(
          (line.port_list.json ? PortListJson(ListPorts()) : PortListText(ListPorts())).c_str(),
          stdout);
      return kExitDone;
    case Command::kLog:
      if (line.log.command == "serve") return ServeLine(line.log, std::cout, std::cerr);
      return RunLogRequest(line.log, std::cout, std::cerr);
    case Command::kProgram:
      return Program(app, line.program);
    case Command::kInfo:
      return Info(app, line.info);
    case Command::kRead:
      return Read(app, line.read);
    case Command::kVerify:
      return Verify(app, line.verify);
    case Command::kErase:
      return Erase(app, line.erase);
    case Command::kUnprotect:
      return Unprotect(app, line.unprotect);
    case Command::kImageHash:
      return ImageHash(line.image_hash);
  }
  return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  std::vector<std::string> args(argv + 1, argv + argc);
  CommandLine line;
  try {
    line = ParseCommandLine(args);
  } catch (const UsageError& e) {
    return UsageFailure(e.what(), CommandOf(args));
  }
  try {
    return Dispatch(app, line);
  } catch (const UsageError& e) {
    return UsageFailure(e.what(), CommandOf(args));
  }
}
