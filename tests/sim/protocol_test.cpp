// Byte-exact exchanges with the simulated bootloader.
#include <gtest/gtest.h>

#include <stdexcept>

#include "sim_test_util.h"
#include "target_sim.h"

namespace velta::sim {
namespace {

using testing::Host;
using testing::WithXor;

struct Step {
  const char* sent;
  const char* answer;
};

// Runs steps against a fresh chip, each reply compared byte for byte.
void RunSteps(const ChipModel& chip, std::initializer_list<Step> steps) {
  // The steps share this one chip, so a step depends on the state the earlier ones left, starting
  // with the sync.
  TargetSim sim(chip);
  Host host(sim);
  for (const Step& step : steps) EXPECT_EQ(host.Send(step.sent), step.answer) << step.sent;
}

TEST(SimProtocol, SyncIgnoresNoiseAndNacksSecondSync) {
  RunSteps(ModelForId("0410"), {
                                   {"00 12 FF", ""},  // before 0x7F: the chip is deaf
                                   {"7F", "79"},
                                   {"7F 00", "1F"},  // a further 0x7F is a command code
                                   {"7F 80", "1F"},  // ... and not a known one
                                   {"7F", ""},       // waits for a complement
                                   {"7F", "1F"},
                                   {"01 FE", "79 22 00 00 79"},
                               });
}

// The byte after the ACK is the number of bytes that follow, less one, not counting the last ACK.
// 0B means 12: the version 22 and eleven command codes. Without an erase command it drops to 0A.
TEST(SimProtocol, GetListsTheFamilyCommands) {
  RunSteps(ModelForId("0410"),
           {{"7F", "79"}, {"00 FF", "79 0B 22 00 01 02 11 21 31 43 63 73 82 92 79"}});
  RunSteps(ModelForId("0460"),
           {{"7F", "79"}, {"00 FF", "79 0B 31 00 01 02 11 21 31 44 63 73 82 92 79"}});
  RunSteps(ProtectOnlyModel(),
           {{"7F", "79"}, {"00 FF", "79 0A 22 00 01 02 11 21 31 63 73 82 92 79"}});
}

TEST(SimProtocol, GetIdRepliesWithTheModelIdBytes) {
  struct Case {
    const char* id_text;
    const char* reply;
  };
  // The length byte is the number of ID bytes less one: 04 10 gives 01, and 06 41 00 41 gives 03.
  for (const Case& c :
       {Case{"0410", "79 01 04 10 79"}, Case{"0495", "79 01 04 95 79"},
        Case{"06410041", "79 03 06 41 00 41 79"}, Case{"011103", "79 02 01 11 03 79"}}) {
    RunSteps(ModelForId(c.id_text), {{"7F", "79"}, {"02 FD", c.reply}});
  }
  // Changing id_bytes after the lookup shows that the reply is built from the model and not from
  // the catalogue text.
  ChipModel chip = ModelForId("0410");
  chip.id_bytes = HexToBytes("04 20 99", true);
  RunSteps(chip, {{"7F", "79"}, {"02 FD", "79 02 04 20 99 79"}});
}

TEST(SimProtocol, CatalogueHasEveryIdAndRejectsOthers) {
  // Adding or removing a catalogue entry means changing this number too.
  EXPECT_EQ(CatalogueIds().size(), 21u);
  for (const std::string& id : CatalogueIds()) {
    ChipModel chip = ModelForId(id);
    // `commands` holds the raw command codes as characters, so a search for one byte tells whether
    // the chip lists that command.
    const bool erase43 = chip.commands.find('\x43') != std::string::npos;
    const bool erase44 = chip.commands.find('\x44') != std::string::npos;
    EXPECT_NE(erase43, erase44) << id;  // one erase command, never both
    EXPECT_EQ(BytesToHex(chip.id_bytes, false), id);
    EXPECT_GT(chip.flash_size, 0u) << id;
    EXPECT_EQ(chip.has_option_word, id == "0460" || id == "0466") << id;
  }
  EXPECT_THROW(ModelForId("0411"), std::invalid_argument);
  EXPECT_THROW(ModelForId(""), std::invalid_argument);
}

TEST(SimProtocol, ModelsThatCannotBeServedAreRefused) {
  // Each entry spoils one field of a model that is otherwise valid, so a throw can be put down to
  // that field. The lambdas capture nothing, which lets them convert to plain function pointers.
  const std::vector<std::pair<const char*, void (*)(ChipModel&)>> broken = {
      {"no ID bytes", [](ChipModel& m) { m.id_bytes.clear(); }},
      {"no flash", [](ChipModel& m) { m.flash_size = 0; }},
      {"no page size", [](ChipModel& m) { m.page_size = 0; }},
      {"write alignment 0", [](ChipModel& m) { m.write_align = 0; }},
  };
  for (const auto& [name, breaks] : broken) {
    ChipModel chip = ModelForId("0410");
    breaks(chip);
    // The braces matter: TargetSim(chip) as a statement would declare a new variable named chip.
    EXPECT_THROW(TargetSim{chip}, std::invalid_argument) << name;
  }
}

// Every refusal leaves the chip ready for the next command, which Get Version shows.
TEST(SimProtocol, NackCasesKeepTheChipInStep) {
  struct Case {
    const char* name;
    const char* chip;
    std::vector<std::pair<std::string, std::string>> steps;  // sent, answer
  };
  const std::string addr_ok = WithXor("08 00 00 00");
  // The refused frame is the last step of each case, and the steps before it are ACKed to reach
  // the right stage. For the read across the end, 07 asks for 8 bytes from 0801FFFC, which would
  // run up to 08020003, beyond the last flash address 0801FFFF. For the write checksum, the XOR of
  // 03 01 02 03 04 is 07, not the 00 sent.
  const std::vector<Case> cases = {
      {"bad complement", "0410", {{"11 EF", "1F"}}},
      {"unknown code", "0410", {{"03 FC", "1F"}}},
      {"unlisted erase", "0410", {{"44 BB", "1F"}}},
      {"unlisted erase 43", "0460", {{"43 BC", "1F"}}},
      {"address checksum", "0410", {{"11 EE", "79"}, {"08 00 00 00 00", "1F"}}},
      {"address below flash", "0410", {{"11 EE", "79"}, {"00 00 00 00 00", "1F"}}},
      {"address past flash", "0410", {{"11 EE", "79"}, {WithXor("08 02 00 00"), "1F"}}},
      {"read count complement", "0410", {{"11 EE", "79"}, {addr_ok, "79"}, {"03 FB", "1F"}}},
      {"read across the end",
       "0410",
       {{"11 EE", "79"}, {WithXor("08 01 FF FC"), "79"}, {"07 F8", "1F"}}},
      {"write checksum", "0410", {{"31 CE", "79"}, {addr_ok, "79"}, {"03 01 02 03 04 00", "1F"}}},
      {"write length not 4n",
       "0410",
       {{"31 CE", "79"}, {addr_ok, "79"}, {WithXor("02 01 02 03"), "1F"}}},
      {"write misaligned on L4", "0462", {{"31 CE", "79"}, {WithXor("08 00 00 04"), "1F"}}},
      {"erase page out of range", "0410", {{"43 BC", "79"}, {WithXor("00 80"), "1F"}}},
      {"erase checksum", "0410", {{"43 BC", "79"}, {"00 01 00", "1F"}}},
      {"global erase pair", "0410", {{"43 BC", "79"}, {"FF 01", "1F"}}},
      {"ext erase checksum", "0460", {{"44 BB", "79"}, {"FF FF 01", "1F"}}},
      {"bank erase single bank", "0460", {{"44 BB", "79"}, {"FF FE 01", "1F"}}},
      {"ext erase page out of range", "0460", {{"44 BB", "79"}, {WithXor("00 00 00 40"), "1F"}}},
      {"go to the option word", "0460", {{"21 DE", "79"}, {WithXor("1F FF 78 00"), "1F"}}},
  };
  for (const Case& c : cases) {
    TargetSim sim(ModelForId(c.chip));
    Host host(sim);
    ASSERT_EQ(host.Send("7F"), "79");
    for (const auto& [sent, answer] : c.steps) EXPECT_EQ(host.Send(sent), answer) << c.name;
    // Compares the ACK alone, because the version byte differs between the chips: 22 on the 0410
    // and 31 on the 0460.
    EXPECT_EQ(host.Send("01 FE").substr(0, 2), "79") << c.name;
    // Exactly one NACK shows that the refused frame was consumed whole; leftover bytes read as a
    // command would add another.
    EXPECT_EQ(sim.counters().nacks, 1u) << c.name;
    // Flash starts out as all FF, so a refused write that still stored something would show here.
    EXPECT_EQ(sim.Flash(), std::string(sim.Chip().flash_size, '\xFF')) << c.name;
  }
}

TEST(SimProtocol, WriteKeepsTheAndOfOldAndNewAndReadShowsIt) {
  TargetSim sim(ModelForId("0410"));
  Host host(sim);
  const std::string addr = WithXor("08 00 01 00");
  host.Send("7F");
  EXPECT_EQ(host.Send("31 CE"), "79");
  EXPECT_EQ(host.Send(addr), "79");
  // The first byte is the data length less one, so 07 announces eight bytes. WithXor includes it
  // in the checksum.
  EXPECT_EQ(host.Send(WithXor("07 F0 F0 0F 0F 12 34 56 78")), "79");
  // Over data that was not erased: still ACKed, the flash keeps the AND.
  EXPECT_EQ(host.Send("31 CE"), "79");
  EXPECT_EQ(host.Send(addr), "79");
  // Worked through byte by byte: F0 & 0F = 00, F0 & FF = F0, 0F & FF = 0F and 0F & 00 = 00. The
  // last four bytes are not addressed and keep 12 34 56 78.
  EXPECT_EQ(host.Send(WithXor("03 0F FF FF 00")), "79");
  EXPECT_EQ(host.Send("11 EE"), "79");
  EXPECT_EQ(host.Send(addr), "79");
  EXPECT_EQ(host.Send("07 F8"), "79 00 F0 0F 00 12 34 56 78");
  EXPECT_EQ(sim.Flash().substr(0x100, 8), HexToBytes("00 F0 0F 00 12 34 56 78", true));
}

TEST(SimProtocol, HalfSentFrameWaitsForTheRest) {
  TargetSim sim(ModelForId("0410"));
  Host host(sim);
  host.Send("7F");
  host.Send("31 CE");
  host.Send(WithXor("08 00 00 00"));
  // 03 announces four data bytes and a checksum, and two data bytes have come, so the chip has
  // nothing to answer yet.
  EXPECT_EQ(host.Send("03 AA BB"), "");
  host.Wait(60'000'000);
  // The checksum covers both halves: AA ^ BB and CC ^ DD are both 11 and cancel out, which leaves
  // the length byte 03.
  EXPECT_EQ(host.Send("CC DD 03"), "79");
  EXPECT_EQ(sim.Flash().substr(0, 4), HexToBytes("AA BB CC DD", true));
}

TEST(SimProtocol, ReadoutProtectionBlocksMemoryUntilUnprotect) {
  ChipModel chip = ModelForId("0410");
  TargetSim sim(chip);
  Host host(sim);
  host.Send("7F");
  host.Send("31 CE");
  host.Send(WithXor("08 00 00 00"));
  ASSERT_EQ(host.Send(WithXor("03 01 02 03 04")), "79");

  // One ACK accepts the command and the second reports it done. The reset follows, so the host has
  // to wait and sync again.
  EXPECT_EQ(host.Send("82 7D"), "79 79");
  EXPECT_TRUE(sim.ReadoutProtected());
  EXPECT_EQ(host.Send("7F"), "");  // resetting
  host.Wait(chip.reset_us);
  EXPECT_EQ(host.Send("7F"), "79");
  // The refusal comes at the command code, before an address is sent, so the loop can go straight
  // on to the next code.
  for (const char* refused : {"11 EE", "31 CE", "43 BC", "21 DE"})
    EXPECT_EQ(host.Send(refused), "1F") << refused;
  EXPECT_EQ(host.Send("01 FE"), "79 22 00 00 79");
  EXPECT_EQ(host.Send("02 FD"), "79 01 04 10 79");
  // Looks past the protection at the flash itself: protecting did not erase it. This must be
  // checked before the unprotect below, which does.
  EXPECT_EQ(sim.Flash().substr(0, 4), HexToBytes("01 02 03 04", true));

  EXPECT_EQ(host.Send("92 6D"), "79 79");
  EXPECT_FALSE(sim.ReadoutProtected());
  EXPECT_EQ(sim.Flash(), std::string(chip.flash_size, '\xFF'));  // mass erase
  EXPECT_EQ(host.Send("7F"), "");
  host.Wait(chip.reset_us);
  EXPECT_EQ(host.Send("7F"), "79");
  EXPECT_EQ(host.Send("11 EE"), "79");
  // One reset came from the protect and one from the unprotect; the refused commands caused none.
  EXPECT_EQ(sim.counters().resets, 2u);
}

TEST(SimProtocol, ProtectedAtPowerUp) {
  ChipModel chip = ModelForId("0460");
  // Must be set before RunSteps builds the simulator from the model.
  chip.rdp = true;
  RunSteps(chip, {{"7F", "79"}, {"44 BB", "1F"}, {"11 EE", "1F"}, {"92 6D", "79 79"}});
}

TEST(SimProtocol, OptionWordReadLsbFirstAndWriteResets) {
  ChipModel chip = ModelForId("0466");
  // The lowest byte travels first, so this word is read as AA 7F FF FF. Writing AA 7F FF FE
  // changes the highest byte and gives FEFF7FAA.
  chip.option_word = 0xFFFF7FAA;
  TargetSim sim(chip);
  Host host(sim);
  const std::string addr = "1F FF 78 00 98";
  host.Send("7F");
  EXPECT_EQ(host.Send("11 EE"), "79");
  EXPECT_EQ(host.Send(addr), "79");
  EXPECT_EQ(host.Send("03 FC"), "79 AA 7F FF FF");
  EXPECT_EQ(host.Send("31 CE"), "79");
  EXPECT_EQ(host.Send(addr), "79");
  // D7 is the XOR of the length byte 03 and the four data bytes.
  EXPECT_EQ(host.Send("03 AA 7F FF FE D7"), "79");
  EXPECT_EQ(sim.OptionWord(), 0xFEFF7FAAu);
  EXPECT_EQ(sim.counters().resets, 1u);
  EXPECT_EQ(host.Send("7F"), "");  // reloading options
  host.Wait(chip.reset_us);
  EXPECT_EQ(host.Send("7F"), "79");
  // Chips without the word refuse the address.
  RunSteps(ModelForId("0410"), {{"7F", "79"}, {"11 EE", "79"}, {addr.c_str(), "1F"}});
}

// Fills the first pages with zeros, erases as `frames` say, and returns which 1 KiB blocks of the
// first `blocks` came back erased ('1') or not ('0').
std::string ErasedMap(const std::string& chip_id, std::initializer_list<Step> frames,
                      uint32_t blocks, uint32_t block_size) {
  TargetSim sim(ModelForId(chip_id));
  Host host(sim);
  host.Send("7F");
  for (uint32_t block = 0; block < blocks; ++block) {
    // Four zero bytes at the start of a block are enough, since the map looks at the first byte of
    // each block.
    const uint32_t address = 0x08000000 + block * block_size;
    host.Send("31 CE");
    host.Send(WithXor(IntToHexBE(address, 4)));
    EXPECT_EQ(host.Send(WithXor("03 00 00 00 00")), "79");
  }
  // The frames hold raw pointers, some into temporary strings from WithXor. Those live until the
  // caller's full expression ends, so they are valid here but must not be kept.
  for (const Step& step : frames) EXPECT_EQ(host.Send(step.sent), step.answer) << step.sent;
  std::string map;
  for (uint32_t block = 0; block < blocks; ++block)
    map += sim.Flash()[block * block_size] == '\xFF' ? '1' : '0';
  return map;
}

// Blocks left at '0' matter as much as the erased ones: they show that an erase stayed within its
// pages. The F4 case takes nine blocks so that the last one lies past sector 4 and must survive.
TEST(SimProtocol, EraseVariants) {
  // 0x43 global and page list (1 KiB pages).
  EXPECT_EQ(ErasedMap("0410", {{"43 BC", "79"}, {"FF 00", "79"}}, 4, 1024), "1111");
  // 01 is the page count less one, then one byte per page: pages 0 and 2.
  EXPECT_EQ(ErasedMap("0410", {{"43 BC", "79"}, {WithXor("01 00 02").c_str(), "79"}}, 4, 1024),
            "1010");
  // 0x44 mass erase and page list (2 KiB pages).
  EXPECT_EQ(ErasedMap("0460", {{"44 BB", "79"}, {"FF FF 00", "79"}}, 4, 2048), "1111");
  // Here the count and the page numbers take two bytes each: 00 01 means two pages, 00 01 and 00
  // 03.
  EXPECT_EQ(
      ErasedMap("0460", {{"44 BB", "79"}, {WithXor("00 01 00 01 00 03").c_str(), "79"}}, 4, 2048),
      "0101");
  // F4 sectors: 16 KiB x 4, then 64 KiB: sector 4 covers blocks 4..7 of 16 KiB.
  EXPECT_EQ(
      ErasedMap("0431", {{"44 BB", "79"}, {WithXor("00 01 00 01 00 04").c_str(), "79"}}, 9, 16384),
      "010011110");
  // Dual bank: FFFE erases bank 1 only, FFFD bank 2 only (banks of 512 KiB).
  EXPECT_EQ(ErasedMap("0430", {{"44 BB", "79"}, {"FF FE 01", "79"}}, 2, 512 * 1024), "10");
  // The last byte is the XOR of the two code bytes: FF ^ FD = 02, as FF ^ FE = 01 above.
  EXPECT_EQ(ErasedMap("0430", {{"44 BB", "79"}, {"FF FD 02", "79"}}, 2, 512 * 1024), "01");
}

TEST(SimProtocol, WriteProtectCommandsAnswerThenReset) {
  // The second list first sends a wrong checksum: 01 ^ 00 ^ 01 is 00, not 01. That attempt must be
  // refused without a reset, which is why one reset is expected for both lists.
  for (const std::vector<Step>& steps :
       {std::vector<Step>{{"73 8C", "79 79"}},
        std::vector<Step>{
            {"63 9C", "79"}, {"01 00 01 01", "1F"}, {"63 9C", "79"}, {"01 00 01 00", "79"}}}) {
    ChipModel chip = ModelForId("0460");
    TargetSim sim(chip);
    Host host(sim);
    host.Send("7F");
    for (const Step& step : steps) EXPECT_EQ(host.Send(step.sent), step.answer) << step.sent;
    EXPECT_EQ(sim.counters().resets, 1u);
    EXPECT_EQ(host.Send("7F"), "");
    host.Wait(chip.reset_us);
    EXPECT_EQ(host.Send("7F"), "79");
  }
}

TEST(SimProtocol, GoStopsTheBootloaderUntilPowerCycle) {
  ChipModel chip = ModelForId("0410");
  TargetSim sim(chip);
  Host host(sim);
  host.Send("7F");
  EXPECT_EQ(host.Send("21 DE"), "79");
  EXPECT_EQ(host.Send(WithXor("20 00 00 00")), "79");
  EXPECT_TRUE(sim.Running());
  EXPECT_EQ(host.Send("7F"), "");
  // The power cycle happens at the host's present time, and the bootloader needs reset_us from
  // then before it hears a sync.
  sim.PowerCycle(host.now());
  host.Wait(chip.reset_us);
  EXPECT_EQ(host.Send("7F"), "79");
}

TEST(SimProtocol, RamIsWritableWithoutProgrammingTime) {
  TargetSim sim(ModelForId("0410"));
  Host host(sim);
  host.Send("7F");
  host.Send("31 CE");
  host.Send(WithXor("20 00 10 00"));
  EXPECT_EQ(host.Send(WithXor("03 01 02 03 04")), "79");
  host.Send("31 CE");
  host.Send(WithXor("20 00 10 00"));
  // The second write tells RAM from flash: an AND with the old 01 02 03 04 would leave 00 in all
  // four bytes.
  EXPECT_EQ(host.Send(WithXor("03 F0 F0 F0 F0")), "79");  // RAM takes the new bytes as they are
  host.Send("11 EE");
  host.Send(WithXor("20 00 10 00"));
  EXPECT_EQ(host.Send("03 FC"), "79 F0 F0 F0 F0");
  // busy_us adds up the time spent on erasing and programming, so zero shows that neither RAM
  // write was charged for.
  EXPECT_EQ(sim.counters().busy_us, 0u);
}

}  // namespace
}  // namespace velta::sim
