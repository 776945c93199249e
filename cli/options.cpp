#include "options.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iterator>

#include "log_target.h"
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

SerialFormat ParseSerialFormat(const std::string& v) {
  if (v == "u32le") return {SerialFormat::Kind::kU32Le, 0};
  const std::string digits = v.rfind("ascii:", 0) == 0 ? v.substr(6) : "";
  const bool number = !digits.empty() && digits.size() <= 2 &&
                      digits.find_first_not_of("0123456789") == std::string::npos;
  const uint32_t n = number ? static_cast<uint32_t>(std::stoul(digits)) : 0;
  if (n < 1 || n > 20) Bad("serial-format", v, " (u32le or ascii:N, N from 1 to 20)");
  return {SerialFormat::Kind::kAscii, n};
}

// A time-out in seconds: a finite number above 0, at most a day.
const CLI::Validator kSeconds(
    [](std::string& text) -> std::string {
      errno = 0;
      char* end = nullptr;
      const double s = std::strtod(text.c_str(), &end);
      if (text.empty() || errno != 0 || *end != '\0' || !std::isfinite(s) || s <= 0 || s > 86400) {
        return Cat({"'", text, "' is not a number of seconds above 0 (at most 86400)"});
      }
      return {};
    },
    "");

// An option whose value goes through one of the project's own parsers.
template <typename Apply>
CLI::Option* AddChecked(CLI::App& command, const std::string& name, const char* value_name,
                        const char* help, Apply apply) {
  return command.add_option_function<std::string>(name, apply, help)->type_name(value_name);
}

void AddPortOptions(CLI::App& command, PortOptions& o) {
  command.add_option("--baud", o.baud, "line speed (default 115200)")
      ->check(CLI::Range(1, 20000000).description(""))
      ->type_name("N");
  command
      .add_option("--timeout", o.timeout_s,
                  "a port with no progress for S seconds ends in error (default 10)")
      ->check(kSeconds)
      ->type_name("S");
  command.add_flag("--json", o.json, "one JSON object per line on standard output");
  AddChecked(command, "--boot-sequence", "SEQ",
             "drive DTR/RTS before each run, e.g. rts=1,dtr=0,wait=50,dtr=1",
             [&o](const std::string& v) { o.boot_sequence = Sequence("boot-sequence", v); });
  AddChecked(command, "--exit-sequence", "SEQ", "drive DTR/RTS after each run (same grammar)",
             [&o](const std::string& v) { o.exit_sequence = Sequence("exit-sequence", v); });
  command.add_option("PORT", o.ports, "a device (/dev/ttyUSB0) or a COM name (COM33, \"COM 33\")")
      ->type_name("");
}

void AddImageOptions(CLI::App& command, ImageOptions& o, const char* what) {
  AddChecked(command, "--image", "FILE", what, [&o](const std::string& v) {
    if (v.empty()) Bad("image", v);
    o.image_path = v;
  });
  AddChecked(command, "--base", "ADDR", "address of a raw binary image (default 0x08000000)",
             [&o](const std::string& v) {
               o.base = ParseAddress("base", v);
               o.base_given = true;
             });
  AddChecked(command, "--expect-sha256", "HEX",
             "refuse an image whose SHA-256 is not HEX (64 hex digits), before any port",
             [&o](const std::string& v) {
               const auto sha256 = production::ParseSha256(v);
               if (!sha256) Bad("expect-sha256", v, " (64 hex digits)");
               o.expect_sha256 = *sha256;
             });
}

void AddLogChoice(CLI::App& command, LogChoice& o) {
  CLI::Option* log = AddChecked(command, "--log", "URL",
                                "production log: sqlite:PATH or postgresql://user@host:port/db",
                                [&o](const std::string& v) {
                                  try {
                                    ParseLogTarget(v);
                                  } catch (const std::invalid_argument& e) {
                                    throw UsageError(Cat({"--log: ", e.what()}));
                                  }
                                  o.log_url = v;
                                });
  command.add_flag("--no-log", o.no_log, "keep no production log")->excludes(log);
}

const char* const kNotes =
    "\n"
    "PORT is a device (/dev/ttyUSB0, /dev/pts/3, a link to one) or a COM name (COM33,\n"
    "\"COM 33\"); after -- every word is a PORT. ADDR and N are decimal or hex with 0x.\n"
    "Control-line sequences: steps dtr=0|1, rts=0|1 (1: asserted) and wait=MS (1 to 10000),\n"
    "separated by commas. Runs are logged to $XDG_DATA_HOME/velta/production.db unless\n"
    "--log or --no-log says otherwise; a PostgreSQL password comes from PGPASSWORD or\n"
    "~/.pgpass.\n"
    "\n"
    "Exit status: 0 every port done, 1 a port ended in error, 2 bad usage or a bad image,\n"
    "130 interrupted.\n";

