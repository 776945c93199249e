// One row of the production log from one run's result: the mapping every front-end shares.
#pragma once

#include <cstdint>
#include <string>

#include "port_run.h"
#include "production_log.h"

namespace velta::production {

// What every row of one front-end says about the image, the line and the bench.
struct LogContext {
  std::string image_name;
  std::string image_sha256;  // ImageSha256: one value per image
  int64_t record_size = 64;
  int64_t baud = 0;
  std::string host;  // HostName()
};

// The row of a finished run on `port` (the device, e.g. "/dev/ttyUSB0").
RunRecord MakeRunRecord(const PortResult& result, const LogContext& context,
                        const std::string& port);

}  // namespace velta::production
