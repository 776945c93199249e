// What the production log says, as text: export (CSV, JSON), the daily summary and the history
// of one chip. Pure functions of rows; ProductionLog fetches them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "production_log.h"

namespace velta {

// RFC 4180 CSV with a header line of the column names; an absent uid or serial is empty.
std::string RunsToCsv(const std::vector<RunRecord>& runs);
// A JSON array of objects with the column names as keys; an absent uid or serial is null.
std::string RunsToJson(const std::vector<RunRecord>& runs);

// One day (UTC) and image. A device is a chip by its unique ID; a run without one counts as a
// device of its own.
struct SummaryRow {
  std::string day;  // "2026-12-16"
  std::string image_name;
  std::string image_sha256;
  int devices = 0;       // devices with at least one run
  int devices_done = 0;  // devices with at least one done run
  int runs = 0;
  int errors = 0;                        // runs that ended in error
  double first_pass_yield = 0;           // share of devices whose first run that day was done
  std::optional<double> median_seconds;  // median run time of the done runs
};

// Rows by day, then image name and hash; `runs` in any order.
std::vector<SummaryRow> Summarise(const std::vector<RunRecord>& runs);
// A fixed-width table with a header line; "no runs" when empty.
std::string SummaryText(const std::vector<SummaryRow>& rows);
// One line per run of each chip whose unique ID ends in `uid` (all 24 digits, or a suffix),
// oldest first, with a header naming the chip; chips by unique ID.
std::string HistoryText(const std::string& uid, const std::vector<RunRecord>& runs);

}  // namespace velta