// The read format a file's name suggests: records for .hex and S-record names, else raw.
ReadFormat FormatOfName(const std::string& path) {
  std::string ext = std::filesystem::path(path).extension().string();
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == ".hex" || ext == ".ihex") return ReadFormat::kHex;
  if (ext == ".s19" || ext == ".s28" || ext == ".s37" || ext == ".srec" || ext == ".mot") {
    return ReadFormat::kSrec;
  }
  return ReadFormat::kBin;
}

// The whole command line as one CLI11 application: a subcommand per command, each option once.
struct Parser {
  CLI::App app{
      "velta-cli: programs STM32 chips through their serial bootloader, many ports at "
      "once.",
      "velta-cli"};
  CommandLine line;
  CLI::App* ports = nullptr;
  CLI::App* program = nullptr;
  CLI::App* info = nullptr;
  CLI::App* read = nullptr;
  CLI::App* verify = nullptr;
  CLI::App* erase = nullptr;
  CLI::App* unprotect = nullptr;
  CLI::App* log = nullptr;
  std::string read_format;  // empty: from the name of --out
  bool version = false;

  Parser() {
    app.set_help_flag("-h,--help", "this help, or a command's after the command");
    app.add_flag("--version", version, "the version of velta-cli");
    app.footer(kNotes);
    app.require_subcommand(0, 1);

    ports = app.add_subcommand("ports", "list serial ports, busy or free");
    ports->add_flag("--json", line.port_list.json, "one JSON object per port, one a line");
    ports->allow_extras();

    program = app.add_subcommand("program", "program every PORT at once");
    ProgramOptions& p = line.program;
    AddImageOptions(*program, p,
                    "S-record, Intel HEX or raw binary to program (default: built-in image)");
    AddPortOptions(*program, p);
    program->add_flag("--repeat", p.repeat, "production loop: program each new board until Ctrl+C");
    program
        ->add_option("--record-size", p.record_size,
                     "data bytes per written record: 256 (default), 128 or 64")
        ->check(CLI::IsMember({64, 128, 256}))
        ->type_name("N");
    AddLogChoice(*program, p);
    program->add_flag("--go", p.go,
                      "start the firmware (Go to the flash base) after a verified run");
    program->add_flag("--protect", p.protect,
                      "set read-out protection once every record is verified");
    AddChecked(*program, "--serial-at", "ADDR",
               "write a serial number from the log at ADDR in each run",
               [&p](const std::string& v) {
                 p.serial_at = ParseAddress("serial-at", v);
                 // Writes start on a word: the bootloader refuses any other address.
                 if (*p.serial_at % 4 != 0) Bad("serial-at", v, " (a multiple of 4)");
               });
    AddChecked(*program, "--serial-format", "F", "u32le (default) or ascii:N",
               [&p](const std::string& v) { p.serial_format = ParseSerialFormat(v); });

    info = app.add_subcommand("info", "what each chip is: bootloader, ID, flash, protection");
    AddPortOptions(*info, line.info);

    read = app.add_subcommand("read", "read a chip's flash into a file");
    ReadOptions& r = line.read;
    read->add_option("--out", r.out, "the file to write")->required()->type_name("FILE");
    read->add_option("--format", read_format,
                     "bin, hex (Intel HEX) or srec (default: from the name of --out, else bin)")
        ->check(CLI::IsMember({"bin", "hex", "srec"}))
        ->type_name("FORMAT");
    AddChecked(*read, "--start", "ADDR", "first address to read (default: the flash base)",
               [&r](const std::string& v) { r.start = ParseAddress("start", v); });
    AddChecked(*read, "--length", "N", "bytes to read (default: the rest of the flash)",
               [&r](const std::string& v) {
                 r.length = ParseAddress("length", v);
                 if (*r.length == 0) Bad("length", v, " (at least 1)");
               });
    AddPortOptions(*read, r);

    verify = app.add_subcommand("verify", "compare each chip's flash with the image");
    VerifyOptions& v = line.verify;
    AddImageOptions(*verify, v, "the image to compare with (default: built-in image)");
    AddPortOptions(*verify, v);
    AddLogChoice(*verify, v);

    erase = app.add_subcommand("erase", "erase each chip's flash");
    AddPortOptions(*erase, line.erase);
    unprotect = app.add_subcommand("unprotect", "remove read-out protection (erases the flash)");
    AddPortOptions(*unprotect, line.unprotect);

    log = AddLogCommands(app, line.log);
    // An option given twice takes its last value, as a later word overrides an earlier one
    // (a front-end's defaults, then the user's).
    for (CLI::App* command : {program, info, read, verify, erase, unprotect}) {
      for (CLI::Option* option : command->get_options()) {
        if (!option->get_positional())
          option->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
      }
    }
  }

