// velta-cli: programs the image into every port given, all at once, without a window.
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
#include "log_command.h"
#include "log_target.h"
#include "log_worker.h"
#include "options.h"
#include "port_list.h"
#include "production_log.h"
#include "reporter.h"
#include "run_rules.h"
#include "text.h"
#include "velta_version.h"

namespace {

using namespace velta;
using namespace velta::cli;
using production::Cat;

int g_signal_pipe[2] = {-1, -1};

void OnInterrupt(int) {
  const char c = 1;
  // Nothing to do when the pipe is full: an interrupt is already on its way.
  [[maybe_unused]] const ssize_t n = write(g_signal_pipe[1], &c, 1);
}

int UsageFailure(const std::string& message) {
  std::fprintf(stderr, "velta-cli: %s (see velta-cli --help)\n", message.c_str());
  return kExitUsage;
}

int Program(QCoreApplication& app, const ProgramOptions& options) {
  if (const auto twice = production::FirstDuplicatePort(options.ports)) {
    throw UsageError(Cat({"port ", *twice, " given twice"}));
  }
  // The image is read in full before any port is touched.
  production::Image image;
  try {
    production::LoadImage(ImageSpecOf(options, options.record_size), image);
  } catch (const production::ImageError& e) {
    std::fprintf(stderr, "velta-cli: %s\n", e.what());
    return kExitUsage;
  }

  if (pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::perror("velta-cli: pipe");
    return kExitError;
  }
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  // The production log, opened before any port: a bad URL is bad usage. It works on a thread
  // of its own; its notices come back to this one.
  std::unique_ptr<production::LogWorker> log;
  if (!options.no_log) {
    LogTarget target;
    try {
      target = options.log_url.empty() ? DefaultLogTarget() : ParseLogTarget(options.log_url);
    } catch (const std::exception& e) {
      throw UsageError(Cat({"--log: ", e.what()}));
    }
    log = std::make_unique<production::LogWorker>(target);
    log->SetNoticeHandler(
        [](const std::string& text) { std::fprintf(stderr, "velta-cli: %s\n", text.c_str()); });
  }
  // The serial number must land on erased bytes of the image, never over its code.
  if (options.serial_at &&
      !production::SerialLandsOnErased(image, *options.serial_at, options.serial_format)) {
    throw UsageError("--serial-at: the serial number would overwrite the image's data");
  }
  production::LogContext log_context;
  log_context.image_name = image.name;
  log_context.record_size = options.record_size;
  log_context.image_sha256 = production::ImageSha256(image);

  const OutputStyle style = options.json                 ? OutputStyle::kJson
                            : isatty(STDOUT_FILENO) == 1 ? OutputStyle::kLive
                                                         : OutputStyle::kPlain;
  const std::unique_ptr<Reporter> reporter = MakeReporter(style, stdout);
  production::RunSettings settings;
  settings.baud = options.baud;
  settings.timeout_s = options.timeout_s;
  settings.repeat = options.repeat;
  const production::RecordPlan plan = production::PlanRecords(options.record_size);
  settings.record_cut = plan.record_cut;
  settings.max_write_bytes = plan.max_write_bytes;
  settings.go = options.go;
  settings.boot_sequence = options.boot_sequence;
  settings.exit_sequence = options.exit_sequence;
  settings.serial_at = options.serial_at;
  settings.serial_format = options.serial_format;
  Gang gang(image, settings, options.ports, *reporter, log.get(), log_context);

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

// The commands that read, check, erase or unlock chips: their runs come with the sequencer's
// states for them.
int NotYet(const char* command) {
  std::fprintf(stderr, "velta-cli: %s is not available yet\n", command);
  return kExitUsage;
}

int Info(QCoreApplication&, const InfoOptions&) {
  return NotYet("info");
}

int Read(QCoreApplication&, const ReadOptions&) {
  return NotYet("read");
}

int Verify(QCoreApplication&, const VerifyOptions&) {
  return NotYet("verify");
}

int Erase(QCoreApplication&, const EraseOptions&) {
  return NotYet("erase");
}

int Unprotect(QCoreApplication&, const UnprotectOptions&) {
  return NotYet("unprotect");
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
      std::fputs(PortListText(ListPorts()).c_str(), stdout);
      return kExitDone;
    case Command::kLog:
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
    return UsageFailure(e.what());
  }
  try {
    return Dispatch(app, line);
  } catch (const UsageError& e) {
    return UsageFailure(e.what());
  }
}
