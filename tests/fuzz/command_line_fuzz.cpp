// Parses arbitrary arguments as a velta-cli command line (NUL-separated), which covers every
// option's value parser: the serial number format and address, control-line sequences,
// numbers. Bad usage is a UsageError and nothing else. The first 8 bytes are a serial number:
// an accepted format writes it in exactly its width or refuses it, and an accepted serial
// address is a multiple of 4.
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "options.h"
#include "run_rules.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8 || size > 4096) return 0;
  int64_t serial = 0;
  std::memcpy(&serial, data, sizeof serial);
  std::vector<std::string> args;
  std::string arg;
  for (size_t i = sizeof serial; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(arg);
      arg.clear();
    } else {
      arg.push_back(static_cast<char>(data[i]));
    }
  }
  args.push_back(arg);

  velta::cli::CommandLine line;
  try {
    line = velta::cli::ParseCommandLine(args);
  } catch (const velta::cli::UsageError&) {
    return 0;
  }
  if (line.command != velta::cli::Command::kProgram) return 0;
  const velta::cli::ProgramOptions& o = line.program;
  FUZZ_CHECK(!o.ports.empty(), "program without ports");
  FUZZ_CHECK(o.record_size == 64 || o.record_size == 128 || o.record_size == 256, "record size %u",
             o.record_size);
  if (o.serial_at) FUZZ_CHECK(*o.serial_at % 4 == 0, "serial at 0x%08X", *o.serial_at);

  // Any number the log hands out: written in the format's width, or refused when it does not
  // fit (never cut short, never longer).
  const bool fits = o.serial_format.kind == velta::production::SerialFormat::Kind::kU32Le
                        ? serial >= 0 && serial <= int64_t{0xFFFFFFFF}
                        : serial >= 0 && std::to_string(serial).size() <= o.serial_format.digits;
  std::string bytes;
  try {
    bytes = velta::production::SerialBytes(serial, o.serial_format);
  } catch (const std::out_of_range&) {
    FUZZ_CHECK(!fits, "serial %lld refused though it fits", static_cast<long long>(serial));
    return 0;
  }
  FUZZ_CHECK(fits, "serial %lld written though it does not fit", static_cast<long long>(serial));
  if (o.serial_format.kind == velta::production::SerialFormat::Kind::kU32Le) {
    FUZZ_CHECK(bytes.size() == 4, "u32le gives %zu bytes", bytes.size());
  } else {
    const uint32_t n = o.serial_format.digits;
    FUZZ_CHECK(n >= 1 && n <= 20, "ascii:%u accepted", n);
    FUZZ_CHECK(bytes.size() == n, "%zu digits for ascii:%u", bytes.size(), n);
    FUZZ_CHECK(bytes.find_first_not_of("0123456789") == std::string::npos, "not digits: %s",
               bytes.c_str());
  }
  return 0;
}
