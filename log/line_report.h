// The production report of a line: what a supervisor asks each shift, as figures read from the
// aggregates of the log's database (line_report_sql.h). line_report_json.h and
// line_report_html.h write them out.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "line_figures.h"
#include "line_report_sql.h"
#include "production_log.h"

namespace velta {

struct LineReport {
  ReportWindow window;

  struct Hour {
    std::string hour;       // "2026-12-16T03" (UTC)
    BoardTally boards;      // every run that ended done or in error
    BoardTally first_pass;  // the first run of each board (by its unique ID) in the log
  };
  std::vector<Hour> hours;  // every hour of the window, oldest first, empty ones included
  BoardTally total;         // runs that ended done or in error (a failed board)
  BoardTally first_pass;
  // Boards (by unique ID; a run without one is a board of its own) with a run done or in error.
  int64_t boards = 0;
  // Program runs by result: done and error as in `total`, and those that say nothing about a
  // board: the bench's faults (no chip answered), boards taken away, runs cut short.
  int64_t bench_faults = 0;
  int64_t removed = 0;
  int64_t interrupted = 0;

  struct Place {
    std::string bench;
    std::optional<int64_t> slot;  // none for a bench, and for rows written before slots
    std::string port;             // of a slot: the port its newest run used
    BoardTally tally;
    BoardTally first_pass;  // filled by AddFirstPassByPlace only
  };
  std::vector<Place> benches;      // by bench
  std::vector<Place> bench_slots;  // by bench, then slot (rows without a slot: by port)

  struct Cause {
    std::string cause;  // FailureCause of the error text
    int64_t count = 0;
  };
  std::vector<Cause> failures;  // most frequent first

  CycleTimes cycle_times;  // done boards

  struct Chip {
    std::string chip_id;
    std::string chip_name;
    BoardTally tally;
    // The chip as the report names it: a failed run that stopped before the chip was
    // identified has no chip name.
    std::string Label() const { return chip_name.empty() ? "not identified" : chip_name; }
  };
  std::vector<Chip> chips;  // most boards first

  struct ImageUse {
    std::string sha256;
    std::string name;
    BoardTally tally;
  };
  std::vector<ImageUse> images;  // most boards first
};

// Aggregates the program runs in `window`. Throws LogError when the log cannot be read,
// std::invalid_argument for a window that is not UTC text or an image prefix that is not hex.
LineReport BuildLineReport(ProductionLog& log, const ReportWindow& window);

// Fills each bench's and slot's first_pass in `report` (its window as BuildLineReport left it),
// with the same definition of a first run as the report's total: one more query.
void AddFirstPassByPlace(ProductionLog& log, LineReport& report);

}  // namespace velta
