// velta-cli: programs the image into every port given, all at once, without a window.
// `velta-cli --help` for the commands; exit status 0 done, 1 a port in error, 2 bad usage or a
// bad image, 130 interrupted.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "com_table.h"
#include "gang.h"
#include "image_source.h"
#include "options.h"
#include "port_list.h"
#include "reporter.h"
#include "text.h"
#include "velta_version.h"

namespace {

using namespace velta;
using namespace velta::cli;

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

// The same device given twice would be opened twice; its second run could only fail.
void RefuseDuplicates(const std::vector<std::string>& ports) {
  std::set<std::string> seen;
  for (const std::string& port : ports) {
    const int com = ParseComName(port);
    std::string key = com != 0 ? ComOpenPath(com) : DeviceOpenPath(port);
    if (key.empty()) key = com != 0 ? Cat({"COM", std::to_string(com)}) : port;
    if (!seen.insert(key).second) throw UsageError(Cat({"port ", port, " given twice"}));
  }
}

int Program(QCoreApplication& app, const ProgramOptions& options) {
  RefuseDuplicates(options.ports);
  // The image is read in full before any port is touched.
  Image image;
  try {
    LoadImage(options, image);
  } catch (const ImageError& e) {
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

  const OutputStyle style = options.json                 ? OutputStyle::kJson
                            : isatty(STDOUT_FILENO) == 1 ? OutputStyle::kLive
                                                         : OutputStyle::kPlain;
  const std::unique_ptr<Reporter> reporter = MakeReporter(style, stdout);
  RunSettings settings;
  settings.baud = options.baud;
  settings.timeout_s = options.timeout_s;
  settings.repeat = options.repeat;
  Gang gang(image, settings, options.ports, *reporter);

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
  switch (line.command) {
    case Command::kHelp:
      std::fputs(HelpText().c_str(), stdout);
      return kExitDone;
    case Command::kVersion:
      std::printf("velta-cli %s\n", velta::kVersion);
      return kExitDone;
    case Command::kPorts:
      std::fputs(PortListText(ListPorts()).c_str(), stdout);
      return kExitDone;
    case Command::kProgram:
      break;
  }
  try {
    return Program(app, line.program);
  } catch (const UsageError& e) {
    return UsageFailure(e.what());
  }
}
