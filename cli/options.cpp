/*
 * Turns the words after the program name into one CommandLine, or throws UsageError.
 * ParseCommandLine cuts the words at the first "--" and feeds the part before it to a CLI11
 * application whose options write straight into Parser::line. Finish then adds the words behind
 * the dashes as ports, settles which command was chosen and makes the checks that need several
 * values at once, which no single option's callback can do. A request for help leaves early with
 * the rendered text and skips Finish.
 */
#include "options.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <iterator>

#include "text.h"

namespace velta::cli {

using production::AddChecked;
using production::AddImageOptions;
using production::AddLogChoice;
using production::AddPortOptions;
using production::AddProgramOptions;
using production::BadValue;
using production::Cat;
using production::CheckProgramOptions;
using production::TakeLastValues;

namespace {

// CLI11 prints this beneath the top-level help. The step ranges, the log's default place and the
// exit statuses are plain text here, so a change to the code behind them must be repeated by hand.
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
  // Only the last extension counts, and case does not: "dump.HEX" gives kHex, while "dump" and
  // "dump.txt" give kBin. The cast to unsigned char is needed because tolower is undefined for
  // negative values other than EOF, which bytes above 0x7F can be where char is signed.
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
  // The options and callbacks registered on app hold references to line, read_format and version,
  // so a Parser must stay where it was built until parsing is over; a copy's app would still write
  // into the first object.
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
  CLI::App* image = nullptr;
  CLI::App* image_hash = nullptr;
  CLI::App* log = nullptr;
  std::string read_format;  // empty: from the name of --out
  bool version = false;

