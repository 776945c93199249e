// Injected faults: each kind at a known byte or command, and seeded replays.
#include <gtest/gtest.h>

#include <bit>

#include "sim_test_util.h"
#include "target_sim.h"

namespace velta::sim {
namespace {

using testing::Host;
using testing::WithXor;

// The clock moves on by `wait` before `sent` goes out. An empty `answer` means the chip must stay
// silent.
struct Step {
  Micros wait;
  const char* sent;
  const char* answer;
};

TEST(SimFaults, EachFaultAtItsByteOrCommand) {
  struct Case {
    const char* name;
    FaultPlan plan;
    std::vector<Step> steps;
  };
  // Starts from a default FaultPlan, so a case names just the fields it changes.
  auto plan = [](auto set) {
    FaultPlan p;
    set(p);
    return p;
  };
  // Bytes are counted from 1 and include the sync. With corrupt_nth = 2, byte 1 is 7F and byte 2
  // is the 01, which then no longer matches its complement FE and draws 1F. Commands are counted
  // without the sync, so nack_command = 2 hits the second Get Version.
  const std::vector<Case> cases = {
      {"drop 1st byte to target",
       plan([](FaultPlan& p) { p.to_target.drop_nth = 1; }),
       {{0, "7F", ""}, {0, "7F", "79"}}},
      {"corrupt a command code",
       plan([](FaultPlan& p) { p.to_target.corrupt_nth = 2; }),
       {{0, "7F", "79"}, {0, "01 FE", "1F"}, {0, "01 FE", "79 22 00 00 79"}}},
      {"drop 2nd byte to host",
       plan([](FaultPlan& p) { p.to_host.drop_nth = 2; }),
       {{0, "7F", "79"}, {0, "01 FE", "22 00 00 79"}}},
      {"NACK 2nd command",
       plan([](FaultPlan& p) { p.nack_command = 2; }),
       {{0, "7F", "79"},
        {0, "01 FE", "79 22 00 00 79"},
        {0, "01 FE", "1F"},
        {0, "01 FE", "79 22 00 00 79"}}},
      {"reset after 3rd received byte",
       plan([](FaultPlan& p) { p.reset_after_rx_byte = 3; }),
       {{0, "7F", "79"}, {0, "01 FE", ""}, {0, "7F", ""}, {1000, "7F", "79"}}},
      {"silent from 1st command",
       plan([](FaultPlan& p) {
         // The silence lasts 5000 us from the first command: a retry after 4999 us gets nothing,
         // and one more microsecond brings the answer.
         p.silent_from_command = 1;
         p.silent_for_us = 5000;
       }),
       {{0, "7F", "79"}, {0, "01 FE", ""}, {4999, "01 FE", ""}, {1, "01 FE", "79 22 00 00 79"}}},
      {"silent from a moment",
       plan([](FaultPlan& p) {
         // The window runs from 100 to 1100 us. The sync comes before it, the first Get Version
         // falls inside, and the one sent 1000 us later is past it.
         p.silent_from_us = 100;
         p.silent_for_us = 1000;
       }),
       {{0, "7F", "79"}, {100, "01 FE", ""}, {1000, "01 FE", "79 22 00 00 79"}}},
  };
  for (const Case& c : cases) {
    // A new simulator per case starts the byte and command counts afresh.
    TargetSim sim(ModelForId("0410"), LineModel{}, c.plan);
    Host host(sim);
    for (const Step& step : c.steps) {
      host.Wait(step.wait);
      EXPECT_EQ(host.Send(step.sent), step.answer) << c.name << ": " << step.sent;
    }
  }
}

TEST(SimFaults, CorruptedByteToHostHasOneBitFlipped) {
  FaultPlan plan;
  plan.to_host.corrupt_nth = 1;
  TargetSim sim(ModelForId("0410"), LineModel{}, plan);
  sim.HostWrite(0x7F, 0);
  uint8_t b = 0;
  ASSERT_EQ(sim.HostRead(0, &b, 1), 1u);
  // XOR with the expected ACK leaves just the changed bits, so the test need not know which bit
  // was flipped.
  EXPECT_EQ(std::popcount(static_cast<unsigned>(b ^ 0x79)), 1);
}

TEST(SimFaults, StuckCellKeepsItsBitsThroughWriteAndErase) {
  FaultPlan plan;
  // 0x81 marks bits that stay 1: writing 00 reads back as 81, while an erase still gives FF.
  plan.stuck_cells.push_back({0x08000001, 0x81});
  TargetSim sim(ModelForId("0460"), LineModel{}, plan);
  Host host(sim);
  host.Send("7F");
  host.Send("31 CE");
  host.Send(WithXor("08 00 00 00"));
  EXPECT_EQ(host.Send(WithXor("03 00 00 00 00")), "79");  // ACKed: only a read-back shows it
  EXPECT_EQ(BytesToHex(sim.Flash().substr(0, 4), true), "00 81 00 00");
  host.Send("44 BB");
  host.Send("FF FF 00");
  EXPECT_EQ(BytesToHex(sim.Flash().substr(0, 2), true), "FF FF");
}

// A busy exchange under random faults both ways, as (arrival time, byte) pairs.
std::vector<std::pair<Micros, uint8_t>> RandomFaultRun(uint64_t seed) {
  FaultPlan plan;
  plan.seed = seed;
  plan.to_target.drop_fraction = 0.02;
  plan.to_target.corrupt_fraction = 0.02;
  plan.to_host.drop_fraction = 0.02;
  plan.to_host.corrupt_fraction = 0.02;
  // A real baud rate and latency give the bytes distinct arrival times, so the comparison covers
  // timing as well as content.
  TargetSim sim(ModelForId("0460"), LineModel{115200, 1.0}, plan);
  std::vector<std::pair<Micros, uint8_t>> seen;
  Micros now = 0;
  for (int round = 0; round < 200; ++round) {
    sim.HostWrite(HexToBytes("7F 02 FD 11 EE 08 00 00 00 08 0F F0", true), now);
    sim.HostWrite(HexToBytes(WithXor("03 01 02 03 04"), true), now);
    // Reading one byte at its own arrival time records each time exactly. Moving `now` along keeps
    // the next round's writes from lying in the past.
    while (auto t = sim.NextHostByteTime()) {
      uint8_t b;
      sim.HostRead(*t, &b, 1);
      seen.emplace_back(*t, b);
      now = *t;
    }
    now += 50000;
  }
  return seen;
}

TEST(SimFaults, SeedReplaysIdentically) {
  const auto first = RandomFaultRun(42);
  // Guards against two nearly empty runs matching by chance: 200 rounds must yield more than five
  // bytes each on average.
  EXPECT_GT(first.size(), 1000u);
  EXPECT_EQ(RandomFaultRun(42), first);
  EXPECT_NE(RandomFaultRun(43), first);
}

}  // namespace
}  // namespace velta::sim
