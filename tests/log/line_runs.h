// Two hours of a line for the report tests, and what the report must make of them, worked out
// by hand from the rows below rather than by the code under test.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "line_live.h"
#include "line_report.h"
#include "test_runs.h"

namespace velta::testing {

inline constexpr const char* kLineSince = "2026-12-16T08:00:00.000Z";
inline constexpr const char* kLineUntil = "2026-12-16T10:00:00.000Z";
inline const std::string kLineOtherImage(64, 'b');

// Board A fails and passes; B passes, and again at the other bench; C fails on another address
// of the same cause; D's first run was before the window; a board without a unique ID; E stalls
// with an error text full of HTML; F is the other bench's, with the other image and chip. Runs
// outside the window, a verify run and one at `until` itself are not counted. A run that reached
// no chip, a board taken away and a run cut short are counted apart. bench-a's rows name their
// slots; bench-b's were written before rows had slots.
inline std::vector<RunRecord> LineRuns() {
  struct Row {
    int n;
    const char* time;
    const char* host;
    const char* port;
    const char* uid;  // nullptr: none read
    const char* result;
    const char* error;
    double seconds;
  } rows[] = {
      {1, "08:05", "bench-a", "/dev/ttyUSB0", "a", "error", "read-back differs at 0x08000400", 3},
      {2, "08:10", "bench-a", "/dev/ttyUSB0", "a", "done", "", 20.0},
      {3, "08:15", "bench-a", "/dev/ttyUSB0", "b", "done", "", 20.4},
      {4, "08:20", "bench-a", "/dev/ttyUSB0", "c", "error", "read-back differs at 0x08003C40", 5},
      {5, "09:00", "bench-a", "/dev/ttyUSB1", "d", "done", "", 21.0},
      {6, "09:05", "bench-a", "/dev/ttyUSB1", nullptr, "done", "", 22.0},
      {7, "09:10", "bench-a", "/dev/ttyUSB1", "e", "error",
       "no progress for 10 s at <b>Erasing</b> & \"'", 10},
      {8, "09:20", "bench-b", "COM 1001", "f", "done", "", 30.0},
      {9, "09:30", "bench-b", "COM 1001", "b", "done", "", 20.0},
      {10, "07:50", "bench-a", "/dev/ttyUSB0", "1", "done", "", 20.0},
      {11, "07:55", "bench-a", "/dev/ttyUSB1", "d", "error", "read-back differs at 0x08000000", 4},
      {12, "08:30", "bench-a", "/dev/ttyUSB0", "2", "done", "", 9.0},  // verify
      {13, "10:00", "bench-a", "/dev/ttyUSB0", "3", "done", "", 20.0},
      {14, "09:40", "bench-a", "/dev/ttyUSB0", nullptr, "bench",
       "no progress for 10 s at Connecting (no answer)", 10},
      {15, "09:45", "bench-a", "/dev/ttyUSB1", "7", "removed",
       "the board stopped answering at Erasing", 6},
      {16, "09:50", "bench-a", "/dev/ttyUSB1", "8", "interrupted", "interrupted", 2},
  };
  std::vector<RunRecord> runs;
  for (const Row& row : rows) {
    RunRecord r = SampleRun(100 + row.n);
    r.started_at = std::string("2026-12-16T") + row.time + ":00.000Z";
    r.finished_at = r.started_at;
    r.host = row.host;
    r.port = row.port;
    r.uid = row.uid ? std::optional<std::string>(std::string(23, '0') + row.uid) : std::nullopt;
    r.result = row.result;
    r.error = row.error;
    r.seconds = row.seconds;
    r.kind = row.n == 12 ? "verify" : "program";
    r.read_protected = false;
    r.serial = std::nullopt;
    const bool other = row.n == 8;
    r.image_sha256 = other ? kLineOtherImage : std::string(64, 'a');
    r.image_name = other ? "other.hex" : "demo.s19";
    r.chip_id = r.host == "bench-b" ? "0466" : "0410";
    r.chip_name = r.host == "bench-b" ? "STM32G030" : "STM32F10x MD 128k";
    if (r.result == "bench") r.chip_id = r.chip_name = r.bootloader = "";
    r.bench = r.host;
    r.slot = r.host == "bench-b" ? std::nullopt
                                 : std::optional<int64_t>(r.port == "/dev/ttyUSB0" ? 1 : 2);
    runs.push_back(r);
  }
  return runs;
}

inline ReportWindow LineWindow() {
  ReportWindow w;
  w.since = kLineSince;
  w.until = kLineUntil;
  return w;
}

// The figures of LineRuns() over LineWindow(), whichever database aggregated them.
inline void ExpectLineFigures(const LineReport& r) {
  EXPECT_EQ(r.total.done, 6);
  EXPECT_EQ(r.total.errors, 3);
  ASSERT_EQ(r.hours.size(), 2u);
  EXPECT_EQ(r.hours[0].hour, "2026-12-16T08");
  EXPECT_EQ(r.hours[0].boards.done, 2);
  EXPECT_EQ(r.hours[0].boards.errors, 2);
  // First runs: A (error), B and C at 08; the board without an ID, E and F at 09. D and B's
  // second runs are not first passes; D's first run was before the window.
  EXPECT_EQ(r.hours[0].first_pass.done, 1);
  EXPECT_EQ(r.hours[0].first_pass.errors, 2);
  EXPECT_EQ(r.hours[1].boards.done, 4);
  EXPECT_EQ(r.hours[1].boards.errors, 1);
  EXPECT_EQ(r.hours[1].first_pass.done, 2);
  EXPECT_EQ(r.hours[1].first_pass.errors, 1);
  EXPECT_EQ(r.first_pass.Yield(), 0.5);
  // A, B, C, D, E, F and the board without an ID; the other results are counted apart.
  EXPECT_EQ(r.boards, 7);
  EXPECT_EQ(r.bench_faults, 1);
  EXPECT_EQ(r.removed, 1);
  EXPECT_EQ(r.interrupted, 1);

  ASSERT_EQ(r.benches.size(), 2u);
  EXPECT_EQ(r.benches[0].bench, "bench-a");
  EXPECT_EQ(r.benches[0].tally.done, 4);
  EXPECT_EQ(r.benches[0].tally.errors, 3);
  EXPECT_EQ(r.benches[1].bench, "bench-b");
  EXPECT_EQ(r.benches[1].tally.done, 2);
  ASSERT_EQ(r.bench_slots.size(), 3u);
  EXPECT_EQ(r.bench_slots[0].slot, 1);
  EXPECT_EQ(r.bench_slots[0].port, "/dev/ttyUSB0");
  EXPECT_EQ(r.bench_slots[0].tally.done, 2);
  EXPECT_EQ(r.bench_slots[0].tally.errors, 2);
  EXPECT_EQ(r.bench_slots[1].slot, 2);
  EXPECT_EQ(r.bench_slots[1].port, "/dev/ttyUSB1");
  EXPECT_EQ(r.bench_slots[1].tally.errors, 1);
  EXPECT_EQ(r.bench_slots[2].bench, "bench-b");
  EXPECT_EQ(r.bench_slots[2].slot, std::nullopt);
  EXPECT_EQ(r.bench_slots[2].port, "COM 1001");

  ASSERT_EQ(r.failures.size(), 2u);
  EXPECT_EQ(r.failures[0].cause, "read-back differs at 0x0800xxxx");
  EXPECT_EQ(r.failures[0].count, 2);
  EXPECT_EQ(r.failures[1].cause, "no progress for 10 s at <b>Erasing</b> & \"'");

  // Done: 20.0 20.0 20.4 21.0 22.0 30.0.
  EXPECT_EQ(r.cycle_times.Count(), 6);
  EXPECT_DOUBLE_EQ(*r.cycle_times.Median(), 20.4);
  EXPECT_DOUBLE_EQ(*r.cycle_times.Percentile(0.95), 30.0);

  ASSERT_EQ(r.chips.size(), 2u);
  EXPECT_EQ(r.chips[0].chip_id, "0410");
  EXPECT_EQ(r.chips[0].tally.Boards(), 7);
  ASSERT_EQ(r.images.size(), 2u);
  EXPECT_EQ(r.images[0].name, "demo.s19");
  EXPECT_EQ(r.images[0].tally.Boards(), 8);
  EXPECT_EQ(r.images[1].sha256, kLineOtherImage);
  EXPECT_EQ(r.images[1].tally.done, 1);
}

// One bench, and one image by its prefix: the first pass still looks at the whole log.
inline void ExpectLineFilters(ProductionLog& log) {
  ReportWindow bench = LineWindow();
  bench.bench = "bench-b";
  const LineReport b = BuildLineReport(log, bench);
  EXPECT_EQ(b.total.done, 2);
  EXPECT_EQ(b.first_pass.done, 1);  // F; B was programmed at bench-a first
  ASSERT_EQ(b.benches.size(), 1u);

  ReportWindow image = LineWindow();
  image.image_prefix = kLineOtherImage.substr(0, 5);
  const LineReport i = BuildLineReport(log, image);
  EXPECT_EQ(i.total.Boards(), 1);
  ASSERT_EQ(i.images.size(), 1u);
  EXPECT_EQ(i.images[0].name, "other.hex");
}

// The dashboard views over the line's runs: one row per run, and per hour, bench, slot and image
// the program runs by result with the mean time of the done ones (worked out from the rows).
inline void ExpectDashboardViews(ProductionLog& log) {
  const auto count = log.Aggregate([](bool) {
    return ProductionLog::Statement{
        "SELECT COUNT(*), COUNT(uid), SUM(CASE WHEN cause LIKE '%<b>%' THEN 1 ELSE 0 END) "
        "FROM velta_runs_v1",
        {}};
  });
  ASSERT_EQ(count.size(), 1u);
  EXPECT_EQ(count[0], (ProductionLog::Cells{"16", "14", "1"}));
  const auto hours = log.Aggregate([](bool) {
    return ProductionLog::Statement{
        "SELECT slot, runs, done, failed, bench_faults, cut_short, mean_seconds "
        "FROM velta_hourly_v1 WHERE bench = ? ORDER BY hour, slot",
        {"bench-a"}};
  });
  struct Hour {
    const char* slot;
    int runs, done, failed, bench_faults, cut_short;
    double mean;  // 0: none done
  } expected[] = {
      {"1", 1, 1, 0, 0, 0, 20.0},  // 07:50; the verify run at 08:30 is no program run
      {"2", 1, 0, 1, 0, 0, 0},    {"1", 4, 2, 2, 0, 0, 20.2}, {"1", 1, 0, 0, 1, 0, 0},
      {"2", 5, 2, 1, 0, 2, 21.5}, {"1", 1, 1, 0, 0, 0, 20.0},
  };
  ASSERT_EQ(hours.size(), std::size(expected));
  for (size_t i = 0; i < hours.size(); ++i) {
    const ProductionLog::Cells& row = hours[i];
    const Hour& e = expected[i];
    EXPECT_EQ(row[0], e.slot) << i;
    EXPECT_EQ(std::vector<std::optional<std::string>>(row.begin() + 1, row.begin() + 6),
              (std::vector<std::optional<std::string>>{
                  std::to_string(e.runs), std::to_string(e.done), std::to_string(e.failed),
                  std::to_string(e.bench_faults), std::to_string(e.cut_short)}))
        << i;
    if (e.mean == 0) {
      EXPECT_FALSE(row[6]) << i;
    } else {
      ASSERT_TRUE(row[6]) << i;
      EXPECT_NEAR(std::stod(*row[6]), e.mean, 1e-9) << i;
    }
  }
}

// The live page at 10:00 over LineRuns(): the report of 09:00 to 10:00 with first passes per
// bench and slot, each slot's newest run of the day, the newest failures first.
inline void ExpectLiveFigures(ProductionLog& log) {
  const LineLive live = BuildLineLive(log, kLineUntil);
  EXPECT_EQ(live.hour.window.since, "2026-12-16T09:00:00.000Z");
  EXPECT_EQ(live.hour.window.until, kLineUntil);
  EXPECT_EQ(live.hour.total, (BoardTally{4, 1}));
  // First runs of the hour: the board without an ID and F done, E failed; D and B ran before.
  const struct {
    const char* bench;
    std::optional<int64_t> slot;
    BoardTally tally, first_pass;
  } places[] = {{"bench-a", 2, {2, 1}, {1, 1}}, {"bench-b", std::nullopt, {2, 0}, {1, 0}}};
  ASSERT_EQ(live.hour.benches.size(), 2u);
  ASSERT_EQ(live.hour.bench_slots.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(places[i].bench);
    EXPECT_EQ(live.hour.benches[i].bench, places[i].bench);
    EXPECT_EQ(live.hour.benches[i].first_pass, places[i].first_pass);
    EXPECT_EQ(live.hour.bench_slots[i].slot, places[i].slot);
    EXPECT_EQ(live.hour.bench_slots[i].tally, places[i].tally);
    EXPECT_EQ(live.hour.bench_slots[i].first_pass, places[i].first_pass);
  }
  // Every slot with a run of any kind and result in the day, its newest.
  ASSERT_EQ(live.seen.size(), 3u);
  const struct {
    const char* bench;
    std::optional<int64_t> slot;
    const char* port;
    const char* last_run;
    double idle_s;
  } seen[] = {{"bench-a", 1, "", "2026-12-16T10:00:00.000Z", 0},
              {"bench-a", 2, "", "2026-12-16T09:50:00.000Z", 600},
              {"bench-b", std::nullopt, "COM 1001", "2026-12-16T09:30:00.000Z", 1800}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(live.seen[i].bench, seen[i].bench);
    EXPECT_EQ(live.seen[i].slot, seen[i].slot);
    EXPECT_EQ(live.seen[i].port, seen[i].port);
    EXPECT_EQ(live.seen[i].last_run, seen[i].last_run);
    EXPECT_DOUBLE_EQ(live.seen[i].idle_s, seen[i].idle_s);
  }
  // Failed program runs of the day, newest first; the bench fault is none.
  ASSERT_EQ(live.failures.size(), 4u);
  EXPECT_EQ(live.failures[0].time, "2026-12-16T09:10:00.000Z");
  EXPECT_EQ(live.failures[0].slot, 2);
  EXPECT_EQ(live.failures[0].chip, "STM32F10x MD 128k");
  EXPECT_EQ(live.failures[0].cause, "no progress for 10 s at <b>Erasing</b> & \"'");
  EXPECT_EQ(live.failures[1].cause, "read-back differs at 0x0800xxxx");
  EXPECT_EQ(live.failures[3].time, "2026-12-16T07:55:00.000Z");

  // A reader's memory of the day before its cut (10:00 here) changes nothing: the 10:00 run is
  // read after the cut, the rest from before it; ten minutes on, the cut has moved.
  LineLiveMemory memory;
  const auto seen_json = [](const LineLive& l) {
    std::string text;
    for (const LineLive::Seen& s : l.seen)
      text += s.bench + "/" + std::to_string(s.slot.value_or(-1)) + "/" + s.port + "/" +
              s.last_run + "/" + std::to_string(s.idle_s) + "\n";
    return text;
  };
  EXPECT_EQ(seen_json(BuildLineLive(log, kLineUntil, &memory)), seen_json(live));
  EXPECT_EQ(memory.cut, kLineUntil);
  // A new slot's run after the cut shows while the memory is still used.
  RunRecord late = LineRuns()[1];
  late.id = NewRunId();
  late.bench = "bench-c";
  late.slot = 9;
  late.started_at = late.finished_at = "2026-12-16T10:05:00.000Z";
  ASSERT_EQ(log.Write(late), ProductionLog::WriteResult::kDelivered);
  for (const char* at : {"2026-12-16T10:07:00.000Z", "2026-12-16T10:12:00.000Z"}) {
    SCOPED_TRACE(at);
    const std::string plain = seen_json(BuildLineLive(log, at));
    EXPECT_NE(plain.find("bench-c/9/"), std::string::npos);
    EXPECT_EQ(seen_json(BuildLineLive(log, at, &memory)), plain);
  }
  EXPECT_EQ(memory.cut, "2026-12-16T10:10:00.000Z");
}

}  // namespace velta::testing
