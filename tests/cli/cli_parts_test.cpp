// The testable parts of velta-cli without ports: the option table, JSON lines, the image.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "gang.h"
#include "image_source.h"
#include "json_reader.h"
#include "json_text.h"
#include "options.h"
#include "port_list.h"
#include "port_run.h"
#include "reporter.h"
#include "text.h"

namespace velta::cli {
namespace {

using production::Cat;
using production::FormatChipId;
using production::Image;
using production::ImageError;

// Options may be spelled `--name=value` or `--name value`, and ports may stand between them.
// Whatever is no option or option value lands in `ports`, in the order given.
TEST(CliOptions, ValuesAndFlagsInEitherSpellingAndPortsInOrder) {
  // "COM 34" is one argument with a blank in it and must stay one port. The four words after the
  // bare `--` look like options and a value, yet each has to come out as a port.
  const CommandLine line = ParseCommandLine({"program", "--baud=921600", "COM33", "--timeout",
                                             "2.5", "--json", "--image", "fw.hex", "COM 34", "--",
                                             "--odd-name", "--base", "0x08004000", "--repeat"});
  ASSERT_EQ(line.command, Command::kProgram);
  const ProgramOptions& o = line.program;
  EXPECT_EQ(o.baud, 921600);
  EXPECT_DOUBLE_EQ(o.timeout_s, 2.5);
  EXPECT_TRUE(o.json);
  EXPECT_FALSE(o.repeat) << "after --, everything is a port";
  // `--base` stands after the `--` here, so it must not count as given even though its text is on
  // the command line.
  EXPECT_FALSE(o.base_given);
  EXPECT_EQ(o.image_path, "fw.hex");
  EXPECT_EQ(o.ports, (std::vector<std::string>{"COM33", "COM 34", "--odd-name", "--base",
                                               "0x08004000", "--repeat"}));

  // Only `--base` is set, so the checks below pin the defaults of the other options. `base_given`
  // tells an address the user typed from the default one, which the value alone could not do.
  const ProgramOptions d = ParseCommandLine({"program", "--base", "0x08004000", "/dev/x"}).program;
  EXPECT_EQ(d.base, 0x08004000u);
  EXPECT_TRUE(d.base_given);
  EXPECT_EQ(d.baud, 115200);
  EXPECT_DOUBLE_EQ(d.timeout_s, 10);
  EXPECT_EQ(d.record_size, 256u);
  EXPECT_FALSE(d.protect);
  const ProgramOptions p =
      ParseCommandLine({"program", "--record-size", "64", "--protect", "/dev/x"}).program;
  EXPECT_EQ(p.record_size, 64u);
  EXPECT_TRUE(p.protect);
}

// Each command fills its own member of `CommandLine`, so a test has to look at the member that
// belongs to the command it parsed.
TEST(CliOptions, EveryCommandTakesThePortOptionsAndItsOwn) {
  const CommandLine read = ParseCommandLine({"read", "COM3", "--out", "dump.HEX", "--start",
                                             "0x08001000", "--length", "4096", "--baud", "57600"});
  ASSERT_EQ(read.command, Command::kRead);
  EXPECT_EQ(read.read.ports, std::vector<std::string>{"COM3"});
  EXPECT_EQ(read.read.out, "dump.HEX");
  // The ending is matched without regard to case: "dump.HEX" gives hex although no `--format` was
  // passed.
  EXPECT_EQ(read.read.format, ReadFormat::kHex) << "from the file's name";
  EXPECT_EQ(read.read.start, 0x08001000u);
  EXPECT_EQ(read.read.length, 4096u);
  EXPECT_EQ(read.read.baud, 57600);
  // "P" passes as a port: the parser takes such a word as it stands and does not ask whether it
  // can name a device.
  const ReadOptions plain = ParseCommandLine({"read", "--out=x.hex", "--format", "srec", "P"}).read;
  EXPECT_EQ(plain.format, ReadFormat::kSrec) << "--format wins over the name";
  EXPECT_FALSE(plain.start);
  EXPECT_FALSE(plain.length);
  // A name without an ending falls back to binary.
  EXPECT_EQ(ParseCommandLine({"read", "--out", "x", "P"}).read.format, ReadFormat::kBin);

  const CommandLine verify = ParseCommandLine(
      {"verify", "--image", "fw.bin", "--base", "0x08004000", "--no-log", "--json", "A", "B"});
  ASSERT_EQ(verify.command, Command::kVerify);
  EXPECT_EQ(verify.verify.image_path, "fw.bin");
  EXPECT_EQ(verify.verify.base, 0x08004000u);
  EXPECT_TRUE(verify.verify.no_log);
  EXPECT_TRUE(verify.verify.json);
  EXPECT_EQ(verify.verify.ports, (std::vector<std::string>{"A", "B"}));

  // One body serves three commands through a function pointer that picks the right member. The
  // lambdas spell out their reference return type because a deduced one would drop the reference
  // and leave the pointer bound to a temporary copy. The reference is good only as long as the
  // `CommandLine` it came from.
  const struct {
    const char* name;
    Command command;
    const PortOptions& (*options)(const CommandLine&);
  } commands[] = {
      {"info", Command::kInfo, [](const CommandLine& l) -> const PortOptions& { return l.info; }},
      {"erase", Command::kErase,
       [](const CommandLine& l) -> const PortOptions& { return l.erase; }},
      {"unprotect", Command::kUnprotect,
       [](const CommandLine& l) -> const PortOptions& { return l.unprotect; }},
  };
  for (const auto& c : commands) {
    const CommandLine line = ParseCommandLine(
        {c.name, "--timeout", "3", "--exit-sequence", "dtr=1", "COM1", "--", "--x"});
    EXPECT_EQ(line.command, c.command) << c.name;
    EXPECT_DOUBLE_EQ(c.options(line).timeout_s, 3);
    // "dtr=1" is a sequence of a single step, so the parsed list has one entry.
    EXPECT_EQ(c.options(line).exit_sequence.size(), 1u);
    EXPECT_EQ(c.options(line).ports, (std::vector<std::string>{"COM1", "--x"}));
  }

  // A date alone means its first moment in UTC, written out to the millisecond.
  EXPECT_EQ(ParseCommandLine({"log", "export", "--format=json", "--since", "2026-12-16"}).log.since,
            "2026-12-16T00:00:00.000Z");
}

// Each row must fail inside the parser, before an image or a port matters; that is why names such
// as "fw.hex" need not exist.
TEST(CliOptions, BadUsageIsRefusedWithTheReason) {
  // `args` starts with the command, without a program name, so an empty list means no command at
  // all. Some rows fail only as a pair: start 0xFFFFFF00 and length 0x200 are each valid, but
  // together they reach 0x100000100, past the 32-bit address space. An empty `--record-size` is
  // read as 0 and refused by the list of allowed sizes.
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{}, "no command given"},
      {{"flash"}, "unknown command 'flash'"},
      {{"program"}, "program: no PORT given"},
      {{"program", "--bogus", "COM1"}, "The following argument was not expected: --bogus"},
      {{"program", "COM1", "--baud"}, "--baud: 1 required N missing"},
      {{"program", "--json=maybe", "COM1"}, "Could not convert: --json = maybe"},
      {{"program", "--baud", "0", "COM1"}, "--baud: Value 0 not in range 1 to 20000000"},
      {{"program", "--baud", "-9600", "COM1"}, "--baud: Value -9600 not in range 1 to 20000000"},
      {{"program", "--timeout", "0", "COM1"},
       "--timeout: '0' is not a number of seconds above 0 (at most 86400)"},
      {{"program", "--timeout", "nan", "COM1"},
       "--timeout: 'nan' is not a number of seconds above 0 (at most 86400)"},
      {{"program", "--base", "0x100000000", "COM1"},
       "bad value for --base: '0x100000000' (above 0xFFFFFFFF)"},
      {{"program", "--base", "0x", "COM1"}, "bad value for --base: '0x'"},
      {{"ports", "extra"}, "ports takes no arguments"},
      {{"program", "--no-log", "--serial-at", "0x08001000", "COM1"},
       "--serial-at takes its numbers from the log: it does not go with --no-log"},
      {{"program", "--record-size", "32", "COM1"}, "--record-size: 32 not in {64,128,256}"},
      {{"program", "--record-size", "", "COM1"}, "--record-size: 0 not in {64,128,256}"},
      {{"info"}, "info: no PORT given"},
      {{"verify", "--log", "sqlite:x", "--no-log", "COM1"}, "--log excludes --no-log"},
      {{"read", "COM1"}, "--out is required"},
      {{"read", "--out", "f", "COM1", "COM2"}, "read takes one PORT"},
      {{"read", "--out", "f", "--format", "elf", "COM1"}, "--format: elf not in {bin,hex,srec}"},
      {{"read", "--out", "f", "--length", "0", "COM1"}, "bad value for --length: '0' (at least 1)"},
      {{"read", "--out", "f", "--start", "0xFFFFFF00", "--length", "0x200", "COM1"},
       "--start and --length pass the end of the address space"},
      {{"erase", "--image", "fw.hex", "COM1"}, "The following argument was not expected: --image"},
      {{"image"}, "A subcommand is required"},
      {{"image", "hash", "a.hex", "b.hex"}, "The following argument was not expected: b.hex"},
      {{"image", "hash", "--expect-sha256", std::string(64, 'a')},
       "The following argument was not expected: --expect-sha256"},
      {{"verify", "--expect-sha256", std::string(63, 'a'), "COM1"},
       "bad value for --expect-sha256: '" + std::string(63, 'a') + "' (64 hex digits)"},
      {{"program", "--expect-sha256", std::string(63, 'a') + "g", "COM1"},
       "bad value for --expect-sha256: '" + std::string(63, 'a') + "g' (64 hex digits)"},
  };
  for (const auto& c : cases) {
    // Only `UsageError` is caught. Any other exception leaves the test body and fails the test, so
    // the type thrown is checked as well as the text.
    try {
      ParseCommandLine(c.args);
      ADD_FAILURE() << "accepted: " << testing::PrintToString(c.args);
    } catch (const UsageError& e) {
      // The whole message is compared, not a part of it, so a change in wording, punctuation or an
      // option's range has to be made here too.
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

// Asking for help wins over the rule that program needs a PORT: the command becomes `kHelp` and no
// `UsageError` is thrown.
TEST(CliOptions, HelpListsEveryOptionOfTheCommand) {
  const CommandLine line = ParseCommandLine({"program", "--help"});
  EXPECT_EQ(line.command, Command::kHelp);
  // This list is kept by hand; a new option is covered only once its name is added here.
  for (const char* option :
       {"--image", "--base", "--baud", "--timeout", "--json", "--repeat", "--record-size", "--log",
        "--no-log", "--boot-sequence", "--exit-sequence", "--go", "--protect", "--serial-at",
        "--serial-format"}) {
    EXPECT_NE(line.help.find(option), std::string::npos) << option;
  }
  EXPECT_EQ(ParseCommandLine({"--version"}).command, Command::kVersion);
  EXPECT_NE(ParseCommandLine({"--help"}).help.find("image"), std::string::npos);
  EXPECT_NE(ParseCommandLine({"image", "hash", "--help"}).help.find("--base"), std::string::npos);
}

// `image hash` works without any PORT. With no file it is still valid usage, and `base_given`
// stays false.
TEST(CliOptions, ImageHashTakesAFileAndItsBase) {
  const CommandLine line = ParseCommandLine({"image", "hash", "fw.bin", "--base", "0x08004000"});
  EXPECT_EQ(line.command, Command::kImageHash);
  EXPECT_EQ(line.image_hash.image_path, "fw.bin");
  EXPECT_EQ(line.image_hash.base, 0x08004000u);
  EXPECT_TRUE(line.image_hash.base_given);
  const CommandLine builtin = ParseCommandLine({"image", "hash"});
  EXPECT_EQ(builtin.command, Command::kImageHash);
  EXPECT_EQ(builtin.image_hash.image_path, "");
  EXPECT_FALSE(builtin.image_hash.base_given);
}

TEST(CliJson, LinesReadBackWithEveryKindOfValueInTheOrderWritten) {
  // The blank after `\x07` is needed: a hex escape runs on as long as hex digits follow, so with
  // "end" directly behind it the compiler would read `\x07e`, a tilde, instead of the bell
  // character.
  const std::string awkward = "quote \" backslash \\ tab \t newline \n bell \x07 end";
  // One field for each kind of value. `Millis` keeps three decimals, so 1.2504 becomes 1.25, and
  // turns NaN into null because JSON has no such number. The last text ends in a byte that is not
  // valid UTF-8.
  const Json line = {{"text", awkward},
                     {"null", OrNull(std::optional<std::string>())},
                     {"set", OrNull(std::optional<std::string>("0x410"))},
                     {"count", int64_t{52168}},
                     {"seconds", Millis(1.2504)},
                     {"flag", true},
                     {"rate", Millis(std::nan(""))},
                     {"device", "/dev/tty\xff"}};
  const std::string text = JsonLineText(line);
  EXPECT_EQ(text.find('\n'), std::string::npos) << "one object, one line";
  // The nine characters are the opening brace, the quoted key, the colon and the quote that opens
  // the value. A writer that sorted its keys would put "count" first and fail here.
  EXPECT_EQ(text.substr(0, 9), "{\"text\":\"") << "fields in the order written";
  EXPECT_NE(text.find("\"flag\":true,\"rate\":null"), std::string::npos) << text;
  const auto o = test::ParseJsonLine(text);
  ASSERT_TRUE(o) << text;
  EXPECT_EQ(test::Text(*o, "text"), awkward);
  EXPECT_TRUE(test::IsNull(*o, "null"));
  EXPECT_EQ(test::Text(*o, "set"), "0x410");
  EXPECT_EQ(test::Number(*o, "count"), 52168);
  // An exact comparison is fine for this number, since 1.25 has an exact binary form.
  EXPECT_EQ(test::Number(*o, "seconds"), 1.25);
  EXPECT_EQ(test::Text(*o, "device"), "/dev/tty\xef\xbf\xbd") << "a bad byte is U+FFFD";
}

TEST(CliJson, PortListHasOneObjectPerPort) {
  const std::vector<PortEntry> entries = {
      {3, "/dev/ttyUSB0", "FTDI FT232R", PortStatus::kBusy},
      {33, "/dev/velta/COM33", "", PortStatus::kFree},
  };
  // The text is compared whole, so field order and the newline after each object are part of the
  // format. The status comes before the adapter, unlike in `PortEntry`, and an empty adapter name
  // is written as null. No ports give no text at all, not even a newline.
  EXPECT_EQ(
      PortListJson(entries),
      "{\"com\":3,\"device\":\"/dev/ttyUSB0\",\"status\":\"busy\",\"adapter\":\"FTDI FT232R\"}\n"
      "{\"com\":33,\"device\":\"/dev/velta/COM33\",\"status\":\"free\",\"adapter\":null}\n");
  EXPECT_EQ(PortListJson({}), "");
  EXPECT_TRUE(ParseCommandLine({"ports", "--json"}).port_list.json);
}

// Leading zeros are dropped and letters become lower case, but an ID of nothing but zeros keeps
// one digit.
TEST(CliResult, ChipIdsPrintAsTheCatalogueNumbers) {
  EXPECT_EQ(FormatChipId("0410"), "0x410");
  EXPECT_EQ(FormatChipId("06410041"), "0x6410041");
  EXPECT_EQ(FormatChipId("0000"), "0x0");
  EXPECT_EQ(FormatChipId("04AB"), "0x4ab");
}

// The totals after Ctrl+C count in words that agree with their numbers.
TEST(CliResult, TotalsSayOneErrorAndManyErrors) {
  // The removed count is printed only when it is not zero: the first two rows go straight from the
  // errors to the next part.
  const struct {
    int errors;
    int removed;
    const char* says;
  } cases[] = {
      {1, 0, "totals: 3 done, 1 error, "},
      {0, 0, "totals: 3 done, 0 errors, "},
      {2, 1, "totals: 3 done, 2 errors, 1 removed, "},
  };
  for (const auto& c : cases) {
    // The reporter writes to a C stream, so a temporary file stands in for the terminal; it is
    // deleted when closed.
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    Totals totals;
    totals.done = 3;
    totals.errors = c.errors;
    totals.removed = c.removed;
    totals.seconds = 3600;
    MakeReporter(OutputStyle::kPlain, out)->Summary(totals);
    // A stream opened for update needs a flush or a repositioning between writing and reading;
    // rewinding does that and returns to the first line.
    std::rewind(out);
    char line[256] = {};
    ASSERT_NE(std::fgets(line, sizeof line, out), nullptr);
    std::fclose(out);
    // `rfind` with position 0 tests for a prefix, which leaves the rest of the line free to
    // change.
    EXPECT_EQ(std::string(line).rfind(c.says, 0), 0u) << line;
  }
}

// A live line never reaches the terminal's last column, whatever it holds: what does not fit
// goes, least useful first, and the port's name and the percentage stay.
TEST(CliLiveLine, FitsTheTerminalWidthWithoutWrapping) {
  LiveFields running;
  running.port = "COM 1001";
  running.percent = 30;
  running.step = "Program + Verify 0x08003C40";
  running.chip = "STM32F10x MD 128k";
  running.rate = "2.4 KiB/s";
  // With 132 columns everything fits. The port is padded to the 10 passed in, two blanks follow,
  // and the bar has 20 cells, so 30 percent fills 6.
  EXPECT_EQ(FitLiveLine(running, 10, 132),
            "COM 1001    [######--------------]  30%  Program + Verify 0x08003C40  STM32F10x MD "
            "128k  2.4 KiB/s");
  LiveFields long_port = running;
  long_port.port = "/run/user/1000/velta/ttyV12-with-a-long-link-name";
  // No percentage is set, so the line has no bar and the message follows the port directly.
  LiveFields failed;
  failed.port = "COM 1002";
  failed.step =
      "error: no progress for 10 s at Program + Verify 0x08020000 (the chip stopped "
      "answering)";
  // `fields` is a reference, so the rows share the three locals above, which must outlive the
  // table. At 80 columns the full line of 98 is too long: dropping the rate and halving the bar to
  // 10 cells, 3 of them filled, brings it to 77. At 60 the bar and the chip go, and at 40 the step
  // is cut short.
  const struct {
    const LiveFields& fields;
    size_t columns;
    const char* keeps;
  } cases[] = {
      {running, 80, "[###-------]  30%  Program + Verify 0x08003C40  STM32F10x MD 128k"},
      {running, 60, " 30%  Program + Verify 0x08003C40"},
      {running, 40, " 30%  Program"},
      {long_port, 80, "/run/user/1000/velta/tt"},
      {long_port, 24, "/run"},
      {failed, 80, "COM 1002    error: no progress for 10 s"},
      {failed, 10, "COM"},
  };
  for (const auto& c : cases) {
    const std::string line = FitLiveLine(c.fields, 10, c.columns);
    SCOPED_TRACE(line);
    // The last column stays free, but the limit never falls below 20: 80 columns allow 79, 24
    // allow 23, and 10 still allow 20.
    EXPECT_LE(TextColumns(line), std::max<size_t>(c.columns, 21) - 1);
    EXPECT_NE(line.find(c.keeps), std::string::npos);
  }
}

// Errors that leave a user guessing get what to do; the others pass as they are.
TEST(CliAdvice, ErrorsSayWhatToDo) {
  const struct {
    const char* error;
    const char* advice;
  } cases[] = {
      {"no such port: COM 1010 (/dev/ttyUSB977) does not exist",
       "no such port: COM 1010 (/dev/ttyUSB977) does not exist; velta-cli ports lists the ports"},
      {"not a serial port: /dev/null is a character device, not a serial port or pseudo-terminal",
       "not a serial port: /dev/null is a character device, not a serial port or "
       "pseudo-terminal; velta-cli ports"},
      {"no progress for 10 s at Connecting (no answer)",
       "no progress for 10 s at Connecting (no answer); nothing answered: is BOOT0 high"},
      {"read-back differs at 0x08000400", "read-back differs at 0x08000400"},
  };
  for (const auto& c : cases) {
    const std::string advice = ErrorAdvice(c.error);
    // Only the start is compared, so the advice may go on after the words listed.
    EXPECT_EQ(advice.rfind(c.advice, 0), 0u) << advice;
  }
  // Of these four kinds of device name, only ttyUSB is one where the setting matters.
  EXPECT_TRUE(LowLatencyMatters("/dev/ttyUSB0"));
  EXPECT_FALSE(LowLatencyMatters("/dev/pts/3"));
  EXPECT_FALSE(LowLatencyMatters("/dev/ttyS0"));
  EXPECT_FALSE(LowLatencyMatters("/dev/ttyACM0"));
}

// Gives each test a folder for small firmware files and a short way to load them as the command
// would.
class CliImage : public testing::Test {
 protected:
  // The process ID keeps test programs that run at the same time apart. Tests within one process
  // reuse the same path, so `TearDown` has to remove it.
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              Cat({"velta-cli-image-", std::to_string(::getpid())});
  void SetUp() override { std::filesystem::create_directories(dir); }
  void TearDown() override { std::filesystem::remove_all(dir); }
  // Binary mode keeps the bytes and line ends as given. The stream is a temporary, closed at the
  // end of its statement, so the file is complete before its path is returned.
  std::string Write(const std::string& name, const std::string& content) {
    const std::string path = (dir / name).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  // `LoadImage` fills the image it is handed and reports a refused file by throwing `ImageError`,
  // which passes through to the test.
  static Image Load(const ProgramOptions& options) {
    Image image;
    LoadImage(options, image);
    return image;
  }
};

TEST_F(CliImage, FilesBecomeTheRecordsTheSequencerWrites) {
  ProgramOptions srec;
  // Eight bytes at 0x08000100 in one S3 record.
  srec.image_path = Write("fw.s19", "S30D080001000001020304050607CD\r\nS70500000000FA\r\n");
  const Image a = Load(srec);
  ASSERT_EQ(a.records.size(), 1u);
  // "S3" is the type, "0D" the count of 13 bytes (4 of address, 8 of data, 1 checksum), and the
  // address follows.
  EXPECT_EQ(a.records[0].substr(0, 12), "S30D08000100");
  // The last entry of `bytes_before` is the size of the whole image in bytes.
  EXPECT_EQ(a.bytes_before.back(), 8u);

  ProgramOptions raw;  // not records: a raw binary at --base, 0x08000000 by default
  raw.image_path = Write("fw.bin", std::string("\x01\x02\x03\x04", 4));
  const Image b = Load(raw);
  ASSERT_EQ(b.records.size(), 1u);
  // The address digits start at index 4, after the type and the byte count.
  EXPECT_EQ(b.records[0].substr(4, 8), "08000000");
  // The parser sets these two together, so options built by hand must do the same.
  raw.base = 0x08010000;
  raw.base_given = true;
  EXPECT_EQ(Load(raw).records[0].substr(4, 8), "08010000");

  const Image builtin = Load(ProgramOptions{});
  EXPECT_EQ(builtin.name, "built-in");
  EXPECT_GT(builtin.bytes_before.back(), 0u);
}

// Each message begins with the path, so a user can tell which file was meant; a bad record adds
// its line number.
TEST_F(CliImage, BadFilesAreRefusedWithFileLineAndReason) {
  const std::string bad_line_2 =
      Write("bad.s19", "S30D080001000001020304050607CD\r\nS30D080001080001020304050607FF\r\n");
  // Plain words in a .hex file are refused, not taken as a raw binary.
  const std::string garbled_hex = Write("garbled.hex", "this is not intel hex\n");
  const std::string empty = Write("empty.bin", "");
  const struct {
    std::string path;
    std::string message_start;
  } cases[] = {
      {bad_line_2, Cat({bad_line_2, ":2: "})},
      {garbled_hex, Cat({garbled_hex, ": not an S-record, Intel HEX or ELF file"})},
      {empty, Cat({empty, ": empty file"})},
      {(dir / "missing.s19").string(), Cat({(dir / "missing.s19").string(), ": No such file"})},
  };
  for (const auto& c : cases) {
    ProgramOptions o;
    o.image_path = c.path;
    try {
      Load(o);
      ADD_FAILURE() << "accepted " << c.path;
    } catch (const ImageError& e) {
      // Only as much as the expected start is compared; the reason may say more after it.
      EXPECT_EQ(std::string(e.what()).substr(0, c.message_start.size()), c.message_start)
          << e.what();
    }
  }
}

// An approved image is taken whatever the case of its hash; any other is refused naming both.
TEST_F(CliImage, OnlyTheApprovedImageIsTaken) {
  const std::string path = Write("fw.s19", "S30D080001000001020304050607CD\r\nS70500000000FA\r\n");
  ProgramOptions any;
  any.image_path = path;
  // The hash is taken from the image as loaded, with no approved hash set, so this first load is
  // not checked against one.
  const std::string sha256 = production::ImageSha256(Load(any));

  std::string upper = sha256;
  // `toupper` is defined only for values an unsigned char can hold, hence the cast before the
  // call.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const ProgramOptions approved =
      ParseCommandLine({"program", "--image", path, "--expect-sha256", upper, "COM1"}).program;
  // The parser stores the hash in lower case, the form `ImageSha256` returns, so the two can be
  // compared as plain text.
  EXPECT_EQ(approved.expect_sha256, sha256);
  // That `Load` returns at all is half of the check, as an image that is not approved makes it
  // throw.
  EXPECT_EQ(production::ImageSha256(Load(approved)), sha256);

  // Well formed, so the parser accepts it; the refusal can come only when the image is loaded and
  // hashed.
  const std::string other(64, '0');
  EXPECT_EQ(ParseCommandLine({"verify", "--expect-sha256", other, "COM1"}).verify.expect_sha256,
            other);
  ProgramOptions refused = ParseCommandLine({"program", "--expect-sha256", other, "COM1"}).program;
  refused.image_path = path;
  try {
    Load(refused);
    ADD_FAILURE() << "an image other than the approved one was taken";
  } catch (const ImageError& e) {
    EXPECT_EQ(std::string(e.what()), Cat({path, ": not the approved image: its SHA-256 is ", sha256,
                                          ", the approved one ", other}));
  }
}

}  // namespace
}  // namespace velta::cli
