// The simulated chip's unique device ID: served by Read Memory at the family address,
// read-only, hidden while read-out protection is active, kept by the unprotect mass erase.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "sim_test_util.h"
#include "target_sim.h"

namespace velta::sim {
namespace {

using testing::Host;
using testing::WithXor;

std::string AddressFrame(uint32_t address) {
  std::string bytes;
  for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>(address >> shift));
  return WithXor(BytesToHex(bytes, true));
}

// Read Memory of `count` bytes at `address`: the answer to the count, or the first NACK.
std::string Read(Host& host, uint32_t address, unsigned count) {
  std::string got = host.Send("11 EE");
  if (got != "79") return got;
  got = host.Send(AddressFrame(address));
  if (got != "79") return got;
  const auto n = static_cast<uint8_t>(count - 1);
  return host.Send(BytesToHex(std::string{static_cast<char>(n), static_cast<char>(~n)}, true));
}

std::string Ack(const std::string& bytes) {
  return "79 " + BytesToHex(bytes, true);
}

TEST(SimUniqueId, ServedAtTheFamilyAddressInWordOrder) {
  struct Case {
    const char* chip;
    uint32_t address;
  } cases[] = {{"0410", 0x1FFFF7E8}, {"0413", 0x1FFF7A10}, {"0446", 0x1FFFF7AC},
               {"0466", 0x1FFF7590}, {"0495", 0x1FFF7590}, {"0472", 0x0BFA0590}};
  for (const Case& c : cases) {
    ChipModel chip = ModelForId(c.chip);
    chip.unique_id = HexToBytes("00 11 22 33 44 55 66 77 88 99 AA BB", true);
    TargetSim sim(chip);
    Host host(sim);
    host.Send("7F");
    EXPECT_EQ(Read(host, c.address, 12), Ack(chip.unique_id)) << c.chip;
    EXPECT_EQ(Read(host, c.address + 4, 4), Ack(chip.unique_id.substr(4, 4))) << c.chip;
    EXPECT_EQ(Read(host, c.address + 4, 12), "1F") << c.chip;  // past word 2
  }
}

TEST(SimUniqueId, L1KeepsWordTwoApart) {
  ChipModel chip = ModelForId("0416");
  TargetSim sim(chip);
  Host host(sim);
  host.Send("7F");
  EXPECT_EQ(Read(host, 0x1FF80050, 8), Ack(chip.unique_id.substr(0, 8)));
  EXPECT_EQ(Read(host, 0x1FF80064, 4), Ack(chip.unique_id.substr(8, 4)));
  // Read as if contiguous, the third word is not there.
  EXPECT_NE(Read(host, 0x1FF80050, 12), Ack(chip.unique_id));
}

TEST(SimUniqueId, ReadOnlyHiddenUnderProtectionAndKeptByUnprotect) {
  ChipModel chip = ModelForId("0460");
  chip.rdp = true;
  const std::string id = chip.unique_id;
  TargetSim sim(chip);
  Host host(sim);
  host.Send("7F");
  EXPECT_EQ(host.Send("11 EE"), "1F");
  EXPECT_EQ(host.Send("92 6D"), "79 79");
  host.Wait(chip.mass_erase_us + chip.reset_us);
  EXPECT_EQ(host.Send("7F"), "79");
  EXPECT_EQ(Read(host, 0x1FFF7590, 12), Ack(id));

  EXPECT_EQ(host.Send("31 CE"), "79");
  EXPECT_EQ(host.Send(AddressFrame(0x1FFF7590)), "1F");  // write refused
  EXPECT_EQ(host.Send("21 DE"), "79");
  EXPECT_EQ(host.Send(AddressFrame(0x1FFF7590)), "1F");  // no code runs there
  EXPECT_EQ(Read(host, 0x1FFF7590, 12), Ack(id));
}

TEST(SimUniqueId, SeededPerChipAndAbsentOnBlueNrg) {
  std::set<std::string> ids;
  for (const std::string& id_text : CatalogueIds()) {
    const ChipModel chip = ModelForId(id_text);
    if (id_text == "011103") {
      EXPECT_EQ(chip.uid_address, 0u);
      continue;
    }
    ASSERT_EQ(chip.unique_id.size(), 12u) << id_text;
    EXPECT_EQ(chip.unique_id, ModelForId(id_text).unique_id) << id_text;
    ids.insert(chip.unique_id);
  }
  EXPECT_EQ(ids.size(), CatalogueIds().size() - 1);
  EXPECT_EQ(RandomUniqueId(7), RandomUniqueId(7));
  EXPECT_NE(RandomUniqueId(7), RandomUniqueId(8));
}

}  // namespace
}  // namespace velta::sim
