// Runs of the operations other than programming (info, read, verify, erase, unprotect) and of
// programming with read-out protection at the end, against the bench target simulator.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <optional>
#include <string>

#include "chip_model.h"
#include "convert.h"
#include "harness.h"
#include "sim_rig.h"
#include "unique_id.h"

namespace velta::test {
namespace {

const sim::LineModel kBenchLine{115200, 1.0};
// Two minutes in microseconds. A run still going when it is spent fails the ASSERT on RunToEnd, so
// a hung state machine ends as a failed test.
constexpr uint64_t kRunLimitUs = 120'000'000;

// `size` bytes that hold every value, ACK and NACK included, and never repeat in 256.
std::string Pattern(uint32_t size) {
  std::string bytes(size, '\0');
  // 7 is odd, so i * 7 passes through all 256 values once in each block of 256. Adding i >> 8
  // shifts each block by one: byte 0 is 0x00, byte 1 is 0x07, byte 256 is 0x01. Data taken from a
  // neighbouring page therefore compares as different. The pattern as a whole repeats after 64
  // KiB.
  for (uint32_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + (i >> 8)) & 0xFF);
  return bytes;
}

// The bytes of the page store from `base`, `size` of them, erased where it holds nothing.
std::string FlashOf(const TSrecFile& srec, uint32_t base, uint32_t size) {
  std::string flash(size, '\xFF');
  for (const std::string& entry : srec.Pages()) {
    // The key holds the page address in hex without its low byte, so the shift by 8 restores it.
    // An entry that yields 0 lies below a flash base such as 0x08000000 and is skipped by the next
    // line.
    const uint32_t page = HexToIntDef(entry.substr(0, TSrecFile::kKeySize), 0) << 8;
    // The order matters: page - base is unsigned and would wrap for a page below base, so that
    // case is ruled out first.
    if (page < base || page - base >= size) continue;
    // The inserted text is clipped to the room left, and replace() itself stops at the end of the
    // string, so the result keeps exactly `size` bytes even when the last page reaches past it.
    flash.replace(page - base, TSrecFile::kPageSize,
                  entry.substr(TSrecFile::kKeySize,
                               std::min<size_t>(TSrecFile::kPageSize, size - (page - base))));
  }
  return flash;
}

// An image of `size` bytes at `address` in records of 32 bytes.
std::string ImageText(uint32_t address, const std::string& data) {
  std::string text;
  // substr shortens the last record when the size is no multiple of 32: 2000 bytes give 62 full
  // records and one of 16. Empty data gives an empty text. No header or end record is added.
  for (size_t at = 0; at < data.size(); at += 32)
    text += S3Line(address + static_cast<uint32_t>(at), data.substr(at, 32)) + "\r\n";
  return text;
}

// A chip that already holds data when the run starts. The flash text may be shorter than the
// chip's flash, as when a test fills 4096 bytes of 128 KiB.
sim::ChipModel Prefilled(const std::string& id, std::string flash, bool rdp = false) {
  sim::ChipModel m = sim::ModelForId(id);
  m.initial_flash = std::move(flash);
  m.rdp = rdp;
  return m;
}

// Also true for an empty string, so it says nothing about the size of the flash.
bool AllErased(const std::string& flash) {
  return flash.find_first_not_of('\xFF') == std::string::npos;
}

// Sums the commands that change flash or protection: Write Memory, Erase, Extended Erase, Readout
// Protect and Readout Unprotect. Zero shows that an operation meant only to look sent none of
// them, which comparing flash contents alone could not show.
uint64_t Writes(const SimRig& rig) {
  const sim::Counters c = rig.target->counters();
  return c.commands[0x31] + c.commands[0x43] + c.commands[0x44] + c.commands[0x82] +
         c.commands[0x92];
}

struct ReadCase {
  const char* name;
  const char* chip;
  std::optional<uint32_t> offset;  // from the flash base; unset: the whole flash
  // Unset: from the offset up to the end of the flash.
  std::optional<uint32_t> length;
  sim::FaultPlan faults;
};

class OperationRead : public testing::TestWithParam<ReadCase> {};

TEST_P(OperationRead, GivesTheFlashAsItIs) {
  const ReadCase& c = GetParam();
  const sim::ChipModel chip = sim::ModelForId(c.chip);
  // The last 1000 bytes are 0xFF, and the read has to return them too instead of stopping at the
  // last byte with data.
  const std::string flash = Pattern(chip.flash_size - 1000);  // the end stays erased
  SimRig rig(Prefilled(c.chip, flash), kBenchLine, c.faults);
  rig.seq.Mode = Operation::kRead;
  // Without an offset ReadStart stays unset, and the sequencer has to find the start itself once
  // it knows the chip. The check on ReadAddress below covers that choice.
  if (c.offset) rig.seq.ReadStart = chip.flash_base + *c.offset;
  rig.seq.ReadLength = c.length;
  rig.Start();
  ASSERT_TRUE(rig.RunToEnd(kRunLimitUs)) << "still in state " << int{rig.seq.State};
  EXPECT_EQ(rig.view.Status(), "Done") << rig.seq.FailureText;
  EXPECT_EQ(rig.view.PhaseMismatch(), "");
  // The expected bytes come from the target after the run, not from `flash`, because only the
  // target's copy includes the erased tail.
  const std::string& whole = rig.target->Flash();
  const uint32_t offset = c.offset.value_or(0);
  const std::string expected = whole.substr(offset, c.length.value_or(chip.flash_size - offset));
  EXPECT_EQ(rig.seq.ReadAddress, chip.flash_base + offset);
  EXPECT_EQ(rig.seq.ReadData.size(), expected.size());
  // Compared inside EXPECT_TRUE, so a mismatch does not print two whole flash images. The size
  // check above already tells a short read from a wrong one.
  EXPECT_TRUE(rig.seq.ReadData == expected);
  EXPECT_EQ(Writes(rig), 0u);
}

sim::FaultPlan LostAnswerByte() {
  sim::FaultPlan f;
  // A read of 20000 bytes returns far more than 3000 bytes, so the loss does fall within the run.
  // The case passes the same checks as the others: the sequencer must recover the block without a
  // gap or a shift in the data.
  f.to_host.drop_nth = 3000;  // inside the data of a block
  return f;
}

// The odd range covers offsets 0x103 to 0x3BE; as one Read Memory gives at most 256 bytes, its 700
// bytes need three reads, the last one short. Offset 0x1F000 leaves 0x1000 bytes: 3096 of pattern
// and 1000 erased. The prefix makes the suite Ranges/OperationRead, which keeps it apart from the
// plain OperationRead tests below.
INSTANTIATE_TEST_SUITE_P(
    Ranges, OperationRead,
    testing::Values(ReadCase{"G030 whole flash", "0466", {}, {}, {}},
                    ReadCase{"F1 odd range across blocks", "0410", 0x103, 700, {}},
                    ReadCase{"F1 from an offset to the end", "0410", 0x1F000, {}, {}},
                    ReadCase{"F1 a byte lost on the line", "0410", 0, 20000, LostAnswerByte()}),
    [](const auto& info) {
      // GoogleTest accepts only letters, digits and underscores here, so "G030 whole flash"
      // becomes "G030_whole_flash". The cast matters because isalnum is undefined for negative
      // char values.
      std::string name = info.param.name;
      for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });

// Lifting the protection would erase the flash, so a read must stop with an error instead: no
// data, protection still on, and no unprotect command sent.
TEST(OperationRead, ProtectedChipIsAnErrorThatSaysSo) {
  SimRig rig(Prefilled("0410", Pattern(4096), true), kBenchLine);
  rig.seq.Mode = Operation::kRead;
  rig.Start();
  ASSERT_TRUE(rig.RunToEnd(kRunLimitUs));
  EXPECT_EQ(rig.view.Status(), "Error");
  EXPECT_NE(rig.seq.FailureText.find("read-out protection is on"), std::string::npos)
      << rig.seq.FailureText;
  EXPECT_TRUE(rig.seq.ReadData.empty());
  EXPECT_TRUE(rig.target->ReadoutProtected());
  EXPECT_EQ(Writes(rig), 0u);
}

// The range starts at the first address after the flash, 0x08000000 + 0x20000, and this request
// does go to the chip, whose refusal becomes the error text. The read case in FlashFit below
// differs: it starts inside the flash, runs over its end and is refused without asking the chip.
TEST(OperationRead, RangeTheChipRefusesNamesIt) {
  SimRig rig(sim::ModelForId("0410"), kBenchLine);
  rig.seq.Mode = Operation::kRead;
  rig.seq.ReadStart = 0x08020000;  // just past the 128 KiB flash, outside it altogether
  rig.seq.ReadLength = 0x100;
  rig.Start();
  ASSERT_TRUE(rig.RunToEnd(kRunLimitUs));
  EXPECT_EQ(rig.view.Status(), "Error");
  EXPECT_EQ(rig.seq.FailureText, "the chip refuses to read 256 bytes at 0x08020000");
}

// An image, or a range to read, that does not lie in the identified chip's flash ends the run
// in "Error" before anything is erased, written or read: the board keeps what it held.
TEST(FlashFit, ImageOrRangeOutsideTheFlashIsRefusedBeforeTouchingTheChip) {
  struct Case {
    const char* name;
    Operation mode;
    uint32_t image_at, image_size;  // image_size 0: no image
    std::optional<uint32_t> read_start, read_length;
    const char* reason;
  };
  // The end in a message is the first address after the data, while the flash range in brackets
  // includes its last byte. 200000 is 0x30D40, hence 0x08030D40; 0x0801FF00 + 0x200 gives
  // 0x08020100. The image below the base ends at 0x08000100, so it overlaps the flash and is still
  // refused for its start.
  const Case cases[] = {
      {"200 kB image",
       Operation::kProgram,
       0x08000000,
       200000,
       {},
       {},
       "image ends at 0x08030D40, past the 128 KiB flash (0x08000000-0x0801FFFF)"},
      {"image below the base",
       Operation::kProgram,
       0x07FFFF00,
       512,
       {},
       {},
       "image starts at 0x07FFFF00, before the 128 KiB flash (0x08000000-0x0801FFFF)"},
      {"verify of a 200 kB image",
       Operation::kVerify,
       0x08000000,
       200000,
       {},
       {},
       "image ends at 0x08030D40, past the 128 KiB flash (0x08000000-0x0801FFFF)"},
      {"read past the end", Operation::kRead, 0, 0, 0x0801FF00, 0x200,
       "range ends at 0x08020100, past the 128 KiB flash (0x08000000-0x0801FFFF)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = Pattern(4096);
    SimRig rig(Prefilled("0410", before), kBenchLine);
    if (c.image_size != 0) rig.LoadImage(ImageText(c.image_at, Pattern(c.image_size)));
    rig.seq.Mode = c.mode;
    rig.seq.ReadStart = c.read_start;
    rig.seq.ReadLength = c.read_length;
    rig.Start();
    ASSERT_TRUE(rig.RunToEnd(kRunLimitUs));
    EXPECT_EQ(rig.view.Status(), "Error");
    EXPECT_EQ(rig.seq.FailureText, c.reason);
    ASSERT_EQ(rig.view.outcomes.size(), 1u);
    EXPECT_EQ(rig.view.outcomes[0].reason, c.reason);
    EXPECT_EQ(Writes(rig), 0u);
    // Not one Read Memory went out, so the decision rests on the chip's identification alone and
    // comes before the unique ID or any flash is read.
    EXPECT_EQ(rig.target->counters().commands[kCmdReadMemory], 0u);
    EXPECT_EQ(rig.target->Flash().substr(0, before.size()), before);
  }
}

TEST(OperationVerify, GoodBoardIsDoneAndOneFlippedByteIsNamed) {
  const std::string data = Pattern(3000);
  // This rig is never started. It only turns the image text into the page store, from which
  // FlashOf builds what a correctly programmed board holds.
  SimRig loader;
  loader.LoadImage(ImageText(0x08000400, data));
  std::string flash = FlashOf(loader.srec, 0x08000000, 128 * 1024);

  // The order counts: `flash` outlives each pass, so the good board has to come before the one
  // with the flipped bit.
  for (const bool flipped : {false, true}) {
    // 0x400 is the image's offset in flash and 2345 the byte within the image: 1024 + 2345 = 3369
    // = 0xD29, the address expected in the failure text.
    if (flipped) flash[0x400 + 2345] ^= 0x10;
    SimRig rig(Prefilled("0410", flash), kBenchLine);
    rig.LoadImage(ImageText(0x08000400, data));
    rig.seq.Mode = Operation::kVerify;
    rig.Start();
    ASSERT_TRUE(rig.RunToEnd(kRunLimitUs));
    // Holds in both passes: the comparison goes on past a difference, and it counts only the 3000
    // image bytes, not the padding of partly filled pages.
    EXPECT_EQ(rig.seq.VerifiedBytes, data.size());
    EXPECT_EQ(rig.seq.UniqueIdHex, UniqueIdText(rig.target->Chip().unique_id));
    EXPECT_EQ(Writes(rig), 0u);
    EXPECT_EQ(rig.target->Flash(), flash);
    EXPECT_EQ(rig.view.PhaseMismatch(), "");
    if (!flipped) {
      EXPECT_EQ(rig.view.Status(), "Done") << rig.seq.FailureText;
      EXPECT_EQ(rig.seq.DifferingBytes, 0u);
    } else {
      EXPECT_EQ(rig.view.Status(), "Error");
      EXPECT_EQ(rig.seq.FailureText, "differs from the image at 0x08000D29 (1 byte differs)");
    }
  }
}

// 0x55 never equals the erased value 0xFF, so all 600 bytes differ. The text names only the first
// address but gives the full count.
TEST(OperationVerify, BlankBoardCountsEveryDifferingByte) {
  SimRig rig(sim::ModelForId("0466"), kBenchLine);
  rig.LoadImage(ImageText(0x08000100, std::string(600, '\x55')));
  rig.seq.Mode = Operation::kVerify;
  rig.Start();
  ASSERT_TRUE(rig.RunToEnd(kRunLimitUs));
  EXPECT_EQ(rig.seq.FailureText, "differs from the image at 0x08000100 (600 bytes differ)");
}

// The chip ID comes from Get ID, which works on a protected chip. The unique ID and option word
// have to be read from memory, so under protection they stay empty and unset, and the run still
// ends in "Done".
TEST(OperationInfo, ProtectionStateUniqueIdAndOptionWord) {
  for (const bool rdp : {false, true}) {
    sim::ChipModel chip = sim::ModelForId("0466");
    chip.rdp = rdp;
    chip.option_word = 0xDEFFE1AA;
    SimRig rig(chip, kBenchLine);
    rig.seq.Mode = Operation::kInfo;
    rig.Start();
    ASSERT_TRUE(rig.RunToEnd(kRunLimitUs));
    EXPECT_EQ(rig.view.Status(), "Done");
    EXPECT_EQ(rig.view.PhaseMismatch(), "");
    EXPECT_EQ(rig.seq.ChipIdHex, "0466");
    EXPECT_EQ(rig.seq.ReadoutProtected, rdp);
    if (rdp) {
      EXPECT_EQ(rig.seq.UniqueIdHex, "");
      EXPECT_FALSE(rig.seq.OptionWordRead.has_value());
    } else {
      EXPECT_EQ(rig.seq.UniqueIdHex, UniqueIdText(chip.unique_id));
      EXPECT_EQ(rig.seq.OptionWordRead, 0xDEFFE1AAu);
    }
    EXPECT_EQ(Writes(rig), 0u);
    EXPECT_EQ(rig.target->ReadoutProtected(), rdp);
  }
}

TEST(OperationInfo, OneRefusalOnTheLineIsNotProtection) {
  sim::FaultPlan faults;
  // Only that one command is refused. The sequencer must try again before it concludes that the
  // chip is protected; the 24 hex digits below are the full 12-byte unique ID, which shows that
  // the repeated read went through.
  faults.nack_command = 3;  // Get, Get ID, then the first Read Memory
  SimRig rig(sim::ModelForId("0410"), kBenchLine, faults);
  rig.seq.Mode = Operation::kInfo;
  rig.Start();
  ASSERT_TRUE(rig.RunToEnd(kRunLimitUs));
  EXPECT_EQ(rig.view.Status(), "Done");
  EXPECT_FALSE(rig.seq.ReadoutProtected);
  EXPECT_EQ(rig.seq.UniqueIdHex.size(), 24u);
}

TEST(OperationInfo, CommandNames) {
  EXPECT_EQ(BootloaderCommandName(0x11), "Read Memory");
  EXPECT_EQ(BootloaderCommandName(0x92), "Readout Unprotect");
  // A code without a name is given as its hex value, so a message can still identify the command.
  EXPECT_EQ(BootloaderCommandName(0x99), "0x99");
}

// Each command byte is followed by its complement. In the listed erase, 00 07 is the number of
// sectors less one, then come sectors 0 to 7 in two bytes each, then the XOR of all those bytes:
// the sector numbers cancel out and leave 07.
TEST(OperationErase, WholeFlashByMassEraseOrPlan) {
  struct Case {
    const char* chip;
    const char* frame;  // the erase as sent
  } cases[] = {
      {"0410", "43 BC FF 00"},
      // F411: all eight sectors of its 512 KiB, listed.
      {"0431", "44 BB 00 07 00 00 00 01 00 02 00 03 00 04 00 05 00 06 00 07 07"},
  };
  for (const Case& c : cases) {
    SimRig rig(Prefilled(c.chip, Pattern(200000)), kBenchLine);
    rig.seq.Mode = Operation::kErase;
    rig.Start();
    ASSERT_TRUE(rig.RunToEnd(kRunLimitUs)) << c.chip;
    EXPECT_EQ(rig.view.Status(), "Done") << c.chip;
    EXPECT_TRUE(AllErased(rig.target->Flash())) << c.chip;
    EXPECT_NE(BytesToHex(rig.line.bytes, true).find(c.frame), std::string::npos) << c.chip;
  }
}

// Erase mode only points to the unprotect operation in its error text. It must not send 0x92
// itself, unlike a programming run, which answers a refused erase that way.
TEST(OperationErase, ProtectedChipIsRefusedAndKeepsItsFlash) {
  SimRig rig(Prefilled("0410", Pattern(4096), true), kBenchLine);
  rig.seq.Mode = Operation::kErase;
  rig.Start();
  ASSERT_TRUE(rig.RunToEnd(kRunLimitUs));
  EXPECT_EQ(rig.view.Status(), "Error");
  EXPECT_NE(rig.seq.FailureText.find("unprotect"), std::string::npos);
  EXPECT_EQ(rig.target->counters().commands[0x92], 0u);
  EXPECT_TRUE(rig.target->ReadoutProtected());
  EXPECT_EQ(rig.target->Flash().substr(0, 4096), Pattern(4096));
}

// The chip erases its flash itself when protection is removed. One 0x92 and no 0x43 show that the
// erased flash is the result of that command.
TEST(OperationUnprotect, RemovesProtectionAndErases) {
  SimRig rig(Prefilled("0410", Pattern(4096), true), kBenchLine);
  rig.seq.Mode = Operation::kUnprotect;
  rig.Start();
  ASSERT_TRUE(rig.RunToEnd(kRunLimitUs));
  EXPECT_EQ(rig.view.PhaseMismatch(), "");
  EXPECT_EQ(rig.view.Status(), "Done");
  EXPECT_FALSE(rig.target->ReadoutProtected());
  EXPECT_TRUE(AllErased(rig.target->Flash()));
  EXPECT_EQ(rig.target->counters().commands[0x92], 1u);
  EXPECT_EQ(rig.target->counters().commands[0x43], 0u);
}

// Mode is left at its default, which programs the image.
TEST(ProgramProtect, ProtectsOnlyAfterEveryRecordVerified) {
  SimRig rig(sim::ModelForId("0466"), kBenchLine);
  rig.LoadImage(ImageText(0x08000000, Pattern(2000)));
  rig.seq.ProtectAfterProgramming = true;
  rig.Start();
  ASSERT_TRUE(rig.RunToEnd(kRunLimitUs));
  EXPECT_EQ(rig.view.PhaseMismatch(), "");
  EXPECT_EQ(rig.view.Status(), "Done");
  EXPECT_TRUE(rig.seq.ProtectDone);
  EXPECT_TRUE(rig.target->ReadoutProtected());
  EXPECT_TRUE(rig.FlashHoldsImage());
  const std::vector<std::string> path = rig.view.StatusPath();
  // Guards the index below, which would wrap for a path of fewer than two entries. Protection has
  // to be the last step before the final status.
  ASSERT_GE(path.size(), 2u);
  EXPECT_EQ(path[path.size() - 2], "Code Protect");
  EXPECT_EQ(rig.target->counters().commands[0x82], 1u);

  // A failed read-back never reaches the protect step.
  sim::FaultPlan faults;
  // Offset 0x85 is 133, and 133 * 7 = 0x3A3, so the image wants 0xA3 there. The cell keeps 0xFF,
  // and the read-back must notice.
  faults.stuck_cells.push_back({0x08000085, 0xFF});
  SimRig bad(sim::ModelForId("0410"), kBenchLine, faults);
  bad.LoadImage(ImageText(0x08000000, Pattern(2000)));
  bad.seq.ProtectAfterProgramming = true;
  bad.Start();
  ASSERT_TRUE(bad.RunToEnd(kRunLimitUs));
  EXPECT_EQ(bad.view.Status(), "Error");
  EXPECT_FALSE(bad.seq.ProtectDone);
  // A board that failed must stay open, so that it can be read and programmed again without an
  // unprotect.
  EXPECT_FALSE(bad.target->ReadoutProtected());
}

}  // namespace
}  // namespace velta::test
