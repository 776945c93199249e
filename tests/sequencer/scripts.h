// Canned bootloader answers for driving a SequencerHarness into a given state.
#pragma once

#include <string>
#include <vector>

#include "harness.h"

namespace velta::test {

// Command sets as real bootloaders list them.
inline const std::vector<uint8_t> kCmdsErase43 = {0x00, 0x01, 0x02, 0x11, 0x21, 0x31,
                                                  0x43, 0x63, 0x73, 0x82, 0x92};
inline const std::vector<uint8_t> kCmdsErase44 = {0x00, 0x01, 0x02, 0x11, 0x21, 0x31,
                                                  0x44, 0x63, 0x73, 0x82, 0x92};
inline const std::vector<uint8_t> kCmdsProtectOnly = {0x00, 0x01, 0x02, 0x82};
inline const std::vector<uint8_t> kCmdsNoRoute = {0x00, 0x01, 0x02, 0x11, 0x31};

// Start, sync ACK, the Get reply and the Get ID reply: the harness ends in the state the route
// chooses (6 with an erase command listed). What was written so far is taken from the line.
inline void Identify(SequencerHarness& h, const std::vector<uint8_t>& commands,
                     const std::string& id_hex = "0410", uint8_t version = 0x31) {
  h.Start();
  h.FeedHex("79");
  h.Feed(GetReply(version, commands));
  h.Feed(GetIdReply(id_hex));
  // The protect route asks for the command set a second time before it is taken.
  if (h.seq.State == stGetVersion) {
    h.Feed(GetReply(version, commands));
    h.Feed(GetIdReply(id_hex));
  }
  h.line.TakeHex();
}

// Identify, then the two ACKs of the erase: the harness ends in state 8 (G0) or 10.
inline void IdentifyAndErase(SequencerHarness& h, const std::vector<uint8_t>& commands,
                             const std::string& id_hex = "0410") {
  Identify(h, commands, id_hex);
  h.FeedHex("79 79");
  h.line.TakeHex();
}

// The filler burst a retry starts with, as spaced hex.
inline std::string ResyncBurstHex() {
  std::string hex;
  for (int32_t i = 0; i < kResyncBurst; ++i) {
    if (i) hex.append(" ");
    hex.append(i == kResyncChecksumIndex ? "00" : "7F");
  }
  return hex;
}

// A burst of `n` bytes, as a write or read sends when its frame bounds what the chip may still
// wait for: fillers, with the checksum breaker in its place when the burst reaches it.
inline std::string FillerHex(int n) {
  std::string hex;
  for (int i = 0; i < n; ++i) {
    if (i) hex.append(" ");
    hex.append(i == kResyncChecksumIndex ? "00" : "7F");
  }
  return hex;
}

// A retry that finds the bootloader: one period without an answer, the filler burst (the whole
// one unless `burst` says otherwise), the quiet period, one probe, and its NACK. What the step
// sends after it stays on the line.
inline void RetryWithResync(SequencerHarness& h, const std::string& burst = ResyncBurstHex()) {
  h.AdvanceMs(kRetryMs);
  EXPECT_EQ(h.line.TakeHex(), burst);
  h.AdvanceMs(kResyncQuietMs);
  EXPECT_EQ(h.line.TakeHex(), "7F");
  h.FeedHex("1F");
}

}  // namespace velta::test
