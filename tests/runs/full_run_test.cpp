// Whole programming runs, from Start to the end, against the bench target simulator on virtual
// time: one per chip family and per route the sequencer can take.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "convert.h"
#include "embedded_image.h"
#include "harness.h"
#include "sim_rig.h"
#include "unique_id.h"

namespace velta::test {
namespace {

// A line as benches have it: 115200 baud through a USB adapter with 1 ms latency per turn.
const sim::LineModel kBenchLine{115200, 1.0};
// Long enough for any run here; a run that needs it has gone wrong.
constexpr uint64_t kRunLimitUs = 120'000'000;

// S-record text of `size` bytes of test data from `base` on, in records of 32 bytes. The data
// never holds 0xFF, so every byte must be programmed, and holds the ACK and NACK values.
std::string TestImage(uint32_t base, uint32_t size) {
  std::string text = "S00F000068656C6C6F202020202000003C\r\n";
  uint32_t seed = base ^ size;
  for (uint32_t offset = 0; offset < size; offset += 32) {
    std::string data;
    for (uint32_t i = 0; i < 32 && offset + i < size; ++i) {
      seed = seed * 1103515245u + 12345u;
      uint8_t b = static_cast<uint8_t>(seed >> 16) & 0x7F;
      if ((offset + i) % 97 == 5) b = 0x79;
      if ((offset + i) % 89 == 7) b = 0x1F;
      data.push_back(static_cast<char>(b));
    }
    text += S3Line(base + offset, data) + "\r\n";
  }
  return text + "S70508000000F2\r\n";
}

sim::ChipModel WithId(sim::ChipModel m, const std::string& id_bytes_hex) {
  m.id_bytes = HexToBytes(id_bytes_hex, true);
  return m;
}

sim::ChipModel WithOptionWord(sim::ChipModel m, uint32_t word) {
  m.option_word = word;
  return m;
}

sim::ChipModel WithReadoutProtection(sim::ChipModel m) {
  m.rdp = true;
  return m;
}

const std::vector<std::string> kProgramPath = {"Connecting", "Checking version", "Getting ID",
                                               "Erase",      "Erasing...",       "Program + Verify",
                                               "Done"};
const std::vector<std::string> kOptionPath = {
    "Connecting", "Checking version", "Getting ID",       "Erase",
    "Erasing...", "Updating Opt...",  "Program + Verify", "Done"};

struct RunCase {
  const char* name;
  sim::ChipModel chip;
  uint32_t image_offset;  // from the chip's flash base
  uint32_t image_size;
  const char* device;  // device panel text
  std::vector<std::string> path;
  // Spaced hex that must appear in what the sequencer sent (the erase argument, the option
  // write); empty for none.
  const char* frame;
  // Commands the chip must have received this many times.
  std::map<uint8_t, uint64_t> commands;
};

void PrintRun(const char* name, const SimRig& rig) {
  std::printf("[ run      ] %-34s frames %5d  %8.3f s simulated\n", name, rig.view.tx_pulses,
              rig.Seconds());
}

class FullRun : public testing::TestWithParam<RunCase> {};

TEST_P(FullRun, ProgramsAndVerifiesTheImage) {
  const RunCase& c = GetParam();
  SimRig rig(c.chip, kBenchLine);
  rig.LoadImage(TestImage(c.chip.flash_base + c.image_offset, c.image_size));
  ASSERT_FALSE(rig.records.empty());
  rig.Start();
  ASSERT_TRUE(rig.RunToEnd(kRunLimitUs)) << "still in state " << int{rig.seq.State};
  PrintRun(c.name, rig);

  EXPECT_EQ(rig.view.StatusPath(), c.path);
  EXPECT_EQ(rig.view.PhaseMismatch(), "") << "each status comes with its own phase";
  EXPECT_EQ(rig.view.Status(), "Done");
  ASSERT_EQ(rig.view.outcomes.size(), 1u);
  EXPECT_EQ(rig.view.outcomes[0].kind, RunOutcome::kDone);
  EXPECT_EQ(rig.view.Title(), "Velta Programmer");
  EXPECT_EQ(rig.view.counter, 1);
  EXPECT_EQ(rig.view.device_name, c.device);
  EXPECT_TRUE(rig.errors.empty());
  EXPECT_TRUE(rig.FlashHoldsImage());
  EXPECT_FALSE(rig.target->ReadoutProtected());
  const sim::Counters counters = rig.target->counters();
  // Every record was written and read back once (the option word adds one of each).
  const uint64_t option_read = c.chip.has_option_word ? 1 : 0;
  const uint32_t word = c.chip.option_word;
  const uint64_t option_write = c.chip.has_option_word && (word & 0xFEFFFFFFu) != word ? 1 : 0;
  EXPECT_EQ(counters.commands[0x11], rig.records.size() + option_read);
  EXPECT_EQ(counters.commands[0x31], rig.records.size() + option_write);
  for (const auto& [code, count] : c.commands) {
    EXPECT_EQ(counters.commands[code], count) << "command " << std::hex << int{code};
  }
  if (c.chip.has_option_word) {
    EXPECT_EQ(rig.target->OptionWord(), c.chip.option_word & 0xFEFFFFFFu);
  }
  if (*c.frame) {
    EXPECT_NE(BytesToHex(rig.line.bytes, true).find(c.frame), std::string::npos) << c.frame;
  }
}

INSTANTIATE_TEST_SUITE_P(Families, FullRun,
                         testing::Values(RunCase{"F1 0410, Erase 0x43",
                                                 sim::ModelForId("0410"),
                                                 0,
                                                 3000,
                                                 "STM32F10x MD 128k",
                                                 kProgramPath,
                                                 "43 BC FF 00",
                                                 {{0x43, 1}, {0x44, 0}}},
                                         RunCase{"F411 0431, sectors 0-1",
                                                 sim::ModelForId("0431"),
                                                 0x3000,
                                                 0x1800,
                                                 "STM32F411",
                                                 kProgramPath,
                                                 "44 BB 00 01 00 00 00 01 00",
                                                 {{0x44, 1}}},
                                         RunCase{"F412 0441, sectors 1-5",
                                                 sim::ModelForId("0441"),
                                                 0x4000,
                                                 0x1C100,
                                                 "STM32F412",
                                                 kProgramPath,
                                                 "44 BB 00 04 00 01 00 02 00 03 00 04 00 05 05",
                                                 {{0x44, 1}}},
                                         RunCase{"G030 0466, option word written",
                                                 sim::ModelForId("0466"),
                                                 0,
                                                 2048,
                                                 "STM32G030",
                                                 kOptionPath,
                                                 "31 CE 1F FF 78 00 98 03 AA FE FF FE 56",
                                                 {}},
                                         RunCase{
                                             "G070 0460, option word right",
                                             WithOptionWord(sim::ModelForId("0460"), 0xFEFFFEAA),
                                             0,
                                             2048,
                                             "STM32G070",
                                             kOptionPath,
                                             "",
                                             {}},
                                         RunCase{"WB55 0495, pages 1-2",
                                                 sim::ModelForId("0495"),
                                                 0x1F00,
                                                 0x1000,
                                                 "STM32WB55",
                                                 kProgramPath,
                                                 "44 BB 00 01 00 01 00 02 02",
                                                 {{0x44, 1}}},
                                         RunCase{"L452 0462",
                                                 sim::ModelForId("0462"),
                                                 0,
                                                 3000,
                                                 "STM32L452",
                                                 kProgramPath,
                                                 "44 BB FF FF 00",
                                                 {}},
                                         RunCase{"Unsupported 0499",
                                                 WithId(sim::ModelForId("0462"), "04 99"),
                                                 0,
                                                 3000,
                                                 "Unsupported",
                                                 kProgramPath,
                                                 "44 BB FF FF 00",
                                                 {}},
                                         RunCase{"BlueNRG-1 011103 (3-byte ID)",
                                                 sim::ModelForId("011103"),
                                                 0,
                                                 3000,
                                                 "BlueNRG-1",
                                                 kProgramPath,
                                                 "",
                                                 {}},
                                         RunCase{"F1 06410041 (4-byte ID)",
                                                 sim::ModelForId("06410041"),
                                                 0,
                                                 3000,
                                                 "STM32F10x MD 128k",
                                                 kProgramPath,
                                                 "",
                                                 {}},
                                         RunCase{"F1 0410 with read-out protection",
                                                 WithReadoutProtection(sim::ModelForId("0410")),
                                                 0,
                                                 3000,
                                                 "STM32F10x MD 128k",
                                                 kProgramPath,
                                                 "43 BC 92 6D 7F",
                                                 {{0x43, 2}, {0x92, 1}}}),
                         [](const testing::TestParamInfo<RunCase>& info) {
                           std::string name;
                           for (char ch : std::string(info.param.name)) {
                             if (std::isalnum(static_cast<unsigned char>(ch))) name.push_back(ch);
                           }
                           return name;
                         });

// An image with runs of 0xFF on 8-byte boundaries: the page store cuts records that start at
// 8 mod 16 and carry 56 or 8 bytes. Every catalogue chip, those that program 16-byte units
// included, must end with the image in flash.
TEST(FullRunAlignment, ImageWithErasedRunsOnEightByteStepsOnEveryChip) {
  for (const std::string& id : sim::CatalogueIds()) {
    SCOPED_TRACE(id);
    const sim::ChipModel chip = sim::ModelForId(id);
    std::string text;
    for (uint32_t block = 0; block < 16; ++block) {
      std::string data;
      for (uint32_t i = 0; i < 64; ++i) {
        // Within each 64-byte piece, erase the bytes 0-7 and, in every other piece, 32-39.
        const bool erased = i < 8 || (block % 2 == 1 && i >= 32 && i < 40);
        data.push_back(erased ? '\xFF' : static_cast<char>((block * 64 + i) & 0x7F));
      }
      text += S3Line(chip.flash_base + block * 64, data) + "\r\n";
    }
    SimRig rig(chip, kBenchLine);
    rig.LoadImage(text);
    bool misaligned = false;
    for (const std::string& record : rig.records) {
      misaligned |= HexToIntDef(record.substr(4, 8), 0) % 16 != 0;
    }
    ASSERT_TRUE(misaligned) << "the image must hold records off 16-byte steps";
    rig.Start();
    ASSERT_TRUE(rig.RunToEnd(kRunLimitUs));
    EXPECT_EQ(rig.view.Status(), "Done");
    EXPECT_TRUE(rig.FlashHoldsImage());
  }
}

// A chip that restarts mid-run makes the run start over from the identification. When the
// chip that answers then has another unique ID, a board was put on the line in place of the
// run's own: with EndOnOtherBoard the run ends there, keeping the first board's ID and writing
// nothing to the other; without it, the other board is programmed under the same run. The same
// chip restarting goes on either way.
TEST(FullRunBoardChange, AnotherBoardEndsTheRunAndTheSameChipGoesOn) {
  const std::string image = TestImage(0x08000000, 8192);
  struct Case {
    const char* name;
    bool end_on_other_board;
    bool other_board;  // false: the same chip restarts
    const char* status;
  } cases[] = {
      {"another board", true, true, "Error"},
      {"another board, not asked to tell", false, true, "Done"},
      {"the same chip restarts", true, false, "Done"},
  };
  uint64_t seed = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::ChipModel first = sim::ModelForId("0410");
    first.unique_id = sim::RandomUniqueId(++seed);
    SimRig rig(first, kBenchLine);
    rig.LoadImage(image);
    rig.seq.ReadUniqueId = true;
    rig.seq.EndOnOtherBoard = c.end_on_other_board;
    rig.Start();
    ASSERT_TRUE(
        rig.RunUntil([&] { return rig.seq.State == stProgram && rig.seq.Step > 20; }, kRunLimitUs));
    const std::string first_uid = rig.seq.UniqueIdHex;
    ASSERT_FALSE(first_uid.empty());
    // Off the line for three seconds, then a chip answers again from its start: a blank one,
    // or the same one with what it had.
    const std::string flash_then = rig.target->Flash();
    rig.target.reset();
    rig.RunFor(3'000'000);
    sim::ChipModel next = first;
    if (c.other_board) next.unique_id = sim::RandomUniqueId(++seed);
    next.initial_flash = c.other_board ? std::string() : flash_then;
    rig.target.emplace(next, kBenchLine);
    ASSERT_TRUE(rig.RunToEnd(kRunLimitUs));

    EXPECT_EQ(rig.view.Status(), c.status);
    ASSERT_EQ(rig.view.outcomes.size(), 1u);
    const bool ended_early = c.end_on_other_board && c.other_board;
    EXPECT_EQ(rig.view.outcomes[0].kind, ended_early ? RunOutcome::kOtherBoard : RunOutcome::kDone);
    EXPECT_EQ(rig.seq.UniqueIdHex,
              ended_early || !c.other_board ? first_uid : UniqueIdText(next.unique_id));
    if (ended_early) {
      EXPECT_EQ(rig.view.outcomes[0].reason,
                "another board (unique ID " + UniqueIdText(next.unique_id) + ") answers");
      EXPECT_EQ(rig.target->counters().commands[kCmdWriteMemory], 0u);
    } else {
      EXPECT_TRUE(rig.FlashHoldsImage());
    }
  }
}

// With the unique ID asked for, each chip's ID is read before programming: from its family's
// address (L1 keeps the third word apart), after the unprotect on a protected chip, and a chip
// without one (or refusing the read) is still programmed, without an ID.
TEST(FullRunUniqueId, ReadBeforeProgrammingOnEveryRoute) {
  struct Case {
    const char* name;
    sim::ChipModel chip;
    bool has_id;
  } cases[] = {
      {"F1", sim::ModelForId("0410"), true},
      {"F4", sim::ModelForId("0413"), true},
      {"G0 with its option word", sim::ModelForId("0466"), true},
      {"L1, words apart", sim::ModelForId("0416"), true},
      {"L5", sim::ModelForId("0472"), true},
      {"read-out protection", WithReadoutProtection(sim::ModelForId("0410")), true},
      {"no unique ID", sim::ModelForId("011103"), false},
  };
  uint64_t seed = 1;
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.chip.unique_id = sim::RandomUniqueId(++seed);
    SimRig rig(c.chip, kBenchLine);
    rig.LoadImage(TestImage(c.chip.flash_base, 2048));
    rig.seq.ReadUniqueId = true;
    rig.Start();
    ASSERT_TRUE(rig.RunToEnd(kRunLimitUs));
    EXPECT_EQ(rig.view.Status(), "Done");
    EXPECT_TRUE(rig.FlashHoldsImage());
    std::string expected;
    if (c.has_id) {
      for (unsigned char b : c.chip.unique_id) {
        expected += "0123456789abcdef"[b >> 4];
        expected += "0123456789abcdef"[b & 0xF];
      }
    }
    EXPECT_EQ(rig.seq.UniqueIdHex, expected);
  }
}

