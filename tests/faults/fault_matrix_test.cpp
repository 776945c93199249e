#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "chip_model.h"
#include "fault_matrix.h"

namespace velta::faults {
namespace {

// Runs per fault class; VELTA_FAULT_SEEDS raises it (velta-fault-matrix runs the full size).
int Seeds() {
  const char* env = std::getenv("VELTA_FAULT_SEEDS");
  const int n = env ? std::atoi(env) : 0;
  return n > 0 ? n : 6;
}

const Image& TheImage() {
  static const Image image = RepresentativeImage();
  return image;
}

TEST(FaultMatrix, NoRunShowsDoneWithOtherFlash) {
  ASSERT_FALSE(TheImage().records.empty());
  const auto tallies = RunMatrix(TheImage(), Seeds(), {"0410", "0460"});
  std::printf("%s", MarkdownTable(tallies).c_str());
  for (const ClassTally& t : tallies) {
    SCOPED_TRACE(FaultClassName(t.fault));
    EXPECT_EQ(t.false_done, 0);
    EXPECT_EQ(t.runs, t.done_equal + t.error + t.working);
    switch (t.fault) {
      case FaultClass::kNone:
      case FaultClass::kReadoutProtection:
        // Nothing goes wrong on the line: every run programs the chip.
        EXPECT_EQ(t.done_equal, t.runs);
        break;
      case FaultClass::kStuckCell:
        // The read-back of the record over the stuck bit differs.
        EXPECT_EQ(t.error, t.runs);
        break;
      case FaultClass::kNoisyLineLight:
      case FaultClass::kNoisyLine:
        // Rarely the line damages a write in a way its checksum cannot show, twice for one
        // write: that flash really differs and ends in "Error". "Done" with other flash never.
        break;
      default:
        // One byte lost or damaged, a refused command, a reset or silence: the run recovers by
        // itself, a damaged read-back included.
        EXPECT_EQ(t.done_equal, t.runs);
        break;
    }
  }
}

// The replies before the erase (sync, Get, Get ID) carry no checksum. A byte of them lost or
// damaged, at every position and with several bit choices, never gives "Done" without the image.
TEST(FaultMatrix, DamagedIdentificationRepliesNeverGiveFalseDone) {
  RunOptions options;
  options.limit_us = 30'000'000;
  for (const char* chip_id : {"0410", "0460"}) {
    const sim::ChipModel chip = sim::ModelForId(chip_id);
    for (uint64_t nth = 1; nth <= 24; ++nth) {
      for (uint64_t seed = 1; seed <= 3; ++seed) {
        for (bool drop : {false, true}) {
          if (drop && seed > 1) continue;  // a drop has no choices
          sim::FaultPlan plan;
          plan.seed = seed;
          (drop ? plan.to_host.drop_nth : plan.to_host.corrupt_nth) = nth;
          const RunResult r = RunWithPlan(TheImage(), chip, plan, options);
          EXPECT_NE(r.outcome, Outcome::kFalseDone)
              << chip_id << (drop ? " drop" : " corrupt") << " byte " << nth << " seed " << seed;
        }
      }
    }
  }
}

// One byte lost in either direction, anywhere in a run (identification, erase, the option
// word, a write, a read-back): the run resynchronises and ends "Done" by itself with the image
// in flash.
TEST(FaultMatrix, ALostByteAnywhereRecoversByItself) {
  for (const char* chip_id : {"0410", "0460"}) {
    const sim::ChipModel chip = sim::ModelForId(chip_id);
    RunOptions options;
    options.chip_id = chip_id;
    options.limit_us = 60'000'000;
    const RunResult clean = RunWithPlan(TheImage(), chip, {}, options);
    ASSERT_EQ(clean.outcome, Outcome::kDoneEqual) << chip_id;
    for (bool to_host : {false, true}) {
      // Spread over the whole traffic of a clean run.
      const uint64_t total = to_host ? 3000 : 5000;
      for (uint64_t nth = 1; nth < total; nth += total / 60) {
        sim::FaultPlan plan;
        (to_host ? plan.to_host.drop_nth : plan.to_target.drop_nth) = nth;
        const RunResult r = RunWithPlan(TheImage(), chip, plan, options);
        EXPECT_EQ(r.outcome, Outcome::kDoneEqual)
            << chip_id << (to_host ? " to host" : " to target") << " byte " << nth << ": ended in "
            << int(r.state) << "/" << r.sub_step << " '" << r.status << "'";
      }
    }
  }
}

}  // namespace
}  // namespace velta::faults
