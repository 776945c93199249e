// What velta-cli prints while ports run: JSON lines for programs, a live display of one line
// per port for a terminal, plain lines when standard output is a file or a pipe.
#pragma once

#include <QElapsedTimer>
#include <QTimer>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "port_run.h"
#include "session.h"

namespace velta::cli {

using production::PortResult;
using production::PortRun;
using production::Totals;

class Reporter : public production::PortObserver {
 public:
  // At most this many progress reports per port and second.
  static constexpr int kProgressPerSecond = 4;

  // The port list, in command-line order, before any port starts.
  virtual void SetPorts(const std::vector<PortRun*>& runs) = 0;
  // Repeat: the totals once the loop stops.
  virtual void Summary(const Totals& totals) = 0;
};

// Plain or JSON output to `out`; `live` redraws one line per port in place (a terminal).
enum class OutputStyle { kJson, kLive, kPlain };
std::unique_ptr<Reporter> MakeReporter(OutputStyle style, std::FILE* out);

// The text of a result as plain output prints it.
std::string ResultText(const std::string& port, const PortResult& result);

}  // namespace velta::cli
