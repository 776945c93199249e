// Whole runs on lines whose answers come late: handed over in one piece after the frame, later
// by a random time, held by a stalling converter, batched by an adapter's latency timer, or
// seen late because the program itself was busy. Every byte on the line is right, so every
// board must end "Done"; a run that loses step must get back in step within a bounded number
// of resynchronisations, or end saying why.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "chip_model.h"
#include "fault_matrix.h"
#include "fault_plan.h"
#include "sequencer.h"
#include "sim_rig.h"

namespace velta::faults {
namespace {

const Image& TheImage() {
  static const Image image = RepresentativeImage();
  return image;
}

// F103, G070, F411 and WB55: the families the late line was first seen to reject.
const char* const kChips[] = {"0410", "0460", "0431", "0495"};

// A clean run of the chip on the line `timing` describes ends "Done" with the image in flash.
void ExpectDone(const RunOptions::Timing& timing, const char* chip_id, uint32_t write_bytes,
                uint64_t seed) {
  RunOptions options;
  options.chip_id = chip_id;
  options.write_bytes = write_bytes;
  options.limit_us = 120'000'000;
  options.timing = timing;
  sim::FaultPlan plan;
  plan.seed = seed;
  const RunResult r = RunWithPlan(TheImage(), sim::ModelForId(chip_id), plan, options);
  EXPECT_EQ(r.outcome, Outcome::kDoneEqual)
      << timing.name << " (one piece " << timing.one_piece_ms << " ms, jitter " << timing.jitter_ms
      << " ms), " << chip_id << ", " << write_bytes << "-byte writes, seed " << seed
      << ": ended in " << int(r.state) << "/" << r.sub_step << " '" << r.status << "' "
      << r.error_detail << " after " << r.resyncs << " resynchronisations";
}

TEST(LateLine, CleanBoardsEndDoneInEveryTimingColumn) {
  for (const RunOptions::Timing& timing : TimingColumns()) {
    for (const char* chip_id : kChips) {
      for (uint32_t size : {64u, 256u}) {
        for (uint64_t seed : {1u, 2u}) ExpectDone(timing, chip_id, size, seed);
      }
    }
  }
}

// Answers handed over in one piece, from a few to 120 ms after their last byte, with and without
// a random delay on top: the read's ACK comes only with its data, and the NACKs of a burst's
// fillers come after the line looked quiet. Every clean board ends "Done".
TEST(LateLine, EveryLatenessUpTo120MsEndsDone) {
  for (double late_ms : {5.0, 10.0, 15.0, 20.0, 25.0, 30.0, 40.0, 50.0, 60.0, 80.0, 120.0}) {
    for (double jitter_ms : {0.0, 20.0}) {
      RunOptions::Timing timing{.name = "late", .one_piece_ms = late_ms, .jitter_ms = jitter_ms};
      for (const char* chip_id : kChips) {
        for (uint32_t size : {64u, 256u}) {
          ExpectDone(timing, chip_id, size, static_cast<uint64_t>(late_ms));
        }
      }
    }
  }
}

// The chip takes one byte more than the program sent (a stray byte on the line) while the
// line hands answers over late and in one piece: the run gets back in step and ends "Done".
TEST(LateLine, AChipOneByteOffGetsBackInStep) {
  for (double late_ms : {-1.0, 25.0, 60.0}) {
    for (uint64_t at_ms : {120u, 300u, 550u}) {
      sim::LineModel line;
      line.baud = 115200;
      line.latency_ms = 1;
      line.one_piece_ms = late_ms;
      test::SimRig rig(sim::ModelForId("0410"), line);
      rig.srec = TheImage().pages;
      rig.srec.SaveToLines(rig.records, 64);
      rig.seq.MaxWriteBytes = 256;
      rig.Start();
      rig.RunFor(at_ms * 1000);
      ASSERT_NE(rig.seq.State, stIdle) << "the run ended before " << at_ms << " ms";
      rig.target->HostWrite(kResyncFiller, rig.clock.now_us);
      ASSERT_TRUE(rig.RunToEnd(60'000'000)) << late_ms << " ms, at " << at_ms;
      EXPECT_EQ(rig.view.Status(), "Done") << late_ms << " ms, at " << at_ms;
      EXPECT_TRUE(rig.FlashHoldsImage());
      EXPECT_LE(rig.seq.ResyncCount, 12) << late_ms << " ms, at " << at_ms;
    }
  }
}

// A run cut short right after it sent a write's address: the chip acknowledges it and waits for
// the data frame. The next run completes that frame first instead of sending one sync byte a
// second into it (130 of them), and ends "Done" within seconds.
TEST(LateLine, ARunCutShortLeavesNoChipInsideAFrame) {
  for (uint32_t sub_step : {1u, 2u, 4u, 5u}) {
    test::SimRig rig(sim::ModelForId("0410"), {.baud = 115200, .latency_ms = 3});
    rig.srec = TheImage().pages;
    rig.srec.SaveToLines(rig.records, 64);
    rig.seq.MaxWriteBytes = 256;
    rig.Start();
    ASSERT_TRUE(rig.RunUntil(
        [&] {
          return rig.seq.State == stProgram && rig.seq.Step > 4 &&
                 rig.seq.SubStep == int32_t(sub_step);
        },
        60'000'000));
    rig.seq.Idle();
    rig.RunFor(50'000);
    const uint64_t restart = rig.clock.now_us;
    rig.Start();
    ASSERT_TRUE(rig.RunToEnd(60'000'000)) << sub_step;
    EXPECT_EQ(rig.view.Status(), "Done") << sub_step;
    EXPECT_TRUE(rig.FlashHoldsImage()) << sub_step;
    EXPECT_LT(rig.clock.now_us - restart, 10'000'000u) << sub_step;
  }
}

// A line that answers sooner than its speed allows: a pseudo-terminal, or a simulator that takes
// no wire time, set up at 115200 baud. A run cut short during programming leaves the next run to
// resynchronise before its first command, so every step it resumes there is answered before the
// frame could have crossed the wire at that speed. Those answers are the chip's, not late ones:
// the next run ends "Done" within seconds, for a cut at each point of a write.
TEST(LateLine, ALineFasterThanItsSpeedRunsAgainAfterARunCutShort) {
  for (double latency_ms : {0.0, 0.1}) {
    for (uint32_t sub_step : {0u, 1u, 2u, 4u, 5u}) {
      test::SimRig rig(sim::ModelForId("0410"), {.baud = 0, .latency_ms = latency_ms});
      rig.baud = 115200;  // what the port was opened at; the line takes no time
      rig.srec = TheImage().pages;
      rig.srec.SaveToLines(rig.records, 64);
      rig.Start();
      ASSERT_TRUE(rig.RunUntil(
          [&] {
            return rig.seq.State == stProgram && rig.seq.Step > 2 &&
                   rig.seq.SubStep == int32_t(sub_step);
          },
          60'000'000))
          << latency_ms << " ms, " << sub_step;
      rig.seq.Idle();
      rig.RunFor(1'000);
      const uint64_t restart = rig.clock.now_us;
      rig.Start();
      ASSERT_TRUE(rig.RunToEnd(60'000'000)) << latency_ms << " ms, " << sub_step;
      EXPECT_EQ(rig.view.Status(), "Done") << latency_ms << " ms, " << sub_step;
      EXPECT_TRUE(rig.FlashHoldsImage()) << latency_ms << " ms, " << sub_step;
      EXPECT_LT(rig.clock.now_us - restart, 5'000'000u) << latency_ms << " ms, " << sub_step;
    }
  }
}

// A run cut short right after it sent a write's command, on a port that keeps what the chip
// sends while it is closed (a pseudo-terminal whose far end stays open): the next run, started
// much later, finds the command's ACK waiting. That ACK is the cut run's, not a late answer of
// the new run, which does not take its line for one that answers a second late: it is past its
// connect step within the time of a burst and its probes, and ends "Done".
TEST(LateLine, AnAnswerLeftByARunCutShortIsNoLateAnswer) {
  test::SimRig rig(sim::ModelForId("0410"), {.baud = 115200, .latency_ms = 1});
  rig.srec = TheImage().pages;
  rig.srec.SaveToLines(rig.records, 64);
  rig.Start();
  ASSERT_TRUE(rig.RunUntil(
      [&] { return rig.seq.State == stProgram && rig.seq.Step > 2 && rig.seq.SubStep == 0; },
      60'000'000));
  rig.seq.Idle();
  rig.clock.now_us += 20'000'000;  // the port closed meanwhile; the ACK waits in it
  const uint64_t restart = rig.clock.now_us;
  rig.Start();
  ASSERT_TRUE(rig.RunUntil([&] { return rig.view.Status() != "Connecting"; }, 10'000'000));
  EXPECT_LT(rig.clock.now_us - restart, 500'000u);
  ASSERT_TRUE(rig.RunToEnd(60'000'000));
  EXPECT_EQ(rig.view.Status(), "Done");
  EXPECT_TRUE(rig.FlashHoldsImage());
}

// Answers that come later than the retry period: no margin covers them. The run does not loop
// until a watchdog ends it; it ends in "Error" itself, saying that it lost step with the chip,
// after a bounded number of resynchronisations without progress or of start-overs.
TEST(LateLine, ALineLaterThanTheRetryPeriodEndsSayingSo) {
  RunOptions options;
  options.limit_us = 600'000'000;
  options.timing.name = "too-late";
  options.timing.one_piece_ms = 1500;
  const RunResult r = RunWithPlan(TheImage(), sim::ModelForId("0410"), {}, options);
  ASSERT_EQ(r.outcome, Outcome::kError) << int(r.state) << "/" << r.sub_step << " " << r.status;
  EXPECT_NE(r.error_detail.find("lost step with the chip"), std::string::npos) << r.error_detail;
  EXPECT_LE(r.resyncs, 40 * kMaxChipRestarts);
}

}  // namespace
}  // namespace velta::faults
