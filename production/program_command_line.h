// The options of `program` as command-line definitions, in one place for every front-end that
// takes them: velta-cli's commands add them to their own parsers, and the station profile's
// keys are these options, each value checked by the same parser as on the command line.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "program_options.h"

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace velta::production {

// A value one option refused, with the facts a front-end needs to word the refusal its own way
// (a station profile names its key, not "--NAME"). what() is the command line's message.
class OptionValueError : public SetupError {
 public:
  OptionValueError(const std::string& message, std::string option, std::string value,
                   std::string detail, std::string reason = "")
      : SetupError(message),
        option_(std::move(option)),
        value_(std::move(value)),
        detail_(std::move(detail)),
        reason_(std::move(reason)) {}

  // The option's name without the leading "--".
  const std::string& Option() const { return option_; }
  // The text it refused.
  const std::string& Value() const { return value_; }
  // What the option takes or what is wrong with the value, in a few words ("1 to 20000000",
  // "64, 128 or 256", "a multiple of 4"); may be empty.
  const std::string& Detail() const { return detail_; }
  // Set instead when the value went through a parser of its own (a fixture sequence, a log
  // URL): that parser's reason, which says what is wrong in full.
  const std::string& Reason() const { return reason_; }

 private:
  std::string option_;
  std::string value_;
  std::string detail_;
  std::string reason_;
};

// Every definition below refuses a bad value with OptionValueError. BadValue's message is "bad
// value for --NAME: 'TEXT'", then " (DETAIL)" when there is a detail.
[[noreturn]] void BadValue(std::string_view option, const std::string& text,
                           const std::string& detail = "");

// An address or a length: decimal, or hex with 0x. Throws SetupError naming `option`.
uint32_t ParseAddress(const std::string& option, const std::string& text);

// An option whose value goes through one of the project's own parsers: `apply` checks the value
// and stores it.
CLI::Option* AddChecked(CLI::App& command, const std::string& name, const char* value_name,
                        const char* help, std::function<void(const std::string&)> apply);

// --baud, --timeout, --json, --verbose, --boot-sequence, --exit-sequence and the PORT words.
void AddPortOptions(CLI::App& command, PortOptions& o);
// --image (described by `what`) and --base.
void AddImageOptions(CLI::App& command, ImageOptions& o, const char* what);
// --log and --no-log.
void AddLogChoice(CLI::App& command, LogChoice& o);
// Every option of `program`, in the order of its help.
void AddProgramOptions(CLI::App& command, ProgramOptions& o);

// An option given twice takes its last value, as a later word overrides an earlier one (a
// front-end's defaults, then the user's).
void TakeLastValues(CLI::App& command);

// The checks of `program` that span options, once the words are parsed. Throws SetupError.
void CheckProgramOptions(const ProgramOptions& o);

// The options of `program` from their words: "--name VALUE" or "--name=VALUE" anywhere, and
// after "--" every word is a PORT. At least one PORT. Throws SetupError naming the option.
ProgramOptions ParseProgramOptions(const std::vector<std::string>& words);

// One option of `program`, for front-ends that keep program's options elsewhere (a station
// profile). `value_name` is empty for a flag; `apply` parses "--name value" (or "--name" for a
// flag) with the command line's own parser and, when that passes, replaces `options` with the
// result: that option set, every other option at its default, the ports kept. It throws
// SetupError with the reason, leaving `options` as it was.
struct OptionSpec {
  std::string name;  // without the leading "--"
  std::string value_name;
  std::string help;
  std::function<void(ProgramOptions& options, const std::string& value)> apply;
};

// The options of `program` in the order of its help.
const std::vector<OptionSpec>& ProgramOptionTable();

// What the window front-ends (the programmer, the station) share on their command lines.
//
// -h/--help ("this text"), --version and the footer on the PostgreSQL password and Qt's options.
void AddWindowInfoOptions(CLI::App& command, bool& version);
// --log URL (a production log) with `help`; `store` takes the URL, refusing it with
// std::invalid_argument, which the parser reports as a bad value of --log.
CLI::Option* AddLogUrlOption(CLI::App& command, const char* help,
                             std::function<void(const std::string&)> store);
// Answers --version ("PROGRAM VERSION") or -h/--help (`help`'s text) when one of them comes
// before any "--" in argv, printing on standard output: true when one was answered. Called
// before the application object exists, so that both work without a display.
bool AnswerInfoOption(int argc, char** argv, const char* program, const char* version,
                      const std::function<std::string()>& help);
// Parses `words` (the program's name left out) with `command`. A word it refuses is reported on
// standard error ("PROGRAM: WHY (see PROGRAM --help)") and returns false; the program then
// ends with exit status 2.
bool ParseFrontEndWords(CLI::App& command, std::vector<std::string> words, const char* program);

}  // namespace velta::production
