// The virtual clock: wire time per byte, latency per turn, busy and reset times.
#include <gtest/gtest.h>

#include "sim_test_util.h"
#include "target_sim.h"

namespace velta::sim {
namespace {

using testing::Host;
using testing::WithXor;

TEST(SimTiming, SyncAnswerTakesTwoWireTimesAndOneLatency) {
  TargetSim sim(ModelForId("0410"), LineModel{115200, 1.0});
  sim.HostWrite(0x7F, 0);
  // 11 bits at 115200 baud = 95.486 us each way, plus 1 ms latency.
  EXPECT_EQ(sim.NextHostByteTime(), Micros{1191});
  uint8_t byte = 0;
  EXPECT_EQ(sim.HostRead(1190, &byte, 1), 0u);
  EXPECT_EQ(sim.HostRead(1191, &byte, 1), 1u);
  EXPECT_EQ(byte, 0x79);
  EXPECT_FALSE(sim.NextHostByteTime().has_value());
}

TEST(SimTiming, BytesQueueOnTheWireAndReplyBytesFollowEachOther) {
  TargetSim sim(ModelForId("0410"), LineModel{11000, 0});  // 1 ms per byte
  sim.HostWrite(0x7F, 0);
  sim.HostWrite(0x01, 0);  // waits behind the first byte
  sim.HostWrite(0xFE, 0);
  // ACK of the sync leaves at 1 ms; Get Version's five bytes leave after 0xFE arrives at 3 ms.
  std::vector<Micros> arrivals;
  while (auto t = sim.NextHostByteTime()) {
    arrivals.push_back(*t);
    uint8_t b;
    sim.HostRead(*t, &b, 1);
  }
  EXPECT_EQ(arrivals, (std::vector<Micros>{2000, 4000, 5000, 6000, 7000, 8000}));
}

// An adapter's latency timer holds an answer's bytes until it runs out, counted from the first
// byte it holds; a full packet goes at once.
TEST(SimTiming, AdapterLatencyTimerHoldsAnswersUntilItRunsOut) {
  TargetSim sim(ModelForId("0410"), LineModel{11000, 0, 16});  // 1 ms per byte, 16 ms timer
  sim.HostWrite(0x7F, 0);
  sim.HostWrite(0x01, 0);
  sim.HostWrite(0xFE, 0);
  // ACK of the sync reaches the adapter at 2 ms and waits there until 18 ms; the five bytes of
  // Get Version reach it from 4 ms to 8 ms, while it still holds, and go with it.
  std::vector<Micros> arrivals;
  while (auto t = sim.NextHostByteTime()) {
    arrivals.push_back(*t);
    uint8_t b;
    sim.HostRead(*t, &b, 1);
  }
  EXPECT_EQ(arrivals, (std::vector<Micros>{18000, 18000, 18000, 18000, 18000, 18000}));

  // A read of 256 bytes: packets of 62 go as they fill, the rest waits for the timer.
  sim::ChipModel chip = ModelForId("0410");
  TargetSim reader(chip, LineModel{0, 0, 16});
  reader.HostWrite(0x7F, 0);
  reader.HostRead(100000);
  reader.HostWrite(std::string("\x11\xEE", 2), 100000);
  reader.HostWrite(HexToBytes(WithXor("08 00 00 00"), true), 100000);
  reader.HostWrite(std::string("\xFF\x00", 2), 100000);
  std::vector<Micros> times;
  while (auto t = reader.NextHostByteTime()) {
    times.push_back(*t);
    uint8_t b;
    reader.HostRead(*t, &b, 1);
  }
  ASSERT_EQ(times.size(), 3u + 256u);  // three ACKs, then the data
  size_t at_once = 0;
  for (Micros t : times) at_once += t == 100000;
  EXPECT_EQ(at_once, 4 * kAdapterPacket) << "four full packets pass at once";
  EXPECT_EQ(times.back(), Micros{116000}) << "the rest waits for the timer";
}

// A fixture's control lines: a reset pulse with BOOT0 high restarts the bootloader (it waits
// for the sync byte again), with BOOT0 low it starts the firmware, which ignores the line; while
// the reset is held nothing is heard.
TEST(SimTiming, ControlLinesResetIntoTheBootloaderOrTheFirmware) {
  TargetSim sim(ModelForId("0410"), LineModel{0, 0});
  sim.HostWrite(0x7F, 0);
  EXPECT_EQ(sim.HostRead(10), "\x79");
  sim.SetControlLines(false, true, 100);  // reset held, BOOT0 high
  EXPECT_TRUE(sim.InReset());
  sim.HostWrite(0x7F, 200);
  EXPECT_EQ(sim.HostRead(5000), "");
  sim.SetControlLines(true, true, 10000);  // released: the bootloader starts
  sim.HostWrite(0x7F, 20000);
  EXPECT_EQ(sim.HostRead(20010), "\x79") << "a fresh bootloader takes the sync byte";
  sim.SetControlLines(false, false, 30000);
  sim.SetControlLines(true, false, 30100);  // BOOT0 low: the firmware runs
  EXPECT_TRUE(sim.Running());
  sim.HostWrite(0x7F, 40000);
  EXPECT_EQ(sim.HostRead(50000), "");
}

TEST(SimTiming, HostAnsweringAtOnceTakesExactlyTheWireBound) {
  ChipModel chip = ModelForId("0460");
  TargetSim sim(chip, LineModel{115200, 16.0});
  Host host(sim);
  host.Send("7F");
  host.Send("44 BB");
  host.Send("FF FF 00");
  std::string data = "FF";
  for (int i = 0; i < 256; ++i) data += " 5A";
  for (uint32_t page = 0; page < 8; ++page) {
    host.Send("31 CE");
    host.Send(WithXor(IntToHexBE(0x08000000 + page * 256, 4)));
    ASSERT_EQ(host.Send(WithXor(data)), "79");
  }
  const Counters c = sim.counters();
  EXPECT_EQ(c.busy_us, chip.mass_erase_us + Micros{8 * 256 * 1125 / 100});
  EXPECT_EQ(c.turns, 1u + 2 + 3 * 8);
  // The host waits whole microseconds, so each turn may add up to 1 us of rounding.
  EXPECT_GE(host.now(), sim.WireBoundUs());
  EXPECT_LE(host.now(), sim.WireBoundUs() + c.turns);
  EXPECT_EQ(sim.WireBoundUs(), Micros((c.bytes_to_target + c.bytes_to_host) * 95486 / 1000 +
                                      c.turns * 16000 + c.busy_us));
}

TEST(SimTiming, BytesDuringAResetAreLost) {
  ChipModel chip = ModelForId("0410");
  chip.reset_us = 5000;
  TargetSim sim(chip);
  Host host(sim);
  host.Send("7F");
  host.Send("82 7D");
  host.Wait(4999);
  EXPECT_EQ(host.Send("7F"), "");
  host.Wait(1);
  EXPECT_EQ(host.Send("7F"), "79");
}

}  // namespace
}  // namespace velta::sim
