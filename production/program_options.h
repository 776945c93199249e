// What a production front-end is asked to do when it programs: the ports, the image, the log
// and the run settings, as plain values. velta-cli fills them from its command line, the
// station from its profile; both through the definitions in program_command_line.h.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixture_lines.h"
#include "image_source.h"
#include "run_rules.h"

namespace velta::production {

// Options or a setup that cannot be used: a bad value, a port given twice, options that exclude
// each other. The message names the option; each front-end turns it into its own exit status
// or message.
class SetupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What every command that opens ports takes.
struct PortOptions {
  int32_t baud = 115200;
  double timeout_s = 10;
  bool json = false;                       // one JSON object per line on standard output
  bool verbose = false;                    // notices that only matter now and then, too
  std::vector<FixtureStep> boot_sequence;  // control lines before each run
  std::vector<FixtureStep> exit_sequence;  // control lines after each run
  std::vector<std::string> ports;          // as given
};

// The firmware file of program and verify.
struct ImageOptions {
  std::string image_path;  // empty: the built-in image
  uint32_t base = kDefaultBase;
  bool base_given = false;    // --base makes the file a raw binary whatever it looks like
  std::string expect_sha256;  // --expect-sha256, lower case; empty: any image
};

// Where the runs are logged.
struct LogChoice {
  std::string log_url;  // empty: the default SQLite log
  bool no_log = false;
  std::string bench;  // the bench's name in the log's rows; empty: the host's name
};

// Where a front-end serves its live figures (metrics.h) over HTTP.
struct MetricsAddress {
  std::string host = "127.0.0.1";  // a numeric address
  uint16_t port = 0;
};

inline constexpr uint32_t kDefaultRecordSize = 256;

struct ProgramOptions : PortOptions, ImageOptions, LogChoice {
  bool repeat = false;
  uint32_t record_size = kDefaultRecordSize;  // data bytes per Write Memory record: 64, 128, 256
  bool go = false;                            // start the firmware after a verified run
  bool protect = false;                       // Readout Protect once every record is verified
  std::optional<uint32_t> serial_at;          // where each board gets its serial number
  SerialFormat serial_format;
  std::optional<MetricsAddress> metrics;  // --metrics: serve live figures; none: off
};

// The image the options name, cut in records of `record_size` bytes, and loading it
// (LoadImage of image_source.h, which throws ImageError).
ImageSpec ImageSpecOf(const ImageOptions& options, uint32_t record_size);
void LoadImage(const ProgramOptions& options, Image& image);

}  // namespace velta::production
