// Connect and identify, then the routes after Get ID: erase (0x43, 0x44 with its plans),
// unprotect and resync, protect-only.
#include <gtest/gtest.h>
#include <algorithm>

#include <string>
#include <vector>

#include "harness.h"
#include "scripts.h"
#include "sequencer_access.h"

namespace velta::test {
namespace {

TEST(Connect, StartResetsTheViewAndSendsSync) {
  SequencerHarness h;
  h.view.version = "3.1";
  h.view.device_name = "STM32F411";
  h.view.progress_max = 37;
  h.view.progress_position = 12;
  // The run is put in the middle of programming with leftovers on the screen, so the checks below
  // show that Start works from a state other than idle and clears what the last run displayed.
  SequencerTestAccess::SetState(h.seq, stProgram);
  h.Start();
  EXPECT_EQ(h.line.TakeHex(), "7F");
  EXPECT_EQ(h.seq.State, stConnect);
  EXPECT_EQ(h.view.Title(), "Velta Programmer");
  EXPECT_EQ(h.view.Status(), "Connecting");
  EXPECT_EQ(h.view.device_name, "");
  EXPECT_EQ(h.view.device_hint, "");
  EXPECT_EQ(h.view.version, "");
  EXPECT_EQ(h.view.progress_position, 0);
  EXPECT_EQ(h.view.progress_max, 37) << "the maximum is left alone";
  EXPECT_EQ(h.view.tx_pulses, 1);
  EXPECT_TRUE(h.timer.armed);
}

// 0x79 is ACK and 0x1F is NACK. A bootloader that was synchronised earlier takes a second 0x7F for
// a bad command and answers NACK, so either reply proves it is listening. Other bytes, even an
// echoed 0x7F, cause no reply and no change of state.
TEST(Connect, AckOrNackToSyncMovesToGet) {
  struct Case {
    const char* answer;
    const char* wire;
    uint8_t state;
  } cases[] = {
      {"79", "00 FF", stGetVersion}, {"1F", "00 FF", stGetVersion}, {"00 7F FF 80", "", stConnect}};
  for (const auto& c : cases) {
    SequencerHarness h;
    h.Start();
    // Drops the 0x7F sent by Start, so the next TakeHex shows only what the answer caused.
    h.line.TakeHex();
    h.FeedHex(c.answer);
    EXPECT_EQ(h.line.TakeHex(), c.wire) << c.answer;
    EXPECT_EQ(h.seq.State, c.state) << c.answer;
    if (c.state == stGetVersion) {
      EXPECT_EQ(h.view.Status(), "Checking version");
    }
  }
}

TEST(Connect, GetReplyGivesVersionAndCommandSet) {
  SequencerHarness h;
  h.Start();
  h.FeedHex("79");
  h.line.TakeHex();
  // 0x0B is the number of bytes that follow less one: the version and 11 command codes make 12.
  // The ACK at the end completes the reply and lets Get ID go out.
  h.FeedHex("79 0B 31 00 01 02 11 21 31 43 63 73 82 92 79");
  EXPECT_EQ(h.view.version, "3.1");
  EXPECT_EQ(h.seq.BootloaderVersion, 0x31);
  // The count together with the loop below pins the set exactly: 11 codes, each of them present,
  // leaves no room for a stray one.
  EXPECT_EQ(h.seq.SupportedCommands.count(), 11u);
  for (int code : {0x00, 0x01, 0x02, 0x11, 0x21, 0x31, 0x43, 0x63, 0x73, 0x82, 0x92}) {
    EXPECT_TRUE(h.seq.SupportedCommands.test(static_cast<size_t>(code))) << code;
  }
  EXPECT_EQ(h.line.TakeHex(), "02 FD");
  EXPECT_EQ(h.seq.State, stGetId);
  EXPECT_EQ(h.view.Status(), "Getting ID");
  h.FeedHex("79 01 04 10 79");
  EXPECT_EQ(h.seq.ChipIdHex, "0410");
  EXPECT_EQ(h.view.device_name, "STM32F10x MD 128k");
  EXPECT_EQ(h.view.device_hint, "0410");
  EXPECT_EQ(h.line.TakeHex(), "43 BC");
}

// Each nibble is shown as a decimal number, so 0x3A reads "3.10" and not "3.A". The replies list
// no commands at all, which is accepted and gives an empty set.
TEST(Connect, VersionShownAsTwoNibbles) {
  struct Case {
    uint8_t version;
    const char* shown;
  } cases[] = {{0x31, "3.1"}, {0x22, "2.2"}, {0x3A, "3.10"}, {0x00, "0.0"}, {0xFF, "15.15"}};
  for (const auto& c : cases) {
    SequencerHarness h;
    h.Start();
    h.FeedHex("79");
    h.Feed(GetReply(c.version, {}));
    EXPECT_EQ(h.view.version, c.shown);
    EXPECT_EQ(h.seq.BootloaderVersion, c.version);
    EXPECT_TRUE(h.seq.SupportedCommands.none());
  }
}

// The first byte after the ACK is the ID length less one, so 01, 02 and 03 announce two, three and
// four bytes. The last case has an ID made of the ACK and NACK values: inside the counted part
// they are data and must not end the reply early.
TEST(Connect, GetIdNamesTheChipWhateverItsLength) {
  struct Case {
    const char* reply;
    const char* id;
    const char* name;
  } cases[] = {
      {"79 01 04 10 79", "0410", "STM32F10x MD 128k"},
      {"79 01 04 95 79", "0495", "STM32WB55"},
      {"79 02 01 11 03 79", "011103", "BlueNRG-1"},
      {"79 03 06 41 00 41 79", "06410041", "STM32F10x MD 128k"},
      {"79 01 04 11 79", "0411", "Unsupported"},
      {"79 01 79 1F 79", "791F", "Unsupported"},
  };
  for (const auto& c : cases) {
    SequencerHarness h;
    h.Start();
    h.FeedHex("79");
    h.Feed(GetReply(0x22, kCmdsErase43));
    h.line.TakeHex();
    h.FeedHex(c.reply);
    EXPECT_EQ(h.seq.ChipIdHex, c.id);
    EXPECT_EQ(h.seq.ChipName, c.name);
    EXPECT_EQ(h.view.device_name, c.name);
    EXPECT_EQ(h.view.device_hint, c.id);
    EXPECT_EQ(h.line.TakeHex(), "43 BC") << "the name does not steer the route";
  }
}

// 0x44 wins when both erase commands exist, and either of them wins over protecting. With 0x82
// alone the sequencer first asks for the command set again, and with none of these it sends
// nothing and stays in stGetId.
TEST(Route, CommandSetChoosesEraseOrProtect) {
  struct Case {
    const char* name;
    std::vector<uint8_t> commands;
    const char* wire;
    uint8_t state;
    const char* status;
  } cases[] = {
      {"0x43 only", kCmdsErase43, "43 BC", stEraseCommand, "Erase"},
      {"0x44 only", kCmdsErase44, "44 BB", stEraseCommand, "Erase"},
      {"0x43 and 0x44", {0x00, 0x43, 0x44}, "44 BB", stEraseCommand, "Erase"},
      {"0x82 only: Get again first", kCmdsProtectOnly, "00 FF", stGetVersion, "Checking version"},
      {"none of them", kCmdsNoRoute, "", stGetId, "Getting ID"},
  };
  for (const auto& c : cases) {
    SequencerHarness h;
    h.Start();
    h.FeedHex("79");
    h.Feed(GetReply(0x31, c.commands));
    h.line.TakeHex();
    h.Feed(GetIdReply("0410"));
    EXPECT_EQ(h.line.TakeHex(), c.wire) << c.name;
    EXPECT_EQ(h.seq.State, c.state) << c.name;
    EXPECT_EQ(h.view.Status(), c.status) << c.name;
  }
}

// The Get reply has no checksum: a damaged erase code must not turn an erasable chip into one
// that is protected unprogrammed and reported "Done". A second, identical reply is needed.
TEST(Route, ProtectRouteNeedsTheSameCommandSetTwice) {
  std::vector<uint8_t> damaged = kCmdsErase43;
  for (uint8_t& code : damaged) {
    // One changed bit: 0x43 is 0100 0011 and 0x47 is 0100 0111. The set then has no erase command
    // left.
    if (code == 0x43) code = 0x47;
  }
  // The damaged set must still offer 0x82. Without it the sequencer would have no route at all,
  // and the test would not reach the case it is about.
  ASSERT_TRUE(std::find(damaged.begin(), damaged.end(), 0x82) != damaged.end());

  SequencerHarness h;
  h.Start();
  h.FeedHex("79");
  h.Feed(GetReply(0x31, damaged));
  h.Feed(GetIdReply("0410"));
  EXPECT_EQ(h.seq.State, stGetVersion);
  h.line.TakeHex();
  h.Feed(GetReply(0x31, kCmdsErase43));  // the undamaged reply
  h.Feed(GetIdReply("0410"));
  // The second reply brings 0x43 back, so the run goes to erase at once. Two equal replies are
  // required only for protecting without an erase.
  EXPECT_EQ(h.line.TakeHex(), "02 FD 43 BC");
  EXPECT_EQ(h.seq.State, stEraseCommand);

  // Two different sets without erase commands: asked again until two agree.
  SequencerHarness p;
  p.Start();
  p.FeedHex("79");
  p.Feed(GetReply(0x31, damaged));
  p.Feed(GetIdReply("0410"));
  // This set also lacks an erase command, but it differs from the damaged one, which still holds
  // 0x47. It becomes the new set to match, and the third reply, equal to it, releases the protect
  // command.
  p.Feed(GetReply(0x31, kCmdsProtectOnly));
  p.Feed(GetIdReply("0410"));
  EXPECT_EQ(p.seq.State, stGetVersion);
  p.line.TakeHex();
  p.Feed(GetReply(0x31, kCmdsProtectOnly));
  p.Feed(GetIdReply("0410"));
  EXPECT_EQ(p.line.TakeHex(), "02 FD 82 7D");
  EXPECT_EQ(p.seq.State, stProtect);

  // A new Start forgets the first reply of the previous run.
  p.Start();
  p.FeedHex("79");
  p.Feed(GetReply(0x31, kCmdsProtectOnly));
  p.Feed(GetIdReply("0410"));
  EXPECT_EQ(p.seq.State, stGetVersion);
}

// The sequencer does not give up: each retry sends Get ID again, and each answer writes the device
// name once more. That makes 2 updates after Identify and 5 after three retries.
TEST(Route, NoRouteAsksForTheIdAgainEverySecond) {
  SequencerHarness h;
  Identify(h, kCmdsNoRoute);
  EXPECT_EQ(h.view.device_updates, 2);  // cleared by Start, then the name
  for (int i = 0; i < 3; ++i) {
    RetryWithResync(h);
    EXPECT_EQ(h.line.TakeHex(), "02 FD");
    h.Feed(GetIdReply("0460"));
    EXPECT_EQ(h.view.device_name, "STM32G070");
    EXPECT_EQ(h.seq.State, stGetId);
  }
  EXPECT_EQ(h.view.device_updates, 5);
}

TEST(Erase, EraseCommand43SendsGlobalEraseAndShowsProgress) {
  SequencerHarness h;
  // One S3 record: 09 counts four address bytes, four data bytes and the checksum. The bytes up to
  // the checksum add up to 0xBB, whose complement is 0x44. With data to write, the run goes on to
  // programming after the erase.
  h.records = {"S309080000001122334444"};
  Identify(h, kCmdsErase43);
  h.FeedHex("79");
  EXPECT_EQ(h.line.TakeHex(), "FF 00");
  EXPECT_EQ(h.view.Status(), "Erasing...");
  EXPECT_EQ(h.view.progress_max, 15);
  EXPECT_EQ(h.view.progress_position, 0);
  EXPECT_EQ(h.seq.State, stErasing);
  h.FeedHex("1F 00");  // a NACK while erasing is ignored
  EXPECT_EQ(h.seq.State, stErasing);
  EXPECT_EQ(h.line.TakeHex(), "");
  // The second ACK reports the end of the erase, and only then may the first Write Memory command
  // go out.
  h.FeedHex("79");
  EXPECT_EQ(h.line.TakeHex(), "31 CE");
  EXPECT_EQ(h.seq.State, stProgram);
}

// The Extended Erase argument follows the chip's plan over the image's address range.
TEST(Erase, ExtendedEraseArgumentByPlan) {
  struct Case {
    const char* name;
    const char* id;
    uint32_t low_page;   // first page base with data, or 0 with high_page 0 for no data
    uint32_t high_page;  // last page base with data
    const char* wire;
  } cases[] = {
      {"F1 with data: mass", "0410", 0x08000000, 0x08000100, "FF FF 00"},
      {"F411, empty store: mass", "0431", 0, 0, "FF FF 00"},
      {"F405: mass", "0413", 0x08000000, 0x08000100, "FF FF 00"},
      {"Unsupported: mass", "0411", 0x08000000, 0x08000100, "FF FF 00"},
      {"F411, first 128 KiB", "0431", 0x08000000, 0x0801FF00,
       "00 04 00 00 00 01 00 02 00 03 00 04 00"},
      {"F412, into sector 5", "0441", 0x08000000, 0x08020000,
       "00 05 00 00 00 01 00 02 00 03 00 04 00 05 04"},
      {"WB55, first 8 KiB", "0495", 0x08000000, 0x08001F00, "00 01 00 00 00 01 00"},
  };
  for (const auto& c : cases) {
    SequencerHarness h;
    // Only the first and last page are stored, yet the sectors between them are listed too: the
    // plan goes by the address range, not by which pages hold data. With high_page 0 the store
    // stays empty, and the erase falls back to the whole chip.
    if (c.high_page != 0) {
      h.srec.WritePage(c.low_page, PageEntry(c.low_page));
      h.srec.WritePage(c.high_page, PageEntry(c.high_page));
    }
    Identify(h, kCmdsErase44, c.id);
    h.FeedHex("79");
    EXPECT_EQ(h.line.TakeHex(), c.wire) << c.name;
    EXPECT_EQ(h.seq.State, stErasing) << c.name;
  }
}

TEST(Unprotect, NackedEraseUnprotectsResyncsAndErasesAgain) {
  SequencerHarness h;
  Identify(h, kCmdsErase44);
  // In a programming run a refused erase is taken as read-out protection, and the sequencer
  // removes it without asking.
  h.FeedHex("1F");
  EXPECT_EQ(h.line.TakeHex(), "92 6D");
  EXPECT_EQ(h.view.Status(), "Erase");
  EXPECT_EQ(h.seq.State, stUnprotect);
  h.FeedHex("1F 00 79");  // NACK and junk ignored; first ACK: command accepted
  EXPECT_EQ(h.seq.Step, 1);
  EXPECT_EQ(h.line.TakeHex(), "");
  // The second ACK says that unprotecting is finished. The chip then resets and has lost its
  // synchronisation, so 0x7F must go out before any other command.
  h.FeedHex("79");
  EXPECT_EQ(h.line.TakeHex(), "7F");
  EXPECT_EQ(h.seq.State, stUnprotectSync);
  const auto statuses = h.view.statuses.size();
  // The sync byte is repeated every second until the chip is back, hence two in 2000 ms.
  h.AdvanceMs(2000);
  EXPECT_EQ(h.line.TakeHex(), "7F 7F");
  EXPECT_EQ(h.view.statuses.size(), statuses) << "the resync leaves the screen alone";
  // A NACK does not end this wait, although it does in stConnect. After the ACK the erase is sent
  // directly, without Get and Get ID.
  h.FeedHex("1F");
  EXPECT_EQ(h.line.TakeHex(), "");
  h.FeedHex("79");
  EXPECT_EQ(h.line.TakeHex(), "44 BB");
  EXPECT_EQ(h.seq.State, stEraseCommand);
  EXPECT_EQ(h.view.Status(), "Erase");
}

TEST(Unprotect, TickBetweenTheAcksStartsOver) {
  SequencerHarness h;
  Identify(h, kCmdsErase43);
  // The NACK refuses the erase, and the ACK accepts the unprotect command, which leaves Step at 1.
  h.FeedHex("1F 79");
  h.line.TakeHex();
  RetryWithResync(h);
  EXPECT_EQ(h.line.TakeHex(), "92 6D");
  // Step must return to 0 when the command is repeated. Otherwise the ACK that merely accepts the
  // new command would pass for the one that reports completion, and the resync would start too
  // early.
  EXPECT_EQ(h.seq.Step, 0);
  h.FeedHex("79");
  EXPECT_EQ(h.seq.State, stUnprotect);
  h.FeedHex("79");
  EXPECT_EQ(h.seq.State, stUnprotectSync);
}

// The first ACK accepts the command and the second reports that protection is set, so "Done" after
// one would come too soon. A retry in between repeats the command, and a NACK between the two ACKs
// is ignored.
TEST(Protect, TwoAcksEndTheRunWithDone) {
  SequencerHarness h;
  Identify(h, kCmdsProtectOnly);
  EXPECT_EQ(h.view.Status(), "Code Protect");
  EXPECT_EQ(h.seq.State, stProtect);
  h.FeedHex("79");
  EXPECT_EQ(h.seq.State, stProtect) << "one ACK: still waiting";
  RetryWithResync(h);
  EXPECT_EQ(h.line.TakeHex(), "82 7D");
  h.FeedHex("79 1F 79");
  EXPECT_EQ(h.seq.State, stIdle);
  EXPECT_EQ(h.view.Status(), "Done");
  EXPECT_EQ(h.view.counter, 1);
  EXPECT_EQ(h.view.Title(), "Velta Programmer");
  EXPECT_EQ(h.line.TakeHex(), "");
}

TEST(Start, PressedMidRunBeginsANewRunAtOnce) {
  SequencerHarness h;
  h.records = {"S309080000001122334444"};
  IdentifyAndErase(h, kCmdsErase43);
  h.FeedHex("79 79");
  ASSERT_EQ(h.seq.State, stProgram);
  h.line.TakeHex();
  // The write in progress is dropped, not finished. The ACK fed afterwards has to count as the
  // answer to the new sync byte and lead to Get, not as a late answer to the old write.
  h.Start();
  EXPECT_EQ(h.line.TakeHex(), "7F");
  EXPECT_EQ(h.seq.State, stConnect);
  EXPECT_EQ(h.view.Status(), "Connecting");
  EXPECT_EQ(h.view.Title(), "Velta Programmer");
  h.FeedHex("79");
  EXPECT_EQ(h.line.TakeHex(), "00 FF");
}

}  // namespace
}  // namespace velta::test
