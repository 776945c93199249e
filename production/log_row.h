// One row of the production log from one run's result: the mapping every front-end shares.
#pragma once

#include <cstdint>
#include <string>

#include "port_run.h"
#include "production_log.h"
#include "sequencer_io.h"

namespace velta::production {

// What every row of one front-end says about the image, the line and the bench.
struct LogContext {
  std::string image_name;
  std::string image_sha256;  // ImageSha256: one value per image
  int64_t record_size = 64;
  int64_t baud = 0;
  std::string host;   // HostName()
  std::string bench;  // the fixture's name; empty: the host's
};

// The bench's name as its rows, its status and its metrics carry it: the fixture's name, or
// the host's when it has none (this machine's when the context names no host).
std::string BenchName(const LogContext& context);

// The error text of a run that ended as `outcome` says: the sequencer's reason, or for a
// read-back that differed, "read-back differs at 0x" and the address in 8 hex digits; "" for a
// run that is done. Every front-end's results and rows carry this text.
std::string OutcomeError(const RunOutcome& outcome);

// The row of a finished run on `port` (as the user gave it: "COM 3", "/dev/ttyUSB0") in slot
// `slot` of the bench (from 1). The row stores the port as PortDevicePath maps it, one form for
// every run of a slot.
RunRecord MakeRunRecord(const PortResult& result, const LogContext& context,
                        const std::string& port, int slot = 1);

}  // namespace velta::production