TEST(FullRunUniqueId, RefusedReadGivesNoIdAndTheRunGoesOn) {
  sim::ChipModel chip = sim::ModelForId("0410");
  chip.uid_address = 0;  // nothing readable where the table says the ID is
  SimRig rig(chip, kBenchLine);
  rig.LoadImage(TestImage(0x08000000, 512));
  rig.seq.ReadUniqueId = true;
  rig.Start();
  ASSERT_TRUE(rig.RunToEnd(kRunLimitUs));
  EXPECT_EQ(rig.view.Status(), "Done");
  EXPECT_TRUE(rig.FlashHoldsImage());
  EXPECT_EQ(rig.seq.UniqueIdHex, "");
}

// Records that continue each other join into writes of up to 256 bytes: fewer turns, the same
// flash, on a chip with 16-byte write units too.
TEST(FullRunJoinedRecords, WritesOf256BytesFromRecordsOf128) {
  for (const char* id : {"0410", "0472"}) {
    SCOPED_TRACE(id);
    SimRig rig(sim::ModelForId(id), kBenchLine);
    rig.srec.LoadFromText(TestImage(0x08000000, 4096 + 40));
    rig.srec.SaveToLines(rig.records, 128);
    rig.seq.MaxWriteBytes = 256;
    rig.Start();
    ASSERT_TRUE(rig.RunToEnd(kRunLimitUs));
    EXPECT_EQ(rig.view.Status(), "Done");
    EXPECT_TRUE(rig.FlashHoldsImage());
    EXPECT_EQ(rig.target->counters().commands[kCmdWriteMemory], 4096u / 256 + 1);
  }
}

