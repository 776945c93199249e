// The option-byte word of G0 parts, and programming with read-back of every record.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"
#include "scripts.h"
#include "write_plan.h"

namespace velta::test {
namespace {

// One turn of an exchange: what the bootloader sends ("tick": one second passes instead;
// "resync": a period without an answer and the resynchronisation that follows, answered with
// NACK) and the bytes the sequencer must answer with.
struct Turn {
  const char* bootloader;
  const char* wire;
};

void PlayExchange(SequencerHarness& h, const std::vector<Turn>& turns) {
  for (size_t i = 0; i < turns.size(); ++i) {
    const std::string in = turns[i].bootloader;
    if (in == "tick") {
      h.AdvanceMs(1000);
    } else if (in == "quiet") {
      h.AdvanceMs(kResyncQuietMs);
    } else if (in == "resync") {
      RetryWithResync(h);
    } else {
      h.FeedHex(in);
    }
    EXPECT_EQ(h.line.TakeHex(), turns[i].wire) << "turn " << i << " (" << in << ")";
  }
}

TEST(OptionBytes, G0WordWithBit24SetIsRewrittenThenResynced) {
  SequencerHarness h;
  h.records = {"S309080000001122334444"};
  Identify(h, kCmdsErase44, "0466");
  PlayExchange(h, {
                      {"79", "FF FF 00"},
                      {"79", "11 EE"},
                      {"79", "1F FF 78 00 98"},
                      {"79", "03 FC"},
                      {"79", ""},
                      {"AA 7F FF", ""},
                      {"FF", "31 CE"},
                      {"79", "1F FF 78 00 98"},
                      {"79", "03 AA 7F FF FE D7"},
                      {"79", "7F"},
                      {"tick", "7F"},
                      {"1F", ""},
                      {"tick", "7F"},
                      {"79", "31 CE"},
                  });
  EXPECT_EQ(h.seq.OptionValue, 0xFEFF7FAAu);
  EXPECT_EQ(h.seq.State, stProgram);
  const std::vector<std::string> path = {"Erase", "Erasing...", "Updating Opt...",
                                         "Program + Verify"};
  std::vector<std::string> seen = h.view.StatusPath();
  seen.erase(seen.begin(), seen.begin() + 3);  // Connecting, Checking version, Getting ID
  EXPECT_EQ(seen, path);
}

TEST(OptionBytes, ReadBackDecidesWhetherToWrite) {
  struct Case {
    const char* id;
    const char* word_bytes;  // as read, least significant first
    uint32_t value;          // OptionValue afterwards
    bool rewritten;          // the 31 CE that follows is the option write, not a record
  } cases[] = {
      {"0460", "AA 7F FF FE", 0xFEFF7FAA, false},  // bit 24 clear: program at once
      {"0466", "AA 7F FF FF", 0xFEFF7FAA, true},
      {"0460", "79 1F FF FE", 0xFEFF1F79, false},  // ACK/NACK values are data
      {"0466", "79 79 79 79", 0x78797979, true},
  };
  for (const auto& c : cases) {
    SequencerHarness h;
    h.records = {"S309080000001122334444"};
    IdentifyAndErase(h, kCmdsErase44, c.id);
    ASSERT_EQ(h.seq.State, stOptionBytes) << c.id;
    h.FeedHex("79 79 79");
    h.line.TakeHex();
    h.FeedHex(c.word_bytes);
    EXPECT_EQ(h.seq.OptionValue, c.value) << c.word_bytes;
    EXPECT_EQ(h.line.TakeHex(), "31 CE") << c.word_bytes;
    EXPECT_EQ(h.seq.State, c.rewritten ? stOptionBytes : stProgram) << c.word_bytes;
    EXPECT_EQ(h.seq.SubStep, c.rewritten ? 10 : 0) << c.word_bytes;
  }
}

TEST(OptionBytes, OtherChipsGoStraightToProgramming) {
  SequencerHarness h;
  h.records = {"S309080000001122334444"};
  Identify(h, kCmdsErase44, "0495");
  h.FeedHex("79 79");
  EXPECT_EQ(h.line.TakeHex(), "FF FF 00 31 CE");
  EXPECT_EQ(h.seq.State, stProgram);
  for (const std::string& s : h.view.statuses) EXPECT_NE(s, "Updating Opt...");
}

// The target is taken from the ID of each run's chip: a previous run's does not linger.
TEST(OptionBytes, TargetFollowsTheIdOfEachRun) {
  struct Case {
    const char* id;
    uint32_t address, and_mask, or_mask;
  } cases[] = {
      {"0466", 0x1FFF7800, 0xFEFFFFFF, 0},
      {"0495", 0, 0xFFFFFFFF, 0},
      {"0460", 0x1FFF7800, 0xFEFFFFFF, 0},
      {"0410", 0, 0xFFFFFFFF, 0},
  };
  SequencerHarness h;
  h.records = {S3Line(0x08000000, Bytes("11 22 33 44"))};
  for (const auto& c : cases) {
    h.Start();
    h.FeedHex("79");
    h.Feed(GetReply(0x31, kCmdsErase44));
    h.Feed(GetIdReply(c.id));
    h.FeedHex("79 79");  // the erase command and its list: the option step follows
    EXPECT_EQ(h.seq.OptionAddress, c.address) << c.id;
    EXPECT_EQ(h.seq.OptionAndMask, c.and_mask) << c.id;
    EXPECT_EQ(h.seq.OptionOrMask, c.or_mask) << c.id;
  }
}

TEST(Program, RecordIsWrittenAndReadBack) {
  SequencerHarness h;
  h.records = {"S309080000001122334444", S3Line(0x08000004, Bytes("55 66 77 88"))};
  Identify(h, kCmdsErase43);
  PlayExchange(h, {
                      {"79", "FF 00"},
                      {"79", "31 CE"},
                      {"79", "08 00 00 00 08"},
                      {"79", "03 11 22 33 44 47"},
                      {"79", "11 EE"},
                      {"79", "08 00 00 00 08"},
                      {"79", "03 FC"},
                      {"79", ""},
                      {"11 22 33 44", "31 CE"},
                      // A refused frame is sent again at once; refused again, the chip may
                      // hold a stray byte in front of it: resynchronised, then sent again.
                      {"1F", "31 CE"},
                      {"1F", FillerHex(7).c_str()},
                      {"quiet", "7F"},
                      {"1F", "31 CE"},
                      {"79", "08 00 00 04 0C"},
                  });
  EXPECT_EQ(h.view.Status(), "Program + Verify 0x08000004");
  EXPECT_EQ(h.seq.Step, 1);
}

TEST(Program, LongRecordsAndReadBackBytesThatLookLikeAnswers) {
  struct Case {
    const char* name;
    std::string data;
    const char* count_byte;   // first byte of the data block
    const char* read_length;  // 03 FC for four bytes
  } cases[] = {
      {"64 bytes", std::string(64, '\x5A'), "3F", "3F C0"},
      {"ACK and NACK values", Bytes("79 1F 79 1F"), "03", "03 FC"},
      {"one byte", Bytes("79"), "00", "00 FF"},
  };
  for (const auto& c : cases) {
    SequencerHarness h;
    h.records = {S3Line(0x08000000, c.data)};
    IdentifyAndErase(h, kCmdsErase43);
    h.FeedHex("79 79");
    const std::string block = h.line.TakeHex();
    EXPECT_EQ(block.substr(block.find("08 00 00 00 08 ") + 15, 2), c.count_byte) << c.name;
    EXPECT_EQ(block.size(), std::string("08 00 00 00 08").size() + 3 * (c.data.size() + 2))
        << c.name;
    h.FeedHex("79 79 79");
    EXPECT_EQ(h.line.TakeHex(), "11 EE 08 00 00 00 08 " + std::string(c.read_length)) << c.name;
    h.FeedHex("79");
    h.Feed(c.data);
    EXPECT_EQ(h.view.Status(), "Done") << c.name;
    EXPECT_EQ(h.view.counter, 1) << c.name;
  }
}

// A read-back that differs is read again until three in a row agree (the flash; see below):
// answers that disagree are the line's, and a good one goes on to the next record.
TEST(Program, DifferingReadBackIsReadAgain) {
  struct Case {
    const char* name;
    std::vector<const char*> reads;  // read-backs of the first record, in order
    const char* after;               // what the last one makes the sequencer send
    const char* status;
    int32_t retries;  // reads asked for again: the run's RetryCount
  } cases[] = {
      {"line damage, then good",
       {"11 22 33 40", "11 22 B3 44", "11 22 33 44"},
       "31 CE",
       "Program + Verify 0x08000004",
       2},
      {"two alike, then good",
       {"11 22 33 40", "11 22 33 40", "11 22 33 44"},
       "31 CE",
       "Program + Verify 0x08000004",
       2},
      {"damaged between alike",
       {"11 22 33 40", "11 22 33 40", "10 22 33 44", "11 22 33 40"},
       "11 EE",
       "Program + Verify 0x08000000",
       4},
  };
  for (const auto& c : cases) {
    SequencerHarness h;
    h.records = {"S309080000001122334444", S3Line(0x08000004, Bytes("55 66 77 88"))};
    IdentifyAndErase(h, kCmdsErase43);
    h.FeedHex("79 79 79 79 79");
    h.line.TakeHex();
    for (size_t i = 0; i < c.reads.size(); ++i) {
      h.FeedHex("79");
      h.FeedHex(c.reads[i]);
      const std::string sent = h.line.TakeHex();
      if (i + 1 < c.reads.size()) {
        ASSERT_EQ(sent, "11 EE") << c.name << ", read " << i;
        h.FeedHex("79 79");
        ASSERT_EQ(h.line.TakeHex(), "08 00 00 00 08 03 FC") << c.name;
      } else {
        EXPECT_EQ(sent, c.after) << c.name;
      }
    }
    EXPECT_EQ(h.view.Status(), c.status) << c.name;
    EXPECT_EQ(h.view.counter, 0) << c.name;
    EXPECT_EQ(h.seq.RetryCount, c.retries) << c.name;
    EXPECT_EQ(h.seq.ResyncCount, 0) << c.name;
  }
}

// Read-backs that never agree (a line that cannot carry a read) end the run after a bound.
TEST(Program, ReadBacksThatNeverSettleEndWithError) {
  SequencerHarness h;
  h.records = {"S309080000001122334444"};
  IdentifyAndErase(h, kCmdsErase43);
  h.FeedHex("79 79 79 79 79");
  h.line.TakeHex();
  for (int32_t i = 0; i < kMaxReadBacks; ++i) {
    ASSERT_EQ(h.seq.State, stProgram) << "read " << i;
    h.FeedHex("79 11 22 33");
    h.Feed(std::string(1, static_cast<char>(i)));
    h.FeedHex("79 79");
  }
  EXPECT_EQ(h.seq.State, stIdle);
  EXPECT_EQ(h.view.Status(), "Error");
}

// Read-backs that agree and differ from the image. A bit left erased where the image programs
// it is written once more; a bit programmed where the image keeps it erased, or a write that
// reads back wholly erased, starts the run over once from the command set (erase included).
// What stays after that is the flash: "Error", and nothing is sent after it.
TEST(Program, AgreedMismatchIsRetriedOnceThenEndsWithError) {
  struct Case {
    const char* name;
    const char* flash;                    // what every read-back of the first record gives
    std::vector<std::string> recoveries;  // "rewrite", "repair" or "restart", in order
  } cases[] = {
      {"bit left erased", "11 22 33 4C", {"rewrite"}},
      // Its page erased and written again; the same damage once more is no line's: the whole
      // run is tried once, then the flash is taken as it is.
      {"bit programmed", "11 22 33 40", {"repair", "restart"}},
      {"write erased", "FF FF FF FF", {"restart", "rewrite"}},
  };
  for (const auto& c : cases) {
    SequencerHarness h;
    h.records = {"S309080000001122334444", S3Line(0x08000004, Bytes("55 66 77 88"))};
    IdentifyAndErase(h, kCmdsErase43);
    h.FeedHex("79 79 79 79 79");
    h.line.TakeHex();
    auto agreeing_reads = [&] {
      for (int i = 0; i < kAgreeingReadBacks; ++i) {
        h.FeedHex("79");
        h.FeedHex(c.flash);
        if (i + 1 == kAgreeingReadBacks) break;
        EXPECT_EQ(h.line.TakeHex(), "11 EE") << c.name << ", read " << i;
        h.FeedHex("79 79");
        h.line.TakeHex();
      }
    };
    for (const std::string& recovery : c.recoveries) {
      agreeing_reads();
      if (recovery == "repair") {
        // Erase (0x43) of page 0 alone: one page, its number, the checksum.
        EXPECT_EQ(h.line.TakeHex(), "43 BC") << c.name;
        h.FeedHex("79");
        EXPECT_EQ(h.line.TakeHex(), "00 00 00") << c.name;
        h.FeedHex("79");
      }
      if (recovery == "restart") {
        EXPECT_EQ(h.line.TakeHex(), "00 FF") << c.name;
        EXPECT_EQ(h.view.Status(), "Checking version") << c.name;
        h.Feed(GetReply(0x31, kCmdsErase43));
        h.Feed(GetIdReply("0410"));
        EXPECT_EQ(h.line.TakeHex(), "02 FD 43 BC") << c.name;
        h.FeedHex("79");
        EXPECT_EQ(h.line.TakeHex(), "FF 00") << c.name << ": the erase";
        h.FeedHex("79");
      }
      EXPECT_EQ(h.line.TakeHex(), "31 CE") << c.name << ", " << recovery;
      EXPECT_EQ(h.view.Status(), "Program + Verify 0x08000000") << c.name;
      h.FeedHex("79 79 79 79 79");
      h.line.TakeHex();
    }
    agreeing_reads();
    EXPECT_EQ(h.line.TakeHex(), "") << c.name;
    EXPECT_EQ(h.view.Status(), "Error") << c.name;
    EXPECT_EQ(h.view.Title(), "Velta Programmer") << c.name;
    EXPECT_EQ(h.seq.State, stIdle) << c.name;
    EXPECT_EQ(h.view.counter, 0) << c.name;
    h.AdvanceMs(5000);
    h.FeedHex("79 79 79");
    EXPECT_EQ(h.line.TakeHex(), "") << c.name << ": nothing is written after the mismatch";
  }
}

// A write read back with a bit cleared where it has 1 (damaged past its checksum, in place):
// the pages it touched are erased and everything written from their start is written again,
// without starting the run over. Records of earlier pages stay as they are.
TEST(Program, WriteDamagedInPlaceIsRepairedByItsPages) {
  struct Case {
    const char* name;
    std::vector<uint8_t> commands;
    const char* erase;       // the repair's erase command and page list with checksum
    const char* rewrite_at;  // the address frame of the first write after the repair
  } cases[] = {
      {"Erase, one page", kCmdsErase43, "43 BC|00 01 01", "08 00 04 00 0C"},
      {"Extended Erase, one page", kCmdsErase44, "44 BB|00 00 00 01 01", "08 00 04 00 0C"},
  };
  for (const auto& c : cases) {
    SequencerHarness h;
    // Page 0 holds the first record, page 1 (1 KiB pages) the second and third.
    h.records = {S3Line(0x08000000, Bytes("01 02 03 04")), S3Line(0x08000400, Bytes("11 22 33 44")),
                 S3Line(0x08000440, Bytes("55 66 77 88"))};
    IdentifyAndErase(h, c.commands);
    h.FeedHex("79 79 79 79 79 79 01 02 03 04");  // the first record, verified
    h.FeedHex("79 79 79 79 79 79 11 22 33 44");  // the second, verified
    h.FeedHex("79 79 79 79 79");                 // the third, written; its read-back:
    h.line.TakeHex();
    for (int i = 0; i < kAgreeingReadBacks; ++i) {
      h.FeedHex("79 55 66 57 88");  // bit 5 of one byte cleared
      if (i + 1 < kAgreeingReadBacks) {
        EXPECT_EQ(h.line.TakeHex(), "11 EE") << c.name;
        h.FeedHex("79 79");
        h.line.TakeHex();
      }
    }
    const std::string erase = c.erase;
    EXPECT_EQ(h.line.TakeHex(), erase.substr(0, erase.find('|'))) << c.name;
    h.FeedHex("79");
    EXPECT_EQ(h.line.TakeHex(), erase.substr(erase.find('|') + 1)) << c.name;
    h.FeedHex("79");
    EXPECT_EQ(h.line.TakeHex(), "31 CE") << c.name;
    h.FeedHex("79");
    EXPECT_EQ(h.line.TakeHex(), c.rewrite_at) << c.name << ": from the page's first record";
    h.FeedHex("79 79 79 79 79 11 22 33 44");
    h.FeedHex("79 79 79 79 79 79 55 66 77 88");
    EXPECT_EQ(h.view.Status(), "Done") << c.name;
    EXPECT_EQ(h.view.counter, 1) << c.name;
  }
}

TEST(Program, TitleShowsThePercentOfTheRecordInHand) {
  struct Case {
    int records;
    std::vector<std::string> first_titles;
    const char* last_percent;
  } cases[] = {{3, {"0%", "33%", "66%"}, "66%"}, {200, {"0%", "0%", "1%"}, "99%"}};
  for (const auto& c : cases) {
    SequencerHarness h;
    for (int i = 0; i < c.records; ++i) {
      h.records.push_back(S3Line(0x08000000 + 4u * static_cast<uint32_t>(i), Bytes("11 22 33 44")));
    }
    IdentifyAndErase(h, kCmdsErase43);
    std::vector<std::string> percents;  // the title of each record, once
    for (int i = 0; i < c.records; ++i) {
      percents.push_back(h.view.Title());
      h.FeedHex("79 79 79 79 79 79 11 22 33 44");
    }
    EXPECT_EQ(std::vector<std::string>(percents.begin(), percents.begin() + 3), c.first_titles);
    EXPECT_EQ(percents.back(), c.last_percent);
    EXPECT_EQ(h.view.Status(), "Done");
    EXPECT_EQ(h.view.Title(), "Velta Programmer");
    EXPECT_EQ(h.view.counter, 1);
    EXPECT_EQ(h.view.progress_max, c.records);
    EXPECT_EQ(h.view.progress_position, c.records - 1) << "the bar keeps its last position";
  }
}

TEST(Program, LinesThatAreNotRecordsAreSkippedButCounted) {
  SequencerHarness h;
  h.records = {"S00600004844521B", "S3", "S30408000000F3", "s309080000001122334444",
               "S309080000001122334444"};
  IdentifyAndErase(h, kCmdsErase43);
  EXPECT_EQ(h.seq.Step, 4);
  EXPECT_EQ(h.view.progress_max, 5);
  EXPECT_EQ(h.view.progress_position, 4);
  EXPECT_EQ(h.view.Title(), "80%");
  EXPECT_EQ(h.view.Status(), "Program + Verify 0x08000000");
}

TEST(Program, NoRecordLeftEndsWithDone) {
  struct Case {
    const char* name;
    std::vector<std::string> records;
  } cases[] = {{"empty image", {}}, {"no S3 line", {"S00600004844521B", "S70508000000F2"}}};
  for (const auto& c : cases) {
    SequencerHarness h;
    h.records = c.records;
    IdentifyAndErase(h, kCmdsErase43);
    EXPECT_EQ(h.line.TakeHex(), "") << c.name;
    EXPECT_EQ(h.view.Status(), "Done") << c.name;
    EXPECT_EQ(h.view.counter, 1) << c.name;
    EXPECT_EQ(h.seq.State, stIdle) << c.name;
  }
}

TEST(Program, NextRecordReadsFieldsAndStaysOnTheRecord) {
  const std::vector<std::string> records = {"junk", "S30D0800001000010203040506078b",
                                            "S3090800002000"};
  std::string data;
  int32_t step = 0;
  write_plan::Write write = write_plan::NextRecordJoined(records, step, 0, data);
  EXPECT_EQ(step, 1);
  EXPECT_EQ(write.address, 0x08000010u);
  EXPECT_EQ(write.bytes, 8u);
  EXPECT_EQ(data, "00 01 02 03 04 05 06 07");
  write = write_plan::NextRecordJoined(records, step, 0, data);
  EXPECT_EQ(step, 1) << "the record stays in hand until verified";
  step = 2;  // count announces 4 bytes the line does not hold
  write = write_plan::NextRecordJoined(records, step, 0, data);
  EXPECT_EQ(data, "00 00 00 00");
  step = 3;
  write = write_plan::NextRecordJoined(records, step, 0, data);
  EXPECT_EQ(write.bytes, 0u);
  EXPECT_EQ(data, "");
}

}  // namespace
}  // namespace velta::test