  Parser() {
    app.set_help_flag("-h,--help", "this help, or a command's after the command");
    app.add_flag("--version", version, "the version of velta-cli");
    app.footer(kNotes);
    // Zero subcommands are let through so that --version can stand alone; Finish turns a line with
    // neither into "no command given".
    app.require_subcommand(0, 1);

    ports = app.add_subcommand("ports", "list serial ports, busy or free");
    ports->add_flag("--json", line.port_list.json, "one JSON object per port, one a line");
    // Stray words are collected instead of refused by CLI11, so that Finish can answer them with
    // its own message.
    ports->allow_extras();

    program = app.add_subcommand("program", "program every PORT at once");
    AddProgramOptions(*program, line.program);

    info = app.add_subcommand("info", "what each chip is: bootloader, ID, flash, protection");
    AddPortOptions(*info, line.info);

    read = app.add_subcommand("read", "read a chip's flash into a file");
    // The callbacks below capture r by reference after the constructor has returned; that works
    // because r names line.read, which lives as long as the Parser.
    ReadOptions& r = line.read;
    read->add_option("--out", r.out, "the file to write")->required()->type_name("FILE");
    // Kept as text until Finish, because --out may follow --format on the line and the default
    // depends on its name. The match is case-sensitive, so "HEX" is refused.
    read->add_option("--format", read_format,
                     "bin, hex (Intel HEX) or srec (default: from the name of --out, else bin)")
        ->check(CLI::IsMember({"bin", "hex", "srec"}))
        ->type_name("FORMAT");
    AddChecked(*read, "--start", "ADDR", "first address to read (default: the flash base)",
               [&r](const std::string& v) { r.start = ParseAddress("start", v); });
    AddChecked(*read, "--length", "N", "bytes to read (default: the rest of the flash)",
               [&r](const std::string& v) {
                 r.length = ParseAddress("length", v);
                 // With 0 refused, the last address, start + length - 1, can never fall below
                 // start.
                 if (*r.length == 0) BadValue("length", v, "at least 1");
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

    image = app.add_subcommand("image", "about an image file: hash prints its SHA-256");
    // A bare "image" is a parse error, so Finish needs to look only at image_hash.
    image->require_subcommand(1, 1);
    image_hash = image->add_subcommand(
        "hash",
        "print the SHA-256 of FILE as --expect-sha256 takes it (the log and the station show the\n"
        "same); without FILE, of the built-in image");
    ImageHashOptions& h = line.image_hash;
    image_hash->add_option("FILE", h.image_path, "the image: as --image of program")->type_name("");
    AddChecked(*image_hash, "--base", "ADDR", "address of a raw binary image (default 0x08000000)",
               [&h](const std::string& v) {
                 h.base = ParseAddress("base", v);
                 // Records that the address came from the user, which the value of base alone
                 // cannot show when it equals the default.
                 h.base_given = true;
               });

    log = AddLogCommands(app, line.log);
    // An option given twice takes its last value, as a later word overrides an earlier one
    // (a front-end's defaults, then the user's).
    for (CLI::App* command : {program, info, read, verify, erase, unprotect}) {
      TakeLastValues(*command);
    }
  }

  // The command chosen and the checks that span options.
  void Finish(const std::vector<std::string>& after_dashes) {
    // Pairs each command that opens ports with its own port list. CLI11 accepts at most one
    // subcommand, so at most one row matches in the loop below.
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
      // Ports from both sides of the dashes are joined in order: "info COM3 -- COM4" gives COM3,
      // COM4. The test for an empty list has to come after this, since all ports may stand behind
      // the dashes.
      c.port->ports.insert(c.port->ports.end(), after_dashes.begin(), after_dashes.end());
      if (c.port->ports.empty()) throw UsageError(Cat({c.app->get_name(), ": no PORT given"}));
    }
    // kHelp is the initial value of line.command and here means that no port command matched; real
    // help requests never reach Finish. The version flag is tested last, so a subcommand on the
    // same line wins over it.
    if (line.command == Command::kHelp) {
      if (ports->parsed()) {
        if (!ports->remaining().empty() || !after_dashes.empty()) {
          throw UsageError("ports takes no arguments");
        }
        line.command = Command::kPorts;
      } else if (log->parsed()) {
        line.command = Command::kLog;
      } else if (image_hash->parsed()) {
        line.command = Command::kImageHash;
      } else if (version) {
        line.command = Command::kVersion;
      } else {
        throw UsageError("no command given");
      }
      // ports has already refused such words above, so this covers log, image hash and --version,
      // which have no port list to put them in.
      if (!after_dashes.empty())
        throw UsageError(Cat({"unexpected argument '", after_dashes[0], "'"}));
      return;
    }
    CheckProgramOptions(line.program);
    if (line.command == Command::kRead) {
      ReadOptions& r = line.read;
      // An empty list was refused in the loop above, so this catches two or more ports.
      if (r.ports.size() != 1) throw UsageError("read takes one PORT");
      r.format = read_format.empty()     ? FormatOfName(r.out)
                 : read_format == "hex"  ? ReadFormat::kHex
                 : read_format == "srec" ? ReadFormat::kSrec
                                         : ReadFormat::kBin;
      // The sum is taken in 64 bits, as 32 bits would wrap to a small number and pass. A range may
      // end exactly at the top: 0xFFFFFFF0 with length 0x10 gives 0x100000000 and is accepted,
      // length 0x11 is not.
      if (r.start && r.length && uint64_t{*r.start} + *r.length > 0x100000000u) {
        throw UsageError("--start and --length pass the end of the address space");
      }
    }
  }
};

}  // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  if (args.empty()) throw UsageError("no command given");
  // Words after "help" are dropped, so "help read" shows the general help; "read --help" shows
  // that of read.
  if (args[0] == "help") return ParseCommandLine({"--help"});
  Parser parser;
  // Past "--" every word is a port. CLI11 hands a "--" after a command's first positional back to
  // the top level, so the words after it are taken here.
  const auto dashes = std::find(args.begin(), args.end(), std::string("--"));
  const std::vector<std::string> after_dashes(dashes == args.end() ? dashes : dashes + 1,
                                              args.end());
  // CLI11's parse takes a vector in reverse order and consumes it from the back, hence the reverse
  // iterators. For "read COM3 -- X" this holds COM3, read.
  std::vector<std::string> words(std::make_reverse_iterator(dashes), args.rend());
  // Looked up before parsing so that a mistyped command is named as such. A first word with a
  // leading dash is a top-level option and is left to CLI11.
  if (args[0].rfind("-", 0) != 0) {
    try {
      parser.app.get_subcommand(args[0]);
    } catch (const CLI::OptionNotFound&) {
      throw UsageError(Cat({"unknown command '", args[0], "'"}));
    }
  }
  try {
    // CallForHelp derives from ParseError, so its handler must stay first or --help would be
    // reported as bad usage.
    parser.app.parse(words);
  } catch (const CLI::CallForHelp&) {
    // Options read before --help may already have filled line, so it is reset to defaults.
    // app.help() delegates to the subcommand that was parsed, which is how "read --help" gets its
    // own text.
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
  // A member of a local object is not moved implicitly on return; without std::move the whole
  // CommandLine would be copied.
  return std::move(parser.line);
}

}  // namespace velta::cli
