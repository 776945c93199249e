// The testable parts of velta-cli without ports: the option table, JSON lines, the image.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "image_source.h"
#include "json_line.h"
#include "json_reader.h"
#include "options.h"
#include "port_run.h"
#include "text.h"

namespace velta::cli {
namespace {

using production::Cat;
using production::FormatChipId;
using production::Image;
using production::ImageError;

TEST(CliOptions, ValuesAndFlagsInEitherSpellingAndPortsInOrder) {
  const CommandLine line = ParseCommandLine({"program", "--baud=921600", "COM33", "--timeout",
                                             "2.5", "--json", "--image", "fw.hex", "COM 34", "--",
                                             "--odd-name", "--base", "0x08004000", "--repeat"});
  ASSERT_EQ(line.command, Command::kProgram);
  const ProgramOptions& o = line.program;
  EXPECT_EQ(o.baud, 921600);
  EXPECT_DOUBLE_EQ(o.timeout_s, 2.5);
  EXPECT_TRUE(o.json);
  EXPECT_FALSE(o.repeat) << "after --, everything is a port";
  EXPECT_FALSE(o.base_given);
  EXPECT_EQ(o.image_path, "fw.hex");
  EXPECT_EQ(o.ports, (std::vector<std::string>{"COM33", "COM 34", "--odd-name", "--base",
                                               "0x08004000", "--repeat"}));

  const ProgramOptions d = ParseCommandLine({"program", "--base", "0x08004000", "/dev/x"}).program;
  EXPECT_EQ(d.base, 0x08004000u);
  EXPECT_TRUE(d.base_given);
  EXPECT_EQ(d.baud, 115200);
  EXPECT_DOUBLE_EQ(d.timeout_s, 10);
}

TEST(CliOptions, BadUsageIsRefusedWithTheReason) {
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
  };
  for (const auto& c : cases) {
    try {
      ParseCommandLine(c.args);
      ADD_FAILURE() << "accepted: " << testing::PrintToString(c.args);
    } catch (const UsageError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

TEST(CliOptions, HelpListsEveryOptionOfTheCommand) {
  const CommandLine line = ParseCommandLine({"program", "--help"});
  EXPECT_EQ(line.command, Command::kHelp);
  for (const char* option :
       {"--image", "--base", "--baud", "--timeout", "--json", "--repeat", "--record-size", "--log",
        "--no-log", "--boot-sequence", "--exit-sequence", "--go", "--protect", "--serial-at",
        "--serial-format"}) {
    EXPECT_NE(line.help.find(option), std::string::npos) << option;
  }
  EXPECT_EQ(ParseCommandLine({"--version"}).command, Command::kVersion);
}

TEST(CliJson, LinesReadBackWithEveryKindOfValue) {
  const std::string awkward = "quote \" backslash \\ tab \t newline \n bell \x07 end";
  JsonLine line;
  line.Add("text", awkward)
      .Add("null", std::optional<std::string>())
      .Add("set", std::optional<std::string>("0x410"))
      .Add("count", int64_t{52168})
      .Add("seconds", 1.25)
      .Add("flag", true)
      .AddNull("uid");
  const std::string text = line.Text();
  EXPECT_EQ(text.find('\n'), std::string::npos) << "one object, one line";
  const auto o = test::ParseJsonLine(text);
  ASSERT_TRUE(o) << text;
  EXPECT_EQ(test::Text(*o, "text"), awkward);
  EXPECT_TRUE(test::IsNull(*o, "null"));
  EXPECT_TRUE(test::IsNull(*o, "uid"));
  EXPECT_EQ(test::Text(*o, "set"), "0x410");
  EXPECT_EQ(test::Number(*o, "count"), 52168);
  EXPECT_EQ(test::Number(*o, "seconds"), 1.25);
}

TEST(CliResult, ChipIdsPrintAsTheCatalogueNumbers) {
  EXPECT_EQ(FormatChipId("0410"), "0x410");
  EXPECT_EQ(FormatChipId("06410041"), "0x6410041");
  EXPECT_EQ(FormatChipId("0000"), "0x0");
  EXPECT_EQ(FormatChipId("04AB"), "0x4ab");
}

class CliImage : public testing::Test {
 protected:
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              Cat({"velta-cli-image-", std::to_string(::getpid())});
  void SetUp() override { std::filesystem::create_directories(dir); }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string Write(const std::string& name, const std::string& content) {
    const std::string path = (dir / name).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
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
  EXPECT_EQ(a.records[0].substr(0, 12), "S30D08000100");
  EXPECT_EQ(a.bytes_before.back(), 8u);

  ProgramOptions raw;  // not records: a raw binary at --base, 0x08000000 by default
  raw.image_path = Write("fw.bin", std::string("\x01\x02\x03\x04", 4));
  const Image b = Load(raw);
  ASSERT_EQ(b.records.size(), 1u);
  EXPECT_EQ(b.records[0].substr(4, 8), "08000000");
  raw.base = 0x08010000;
  raw.base_given = true;
  EXPECT_EQ(Load(raw).records[0].substr(4, 8), "08010000");

  const Image builtin = Load(ProgramOptions{});
  EXPECT_EQ(builtin.name, "built-in");
  EXPECT_GT(builtin.bytes_before.back(), 0u);
}

TEST_F(CliImage, BadFilesAreRefusedWithFileLineAndReason) {
  const std::string bad_line_2 =
      Write("bad.s19", "S30D080001000001020304050607CD\r\nS30D080001080001020304050607FF\r\n");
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
      EXPECT_EQ(std::string(e.what()).substr(0, c.message_start.size()), c.message_start)
          << e.what();
    }
  }
}

}  // namespace
}  // namespace velta::cli
