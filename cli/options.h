// The command line of velta-cli: what each command was asked to do, parsed from its words.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "log_command.h"
#include "program_command_line.h"
#include "program_options.h"

namespace velta::cli {

// Bad usage: exit status 2, with the message and a pointer to --help. The option parsers and
// the setup of `program` are shared with the station, which shows the same error as a message.
using UsageError = production::SetupError;

using production::ImageOptions;
using production::kDefaultBase;
using production::kDefaultRecordSize;
using production::LogChoice;
using production::PortOptions;
using production::ProgramOptions;
using production::SerialFormat;

// ports: the serial ports of this machine.
struct PortListOptions {
  bool json = false;  // one JSON object per port, one a line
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

// image hash [--base ADDR] [FILE]: the image's SHA-256 as --expect-sha256 takes it; no FILE:
// the built-in image.
struct ImageHashOptions : ImageOptions {};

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
  kUnprotect,
  kImageHash
};

struct CommandLine {
  Command command = Command::kHelp;
  ProgramOptions program;
  InfoOptions info;
  ReadOptions read;
  VerifyOptions verify;
  EraseOptions erase;
  UnprotectOptions unprotect;
  ImageHashOptions image_hash;
  PortListOptions port_list;
  LogRequest log;
  std::string help;  // kHelp: the text to print
};

// args without the program name. Every command takes its options as "--name VALUE" or
// "--name=VALUE" anywhere among its words; after "--" every word is a PORT. `--help` after a
// command gives that command's help. Throws UsageError with a message naming the option.
CommandLine ParseCommandLine(const std::vector<std::string>& args);

using production::ImageSpecOf;
using production::LoadImage;
using production::ParseAddress;

}  // namespace velta::cli
