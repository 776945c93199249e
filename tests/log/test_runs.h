// Run records for the log tests: every field set, different per number.
#pragma once

#include <cstdio>
#include <string>

#include <ostream>

#include "log_report.h"
#include "production_log.h"

namespace velta {
// A record in a failed expectation: its fields as an export line.
inline void PrintTo(const RunRecord& run, std::ostream* out) {
  const std::string csv = RunsToCsv({run});
  *out << csv.substr(csv.find('\n') + 1);
}
}  // namespace velta

namespace velta::testing {

// Run `n`: a fixed id from n, chips and results that vary with n, a uid on most runs.
inline RunRecord SampleRun(int n) {
  char id[40];
  std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012x", static_cast<unsigned>(n));
  char uid[32];
  std::snprintf(uid, sizeof uid, "%024x", static_cast<unsigned>(0xA0000 + n));
  char minute[40];
  std::snprintf(minute, sizeof minute, "2026-12-16T08:%02d:%02d.250Z", (n / 60) % 60, n % 60);
  RunRecord r;
  r.id = id;
  r.started_at = minute;
  r.finished_at = minute;
  r.host = "bench-" + std::to_string(n % 3);
  r.port = "/dev/ttyUSB" + std::to_string(n % 2);
  r.chip_id = n % 2 ? "0410" : "0466";
  r.chip_name = n % 2 ? "STM32F10x MD 128k" : "STM32G030";
  r.bootloader = n % 2 ? "2.2" : "3.1";
  if (n % 5 != 4) r.uid = uid;
  r.image_sha256 = std::string(64, 'a');
  r.image_name = "demo.s19";
  r.result = n % 7 == 6 ? "error" : "done";
  if (r.result == "error") r.error = "Error at 0x08000400";
  r.seconds = 10.5 + n % 4;
  r.baud = 115200;
  r.record_size = 64;
  if (n % 3 == 0) r.serial = 1000 + n;
  if (n % 4 == 1) r.kind = "verify";
  r.read_protected = n % 4 == 2;
  r.bench = r.host;
  if (n % 6 != 5) r.slot = 1 + n % 2;
  return r;
}

// A bench's status at `time` (any zone), its first slot in `state`.
inline BenchStatus SampleStatus(const std::string& bench, const std::string& time,
                                const std::string& state) {
  BenchStatus s;
  s.bench = bench;
  s.host = "host-1";
  s.updated_at = time;
  s.slot_states = {{1, "/dev/ttyUSB0", state, "Program + Verify 0x08001200"},
                   {2, "/dev/ttyUSB1", "no_port", "<b>\"gone\"</b>"}};
  s.last_board = "2026-12-16T09:59:58.250Z";
  s.spool_rows = 3;
  s.version = "1.4.0";
  s.image_name = "demo.s19";
  return s;
}

}  // namespace velta::testing