// Asked to, a verified run ends with Go to the flash base, so the new firmware starts.
TEST(FullRunGo, VerifiedRunStartsTheFirmware) {
  SimRig rig(sim::ModelForId("0466"), kBenchLine);
  rig.LoadImage(TestImage(0x08000000, 1024));
  rig.seq.GoAfterProgramming = true;
  rig.Start();
  ASSERT_TRUE(rig.RunToEnd(kRunLimitUs));
  EXPECT_EQ(rig.view.Status(), "Done");
  EXPECT_EQ(rig.view.counter, 1);
  EXPECT_TRUE(rig.FlashHoldsImage());
  EXPECT_TRUE(rig.seq.GoStarted);
  EXPECT_TRUE(rig.target->Running());
}

// Held before programming, a run erases (and reads the unique ID when asked) and then sends
// nothing, retries included, until the owner releases it; then it programs what the records
// hold by then.
TEST(FullRunHold, NothingIsWrittenUntilTheOwnerReleasesTheRun) {
  for (const bool unique_id : {false, true}) {
    SCOPED_TRACE(unique_id ? "with unique ID" : "without unique ID");
    SimRig rig(sim::ModelForId("0410"), kBenchLine);
    rig.LoadImage(TestImage(0x08000000, 1024));
    rig.seq.ReadUniqueId = unique_id;
    rig.seq.HoldBeforeProgramming = true;
    rig.Start();
    ASSERT_TRUE(rig.RunUntil([&] { return rig.seq.Held(); }, kRunLimitUs));
    const uint64_t sent = rig.target->counters().bytes_to_target;
    rig.RunFor(10'000'000);
    EXPECT_EQ(rig.target->counters().bytes_to_target, sent) << "silent while held";
    EXPECT_EQ(rig.target->counters().commands[kCmdWriteMemory], 0u);
    EXPECT_EQ(rig.seq.UniqueIdHex.empty(), !unique_id);
    // The owner changes the records during the hold: the new ones are programmed.
    rig.LoadImage(TestImage(0x08000000, 512));
    rig.seq.ReleaseHold();
    ASSERT_TRUE(rig.RunToEnd(kRunLimitUs));
    EXPECT_EQ(rig.view.Status(), "Done");
    EXPECT_EQ(rig.view.progress_max, static_cast<int32_t>(rig.records.size()));
    EXPECT_TRUE(rig.FlashHoldsImage());
  }
}

