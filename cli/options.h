// The command line of velta-cli: the commands, and the options of `program` as one table, so
// that an option is one row (name, value, help, what it sets) and the parser, the help text and
// the tests all follow the table.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "fixture_lines.h"
#include "image_source.h"
#include "run_rules.h"

namespace velta::cli {

// Bad usage: exit status 2, with the message and a pointer to --help.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using production::kDefaultBase;
using production::SerialFormat;

struct ProgramOptions {
  std::string image_path;  // empty: the built-in image
  uint32_t base = kDefaultBase;
  bool base_given = false;  // --base makes the file a raw binary whatever it looks like
  int32_t baud = 115200;
  double timeout_s = 10;
  bool json = false;
  bool repeat = false;
  uint32_t record_size = 64;  // data bytes per Write Memory record: 64, 128 or 256
  std::string log_url;        // empty: the default SQLite log
  bool no_log = false;
  std::vector<FixtureStep> boot_sequence;  // control lines before each run
  std::vector<FixtureStep> exit_sequence;  // control lines after each run
  bool go = false;                         // start the firmware after a verified run
  std::optional<uint32_t> serial_at;       // where each board gets its serial number
  SerialFormat serial_format;
  std::vector<std::string> ports;  // as given on the command line
};

enum class Command { kHelp, kVersion, kPorts, kProgram, kLog };

struct CommandLine {
  Command command = Command::kHelp;
  ProgramOptions program;
  std::vector<std::string> log_args;  // kLog: the words after "log"
};

// One option of `program`. `value_name` is empty for a flag; `apply` checks the value and
// stores it, throwing UsageError with the reason.
struct OptionSpec {
  std::string_view name;  // without the leading "--"
  std::string_view value_name;
  std::string_view help;
  void (*apply)(ProgramOptions& options, const std::string& value);
};

const std::vector<OptionSpec>& ProgramOptionTable();

// args without the program name. Options take their value as "--name VALUE" or "--name=VALUE";
// "--" ends the options. Throws UsageError.
CommandLine ParseCommandLine(const std::vector<std::string>& args);

std::string HelpText();

// The image the options name, and loading it (production::LoadImage).
production::ImageSpec ImageSpecOf(const ProgramOptions& options);
void LoadImage(const ProgramOptions& options, production::Image& image);

// Number parsers shared by the rows: decimal, or hex with 0x for ParseAddress.
uint32_t ParseAddress(const std::string& option, const std::string& text);

}  // namespace velta::cli
