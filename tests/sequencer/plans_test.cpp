// The sequencer's pure units: answer timing, the resynchronisation's plan, the read-back
// verdict and the page-repair plan. Each row is named by the frame or the situation it stands
// for.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "answer_timing.h"
#include "harness.h"
#include "protocol.h"
#include "read_back.h"
#include "resync_plan.h"

namespace velta {
namespace {

// Each byte is charged 11 bit times and the result is cut to whole microseconds: one byte at
// 115200 takes 95.49 us and gives 95, three at 9600 take 3437.5 us and give 3437. An unknown baud
// has to give 0, as there is nothing to divide by.
TEST(AnswerTiming, WireTimeAndTurn) {
  EXPECT_EQ(WireUs(1, 0), 0u) << "baud unknown";
  EXPECT_EQ(WireUs(1, 115200), 95u);  // 11 bits at 115200
  EXPECT_EQ(WireUs(3, 9600), 3437u);  // a command and its ACK at 9600
  EXPECT_EQ(WireUs(257, 115200), 24539u);
  // The turn is what is left of the wait once the wire time is taken off: 5000 - 1000 - 1000 =
  // 3000. The next row would come to 500 - 1000, so it must stop at 0 instead of going below it.
  EXPECT_EQ(TurnUs(1000, 5000, 1000), 3000u);
  EXPECT_EQ(TurnUs(1000, 1500, 1000), 0u) << "an answer sooner than its wire time has no turn";
}

TEST(AnswerTiming, ProgrammingTimePerByte) {
  const struct {
    const char* name;
    uint64_t turn_us;
    uint32_t bytes;
    uint32_t per_byte;
  } writes[] = {
      {"256-byte write in 6.4 ms", 6400, 256, 25},
      {"rounded up", 6401, 256, 26},
      {"a stalled write is bounded", 10'000'000, 4, kProgramUsPerByteBound},
  };
  for (const auto& w : writes) EXPECT_EQ(WriteUsPerByte(w.turn_us, w.bytes), w.per_byte) << w.name;
  // Zero stands for no measurement, so the estimate falls back to its largest value. A measured 25
  // gives 2 * 25 + 10 = 60, while 150 would give 310 and is held at the bound.
  EXPECT_EQ(ProgramUsPerByte(0), kProgramUsPerByteBound) << "nothing timed yet";
  EXPECT_EQ(ProgramUsPerByte(25), 60u) << "twice the longest and 10 us";
  EXPECT_EQ(ProgramUsPerByte(150), kProgramUsPerByteBound);
}

// The margin is twice the longest turn plus 5 ms, kept between a floor and a bound: 20'000 us
// gives 40 + 5 = 45 ms, 1000 us gives 7 and is raised to the floor, 200'000 us gives 405 and is
// cut to the bound.
TEST(AnswerTiming, Margin) {
  const struct {
    const char* name;
    bool timed;
    uint64_t longest_turn_us;
    // Zero means no answer came late. Otherwise the margin is at least this turn plus 10 ms, so
    // 300'000 us gives 310 although the longest turn alone would ask for 7. The cap also moves up
    // to kRetryMs, which is what cuts the 2010 ms of the last row.
    uint64_t late_turn_us;
    uint32_t margin_ms;
  } cases[] = {
      {"nothing timed", false, 0, 0, kAnswerMarginMs},
      {"a quick line keeps the floor", true, 1000, 0, kMinAnswerMarginMs},
      {"twice the turn and the slack", true, 20'000, 0, 45},
      {"a slow adapter reaches the bound", true, 200'000, 0, kAnswerMarginMs},
      {"a late answer is a floor", true, 1000, 300'000, 310},
      {"a late answer lifts the bound to the retry period", true, 900'000, 2'000'000, kRetryMs},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AnswerMarginMs(c.timed, c.longest_turn_us, c.late_turn_us), c.margin_ms) << c.name;
  }
}

// The wait is made of the frame and its one-byte ACK on the wire, the programming time and the
// margin, in whole milliseconds rounded up. The address frame shows that the ACK counts: 6 bytes
// at 9600 take 6.9 ms and give 7, where 5 bytes alone would give 6.
TEST(AnswerTiming, AnswerTimeOfAFrame) {
  const struct {
    const char* name;
    uint32_t baud;
    uint32_t frame_bytes;
    // Zero for frames that program nothing. The data frame has 256 here against 258 on the wire,
    // and at the 50 us a byte passed below that adds 12.8 ms, rounded to 13.
    uint32_t programmed_bytes;
    uint32_t answer_ms;
  } frames[] = {
      {"any frame, baud unknown", 0, 2, 0, kRetryMs},
      {"command 31 CE at 115200", 115200, 2, 0, 1 + 15},
      {"address frame at 9600", 9600, 5, 0, 7 + 15},
      {"256-byte data frame at 115200", 115200, 258, 256, 25 + 13 + 15},
  };
  for (const auto& f : frames) {
    EXPECT_EQ(AnswerMs(f.baud, f.frame_bytes, f.programmed_bytes, 50, kMinAnswerMarginMs),
              f.answer_ms)
        << f.name;
  }
  // 256 bytes take 24.4 ms at 115200, hence 25. Until an answer has been timed the fixed gap is
  // added and the margin argument of 15 has no effect; afterwards the margin takes the gap's
  // place.
  EXPECT_EQ(ReadRestMs(256, 115200, false, 15), 25 + kReadBackGapMs) << "not timed yet";
  EXPECT_EQ(ReadRestMs(256, 115200, true, 15), 25u + 15u);
}

TEST(AnswerTiming, ResynchronisationWaits) {
  const struct {
    const char* name;
    // Time the burst still needs to leave the line. It is added to the quiet period only once
    // answers have been timed: the same 20'000 us gives 20 + 15 in the second row and changes
    // nothing in the first.
    uint64_t burst_rest_us;
    bool timed;
    // A widened margin replaces the normal one when it is larger, as 240 does over 15, and is not
    // added to it. Zero means not widened.
    uint32_t widened_ms;
    uint32_t probe_ms;
    uint32_t quiet_ms;
  } cases[] = {
      {"nothing timed or widened", 20'000, false, 0, kResyncQuietMs, kResyncQuietMs},
      {"timed: the burst's rest and the margin", 20'000, true, 0, 15, 20 + 15},
      {"timed, burst out already", 0, true, 0, 15, 15},
      {"widened beyond the margin", 20'000, true, 240, 240, 20 + 240},
      {"widened before anything was timed", 0, false, 400, 400, 400},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResyncMarginMs(c.timed, 15, c.widened_ms), c.probe_ms) << c.name;
    EXPECT_EQ(ResyncQuietMs(c.burst_rest_us, c.timed, 15, c.widened_ms), c.quiet_ms) << c.name;
  }
}

TEST(ResyncPlan, BurstBytes) {
  const struct {
    const char* name;
    uint8_t state;
    int32_t sub_step;
    // An unanswered or damaged step needs one byte more than a refused one: 8 against 7 for the
    // write command, 4 against 3 for the data frame. A damaged ACK counts as no answer, since it
    // doesn't show what the chip took.
    Damage damage;
    // Set once a shorter attempt has failed. It overrides the count for the step, so the read-back
    // gap goes from 3 bytes to the whole burst, and an erase goes on to its own longer one.
    bool whole;
    int32_t burst;
  } cases[] = {
      {"Get unanswered", stGetVersion, 0, Damage::kNoAnswer, false, kResyncBurst},
      {"erase list refused", stErasing, 0, Damage::kRefused, false, kResyncBurst + 1},
      {"erase after a whole burst went unanswered", stErasing, 0, Damage::kNoAnswer, true,
       kEraseResyncBurst},
      {"write command unanswered", stProgram, ProgramStep::kWriteCommand, Damage::kNoAnswer, false,
       8},
      {"write command, damaged ACK", stProgram, ProgramStep::kWriteCommand, Damage::kDamagedAnswer,
       false, 8},
      {"write command refused", stProgram, ProgramStep::kWriteCommand, Damage::kRefused, false, 7},
      {"write address unanswered: the data frame may be open", stProgram,
       ProgramStep::kWriteAddress, Damage::kNoAnswer, false, kResyncBurst},
      {"data frame unanswered", stProgram, ProgramStep::kWriteData, Damage::kNoAnswer, false, 4},
      {"data frame refused", stProgram, ProgramStep::kWriteData, Damage::kRefused, false, 3},
      {"read address, damaged ACK", stProgram, ProgramStep::kReadAddress, Damage::kDamagedAnswer,
       false, 5},
      {"read count unanswered", stProgram, ProgramStep::kReadCount, Damage::kNoAnswer, false, 4},
      {"gap in the read-back", stProgram, ProgramStep::kReadData, Damage::kNoAnswer, false, 3},
      {"page repair's list unanswered", stProgram, ProgramStep::kRepairList, Damage::kNoAnswer,
       false, kResyncBurst},
      {"program step once probes went unanswered", stProgram, ProgramStep::kReadData,
       Damage::kNoAnswer, true, kResyncBurst},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResyncBurstBytes(c.state, c.sub_step, c.damage, c.whole), c.burst) << c.name;
  }
  // Fillers alone could pass for a valid write frame: a count of 0x7F announces 128 data bytes,
  // and the XOR of those 129 equal bytes is 0x7F again. One different byte at the checksum's place
  // makes the chip refuse the frame instead of programming fillers.
  EXPECT_EQ(ResyncBurstByte(0), kResyncFiller);
  EXPECT_EQ(ResyncBurstByte(kResyncChecksumIndex), kResyncChecksumBreaker);
}

TEST(ResyncPlan, WhereTheRunResumes) {
  const struct {
    const char* name;
    uint8_t state;
    int32_t sub_step;
    // A restart sends erase and program back to the beginning, but not the two sync states, where
    // the chip is expected to restart and the run goes on with the next stage.
    bool chip_restarted;
    Resume step;
    // An exchange can't be picked up in the middle, so a lost data, count or list frame goes back
    // to the command that opened it. An option word resumes at its read command, even if the write
    // was under way.
    int32_t resume_sub_step;
  } cases[] = {
      {"connect", stConnect, 0, false, Resume::kGet, 0},
      {"Get ID", stGetId, 0, true, Resume::kGetId, 0},
      {"sync after the unprotect, chip restarted", stUnprotectSync, 0, true, Resume::kErase, 0},
      {"sync after the option write", stOptionSync, OptionStep::kWriteData, true, Resume::kProgram,
       OptionStep::kWriteData},
      {"erase list", stErasing, 0, false, Resume::kErase, 0},
      {"erase, chip restarted", stErasing, 0, true, Resume::kStartOver, 0},
      {"option word being written", stOptionBytes, OptionStep::kWriteAddress, false,
       Resume::kOptionWord, OptionStep::kReadCommand},
      {"write data", stProgram, ProgramStep::kWriteData, false, Resume::kProgram,
       ProgramStep::kWriteCommand},
      {"read-back count", stProgram, ProgramStep::kReadCount, false, Resume::kProgram,
       ProgramStep::kReadCommand},
      {"read-back data", stProgram, ProgramStep::kReadData, false, Resume::kProgram,
       ProgramStep::kReadCommand},
      {"page repair's list", stProgram, ProgramStep::kRepairList, false, Resume::kProgram,
       ProgramStep::kRepairCommand},
      {"program, chip restarted", stProgram, ProgramStep::kReadData, true, Resume::kStartOver, 0},
      {"memory read's count", stMemoryRead, ReadStep::kCount, false, Resume::kMemoryRead,
       ReadStep::kCommand},
      {"Go", stGo, GoStep::kAddress, false, Resume::kGo, 0},
      {"unique ID", stUniqueId, ReadStep::kData, false, Resume::kUniqueId, 0},
      {"idle", stIdle, 0, false, Resume::kNothing, 0},
  };
  for (const auto& c : cases) {
    const ResumePoint at = ResumeAt(c.state, c.sub_step, c.chip_restarted);
    EXPECT_EQ(at.step, c.step) << c.name;
    EXPECT_EQ(at.sub_step, c.resume_sub_step) << c.name;
  }
}

// The read-backs of one write: "11 22 33 44" written.
TEST(ReadBack, Verdict) {
  const std::string written = "11 22 33 44";
  const struct {
    const char* name;
    std::string read_back;
    int32_t reads;  // all agreeing when `settled`
    bool settled;
    // In order: a page repair is possible, the run already started over for an erased read-back,
    // the number of start-overs for mismatches, and the write was already repeated. The limits
    // here are what ends the retries.
    ReadBackHistory history;
    // The verdict depends on the direction of the wrong bits. 44 read as 40 has lost a bit that
    // only an erase can set again, so it takes a repair or a start-over. 44 read as FF still has
    // its bits set, and writing again can clear them.
    ReadBackVerdict verdict;
  } cases[] = {
      {"agrees with the write", written, 0, false, {}, ReadBackVerdict::kVerified},
      {"first read differs", "11 22 33 40", 1, false, {}, ReadBackVerdict::kReadAgain},
      {"never settles", "11 22 33 40", kMaxReadBacks, false, {}, ReadBackVerdict::kMismatch},
      {"damaged in place, repair possible",
       "11 22 33 40",
       3,
       true,
       {true, false, 0, false},
       ReadBackVerdict::kRepairPages},
      {"damaged in place, no repair", "11 22 33 40", 3, true, {}, ReadBackVerdict::kStartOver},
      {"read back erased", "FF FF FF FF", 3, true, {}, ReadBackVerdict::kStartOver},
      {"erased again after starting over for it",
       "FF FF FF FF",
       3,
       true,
       {false, true, 1, false},
       ReadBackVerdict::kWriteAgain},
      {"programmed beyond, start-overs used up",
       "11 22 33 40",
       3,
       true,
       {false, false, kMaxMismatchRestarts, false},
       ReadBackVerdict::kMismatch},
      {"bits left erased", "11 22 33 FF", 3, true, {}, ReadBackVerdict::kWriteAgain},
      {"bits left erased after writing again",
       "11 22 33 FF",
       3,
       true,
       {false, false, 0, true},
       ReadBackVerdict::kMismatch},
  };
  for (const auto& c : cases) {
    ReadBackTally tally;
    for (int32_t i = 0; i < c.reads; ++i) {
      // Unsettled tallies alternate two answers; settled ones repeat the read-back.
      tally.Add(c.settled || i % 2 == 0 ? c.read_back : std::string("00 00 00 00"));
    }
    EXPECT_EQ(tally.Settled(), c.settled) << c.name;
    EXPECT_EQ(JudgeReadBack(c.read_back, written, tally, c.history), c.verdict) << c.name;
  }
}

// Settling takes three equal reads in a row. The first 00 doesn't count towards the last two
// because 01 came between them, so agreed is 2 after five reads and the sixth settles it.
TEST(ReadBack, TallyCountsOnlyAgreeingReadsInARow) {
  ReadBackTally tally;
  for (const char* r : {"00", "01", "01", "00", "00"}) tally.Add(r);
  EXPECT_EQ(tally.reads, 5);
  EXPECT_EQ(tally.agreed, 2);
  tally.Add("00");
  EXPECT_TRUE(tally.Settled());
  tally.Reset();
  tally.Add("00");
  EXPECT_EQ(tally.agreed, 1) << "a new write starts afresh";
}

TEST(PageRepair, Plan) {
  // Pages of 1 KiB from 0x08000000; one 16-byte record per 0x100 bytes.
  static constexpr FlashGeometryEntry kSmallPages{"test", 0x08000000, 0x20000, FlashLayout::kPages,
                                                  0x400};
  static constexpr FlashGeometryEntry kLargePages{"test", 0x08000000, 0x20000, FlashLayout::kPages,
                                                  0x2000};
  // Record i lies at offset i * 0x100, so page 1 (0x400 to 0x7FF) holds records 4 to 7.
  std::vector<std::string> records;
  for (uint32_t i = 0; i < 16; ++i)
    records.push_back(test::S3Line(0x08000000 + i * 0x100, std::string(16, '\x11')));
  const std::string written = "11 11 11 11 11 11";
  const struct {
    const char* name;
    std::string read_back;
    uint32_t address;
    // Index of the record being written, not a byte offset: 5 belongs to 0x08000500.
    int32_t step;
    const FlashGeometryEntry* flash;
    bool extended;
    bool erase;
    bool planned;
    // Extended Erase uses two bytes for the count less one and for each page, so page 1 alone is
    // 00 00 00 01; Erase uses one byte for each, 00 01. The write at 0x080007FC runs to
    // 0x08000801, so page 2 is listed too, although the damaged byte lies in page 1.
    std::string erase_list;
    // Index of the first record to write again, not a number of steps back. Steps 5 and 7 both
    // give 4, because erasing page 1 also wipes the records before the damaged one.
    int32_t rewind;
  } cases[] = {
      {"Extended Erase of page 1", "11 10 11 11 11 11", 0x08000500, 5, &kSmallPages, true, true,
       true, "00 00 00 01", 4},
      {"Erase of page 1", "11 10 11 11 11 11", 0x08000500, 5, &kSmallPages, false, true, true,
       "00 01", 4},
      {"a write across two pages", "11 10 11 11 11 11", 0x080007FC, 7, &kSmallPages, true, false,
       true, "00 01 00 01 00 02", 4},
      {"bits set: not damaged in place", "11 13 11 11 11 11", 0x08000500, 5, &kSmallPages, true,
       true, false, "", 0},
      {"too many bytes damaged", "10 10 10 10 10 11", 0x08000500, 5, &kSmallPages, true, true,
       false, "", 0},
      {"pages too large", "11 10 11 11 11 11", 0x08000500, 5, &kLargePages, true, true, false, "",
       0},
      {"flash unknown", "11 10 11 11 11 11", 0x08000500, 5, nullptr, true, true, false, "", 0},
      {"no erase command", "11 10 11 11 11 11", 0x08000500, 5, &kSmallPages, false, false, false,
       "", 0},
      {"outside the flash", "11 10 11 11 11 11", 0x20000000, 5, &kSmallPages, true, true, false, "",
       0},
  };
  for (const auto& c : cases) {
    const std::optional<PageRepairPlan> plan = PlanPageRepair(
        {c.read_back, written, c.address, c.step, c.flash, c.extended, c.erase}, records);
    ASSERT_EQ(plan.has_value(), c.planned) << c.name;
    // Rows without a plan end here, so their empty list and zero rewind are not compared.
    if (!plan) continue;
    EXPECT_EQ(plan->erase_list, c.erase_list) << c.name;
    EXPECT_EQ(plan->rewind, c.rewind) << c.name;
  }
}

}  // namespace
}  // namespace velta
