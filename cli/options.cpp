#include "options.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "text.h"

namespace velta::cli {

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
  return line;
}

std::string HelpText() {
  std::string text =
      "Usage: velta-cli program [options] PORT...   program every PORT at once\n"
      "       velta-cli ports                       list serial ports, busy or free\n"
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
    if (left.size() < 18) left.resize(18, ' ');
    text.append(left);
    text.push_back(' ');
    text.append(spec.help);
    text.push_back('\n');
  }
  text.append(
      "\n"
      "Exit status: 0 every port done, 1 a port ended in error, 2 bad usage or a bad image,\n"
      "130 interrupted.\n");
  return text;
}

}  // namespace velta::cli
