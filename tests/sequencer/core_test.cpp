// The sequencer's shared machinery: framing, the reply collector, byte dispatch, the retry
// timer, and what a failing send leaves behind.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "convert.h"
#include "harness.h"
#include "scripts.h"
#include "sequencer_access.h"

namespace velta::test {
namespace {

TEST(Frames, CommandIsCodeAndComplement) {
  struct Case {
    uint8_t code;
    const char* wire;
  } cases[] = {{0x44, "44 BB"}, {0xFF, "FF 00"}, {0x00, "00 FF"}, {0x3F, "3F C0"}};
  for (const auto& c : cases) {
    const auto frame = CommandFrame(c.code);
    EXPECT_EQ(BytesToHex(std::string(frame.begin(), frame.end()), true), c.wire);
  }
}

TEST(Frames, BlockIsTokensAndXorChecksum) {
  struct Case {
    const char* text;
    const char* wire;
  } cases[] = {
      {"1F FF 78 00", "1F FF 78 00 98"},
      {"FF FF", "FF FF 00"},
      {"", "00"},
      {"03 11 22 33 44", "03 11 22 33 44 47"},
      {"03 AA 7F FF FE", "03 AA 7F FF FE D7"},
      {"1f ff", "1F FF E0"},      // either case is read
      {"FF  01", "FF 00 01 FE"},  // an empty token sends 00
      {"ZZ 01", "00 01 01"},      // an unreadable token sends 00
      {"123", "23 23"},           // only the low byte of a wider token
  };
  for (const auto& c : cases) {
    std::string frame = "\x55";  // appended to what the buffer holds
    AppendBlockFrame(c.text, frame);
    EXPECT_EQ(BytesToHex(frame.substr(1), true), c.wire) << c.text;
  }
}

TEST(Frames, EachFrameIsOneTxPulse) {
  SequencerHarness h;
  h.records = {S3Line(0x08000000, Bytes("11 22 33 44"))};
  h.Start();
  EXPECT_EQ(h.line.TakeHex(), "7F");
  EXPECT_EQ(h.view.tx_pulses, 1) << "the sync byte";
  h.FeedHex("79");
  EXPECT_EQ(h.line.TakeHex(), "00 FF");
  EXPECT_EQ(h.view.tx_pulses, 2) << "Get";
  h.Feed(GetReply(0x31, kCmdsErase44));
  h.Feed(GetIdReply("0410"));
  h.line.TakeHex();
  h.FeedHex("79");
  EXPECT_NE(h.line.TakeHex(), "") << "the erase list";
  EXPECT_EQ(h.view.tx_pulses, 5) << "Get ID, Extended Erase, then the list";
}

// The counted replies of Get and Get ID ("ACK, N, N+1 data bytes, ACK"), gathered by the
// collector of the Get step.
struct GetStep {
  SequencerHarness h;
  GetStep() {
    h.Start();
    h.FeedHex("79");
    h.line.TakeHex();  // Get
  }
};

TEST(CollectReply, GathersCountedReply) {
  GetStep g;
  g.h.FeedHex("79 01 31 44");
  EXPECT_EQ(g.h.line.TakeHex(), "") << "not complete before the closing ACK";
  EXPECT_EQ(g.h.seq.State, stGetVersion);
  g.h.FeedHex("79");
  EXPECT_EQ(g.h.line.TakeHex(), "02 FD") << "complete: Get ID follows";
  EXPECT_EQ(g.h.seq.ReplyHex, "3144");
  EXPECT_EQ(g.h.seq.BootloaderVersion, 0x31);
  EXPECT_TRUE(g.h.seq.SupportedCommands.test(kCmdExtendedErase));
}

TEST(CollectReply, EdgeCases) {
  struct Case {
    const char* name;
    const char* bytes;
    bool complete;
    const char* reply_hex;
    int32_t step;  // the collector's counter, while not complete
  } cases[] = {
      {"NACK before the opening ACK", "1F", false, "", 0},
      {"junk then a reply", "00 1F 79 00 42 79", true, "42", 0},
      {"ACK and NACK values as data", "79 01 79 1F 79", true, "791F", 0},
      {"junk after the data, then ACK", "79 00 42 1F 00 79", true, "42", 0},
      {"reply cut before its closing ACK", "79 01 04 10 1F", false, "0410", 4},
      {"count 0 holds one byte", "79 00 AB 79", true, "AB", 0},
  };
  for (const auto& c : cases) {
    GetStep g;
    g.h.FeedHex(c.bytes);
    EXPECT_EQ(g.h.line.TakeHex(), c.complete ? "02 FD" : "") << c.name;
    EXPECT_EQ(g.h.seq.ReplyHex, c.reply_hex) << c.name;
    if (!c.complete) {
      EXPECT_EQ(g.h.seq.Step, c.step) << c.name;
    }
  }
}

TEST(DispatchByte, IdleAndOutOfRangeStatesIgnoreEverything) {
  for (uint8_t state : {uint8_t{0}, uint8_t{15}, uint8_t{255}}) {
    SequencerHarness h;
    SequencerTestAccess::SetState(h.seq, state);
    for (int b = 0; b < 256; ++b) h.seq.DispatchByte(static_cast<uint8_t>(b));
    EXPECT_EQ(h.seq.State, state);
    EXPECT_TRUE(h.line.bytes.empty());
    EXPECT_TRUE(h.view.statuses.empty());
    EXPECT_EQ(h.seq.Step, 0);
    EXPECT_TRUE(h.seq.ReplyHex.empty());
  }
}

// The sync states repeat their byte once a second (the ones after a restart, until they
// resynchronise).
TEST(RetryTimer, SyncStatesRepeatTheSyncByteEverySecond) {
  struct Case {
    const char* name;
    std::vector<uint8_t> commands;
    const char* answers;
    uint8_t state;
  } cases[] = {
      {"connect", {}, "", stConnect},
      {"unprotect sync", kCmdsErase44, "1F 79 79", stUnprotectSync},
  };
  for (const auto& c : cases) {
    SequencerHarness h;
    if (c.commands.empty()) {
      h.Start();
    } else {
      Identify(h, c.commands);
    }
    h.FeedHex(c.answers);
    h.line.TakeHex();
    ASSERT_EQ(h.seq.State, c.state) << c.name;
    const auto statuses = h.view.statuses.size();
    h.AdvanceMs(2000);
    EXPECT_EQ(h.line.TakeHex(), "7F 7F") << c.name;
    EXPECT_EQ(h.seq.State, c.state) << c.name;
    if (c.state == stConnect) {
      h.AdvanceMs(3000);
      EXPECT_EQ(h.line.TakeHex(), "7F 7F 7F") << c.name;
      EXPECT_EQ(h.view.statuses.size(), statuses + 5) << "Connecting is shown again each time";
    }
  }
}

// Any other state without an answer resynchronises and then sends its step again from the
// step's command byte, whatever frame of it was left unanswered. A write or read sends only
// the fillers its frame needs: the chip may wait for the byte of it that was lost, or for the
// next frame of the command when the answer was lost (an address of 5 bytes after a command;
// a write's data after its address, which takes the whole burst with its checksum breaker).
TEST(RetryTimer, OtherStatesResynchroniseThenRepeatTheirStep) {
  struct Case {
    const char* name;
    std::vector<uint8_t> commands;
    const char* answers;  // spaced hex, after Identify
    uint8_t state;
    const char* frame;
    int burst;  // fillers sent; 0: the whole burst
  } cases[] = {
      {"get id, no route", kCmdsNoRoute, "", stGetId, "02 FD", 0},
      {"erase command", kCmdsErase44, "", stEraseCommand, "44 BB", 0},
      {"unprotect", kCmdsErase44, "1F", stUnprotect, "92 6D", 0},
      {"protect", kCmdsProtectOnly, "", stProtect, "82 7D", 0},
      {"program, write command", kCmdsErase43, "79 79", stProgram, "31 CE", 8},
      {"program, address", kCmdsErase43, "79 79 79", stProgram, "31 CE", 0},
      {"program, data", kCmdsErase43, "79 79 79 79", stProgram, "31 CE", 4},
      {"program, read length", kCmdsErase43, "79 79 79 79 79 79", stProgram, "11 EE", 4},
  };
  for (const auto& c : cases) {
    SequencerHarness h;
    h.records = {"S309080000001122334444"};
    Identify(h, c.commands);
    h.FeedHex(c.answers);
    h.line.TakeHex();
    ASSERT_EQ(h.seq.State, c.state) << c.name;
    RetryWithResync(h, c.burst ? FillerHex(c.burst) : ResyncBurstHex());
    EXPECT_EQ(h.line.TakeHex(), c.frame) << c.name;
    EXPECT_EQ(h.seq.State, c.state) << c.name;
    EXPECT_FALSE(h.seq.Resyncing()) << c.name;
  }
}

TEST(RetryTimer, ResyncWaitsForQuietAndProbesTwiceThenStartsOver) {
  SequencerHarness h;
  Identify(h, kCmdsErase44);
  h.AdvanceMs(1000);
  EXPECT_EQ(h.line.TakeHex(), ResyncBurstHex());
  // NACKs of the filler pairs keep the line busy: no probe until it is quiet.
  for (int i = 0; i < 5; ++i) {
    h.AdvanceMs(kResyncQuietMs - 10);
    h.FeedHex("1F");
  }
  EXPECT_EQ(h.line.TakeHex(), "");
  h.AdvanceMs(kResyncQuietMs);
  EXPECT_EQ(h.line.TakeHex(), "7F") << "first probe";
  h.AdvanceMs(kResyncQuietMs);
  EXPECT_EQ(h.line.TakeHex(), "7F") << "it held one filler: the second probe completes a pair";
  h.AdvanceMs(kResyncQuietMs);
  EXPECT_EQ(h.line.TakeHex(), "") << "no answer to either probe: wait for the next period";
  h.AdvanceMs(kRetryMs - kResyncQuietMs);
  EXPECT_EQ(h.line.TakeHex(), "");
  h.AdvanceMs(kResyncQuietMs);
  EXPECT_EQ(h.line.TakeHex(), ResyncBurstHex()) << "a new burst";
  // The chip answered the first burst's fillers but neither probe: its answers may come later
  // than the wait, so this resynchronisation waits twice as long for quiet.
  h.AdvanceMs(kResyncQuietMs);
  EXPECT_EQ(h.line.TakeHex(), "");
  h.AdvanceMs(kResyncQuietMs);
  EXPECT_EQ(h.line.TakeHex(), "7F");
  h.FeedHex("1F");
  EXPECT_EQ(h.line.TakeHex(), "44 BB");
  EXPECT_EQ(h.seq.State, stEraseCommand);
}

// An ACK during the resynchronisation is a chip that restarted (it took a filler as its sync
// byte): past identification, what it holds cannot be trusted and the run starts over.
TEST(RetryTimer, ChipRestartedDuringARunStartsItOver) {
  SequencerHarness h;
  h.records = {"S309080000001122334444"};
  IdentifyAndErase(h, kCmdsErase43);
  h.FeedHex("79 79");
  h.line.TakeHex();
  ASSERT_EQ(h.seq.State, stProgram);
  h.AdvanceMs(kRetryMs);
  h.FeedHex("79 1F 1F");
  h.AdvanceMs(kResyncQuietMs);
  h.line.TakeHex();
  h.FeedHex("1F");
  EXPECT_EQ(h.line.TakeHex(), "00 FF");
  EXPECT_EQ(h.seq.State, stGetVersion);
}

TEST(RetryTimer, GetAndGetIdRepeatAfterAnIncompleteReply) {
  SequencerHarness h;
  h.Start();
  h.FeedHex("79");
  EXPECT_EQ(h.line.TakeHex(), "7F 00 FF");
  h.FeedHex("1F 79 05 31");  // NACK ignored, then a reply that stops
  RetryWithResync(h);
  EXPECT_EQ(h.line.TakeHex(), "00 FF");
  EXPECT_EQ(h.seq.State, stGetVersion);
  h.Feed(GetReply(0x22, kCmdsErase43));
  EXPECT_EQ(h.line.TakeHex(), "02 FD");
  EXPECT_EQ(h.view.version, "2.2");
  h.FeedHex("79 01 04");
  RetryWithResync(h);
  EXPECT_EQ(h.line.TakeHex(), "02 FD");
  h.Feed(GetIdReply("0410"));
  EXPECT_EQ(h.line.TakeHex(), "43 BC");
}

TEST(RetryTimer, ErasingMovesTheBarUpToFifteenThenWaits) {
  SequencerHarness h;
  Identify(h, kCmdsErase43);
  h.FeedHex("79");
  EXPECT_EQ(h.line.TakeHex(), "FF 00");
  ASSERT_EQ(h.seq.State, stErasing);
  EXPECT_EQ(h.view.progress_max, 15);
  EXPECT_EQ(h.view.progress_position, 0);
  h.AdvanceMs(3000);
  EXPECT_EQ(h.view.progress_position, 3);
  h.AdvanceMs(30000);
  EXPECT_EQ(h.view.progress_position, 15);
  EXPECT_EQ(h.line.TakeHex(), "") << "nothing is repeated while erasing";
  EXPECT_EQ(h.seq.State, stErasing);
  EXPECT_EQ(h.view.Status(), "Erasing...");
}

// An erase whose answer never comes (lost on the line) or whose list was refused is started
// again after a resynchronisation: after the longest erase time, or at the next tick.
TEST(RetryTimer, ErasingGivesUpOnALostAnswerAndARefusedList) {
  {
    SequencerHarness h;
    Identify(h, kCmdsErase43);
    h.FeedHex("79");
    h.line.TakeHex();
    h.AdvanceMs(kRetryMs * (kEraseAnswerTicks - 1));
    EXPECT_EQ(h.line.TakeHex(), "");
    RetryWithResync(h);
    EXPECT_EQ(h.line.TakeHex(), "43 BC");
    EXPECT_EQ(h.seq.State, stEraseCommand);
  }
  {
    SequencerHarness h;
    Identify(h, kCmdsErase44);
    h.FeedHex("79");
    h.line.TakeHex();
    h.FeedHex("1F");
    EXPECT_EQ(h.seq.State, stErasing);
    RetryWithResync(h);
    EXPECT_EQ(h.line.TakeHex(), "44 BB");
  }
}

// The option word and a record's data are not asked for again while they come in; a byte lost
// on the way is recovered by resynchronising (at the next tick, or for a record's data after a
// short gap in the stream) and reading again.
TEST(RetryTimer, OptionStepAndReadBackAreReadAgainAfterAResync) {
  {
    SequencerHarness h;  // state 8, the word cut short
    IdentifyAndErase(h, kCmdsErase44, "0466");
    ASSERT_EQ(h.seq.State, stOptionBytes);
    h.FeedHex("79 79 79 AA FE");
    h.line.TakeHex();
    EXPECT_EQ(h.seq.SubStep, 3);
    RetryWithResync(h);
    EXPECT_EQ(h.line.TakeHex(), "11 EE");
    EXPECT_EQ(h.seq.SubStep, 0);
  }
  {
    SequencerHarness h;  // state 10, reading a record back
    h.records = {"S309080000001122334444", S3Line(0x08000004, Bytes("55 66 77 88"))};
    IdentifyAndErase(h, kCmdsErase43);
    h.FeedHex("79 79 79 79 79 79 11");
    h.line.TakeHex();
    h.AdvanceMs(kReadBackGapMs - 1);
    h.FeedHex("22");
    h.AdvanceMs(kReadBackGapMs - 1);
    EXPECT_EQ(h.line.TakeHex(), "") << "the data is not asked for again";
    h.FeedHex("33 44");
    EXPECT_EQ(h.line.TakeHex(), "31 CE") << "compare done, next record";
    h.FeedHex("79 79 79 79 79 79 55 66");
    h.line.TakeHex();
    h.AdvanceMs(kReadBackGapMs);
    EXPECT_EQ(h.line.TakeHex(), FillerHex(3)) << "a gap in the data";
    h.AdvanceMs(kResyncQuietMs);
    EXPECT_EQ(h.line.TakeHex(), "7F");
    h.FeedHex("1F");
    EXPECT_EQ(h.line.TakeHex(), "11 EE");
    h.FeedHex("79 79 79 55 66 77 88");
    EXPECT_EQ(h.view.Status(), "Done");
  }
}

// After the unprotect and after the option write the chip restarts and needs the sync byte. When
// the sync's ACK is lost the chip is synchronised already and never ACKs a sync byte again: after
// a few periods the sequencer resynchronises, and the probe's NACK moves the run on from the sync
// without starting it over, also when the chip took a filler for its sync byte and ACKed it.
TEST(RetryTimer, SyncAfterARestartResynchronisesAndGoesOn) {
  struct Case {
    const char* name;
    const char* id;
    const char* answers;  // after Identify, to the sync state
    uint8_t state;
    const char* burst_reply;
    const char* next_frame;
  } cases[] = {
      {"unprotect", "0410", "1F 79 79", stUnprotectSync, "1F 1F", "44 BB"},
      {"unprotect, filler taken as sync", "0410", "1F 79 79", stUnprotectSync, "79 1F", "44 BB"},
      {"option write", "0466", "79 79 79 79 79 AA 7F FF FF 79 79 79", stOptionSync, "1F", "31 CE"},
  };
  for (const auto& c : cases) {
    SequencerHarness h;
    h.records = {"S309080000001122334444"};
    Identify(h, kCmdsErase44, c.id);
    h.FeedHex(c.answers);
    h.line.TakeHex();
    ASSERT_EQ(h.seq.State, c.state) << c.name;
    h.AdvanceMs((kSyncAnswerTicks - 1) * kRetryMs);
    EXPECT_EQ(h.line.TakeHex(), "7F 7F") << c.name;
    h.AdvanceMs(kRetryMs);
    EXPECT_EQ(h.line.TakeHex(), ResyncBurstHex()) << c.name;
    h.FeedHex(c.burst_reply);
    h.AdvanceMs(kResyncQuietMs);
    EXPECT_EQ(h.line.TakeHex(), "7F") << c.name;
    h.FeedHex("1F");
    EXPECT_EQ(h.line.TakeHex(), c.next_frame) << c.name;
  }
}

TEST(RetryTimer, ArmingRestartsThePeriod) {
  SequencerHarness h;
  h.Start();
  h.AdvanceMs(1000);
  EXPECT_EQ(h.line.TakeHex(), "7F 7F");
  h.AdvanceMs(900);
  h.FeedHex("79");  // StartGet arms again 0.9 s after the last tick
  EXPECT_EQ(h.line.TakeHex(), "00 FF");
  h.AdvanceMs(999);
  EXPECT_EQ(h.line.TakeHex(), "");
  h.AdvanceMs(1);
  EXPECT_EQ(h.line.TakeHex(), ResyncBurstHex());
}

TEST(RetryTimer, TicksAfterTheEndOfARunDoNothing) {
  SequencerHarness h;
  Identify(h, kCmdsProtectOnly);
  h.FeedHex("79 79");
  ASSERT_EQ(h.view.Status(), "Done");
  ASSERT_TRUE(h.timer.armed) << "the timer keeps running in state 0";
  const auto statuses = h.view.statuses.size();
  h.AdvanceMs(5000);
  h.FeedHex("79 1F 7F");
  EXPECT_EQ(h.line.TakeHex(), "");
  EXPECT_EQ(h.view.statuses.size(), statuses);
  EXPECT_EQ(h.seq.State, stIdle);
  EXPECT_EQ(h.view.counter, 1);
}

// WriteByte throws like a closed port: the error leaves the handler, State and the timer stay
// as the step set them before sending, and the next tick (port back) sends the step again,
// after a resynchronisation outside the sync states.
TEST(FailingSend, LeavesStateAndTimerForTheNextTick) {
  struct Case {
    const char* name;
    std::vector<uint8_t> commands;  // empty: fail on Start itself
    const char* answers;
    const char* failing_byte;  // spaced hex fed while the port is closed; empty: a tick
    uint8_t state_after;
    bool resync;
    const char* next_tick_frame;
  } cases[] = {
      {"Start", {}, "", "", stConnect, false, "7F"},
      {"sync ACK", {}, "", "79", stGetVersion, true, "00 FF"},
      {"erase argument", kCmdsErase44, "", "79", stEraseCommand, true, "44 BB"},
      {"erase NACK", kCmdsErase44, "", "1F", stUnprotect, true, "92 6D"},
      {"unprotect done", kCmdsErase44, "1F 79", "79", stUnprotectSync, false, "7F"},
      {"tick in state 3", kCmdsNoRoute, "", "", stGetId, true, "02 FD"},
      {"record address", kCmdsErase43, "79 79", "79", stProgram, true, "31 CE"},
  };
  for (const auto& c : cases) {
    SequencerHarness h;
    h.records = {"S309080000001122334444"};
    const bool fail_on_start = c.commands.empty() && std::string(c.failing_byte).empty();
    if (fail_on_start) {
      h.line.writes_before_failure = 0;
      EXPECT_THROW(h.Start(), std::runtime_error) << c.name;
    } else {
      if (c.commands.empty()) {
        h.Start();
      } else {
        Identify(h, c.commands);
      }
      h.FeedHex(c.answers);
      h.line.TakeHex();
      h.line.writes_before_failure = 0;
      if (std::string(c.failing_byte).empty()) {
        EXPECT_THROW(h.Tick(), std::runtime_error) << c.name;
      } else {
        EXPECT_THROW(h.FeedHex(c.failing_byte), std::runtime_error) << c.name;
      }
    }
    EXPECT_EQ(h.seq.State, c.state_after) << c.name;
    EXPECT_TRUE(h.timer.armed) << c.name;
    EXPECT_EQ(h.line.TakeHex(), "") << c.name;
    // Still closed: the tick fails the same way.
    EXPECT_THROW(h.Tick(), std::runtime_error) << c.name;
    EXPECT_EQ(h.seq.State, c.state_after) << c.name;
    h.line.writes_before_failure = -1;
    ASSERT_TRUE(h.Tick()) << c.name;
    if (c.resync) {
      EXPECT_EQ(h.line.TakeHex(), ResyncBurstHex()) << c.name;
      h.AdvanceMs(kResyncQuietMs);
      EXPECT_EQ(h.line.TakeHex(), "7F") << c.name;
      h.FeedHex("1F");
    }
    EXPECT_EQ(h.line.TakeHex(), c.next_tick_frame) << c.name;
  }
}

}  // namespace
}  // namespace velta::test
