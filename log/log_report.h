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

// One day (UTC) and image, in the words of the line report: a board is a chip by its unique ID
// (a run without one is a board of its own) with a program run done or in error; a board's
// first pass is its first such run anywhere in the log.
struct SummaryRow {
  std::string day;  // "2026-12-16"
  std::string bench;
  std::optional<int64_t> slot;  // none for rows written before slots
  std::string image_name;
  std::string image_sha256;
  int boards = 0;             // boards with a run done or in error
  int done = 0;               // runs done
  int failed = 0;             // runs in error: the board answered, then failed
  int bench_faults = 0;       // runs that reached no chip (result "bench"): not the boards' fault
  int first_pass_boards = 0;  // boards whose first run in the log is in this row
  std::optional<double> first_pass_yield;  // share of those whose first run was done
  std::optional<double> median_seconds;    // median run time of the done runs
};

// Rows by day, bench, slot, then image name and hash, for the runs started at or after `since` (a
// NormaliseUtc text; "" for all); `runs` in any order, and for the first passes every run of
// the log before `since` too.
std::vector<SummaryRow> Summarise(const std::vector<RunRecord>& runs,
                                  const std::string& since = "");
// A fixed-width table with a header line; "no runs" when empty.
std::string SummaryText(const std::vector<SummaryRow>& rows);
// One line per run of each chip whose unique ID ends in `uid` (all 24 digits, or a suffix),
// oldest first, with a header naming the chip; chips by unique ID.
std::string HistoryText(const std::string& uid, const std::vector<RunRecord>& runs);

}  // namespace velta
