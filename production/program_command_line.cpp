/*
 * Defines command-line options on CLI11 parsers and turns the parsed words into plain option
 * structs. The Add functions bind options to fields of a struct the caller owns, so it must
 * outlive the parse. ParseProgramOptions builds a fresh parser, runs the words through it, appends
 * the ports after "--" and then makes the checks that span options. ProgramOptionTable walks the
 * same definitions and sends each value back through ParseProgramOptions, so both routes apply the
 * same rules. OptionValueError is neither a CLI::ParseError nor a std::invalid_argument, so it
 * passes the handlers here with its fields intact.
 */
#include "program_command_line.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <stdexcept>

#include "address_text.h"
#include "log_target.h"
#include "metrics.h"
#include "text.h"

namespace velta::production {

namespace {

std::vector<FixtureStep> Sequence(const std::string& option, const std::string& v) {
  try {
    return ParseFixtureSequence(v);
  } catch (const TFixtureSequenceError& e) {
    // The parser's text goes into the message and into Reason(); Detail() stays empty, so a
    // front-end can tell the two kinds of refusal apart.
    throw OptionValueError(Cat({"bad value for --", option, ": ", e.what()}), option, v, "",
                           e.what());
  }
}

SerialFormat ParseSerialFormat(const std::string& v) {
  if (v == "u32le") return {SerialFormat::Kind::kU32Le, 0};
  // "ascii:12" leaves "12". Without the prefix the string is empty, n becomes 0 and the range test
  // below refuses it. Two digits at most keep std::stoul from overflowing: "ascii:07" gives 7,
  // "ascii:007" is refused.
  const std::string digits = v.rfind("ascii:", 0) == 0 ? v.substr(6) : "";
  const bool number = !digits.empty() && digits.size() <= 2 &&
                      digits.find_first_not_of("0123456789") == std::string::npos;
  const uint32_t n = number ? static_cast<uint32_t>(std::stoul(digits)) : 0;
  if (n < 1 || n > 20) BadValue("serial-format", v, "u32le or ascii:N, N from 1 to 20");
  return {SerialFormat::Kind::kAscii, n};
}

constexpr const char* kRecordSizesText = "64, 128 or 256";
constexpr int kMinBaud = 1;
constexpr int kMaxBaud = 20000000;

// A time-out in seconds: a finite number above 0, at most a day.
const CLI::Validator kSeconds(
    [](std::string& text) -> std::string {
      // strtod sets errno on a range error but never clears it, so an old value would refuse a
      // good number.
      errno = 0;
      char* end = nullptr;
      const double s = std::strtod(text.c_str(), &end);
      // *end catches trailing text, as in "5s". The isfinite test is needed for "nan", which
      // parses whole and is neither <= 0 nor > 86400.
      if (text.empty() || errno != 0 || *end != '\0' || !std::isfinite(s) || s <= 0 || s > 86400) {
        return Cat({"'", text, "' is not a number of seconds above 0 (at most 86400)"});
      }
      return {};
    },
    "");

// `check` on option `option` (its help shows the check's description as before). A value it
// refuses is an OptionValueError that carries `detail`, with the message CLI11 would give.
CLI::Validator Refusing(const std::string& option, const CLI::Validator& check,
                        const std::string& detail) {
  // The lambda holds copies of all three arguments, since the validator runs at parse time, long
  // after temporaries such as CLI::Range(...) are gone.
  return CLI::Validator(
      [option, check, detail](std::string& text) -> std::string {
        // A CLI11 validator may rewrite its text, so the user's own wording is kept for the error.
        const std::string given = text;
        const std::string why = check(text);
        // Returning `why` would make CLI11 raise its own ValidationError, without the separate
        // option, value and detail.
        if (!why.empty())
          throw OptionValueError(Cat({"--", option, ": ", why}), option, given, detail);
        return {};
      },
      check.get_description());
}

}  // namespace

CLI::Option* AddChecked(CLI::App& command, const std::string& name, const char* value_name,
                        const char* help, std::function<void(const std::string&)> apply) {
  return command.add_option_function<std::string>(name, std::move(apply), help)
      ->type_name(value_name);
}

void BadValue(std::string_view option, const std::string& text, const std::string& detail) {
  const std::string name(option);
  std::string message = Cat({"bad value for --", name, ": '", text, "'"});
  if (!detail.empty()) message += Cat({" (", detail, ")"});
  throw OptionValueError(message, name, text, detail);
}

uint32_t ParseAddress(const std::string& option, const std::string& text) {
  AddressTextError why{};
  const std::optional<uint32_t> address = ParseAddressText(text, &why);
  // Only a too large number, such as 0x100000000, gets a detail. BadValue never returns, so the
  // dereference below always has a value.
  if (!address) {
    BadValue(option, text, why == AddressTextError::kTooLarge ? "above 0xFFFFFFFF" : "");
  }
  return *address;
}

void AddPortOptions(CLI::App& command, PortOptions& o) {
  // The range's description is emptied and Refusing passes that on, so the help shows plain "N";
  // the limits reach the user through the detail of a refusal.
  command.add_option("--baud", o.baud, "line speed (default 115200)")
      ->check(Refusing("baud", CLI::Range(kMinBaud, kMaxBaud).description(""),
                       Cat({std::to_string(kMinBaud), " to ", std::to_string(kMaxBaud)})))
      ->type_name("N");
  command
      .add_option("--timeout", o.timeout_s,
                  "a port with no progress for S seconds ends in error (default 10)")
      ->check(Refusing("timeout", kSeconds, "at most 86400"))
      ->type_name("S");
  command.add_flag("--json", o.json, "one JSON object per line on standard output");
  command.add_flag("--verbose", o.verbose,
                   "also say which ports have no low-latency mode where it costs little");
  AddChecked(command, "--boot-sequence", "SEQ",
             "drive DTR/RTS before each run, e.g. rts=1,dtr=0,wait=50,dtr=1",
             [&o](const std::string& v) { o.boot_sequence = Sequence("boot-sequence", v); });
  AddChecked(command, "--exit-sequence", "SEQ", "drive DTR/RTS after each run (same grammar)",
             [&o](const std::string& v) { o.exit_sequence = Sequence("exit-sequence", v); });
  // A name without dashes makes this a positional, and the vector gathers every such word.
  command.add_option("PORT", o.ports, "a device (/dev/ttyUSB0) or a COM name (COM33, \"COM 33\")")
      ->type_name("");
}

void AddImageOptions(CLI::App& command, ImageOptions& o, const char* what) {
  AddChecked(command, "--image", "FILE", what, [&o](const std::string& v) {
    // An empty path in ImageOptions means the built-in image, so an empty value must not be stored
    // as if a file had been named.
    if (v.empty()) BadValue("image", v);
    o.image_path = v;
  });
  AddChecked(command, "--base", "ADDR", "address of a raw binary image (default 0x08000000)",
             [&o](const std::string& v) {
               o.base = ParseAddress("base", v);
               // Recorded apart from the address, because --base 0x08000000 equals the default and
               // could not otherwise be told from no --base.
               o.base_given = true;
             });
  AddChecked(command, "--expect-sha256", "HEX",
             "refuse an image whose SHA-256 is not HEX (64 hex digits), before any port",
             [&o](const std::string& v) {
               const auto sha256 = ParseSha256(v);
               if (!sha256) BadValue("expect-sha256", v, "64 hex digits");
               o.expect_sha256 = *sha256;
             });
}

void AddLogChoice(CLI::App& command, LogChoice& o) {
  CLI::Option* log = AddChecked(
      command, "--log", "URL", "production log: sqlite:PATH or postgresql://user@host:port/db",
      [&o](const std::string& v) {
        // Called for its check alone: the result is dropped and the URL is stored as text.
        try {
          ParseLogTarget(v);
        } catch (const std::invalid_argument& e) {
          throw OptionValueError(Cat({"--log: ", e.what()}), "log", v, "", e.what());
        }
        o.log_url = v;
      });
  // Needs the pointer from --log, so that option is defined first. Giving both makes the parse
  // fail, in either order.
  command.add_flag("--no-log", o.no_log, "keep no production log")->excludes(log);
  AddChecked(command, "--bench", "NAME",
             "the bench's name in the log (default: the host name), to tell fixtures apart",
             [&o](const std::string& v) {
               // Printable, one line: the name is shown in reports and tables.
               const bool printable = std::all_of(v.begin(), v.end(), [](char c) {
                 // Where char is signed, bytes from 0x80 up are negative and would fall below
                 // 0x20; the cast lets UTF-8 letters through.
                 return static_cast<unsigned char>(c) >= 0x20 && c != 0x7F;
               });
               if (v.empty() || v.size() > 64 || !printable)
                 BadValue("bench", v, "1 to 64 printable characters");
               o.bench = v;
             });
}

// ProgramOptions derives from the three structs, so `p` serves each helper as its own part. The
// order of the calls is the order of the help and of ProgramOptionTable.
void AddProgramOptions(CLI::App& command, ProgramOptions& p) {
  AddImageOptions(command, p,
                  "S-record, Intel HEX or raw binary to program (default: built-in image)");
  AddPortOptions(command, p);
  command.add_flag("--repeat", p.repeat, "production loop: program each new board until Ctrl+C");
  command
      .add_option("--record-size", p.record_size,
                  "data bytes per written record: 256 (default), 128 or 64")
      ->check(Refusing("record-size", CLI::IsMember({64, 128, 256}), kRecordSizesText))
      ->type_name("N");
  AddLogChoice(command, p);
  command.add_flag("--go", p.go, "start the firmware (Go to the flash base) after a verified run");
  command.add_flag("--protect", p.protect, "set read-out protection once every record is verified");
  AddChecked(command, "--serial-at", "ADDR",
             "write a serial number from the log at ADDR in each run", [&p](const std::string& v) {
               // Stored before the test, but a refusal throws out of the parse and
               // ParseProgramOptions drops its unfinished struct. 0x08000102 leaves 2 and is
               // refused; 0x08000104 passes.
               p.serial_at = ParseAddress("serial-at", v);
               // Writes start on a word: the bootloader refuses any other address.
               if (*p.serial_at % 4 != 0) BadValue("serial-at", v, "a multiple of 4");
             });
  AddChecked(command, "--serial-format", "F", "u32le (default) or ascii:N",
             [&p](const std::string& v) { p.serial_format = ParseSerialFormat(v); });
  AddChecked(command, "--metrics", "ADDR:PORT",
             "serve live figures for Prometheus at http://ADDR:PORT/metrics (PORT alone: on "
             "127.0.0.1)",
             [&p](const std::string& v) { p.metrics = ParseMetricsAddress(v); });
}

void TakeLastValues(CLI::App& command) {
  // Reaches only options already defined, so call it after the Add functions. Positionals are
  // skipped, or just the last PORT would survive.
  for (CLI::Option* option : command.get_options()) {
    if (!option->get_positional()) option->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  }
}

void CheckProgramOptions(const ProgramOptions& o) {
  // CLI11 takes an empty value ("--record-size=") as 0 without asking the check.
  const uint32_t size = o.record_size;
  // An empty value arrives here as 0 and is refused as "0 not in {64,128,256}".
  if (size != 64 && size != 128 && size != 256)
    throw OptionValueError(Cat({"--record-size: ", std::to_string(size), " not in {64,128,256}"}),
                           "record-size", std::to_string(size), kRecordSizesText);
  if (o.serial_at && o.no_log) {
    throw SetupError("--serial-at takes its numbers from the log: it does not go with --no-log");
  }
}

ProgramOptions ParseProgramOptions(const std::vector<std::string>& words) {
  ProgramOptions options;
  CLI::App command("", "program");
  // With no help flag defined, "--help" is an unknown option and ends in SetupError.
  command.set_help_flag();  // a front-end has help of its own
  AddProgramOptions(command, options);
  TakeLastValues(command);
  // Past "--" every word is a port, whatever it looks like.
  const auto dashes = std::find(words.begin(), words.end(), std::string("--"));
  // CLI11 takes a vector last word first. {"--go", "COM3", "--", "--x"} becomes {"COM3", "--go"};
  // without "--" the whole list is reversed.
  std::vector<std::string> reversed(std::make_reverse_iterator(dashes), words.rend());
  try {
    command.parse(reversed);
  } catch (const CLI::ParseError& e) {
    throw SetupError(e.what());
  } catch (const std::invalid_argument& e) {
    // Catches what a value parser throws directly from an option's callback, so callers need to
    // handle SetupError alone.
    throw SetupError(e.what());
  }
  // These words bypass the parser, so "--x" above becomes a port name.
  if (dashes != words.end()) options.ports.insert(options.ports.end(), dashes + 1, words.end());
  if (options.ports.empty()) throw SetupError("program: no PORT given");
  CheckProgramOptions(options);
  return options;
}

const std::vector<OptionSpec>& ProgramOptionTable() {
  // Built once, on the first call. The parser and scratch struct die with the lambda, so rows hold
  // copies and no Option pointers.
  static const std::vector<OptionSpec> table = [] {
    std::vector<OptionSpec> rows;
    ProgramOptions scratch;
    CLI::App command("", "program");
    AddProgramOptions(command, scratch);
    for (const CLI::Option* option : command.get_options()) {
      // PORT has no long name, and this parser still has CLI11's default help flag; neither
      // belongs in the table.
      if (option->get_lnames().empty() || option->get_lnames()[0] == "help") continue;
      OptionSpec row;
      row.name = option->get_lnames()[0];
      row.value_name = option->get_type_size() == 0 ? "" : option->get_type_name();
      row.help = option->get_description();
      const bool flag = row.value_name.empty();
      // For record-size and "128" the words are --record-size 128 -- PORT; the dummy port
      // satisfies the check for at least one. Each call starts from defaults, so a caller that
      // merges several results must run CheckProgramOptions itself to catch --serial-at with
      // --no-log.
      row.apply = [name = row.name, flag](ProgramOptions& o, const std::string& value) {
        std::vector<std::string> words = {"--" + name};
        if (!flag) words.push_back(value);
        words.insert(words.end(), {"--", "PORT"});
        // A refusal throws here, before `o` is touched.
        ProgramOptions parsed = ParseProgramOptions(words);
        parsed.ports = o.ports;
        o = parsed;
      };
      rows.push_back(std::move(row));
    }
    return rows;
  }();
  return table;
}

void AddWindowInfoOptions(CLI::App& command, bool& version) {
  command.set_help_flag("-h,--help", "this text");
  command.add_flag("--version", version, "print the version and exit");
  command.footer(
      "A PostgreSQL password comes from PGPASSWORD or ~/.pgpass. Other options are Qt's, for\n"
      "example -platform NAME.");
}

CLI::Option* AddLogUrlOption(CLI::App& command, const char* help,
                             std::function<void(const std::string&)> store) {
  return command
      .add_option_function<std::string>(
          "--log",
          [store = std::move(store)](const std::string& url) {
            try {
              store(url);
            } catch (const std::invalid_argument& e) {
              // ValidationError is a CLI::ParseError, which ParseFrontEndWords reports; a
              // std::invalid_argument would pass it by.
              throw CLI::ValidationError("--log", e.what());
            }
          },
          help)
      ->type_name("URL");
}

bool AnswerInfoOption(int argc, char** argv, const char* program, const char* version,
                      const std::function<std::string()>& help) {
  // Starts past the program's name and stops at the first match, so "-h --version" prints the help
  // only.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg == "--") return false;
    if (arg == "--version") {
      std::printf("%s %s\n", program, version);
      return true;
    }
    if (arg == "--help" || arg == "-h") {
      std::fputs(help().c_str(), stdout);
      return true;
    }
  }
  return false;
}

bool ParseFrontEndWords(CLI::App& command, std::vector<std::string> words, const char* program) {
  std::reverse(words.begin(), words.end());  // CLI11 takes its words last first
  try {
    // CLI11 signals its help flag with a ParseError too, so --help would be reported as an error
    // here; AnswerInfoOption has to run first.
    command.parse(words);
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "%s: %s (see %s --help)\n", program, e.what(), program);
    return false;
  }
  return true;
}

}  // namespace velta::production
