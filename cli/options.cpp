#include "options.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "text.h"

namespace velta::cli {

using production::Cat;

namespace {

[[noreturn]] void Bad(std::string_view option, const std::string& text, const char* why = "") {
  std::string message = "bad value for --";
  message.append(option);
  message.append(": '");
  message.append(text);
  message.append("'");
  message.append(why);
  throw UsageError(message);
}

uint64_t ParseUnsigned(std::string_view option, const std::string& text, int base) {
  if (text.empty() || !std::isxdigit(static_cast<unsigned char>(text[0]))) Bad(option, text);
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text.c_str(), &end, base);
  if (errno != 0 || *end != '\0') Bad(option, text);
  return v;
}

void SetImage(ProgramOptions& o, const std::string& v) {
  if (v.empty()) Bad("image", v);
  o.image_path = v;
}

void SetBase(ProgramOptions& o, const std::string& v) {
  o.base = ParseAddress("base", v);
  o.base_given = true;
}

void SetBaud(ProgramOptions& o, const std::string& v) {
  const uint64_t baud = ParseUnsigned("baud", v, 10);
  if (baud == 0 || baud > 20000000) Bad("baud", v, " (1 to 20000000)");
  o.baud = static_cast<int32_t>(baud);
}

void SetTimeout(ProgramOptions& o, const std::string& v) {
  errno = 0;
  char* end = nullptr;
  const double s = std::strtod(v.c_str(), &end);
  if (v.empty() || errno != 0 || *end != '\0' || !std::isfinite(s) || s <= 0 || s > 86400) {
    Bad("timeout", v, " (seconds, above 0)");
  }
  o.timeout_s = s;
}

void SetJson(ProgramOptions& o, const std::string&) {
  o.json = true;
}

void SetRepeat(ProgramOptions& o, const std::string&) {
  o.repeat = true;
}

void SetRecordSize(ProgramOptions& o, const std::string& v) {
  if (v != "64" && v != "128" && v != "256") Bad("record-size", v, " (64, 128 or 256)");
  o.record_size = static_cast<uint32_t>(std::stoul(v));
}

void SetLog(ProgramOptions& o, const std::string& v) {
  if (v.empty()) Bad("log", v);
  o.log_url = v;
}

void SetNoLog(ProgramOptions& o, const std::string&) {
  o.no_log = true;
}

std::vector<FixtureStep> Sequence(std::string_view option, const std::string& v) {
  try {
    return ParseFixtureSequence(v);
  } catch (const TFixtureSequenceError& e) {
    std::string message = "bad value for --";
    message.append(option);
    message.append(": ");
    message.append(e.what());
    throw UsageError(message);
  }
}

void SetBootSequence(ProgramOptions& o, const std::string& v) {
  o.boot_sequence = Sequence("boot-sequence", v);
}

void SetExitSequence(ProgramOptions& o, const std::string& v) {
  o.exit_sequence = Sequence("exit-sequence", v);
}

void SetGo(ProgramOptions& o, const std::string&) {
  o.go = true;
}

void SetSerialAt(ProgramOptions& o, const std::string& v) {
  o.serial_at = ParseAddress("serial-at", v);
  // Writes start on a word: the bootloader refuses any other address.
  if (*o.serial_at % 4 != 0) Bad("serial-at", v, " (a multiple of 4)");
}

void SetSerialFormat(ProgramOptions& o, const std::string& v) {
  if (v == "u32le") {
    o.serial_format = {SerialFormat::Kind::kU32Le, 0};
    return;
  }
  const std::string digits = v.rfind("ascii:", 0) == 0 ? v.substr(6) : "";
  const bool number = !digits.empty() && digits.size() <= 2 &&
                      digits.find_first_not_of("0123456789") == std::string::npos;
  const uint32_t n = number ? static_cast<uint32_t>(std::stoul(digits)) : 0;
  if (n < 1 || n > 20) Bad("serial-format", v, " (u32le or ascii:N, N from 1 to 20)");
  o.serial_format = {SerialFormat::Kind::kAscii, n};
}

const OptionSpec* FindOption(std::string_view name) {
  for (const OptionSpec& spec : ProgramOptionTable()) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

}  // namespace

uint32_t ParseAddress(const std::string& option, const std::string& text) {
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const uint64_t v = ParseUnsigned(option, hex ? text.substr(2) : text, hex ? 16 : 10);
  if (v > 0xFFFFFFFFu) Bad(option, text, " (above 0xFFFFFFFF)");
  return static_cast<uint32_t>(v);
}

const std::vector<OptionSpec>& ProgramOptionTable() {
  static const std::vector<OptionSpec> table = {
      {"image", "FILE", "S-record, Intel HEX or raw binary to program (default: built-in image)",
       SetImage},
      {"base", "ADDR", "address of a raw binary image (default 0x08000000)", SetBase},
      {"baud", "N", "line speed (default 115200)", SetBaud},
      {"timeout", "S", "a port with no progress for S seconds ends in error (default 10)",
       SetTimeout},
      {"json", "", "one JSON object per line on standard output", SetJson},
      {"repeat", "", "production loop: program each new board until Ctrl+C", SetRepeat},
      {"record-size", "N", "data bytes per written record: 64 (default), 128 or 256",
       SetRecordSize},
      {"log", "URL", "production log: sqlite:PATH or postgresql://user@host:port/db", SetLog},
      {"no-log", "", "keep no production log", SetNoLog},
      {"boot-sequence", "SEQ", "drive DTR/RTS before each run, e.g. rts=1,dtr=0,wait=50,dtr=1",
       SetBootSequence},
      {"exit-sequence", "SEQ", "drive DTR/RTS after each run (same grammar)", SetExitSequence},
      {"go", "", "start the firmware (Go to the flash base) after a verified run", SetGo},
      {"serial-at", "ADDR", "write a serial number from the log at ADDR in each run", SetSerialAt},
      {"serial-format", "F", "u32le (default) or ascii:N", SetSerialFormat},
  };
  return table;
}

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine line;
  if (args.empty()) throw UsageError("no command given");
  const std::string& first = args[0];
  if (first == "--help" || first == "-h" || first == "help") {
    line.command = Command::kHelp;
    return line;
  }
  if (first == "--version") {
    line.command = Command::kVersion;
    return line;
  }
  if (first == "log") {
    line.command = Command::kLog;
    line.log_args.assign(args.begin() + 1, args.end());
    return line;
  }
  if (first == "ports") {
    if (args.size() > 1) throw UsageError("ports takes no arguments");
    line.command = Command::kPorts;
    return line;
  }
  if (first != "program") throw UsageError(Cat({"unknown command '", first, "'"}));

