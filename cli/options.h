// The command line of velta-cli: what each command was asked to do, parsed from its words.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "fixture_lines.h"
#include "image_source.h"
#include "log_command.h"
#include "run_rules.h"

namespace velta::cli {

// Bad usage: exit status 2, with the message and a pointer to --help.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using production::kDefaultBase;
using production::SerialFormat;

// ports: the serial ports of this machine.
struct PortListOptions {
  bool json = false;  // one JSON object per port, one a line
};

// What every command that opens ports takes.
struct PortOptions {
  int32_t baud = 115200;
  double timeout_s = 10;
  bool json = false;                       // one JSON object per line on standard output
  std::vector<FixtureStep> boot_sequence;  // control lines before each run
  std::vector<FixtureStep> exit_sequence;  // control lines after each run
  std::vector<std::string> ports;          // as given on the command line
};

// The firmware file of program and verify.
struct ImageOptions {
  std::string image_path;  // empty: the built-in image
  uint32_t base = kDefaultBase;
  bool base_given = false;  // --base makes the file a raw binary whatever it looks like
  std::string expect_sha256;  // --expect-sha256, lower case; empty: any image
};

// Where the runs of a command are logged.
struct LogChoice {
  std::string log_url;  // empty: the default SQLite log
  bool no_log = false;
};

inline constexpr uint32_t kDefaultRecordSize = 256;

struct ProgramOptions : PortOptions, ImageOptions, LogChoice {
  bool repeat = false;
  uint32_t record_size = kDefaultRecordSize;  // data bytes per Write Memory record: 64, 128, 256
  bool go = false;                            // start the firmware after a verified run
  bool protect = false;                       // Readout Protect once every record is verified
  std::optional<uint32_t> serial_at;          // where each board gets its serial number
  SerialFormat serial_format;
};

// info PORT...: what each chip is.
struct InfoOptions : PortOptions {};

enum class ReadFormat { kBin, kHex, kSrec };

// read PORT --out FILE: exactly one port in `ports`.
struct ReadOptions : PortOptions {
  std::string out;
  ReadFormat format = ReadFormat::kBin;
  std::optional<uint32_t> start;   // default: the flash base
  std::optional<uint32_t> length;  // default: the catalogue's flash size from `start`
};

// verify [--image FILE] PORT...: read back and compare, nothing erased or written.
struct VerifyOptions : PortOptions, ImageOptions, LogChoice {};

// erase PORT...: mass erase, or the chip's erase plan.
struct EraseOptions : PortOptions {};

// unprotect PORT...: Readout Unprotect, which erases the flash.
struct UnprotectOptions : PortOptions {};

enum class Command {
  kHelp,
  kVersion,
  kPorts,
  kProgram,
  kLog,
  kInfo,
  kRead,
  kVerify,
  kErase,
  kUnprotect
};

struct CommandLine {
  Command command = Command::kHelp;
  ProgramOptions program;
  InfoOptions info;
  ReadOptions read;
  VerifyOptions verify;
  EraseOptions erase;
  UnprotectOptions unprotect;
  PortListOptions port_list;
  LogRequest log;
  std::string help;  // kHelp: the text to print
};

// args without the program name. Every command takes its options as "--name VALUE" or
// "--name=VALUE" anywhere among its words; after "--" every word is a PORT. `--help` after a
// command gives that command's help. Throws UsageError with a message naming the option.
CommandLine ParseCommandLine(const std::vector<std::string>& args);

// One option of `program`, for front-ends that keep program's options elsewhere (a station
// profile). `value_name` is empty for a flag; `apply` checks the value with the command line's
// own parser and stores it, throwing UsageError with the reason.
struct OptionSpec {
  std::string name;  // without the leading "--"
  std::string value_name;
  std::string help;
  std::function<void(ProgramOptions& options, const std::string& value)> apply;
};

// The options of `program` in the order of its help.
const std::vector<OptionSpec>& ProgramOptionTable();

// The help of velta-cli: its commands and what they have in common.
std::string HelpText();

// The image the options name, cut in records of `record_size` bytes, and loading it
// (production::LoadImage).
production::ImageSpec ImageSpecOf(const ImageOptions& options, uint32_t record_size);
void LoadImage(const ProgramOptions& options, production::Image& image);

// An address or a length: decimal, or hex with 0x. Throws UsageError naming `option`.
uint32_t ParseAddress(const std::string& option, const std::string& text);

}  // namespace velta::cli