TEST(FullRunProtect, ProtectOnlyBootloaderSetsReadoutProtection) {
  SimRig rig(sim::ProtectOnlyModel("0410"), kBenchLine);
  rig.LoadImage(TestImage(0x08000000, 1024));
  rig.Start();
  ASSERT_TRUE(rig.RunToEnd(kRunLimitUs));
  PrintRun("F1 0410, protect only", rig);
  // The command set is asked for twice before the chip is protected.
  EXPECT_EQ(rig.view.StatusPath(),
            (std::vector<std::string>{"Connecting", "Checking version", "Getting ID",
                                      "Checking version", "Getting ID", "Code Protect", "Done"}));
  EXPECT_EQ(rig.view.counter, 1);
  EXPECT_EQ(rig.view.Title(), "Velta Programmer");
  EXPECT_TRUE(rig.target->ReadoutProtected());
  EXPECT_EQ(rig.target->counters().commands[0x82], 1u);
  EXPECT_EQ(rig.target->counters().commands[0x31], 0u);
}

// A flash cell that keeps its erased value whatever is written: the write is acknowledged and
// only the read-back shows it. The run ends with "Error" and sends nothing more.
TEST(FullRunMismatch, WriteThatDoesNotTakeEndsWithError) {
  sim::FaultPlan faults;
  faults.stuck_cells.push_back({0x08000085, 0xFF});  // third record, the image writes < 0x80
  SimRig rig(sim::ModelForId("0410"), kBenchLine, faults);
  rig.LoadImage(TestImage(0x08000000, 1024));
  rig.Start();
  ASSERT_TRUE(rig.RunToEnd(kRunLimitUs));
  PrintRun("F1 0410, write does not take", rig);
  EXPECT_EQ(rig.view.StatusPath(),
            (std::vector<std::string>{"Connecting", "Checking version", "Getting ID", "Erase",
                                      "Erasing...", "Program + Verify", "Error"}));
  EXPECT_EQ(rig.view.statuses[rig.view.statuses.size() - 2], "Program + Verify 0x08000080");
  ASSERT_EQ(rig.view.outcomes.size(), 1u);
  EXPECT_EQ(rig.view.outcomes[0].kind, RunOutcome::kMismatch);
  EXPECT_EQ(rig.view.outcomes[0].address, 0x08000080u);
  EXPECT_EQ(rig.view.Title(), "Velta Programmer");
  EXPECT_EQ(rig.view.counter, 0);
  const std::string& flash = rig.target->Flash();
  EXPECT_EQ(static_cast<uint8_t>(flash[0x85]), 0xFF);
  EXPECT_EQ(flash.substr(0xC0, 0x100), std::string(0x100, '\xFF')) << "nothing after it";
  const uint64_t sent = rig.target->counters().bytes_to_target;
  rig.RunFor(10'000'000);
  EXPECT_EQ(rig.target->counters().bytes_to_target, sent);
  EXPECT_EQ(rig.view.Status(), "Error");
}

