// What velta-cli prints while ports run: JSON lines for programs, a live display of one line
// per port for a terminal, plain lines when standard output is a file or a pipe.
#pragma once

#include <QElapsedTimer>
#include <QTimer>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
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

// What a live line says about one port. `percent` is set while a run is under way; `step` is
// the step then, else what the port is at ("done", "error: ...").
struct LiveFields {
  std::string port;
  std::optional<int> percent;
  std::string step;
  std::string chip;
  std::string rate;
};
// The port's line for a terminal `columns` wide: never longer than columns - 1, so that it
// never wraps (a wrapped line leaves a copy behind at every redraw). What does not fit goes
// first: the rate, half the bar, the chip, the bar, then the end of the step, then the port's
// name is shortened. `port_width` aligns the ports' names.
std::string FitLiveLine(const LiveFields& fields, size_t port_width, size_t columns);
// Columns of `text` on a terminal (UTF-8, one column per character).
size_t TextColumns(const std::string& text);

}  // namespace velta::cli