  // The command chosen and the checks that span options.
  void Finish(const std::vector<std::string>& after_dashes) {
    const struct {
      CLI::App* app;
      Command command;
      PortOptions* port;
    } commands[] = {
        {program, Command::kProgram, &line.program},
        {info, Command::kInfo, &line.info},
        {read, Command::kRead, &line.read},
        {verify, Command::kVerify, &line.verify},
        {erase, Command::kErase, &line.erase},
        {unprotect, Command::kUnprotect, &line.unprotect},
    };
    for (const auto& c : commands) {
      if (!c.app->parsed()) continue;
      line.command = c.command;
      c.port->ports.insert(c.port->ports.end(), after_dashes.begin(), after_dashes.end());
      if (c.port->ports.empty()) throw UsageError(Cat({c.app->get_name(), ": no PORT given"}));
    }
    if (line.command == Command::kHelp) {
      if (ports->parsed()) {
        if (!ports->remaining().empty() || !after_dashes.empty()) {
          throw UsageError("ports takes no arguments");
        }
        line.command = Command::kPorts;
      } else if (log->parsed()) {
        line.command = Command::kLog;
      } else if (version) {
        line.command = Command::kVersion;
      } else {
        throw UsageError("no command given");
      }
      if (!after_dashes.empty())
        throw UsageError(Cat({"unexpected argument '", after_dashes[0], "'"}));
      return;
    }
    // CLI11 takes an empty value ("--record-size=") as 0 without asking the check.
    const uint32_t size = line.program.record_size;
    if (size != 64 && size != 128 && size != 256)
      throw UsageError(Cat({"--record-size: ", std::to_string(size), " not in {64,128,256}"}));
    if (line.program.serial_at && line.program.no_log) {
      throw UsageError("--serial-at takes its numbers from the log: it does not go with --no-log");
    }
    if (line.command == Command::kRead) {
      ReadOptions& r = line.read;
      if (r.ports.size() != 1) throw UsageError("read takes one PORT");
      r.format = read_format.empty()     ? FormatOfName(r.out)
                 : read_format == "hex"  ? ReadFormat::kHex
                 : read_format == "srec" ? ReadFormat::kSrec
                                         : ReadFormat::kBin;
      if (r.start && r.length && uint64_t{*r.start} + *r.length > 0x100000000u) {
        throw UsageError("--start and --length pass the end of the address space");
      }
    }
  }
};

}  // namespace

uint32_t ParseAddress(const std::string& option, const std::string& text) {
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const uint64_t v = ParseUnsigned(option, hex ? text.substr(2) : text, hex ? 16 : 10);
  if (v > 0xFFFFFFFFu) Bad(option, text, " (above 0xFFFFFFFF)");
  return static_cast<uint32_t>(v);
}

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  if (args.empty()) throw UsageError("no command given");
  if (args[0] == "help") return ParseCommandLine({"--help"});
  Parser parser;
  // Past "--" every word is a port. CLI11 hands a "--" after a command's first positional back to
  // the top level, so the words after it are taken here.
  const auto dashes = std::find(args.begin(), args.end(), std::string("--"));
  const std::vector<std::string> after_dashes(dashes == args.end() ? dashes : dashes + 1,
                                              args.end());
  std::vector<std::string> words(std::make_reverse_iterator(dashes), args.rend());
  if (args[0].rfind("-", 0) != 0) {
    try {
      parser.app.get_subcommand(args[0]);
    } catch (const CLI::OptionNotFound&) {
      throw UsageError(Cat({"unknown command '", args[0], "'"}));
    }
  }
  try {
    parser.app.parse(words);
  } catch (const CLI::CallForHelp&) {
    parser.line = CommandLine();
    parser.line.command = Command::kHelp;
    parser.line.help = parser.app.help();
    return parser.line;
  } catch (const CLI::ParseError& e) {
    throw UsageError(e.what());
  } catch (const std::invalid_argument& e) {
    throw UsageError(e.what());
  }
  parser.Finish(after_dashes);
  return std::move(parser.line);
}

const std::vector<OptionSpec>& ProgramOptionTable() {
  static const std::vector<OptionSpec> table = [] {
    std::vector<OptionSpec> rows;
    Parser parser;
    for (const CLI::Option* option : parser.program->get_options()) {
      if (option->get_lnames().empty() || option->get_lnames()[0] == "help") continue;
      OptionSpec row;
      row.name = option->get_lnames()[0];
      row.value_name = option->get_type_size() == 0 ? "" : option->get_type_name();
      row.help = option->get_description();
      const bool flag = row.value_name.empty();
      row.apply = [name = row.name, flag](ProgramOptions& o, const std::string& value) {
        std::vector<std::string> args = {"program", "--" + name};
        if (!flag) args.push_back(value);
        args.insert(args.end(), {"--", "PORT"});
        ProgramOptions parsed = ParseCommandLine(args).program;
        parsed.ports = o.ports;
        o = parsed;
      };
      rows.push_back(std::move(row));
    }
    return rows;
  }();
  return table;
}

std::string HelpText() {
  return Parser().app.help();
}

production::ImageSpec ImageSpecOf(const ImageOptions& options, uint32_t record_size) {
  production::ImageSpec spec;
  spec.path = options.image_path;
  spec.base = options.base;
  spec.base_given = options.base_given;
  spec.expect_sha256 = options.expect_sha256;
  spec.record_size = record_size;
  return spec;
}

void LoadImage(const ProgramOptions& options, production::Image& image) {
  production::LoadImage(ImageSpecOf(options, options.record_size), image);
}

}  // namespace velta::cli
