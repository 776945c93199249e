// A Sequencer wired to the recording line and view and to a fake timer, with no target on the
// other end: the test plays the bootloader by feeding bytes and firing ticks. For runs against
// the bench target simulator use SimRig (sim_rig.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "recorders.h"
#include "sequencer.h"
#include "srec_file.h"

namespace velta::test {

struct SequencerHarness {
  RecordingLine line;
  RecordingView view;
  VirtualClock clock;
  FakeTimer timer{clock};
  std::vector<std::string> records;  // the image's record lines, set before Start
  TSrecFile srec;                    // the image's page store, read by the erase plans
  Sequencer seq{line, view, timer, records, srec};

  // What the window's Start does (the link is "open" already): State 0, then the sync step.
  void Start();
  // Hands each byte to DispatchByte, in order. FeedHex takes spaced hex ("79 01 04 10 79").
  void Feed(const std::string& bytes);
  void FeedHex(const std::string& spaced_hex);
  // Fires the next timer tick (the clock jumps to it); false when the timer is not armed.
  bool Tick();
  // Moves the clock on by `ms`, firing every tick that falls due on the way.
  void AdvanceMs(uint64_t ms);
};

// Spaced hex to bytes, for tables: "79 1F" -> "\x79\x1F".
std::string Bytes(const std::string& spaced_hex);

// The bootloader's replies, as bytes: Get ("79, N, version, N codes, 79") and Get ID
// ("79, N, the ID bytes, 79") for an ID in packed hex such as "0410".
std::string GetReply(uint8_t version, const std::vector<uint8_t>& commands);
std::string GetIdReply(const std::string& id_hex);

// One S3 record line with its checksum, for data given as a byte string.
std::string S3Line(uint32_t address, const std::string& data);

// A page-store entry (six-digit key, 256 bytes) for the page at `page_base`, filled with
// `fill`: for putting data into a TSrecFile with WritePage.
std::string PageEntry(uint32_t page_base, uint8_t fill = 0x00);

}  // namespace velta::test
