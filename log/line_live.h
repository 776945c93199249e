// The live page of a line: what `velta-cli log serve` shows a shift lead now. The figures of
// the last hour are the line report's (BuildLineReport over that hour, one code path); to them
// it adds who is there (each bench's and slot's newest run, from its rows), what each bench
// says it is doing now (its status: online or not, its slots, its spool) and the newest
// failures with their causes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "line_report.h"
#include "production_log.h"

namespace velta {

struct LineLive {
  static constexpr int kWindowSeconds = 3600;         // the figures: the last hour
  static constexpr int kLookBackSeconds = 24 * 3600;  // presence and failures: the last day
  static constexpr int kNewestFailures = 20;

  std::string now;  // UTC, NormaliseUtc form
  // The report of [now - 1 hour, now): its benches and slots with their first passes.
  LineReport hour;

  // A slot (of a row without a slot number: a port) with a run in the last day.
  struct Seen {
    std::string bench;
    std::optional<int64_t> slot;
    std::string port;      // of a row without a slot; empty with one
    std::string last_run;  // UTC start of its newest run, of any kind and result
    double idle_s = 0;     // seconds from then to `now`
  };
  std::vector<Seen> seen;  // by bench, then slot

  struct Failure {
    std::string time;  // UTC start of the run
    std::string bench;
    std::optional<int64_t> slot;
    std::string port;
    std::string chip;   // the chip's name; empty when it was not identified
    std::string cause;  // FailureCause of the run's error
  };
  std::vector<Failure> failures;  // newest first, of the last day, at most kNewestFailures

  // Every bench's newest status, by bench (none from a log older than schema version 7).
  std::vector<BenchStatus> statuses;
};

// What a reader of the live figures keeps from one reading to the next: who was there in the
// day before a cut (`now` cut down to kReuseSeconds), read again only when the cut moves. The
// rest of the look-back, since the cut, is read every time. Over a day of a large log the day
// is most of a reading's work. A run that reaches the log late (from a bench's spool) with a
// start before the cut shows once the cut moves on.
struct LineLiveMemory {
  static constexpr int kReuseSeconds = 600;
  using Place = std::tuple<std::string, int64_t, std::string>;  // bench, slot or -1, port
  std::string cut;                                              // UTC; "" before the first reading
  std::map<Place, std::string> newest;  // each place's newest run in [cut - 1 day, cut)
};

// The live figures at `now` (a NormaliseUtc text). With `memory`, who was there before its cut
// is taken from it (and it is filled when the cut moved). Throws LogError when the log cannot
// be read.
LineLive BuildLineLive(ProductionLog& log, const std::string& now,
                       LineLiveMemory* memory = nullptr);

// As JSON on one line: {"now", "report": the object of `log report --json` for the hour,
// "benches": [...], "slots": [...], "failures": [...]}; benches and slots carry their last run,
// idle seconds, boards of the hour (the rate per hour) and first-pass yield. A bench carries
// its "status" too, null when it has told none: {"online" (its status is at most
// kBenchOnlineSeconds old), "updated_at", "age_s", "host", "slots": [{"slot", "port", "state",
// "step"}], "last_board", "last_board_age_s", "spool_rows", "version", "image_name"}. A bench
// with a status is listed even without runs.
std::string LineLiveJson(const LineLive& live);

// The page: its style and script built in, Chart.js from /chart.js, the figures fetched from
// /api/line and redrawn every few seconds. `title` is escaped.
std::string LineLivePage(const std::string& title);

}  // namespace velta