  line.command = Command::kProgram;
  bool options_done = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (options_done || arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
      line.program.ports.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_done = true;
      continue;
    }
    if (arg == "--help") {
      line.command = Command::kHelp;
      return line;
    }
    const size_t eq = arg.find('=');
    const std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    const OptionSpec* spec = FindOption(name);
    if (spec == nullptr) throw UsageError(Cat({"unknown option '--", name, "'"}));
    std::string value;
    if (spec->value_name.empty()) {
      if (eq != std::string::npos) throw UsageError(Cat({"--", name, " takes no value"}));
    } else if (eq != std::string::npos) {
      value = arg.substr(eq + 1);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      throw UsageError(Cat({"--", name, " needs a value"}));
    }
    spec->apply(line.program, value);
  }
  if (line.program.ports.empty()) throw UsageError("program: no PORT given");
  if (line.program.serial_at && line.program.no_log) {
    throw UsageError("--serial-at takes its numbers from the log: it does not go with --no-log");
  }
  return line;
}

std::string HelpText() {
  std::string text =
      "Usage: velta-cli program [options] PORT...   program every PORT at once\n"
      "       velta-cli ports                       list serial ports, busy or free\n"
      "       velta-cli log export|summary|find|flush [--log URL] ...   read the production log\n"
      "       velta-cli --version | --help\n"
      "\n"
      "PORT is a device (/dev/ttyUSB0, /dev/pts/3, a link to one) or a COM name (COM33,\n"
      "\"COM 33\").\n"
      "\n"
      "Options of program:\n";
  for (const OptionSpec& spec : ProgramOptionTable()) {
    std::string left = "  --";
    left.append(spec.name);
    if (!spec.value_name.empty()) {
      left.push_back(' ');
      left.append(spec.value_name);
    }
    if (left.size() < 22) left.resize(22, ' ');
    text.append(left);
    text.push_back(' ');
    text.append(spec.help);
    text.push_back('\n');
  }
  text.append(
      "\n"
      "Control-line sequences: steps dtr=0|1, rts=0|1 (1: asserted) and wait=MS (1 to 10000),\n"
      "separated by commas. Runs are logged to $XDG_DATA_HOME/velta/production.db unless\n"
      "--log or --no-log says otherwise; a PostgreSQL password comes from PGPASSWORD or\n"
      "~/.pgpass.\n"
      "\n"
      "Exit status: 0 every port done, 1 a port ended in error, 2 bad usage or a bad image,\n"
      "130 interrupted.\n");
  return text;
}

production::ImageSpec ImageSpecOf(const ProgramOptions& options) {
  production::ImageSpec spec;
  spec.path = options.image_path;
  spec.base = options.base;
  spec.base_given = options.base_given;
  spec.record_size = options.record_size;
  return spec;
}

void LoadImage(const ProgramOptions& options, production::Image& image) {
  production::LoadImage(ImageSpecOf(options), image);
}

}  // namespace velta::cli
