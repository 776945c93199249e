// Whole runs on a line that damages bytes: a read-back damaged on its way to the host is read
// again rather than rejected, a flash cell that differs still ends in "Error", and the sync after
// a chip restart survives a lost or damaged ACK. With 64-byte writes (the window) and 256-byte
// writes joined from 64-byte records (velta-cli --record-size 256).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "chip_model.h"
#include "fault_matrix.h"
#include "fault_plan.h"
#include "sim_rig.h"

namespace velta::faults {
namespace {

const Image& TheImage() {
  static const Image image = RepresentativeImage();
  return image;
}

RunOptions Options(const char* chip_id, uint32_t write_bytes) {
  RunOptions options;
  options.chip_id = chip_id;
  options.write_bytes = write_bytes;
  options.limit_us = 60'000'000;
  return options;
}

const char* const kChips[] = {"0410", "0460"};
const uint32_t kWriteSizes[] = {64, 256};

// One bit flipped in a byte towards the host, at byte positions spread over the whole run (most
// of them read-back data): every run ends "Done" with the image in flash.
TEST(LineDamage, ABitFlippedTowardsTheHostIsReadAgain) {
  for (const char* chip_id : kChips) {
    for (uint32_t size : kWriteSizes) {
      const RunOptions options = Options(chip_id, size);
      const sim::ChipModel chip = sim::ModelForId(chip_id);
      const RunResult clean = RunWithPlan(TheImage(), chip, {}, options);
      ASSERT_EQ(clean.outcome, Outcome::kDoneEqual) << chip_id;
      for (uint64_t nth = 1; nth < 3200; nth += 53) {
        sim::FaultPlan plan;
        plan.seed = nth;
        plan.to_host.corrupt_nth = nth;
        const RunResult r = RunWithPlan(TheImage(), chip, plan, options);
        EXPECT_EQ(r.outcome, Outcome::kDoneEqual)
            << chip_id << ", " << size << "-byte writes, byte " << nth << ": ended in "
            << int(r.state) << "/" << r.sub_step << " '" << r.status << "'";
      }
    }
  }
}

// A bit stuck at its erased value: every read-back agrees and differs, so the run ends in
// "Error", and no later than a couple of seconds after a clean run gets past that record.
TEST(LineDamage, AStuckCellStillEndsInErrorSoon) {
  const uint32_t last = TheImage().written.back();  // in the last write of the image
  for (const char* chip_id : kChips) {
    for (uint32_t size : kWriteSizes) {
      const RunOptions options = Options(chip_id, size);
      const sim::ChipModel chip = sim::ModelForId(chip_id);
      const RunResult clean = RunWithPlan(TheImage(), chip, {}, options);
      sim::FaultPlan plan;
      const uint8_t value = static_cast<uint8_t>(TheImage().flash[last]);
      ASSERT_NE(value, 0xFF);
      uint8_t bit = 1;
      while (value & bit) bit <<= 1;
      plan.stuck_cells.push_back({TheImage().base + last, bit});
      const RunResult r = RunWithPlan(TheImage(), chip, plan, options);
      EXPECT_EQ(r.outcome, Outcome::kError) << chip_id << ", " << size;
      EXPECT_LE(r.end_us, clean.end_us + 2'000'000) << chip_id << ", " << size;
    }
  }
}

// 0.2 % of the bytes lost or damaged in both directions: the runs end "Done" by themselves.
TEST(LineDamage, NoisyLineEndsDone) {
  for (const char* chip_id : kChips) {
    for (uint32_t size : kWriteSizes) {
      for (uint64_t seed = 1; seed <= 3; ++seed) {
        const RunResult r =
            RunOne(TheImage(), FaultClass::kNoisyLine, seed, Options(chip_id, size));
        EXPECT_EQ(r.outcome, Outcome::kDoneEqual)
            << chip_id << ", " << size << "-byte writes, seed " << seed << ": ended in "
            << int(r.state) << "/" << r.sub_step << " '" << r.status << "'";
      }
    }
  }
}

// The ACK of the sync byte after the unprotect (state 5) and after the option write (state 9),
// lost or with a bit flipped: the run resynchronises and ends "Done".
TEST(LineDamage, SyncAfterARestartSurvivesADamagedAck) {
  struct Case {
    const char* name;
    sim::ChipModel chip;
    uint8_t state;
  } cases[] = {
      {"unprotect",
       [] {
         sim::ChipModel m = sim::ModelForId("0410");
         m.rdp = true;
         return m;
       }(),
       stUnprotectSync},
      {"option write", sim::ModelForId("0460"), stOptionSync},
  };
  for (const auto& c : cases) {
    // Where the sync's ACK lies in the bytes towards the host.
    test::SimRig probe(c.chip);
    probe.records = TheImage().records;
    probe.srec = TheImage().pages;
    probe.Start();
    ASSERT_TRUE(probe.RunUntil([&] { return probe.seq.State == c.state; }, 30'000'000)) << c.name;
    const uint64_t ack = probe.bytes_received + 1;
    for (bool drop : {true, false}) {
      sim::FaultPlan plan;
      (drop ? plan.to_host.drop_nth : plan.to_host.corrupt_nth) = ack;
      const RunResult r = RunWithPlan(TheImage(), c.chip, plan, Options("0410", 64));
      EXPECT_EQ(r.outcome, Outcome::kDoneEqual)
          << c.name << (drop ? ", lost" : ", damaged") << ": ended in " << int(r.state) << "/"
          << r.sub_step << " '" << r.status << "'";
    }
  }
}

// The ACK of a write's address lost: the bootloader waits for the data while the sequencer
// resynchronises. The burst must not complete a write of fillers there: the record is written
// again and the run goes on without starting over.
TEST(LineDamage, LostAckOfAWriteAddressWritesNoFillers) {
  for (uint32_t size : kWriteSizes) {
    test::SimRig probe(sim::ModelForId("0410"));
    probe.srec = TheImage().pages;
    if (size > 128) {
      probe.srec.SaveToLines(probe.records, 64);
      probe.seq.MaxWriteBytes = size;
    } else {
      probe.records = TheImage().records;
    }
    probe.Start();
    // The address of a write after the first sent: its ACK is the next byte towards the host.
    ASSERT_TRUE(probe.RunUntil(
        [&] {
          return probe.seq.State == stProgram && probe.seq.Step >= 2 && probe.seq.SubStep == 1;
        },
        30'000'000));
    sim::FaultPlan plan;
    plan.to_host.drop_nth = probe.bytes_received + 1;
    test::SimRig rig(sim::ModelForId("0410"), {}, plan);
    rig.srec = probe.srec;
    rig.records = probe.records;
    rig.seq.MaxWriteBytes = probe.seq.MaxWriteBytes;
    rig.Start();
    ASSERT_TRUE(rig.RunToEnd(60'000'000)) << size;
    EXPECT_EQ(rig.view.Status(), "Done") << size;
    EXPECT_TRUE(rig.FlashHoldsImage()) << size;
    EXPECT_EQ(rig.target->counters().commands[kCmdGet], 1u) << size << ": the run started over";
  }
}

// A rig whose line runs at 115200 baud, so that the sequencer knows how long answers take.
// Writes are joined up to `size` bytes as velta-cli joins them.
void LoadForSize(test::SimRig& rig, uint32_t size) {
  rig.srec = TheImage().pages;
  rig.srec.SaveToLines(rig.records, 64);
  rig.seq.MaxWriteBytes = size > 64 ? size : 0;
}
constexpr sim::LineModel kFastLine{115200, 2, 0};

// A write whose answer cannot come (a byte of its data lost on the way to the chip, which then
// waits for it; or the chip's ACK lost on the way back) is resynchronised once the answer is
// overdue by its wire time, the chip's programming time and a margin, not after the full
// one-second period; the run ends "Done" without starting over.
TEST(LineDamage, AnOverdueAnswerIsResynchronisedBeforeThePeriodEnds) {
  for (uint32_t size : kWriteSizes) {
    test::SimRig clean(sim::ModelForId("0410"), kFastLine);
    LoadForSize(clean, size);
    clean.Start();
    // The data frame of a write after the first is on the line: its ACK is the chip's next byte.
    ASSERT_TRUE(clean.RunUntil(
        [&] {
          return clean.seq.State == stProgram && clean.seq.Step >= 2 && clean.seq.SubStep == 2;
        },
        30'000'000));
    const uint64_t sent = clean.target->counters().bytes_to_target;
    const uint64_t answered = clean.target->counters().bytes_to_host;
    ASSERT_TRUE(clean.RunToEnd(60'000'000));
    ASSERT_EQ(clean.view.Status(), "Done");

    for (const bool towards_chip : {true, false}) {
      sim::FaultPlan plan;
      if (towards_chip) {
        plan.to_target.drop_nth = sent - 10;  // inside the data, before its checksum
      } else {
        plan.to_host.drop_nth = answered + 1;  // the ACK of the data
      }
      test::SimRig rig(sim::ModelForId("0410"), kFastLine, plan);
      LoadForSize(rig, size);
      rig.Start();
      const std::string what = std::to_string(size) + "-byte writes, byte lost towards the " +
                               (towards_chip ? "chip" : "host");
      ASSERT_TRUE(rig.RunToEnd(60'000'000)) << what;
      EXPECT_EQ(rig.view.Status(), "Done") << what;
      EXPECT_TRUE(rig.FlashHoldsImage()) << what;
      EXPECT_EQ(rig.target->counters().commands[kCmdGet], 1u) << what << ": the run started over";
      // Simulated time: the answer time-out, the resynchronisation and the frames again, where
      // waiting out the period alone would take longer.
      EXPECT_LT(rig.clock.now_us, clean.clock.now_us + kRetryMs * 1000) << what;
    }
  }
}

// One damaged byte costs about a frame: a frame the chip refused is sent again at once, an
// answer that is neither ACK nor NACK is resynchronised as it arrives, and a missing one once it
// is overdue by the line's own answer time (timed from the chip's earlier answers). None of them
// starts the run over, not even a damaged ACK of a read whose data then holds 0x79 bytes.
TEST(LineDamage, OneDamagedByteCostsAboutAFrame) {
  struct Case {
    const char* what;
    int sub_step;       // the frame whose answer the fault aims at (state 10)
    bool towards_chip;  // else towards the host
    bool lost;          // else one bit flipped
    int back;           // towards the chip: bytes before the end of what was sent
  } cases[] = {
      {"data byte of a write flipped (refused)", 2, true, false, 10},
      {"address byte of a write lost", 1, true, true, 2},
      {"count byte of a read flipped (refused)", 5, true, false, 2},
      {"ACK of a write command flipped", 0, false, false, 0},
      {"ACK of a write's data lost", 2, false, true, 0},
      {"ACK of a read's count flipped, data follows", 5, false, false, 0},
      {"ACK of a read's count lost, data follows", 5, false, true, 0},
  };
  for (uint32_t size : kWriteSizes) {
    for (const Case& c : cases) {
      const std::string what = std::to_string(size) + "-byte writes, " + c.what;
      test::SimRig clean(sim::ModelForId("0410"), kFastLine);
      LoadForSize(clean, size);
      clean.Start();
      ASSERT_TRUE(clean.RunUntil(
          [&] {
            return clean.seq.State == stProgram && clean.seq.Step >= 8 &&
                   clean.seq.SubStep == c.sub_step;
          },
          30'000'000))
          << what;
      const uint64_t sent = clean.target->counters().bytes_to_target;
      const uint64_t answered = clean.target->counters().bytes_to_host;
      ASSERT_TRUE(clean.RunToEnd(60'000'000));

      sim::FaultPlan plan;
      sim::FaultPlan::Direction& way = c.towards_chip ? plan.to_target : plan.to_host;
      const uint64_t nth = c.towards_chip ? sent - static_cast<uint64_t>(c.back) : answered + 1;
      (c.lost ? way.drop_nth : way.corrupt_nth) = nth;
      test::SimRig rig(sim::ModelForId("0410"), kFastLine, plan);
      LoadForSize(rig, size);
      rig.Start();
      ASSERT_TRUE(rig.RunToEnd(60'000'000)) << what;
      EXPECT_EQ(rig.view.Status(), "Done") << what;
      EXPECT_TRUE(rig.FlashHoldsImage()) << what;
      EXPECT_EQ(rig.target->counters().commands[kCmdGet], 1u) << what << ": the run started over";
      // Simulated time: the frame again and at most one resynchronisation on the line's own
      // answer time, where the fixed waits of a resynchronisation took 0.45 to 0.65 s. (The
      // simulator's chip spends its 2 ms turn on each NACK of a whole burst's filler pairs.)
      EXPECT_LT(rig.clock.now_us, clean.clock.now_us + 350'000) << what;
    }
  }
}

// A bit flipped in a mass erase's FF FF turns it into a list of tens of thousands of pages,
// and the chip waits for their numbers: after the erase's answer is overdue, bursts large enough
// to complete that frame follow each other closely, and the run ends "Done" by itself.
TEST(LineDamage, ADamagedMassEraseListIsCompletedAndErasedAgain) {
  test::SimRig clean(sim::ModelForId("0460"), kFastLine);
  LoadForSize(clean, 64);
  clean.Start();
  ASSERT_TRUE(clean.RunUntil([&] { return clean.seq.State == stErasing; }, 30'000'000));
  const uint64_t sent = clean.target->counters().bytes_to_target;  // FF FF 00 was the last
  ASSERT_TRUE(clean.RunToEnd(60'000'000));
  for (const uint64_t back : {2u, 1u}) {
    sim::FaultPlan plan;
    plan.to_target.corrupt_nth = sent - back;
    test::SimRig rig(sim::ModelForId("0460"), kFastLine, plan);
    LoadForSize(rig, 64);
    rig.Start();
    ASSERT_TRUE(rig.RunToEnd(600'000'000)) << back;
    EXPECT_EQ(rig.view.Status(), "Done") << back;
    EXPECT_TRUE(rig.FlashHoldsImage()) << back;
    // The erase's minute, then the page numbers at near line speed (about 11 to 15 s of
    // simulated time): single bursts of 260 bytes took 30 to 40 s more.
    EXPECT_LT(rig.clock.now_us, clean.clock.now_us + 80'000'000) << back;
  }
}

// The answer margin follows the line: on a slow line (long latency, an adapter's latency timer)
// a clean run still needs no resynchronisation, and on any line it ends as fast as before.
TEST(LineDamage, ACleanSlowLineNeedsNoResynchronisation) {
  for (const double latency_ms : {0.0, 2.0, 16.0, 45.0}) {
    RunOptions options = Options("0460", 256);
    options.latency_ms = latency_ms;
    const RunResult r = RunWithPlan(TheImage(), sim::ModelForId("0460"), {}, options);
    EXPECT_EQ(r.outcome, Outcome::kDoneEqual) << latency_ms << " ms";
    EXPECT_EQ(r.resyncs, 0) << latency_ms << " ms";
  }
}

// Once the line has damaged a few answers, the run writes and reads back each 64-byte record
// alone: on a clean line the same image goes in joined writes.
TEST(LineDamage, ADamagingLineEndsJoinedWrites) {
  test::SimRig clean(sim::ModelForId("0460"), kFastLine);
  LoadForSize(clean, 256);
  clean.Start();
  ASSERT_TRUE(clean.RunToEnd(60'000'000));
  ASSERT_EQ(clean.view.Status(), "Done");
  ASSERT_LT(clean.target->counters().commands[kCmdWriteMemory] * 3, clean.records.size())
      << "the clean run joins records";

  // Bits flipped on the way back: read-backs differ and are read again, an ACK or two is lost.
  sim::FaultPlan plan;
  plan.seed = 7;
  plan.to_host.corrupt_fraction = 0.003;
  test::SimRig rig(sim::ModelForId("0460"), kFastLine, plan);
  LoadForSize(rig, 256);
  rig.Start();
  ASSERT_TRUE(rig.RunToEnd(120'000'000));
  EXPECT_EQ(rig.view.Status(), "Done");
  EXPECT_TRUE(rig.FlashHoldsImage());
  EXPECT_GE(rig.target->counters().commands[kCmdWriteMemory] * 2, rig.records.size())
      << "records written alone after the first damage";
}

}  // namespace
}  // namespace velta::faults