TEST(FullRunNoChip, ConnectingOnceASecondForever) {
  SimRig rig;
  rig.Start();
  rig.RunFor(10'000'000);
  EXPECT_EQ(rig.line.TakeHex(), "7F 7F 7F 7F 7F 7F 7F 7F 7F 7F 7F");
  EXPECT_EQ(rig.view.statuses, std::vector<std::string>(11, "Connecting"));
  EXPECT_EQ(rig.seq.State, stConnect);
  EXPECT_EQ(rig.view.counter, 0);
}

// The operator swaps the board in the middle of programming (the new chip comes up in its
// bootloader) and presses Start: the new run begins at once and programs the new chip.
TEST(FullRunRestart, StartDuringProgrammingBeginsANewRun) {
  SimRig rig(sim::ModelForId("0410"), kBenchLine);
  rig.LoadImage(TestImage(0x08000000, 3000));
  rig.Start();
  ASSERT_TRUE(rig.RunUntil(
      [&] { return rig.seq.State == stProgram && rig.seq.Step == 10 && rig.seq.SubStep == 2; },
      kRunLimitUs));
  rig.line.TakeHex();
  rig.target->PowerCycle(rig.clock.now_us);
  rig.RunFor(5'000);  // the new chip's bootloader is listening
  rig.Start();
  EXPECT_EQ(rig.line.TakeHex(), "7F") << "the new run starts at once";
  EXPECT_EQ(rig.view.Status(), "Connecting");
  ASSERT_TRUE(rig.RunToEnd(kRunLimitUs));
  PrintRun("F1 0410, Start pressed mid-run", rig);
  EXPECT_EQ(rig.view.Status(), "Done");
  EXPECT_EQ(rig.view.counter, 1);
  EXPECT_TRUE(rig.FlashHoldsImage());
  std::vector<std::string> twice = kProgramPath;
  twice.pop_back();
  twice.insert(twice.end(), kProgramPath.begin(), kProgramPath.end());
  EXPECT_EQ(rig.view.StatusPath(), twice);
}

// The port fails for three seconds in the middle of programming (WriteByte throws, as after a
// change of port): each failed send ends its event with an error, the step stays where it was,
// and once the port works again the next tick sends the frame and the run completes.
TEST(FullRunPortFailure, RunResumesWhenThePortWorksAgain) {
  SimRig rig(sim::ModelForId("0410"), kBenchLine);
  rig.LoadImage(TestImage(0x08000000, 3000));
  rig.Start();
  ASSERT_TRUE(
      rig.RunUntil([&] { return rig.seq.State == stProgram && rig.seq.Step == 20; }, kRunLimitUs));
  rig.line.writes_before_failure = 0;
  rig.RunFor(3'000'000);
  EXPECT_EQ(rig.errors.size(), 3u) << "the send in hand, then a tick each second";
  EXPECT_EQ(rig.seq.State, stProgram);
  EXPECT_EQ(rig.seq.Step, 20);
  rig.line.writes_before_failure = -1;
  ASSERT_TRUE(rig.RunToEnd(kRunLimitUs));
  PrintRun("F1 0410, port fails for 3 s", rig);
  EXPECT_EQ(rig.view.Status(), "Done");
  EXPECT_EQ(rig.view.counter, 1);
  EXPECT_TRUE(rig.FlashHoldsImage());
}

// The firmware the program carries (demo firmware for an F103), loaded as the window loads it.
TEST(FullRunEmbeddedImage, ProgramsTheCarriedFirmware) {
  std::ifstream file(VELTA_EMBEDDED_IMAGE, std::ios::binary);
  ASSERT_TRUE(file) << VELTA_EMBEDDED_IMAGE;
  const std::string compressed{std::istreambuf_iterator<char>(file), {}};
  SimRig rig(sim::ModelForId("0410"), kBenchLine);
  LoadImageRecords(compressed, rig.srec, rig.records);
  ASSERT_FALSE(rig.records.empty());
  rig.Start();
  ASSERT_TRUE(rig.RunToEnd(kRunLimitUs));
  PrintRun("F1 0410, embedded firmware", rig);
  EXPECT_EQ(rig.view.StatusPath(), kProgramPath);
  EXPECT_EQ(rig.view.counter, 1);
  EXPECT_TRUE(rig.FlashHoldsImage());
  std::printf("[ run      ] embedded firmware: %zu records\n", rig.records.size());
}

}  // namespace
}  // namespace velta::test
