// velta-cli against simulator processes on pseudo-terminals: several chips at once, a dead
// port beside a good one, a bad image, and the production loop across a board swap. The
// JSON lines on standard output are parsed, never matched as text.
#include <gtest/gtest.h>

#include <sys/file.h>

#include <algorithm>
#include <iterator>

#include "cli_rig.h"
#include "firmware_reader.h"
#include "log_target.h"
#include "production_log.h"

namespace velta {
namespace {

namespace fs = std::filesystem;
using test::CliEndToEnd;
using test::JsonObject;
using test::ReadFile;

TEST_F(CliEndToEnd, FourChipsOfDifferentFamiliesAtOnceAreAllDone) {
  // F1, F4 (sector erase), G0 (option word), F0; ports named as device, COM name with and
  // without the blank, and a link to the terminal.
  StartSim("0410");
  StartSim("0413");
  StartSim("0466", {"--option-word", "FFFFFEAA"});
  StartSim("0442");
  const fs::path link = dir_ / "fixture-slot-4";
  fs::create_symlink(sims_[3].tty, link);
  const std::vector<std::string> ports = {
      sims_[0].tty, production::Cat({"COM", std::to_string(sims_[1].com)}),
      production::Cat({"COM ", std::to_string(sims_[2].com)}), link.string()};
  std::vector<std::string> args = {"program", "--json", "--baud", "921600"};
  args.insert(args.end(), ports.begin(), ports.end());
  auto cli = StartCli(args);
  const auto events = AllEvents(*cli, 120000);
  ASSERT_EQ(cli->Wait(10000), 0) << CliErrors();

  const auto results = Results(events);
  ASSERT_EQ(results.size(), 4u);
  const std::string chip_ids[] = {"0410", "0413", "0466", "0442"};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(ports[i]);
    ASSERT_TRUE(results.count(ports[i]));
    const JsonObject& r = results.at(ports[i]);
    EXPECT_EQ(test::Text(r, "result"), "done");
    EXPECT_EQ(test::Text(r, "chip_id"), chip_ids[i]);
    EXPECT_NE(test::Text(r, "chip"), "<null>");
    EXPECT_NE(test::Text(r, "bootloader"), "<null>");
    // Each chip's unique ID, as its simulator serves it.
    EXPECT_EQ(test::Text(r, "uid"), SimUid(sims_[i]));
    EXPECT_TRUE(test::IsNull(r, "error"));
    EXPECT_EQ(test::Number(r, "bytes"), static_cast<double>(image_.bytes_before.back()));
    EXPECT_GE(test::Number(r, "seconds"), 0);
    EXPECT_TRUE(FlashEqualsImage(sims_[i]));
  }
  // One row per device in the default production log, with its unique ID.
  ProductionLog log(DefaultLogTarget());
  const std::vector<RunRecord> rows = log.Runs();
  ASSERT_EQ(rows.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    const std::vector<RunRecord> of_chip = log.RunsOfUid(SimUid(sims_[i]));
    ASSERT_EQ(of_chip.size(), 1u) << ports[i];
    EXPECT_EQ(of_chip[0].result, "done");
    EXPECT_EQ(of_chip[0].image_name, "built-in");
    EXPECT_EQ(of_chip[0].record_size, 256);  // the default
  }
  // Progress came for every port, and not for every record.
  std::map<std::string, int> progress;
  for (const JsonObject& e : events) {
    if (test::Text(e, "event") == "progress") ++progress[test::Text(e, "port")];
  }
  for (const std::string& port : ports) {
    EXPECT_GT(progress[port], 0) << port;
    EXPECT_LT(progress[port], static_cast<int>(image_.records.size()) / 4) << port;
  }
}

TEST_F(CliEndToEnd, StalledPortsEndInErrorAfterTheirTimeOutAndLeaveTheOtherDone) {
  StartSim("0410");
  // A chip that stops answering at its third command, the erase.
  Sim& stuck = StartSim("0410", {"--silent-ms", "1000000", "--silent-from-command", "3"});
  // A terminal nobody answers on: the far end is held open by a silent simulator that never
  // sees a sync (its board is away for the whole test).
  Sim& dead = StartSim("0410", {"--swap-ms", "1000000"});
  dead.process->Signal(SIGUSR2);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  auto cli = StartCli({"program", "--json", "--baud", "921600", "--timeout", "2", sims_[0].tty,
                       dead.tty, stuck.tty});
  const auto events = AllEvents(*cli, 60000);
  EXPECT_EQ(cli->Wait(10000), 1) << CliErrors();
  const auto results = Results(events);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(test::Text(results.at(sims_[0].tty), "result"), "done");
  EXPECT_TRUE(FlashEqualsImage(sims_[0]));

  // Nothing ever answered on it: the bench's fault, not a failed board.
  const JsonObject& d = results.at(dead.tty);
  EXPECT_EQ(test::Text(d, "result"), "bench");
  EXPECT_NE(test::Text(d, "error").find("Connecting"), std::string::npos) << test::Text(d, "error");
  EXPECT_NE(test::Text(d, "error").find("is BOOT0 high"), std::string::npos);
  EXPECT_GE(test::Number(d, "seconds"), 2.0);
  EXPECT_TRUE(test::IsNull(d, "chip_id"));

  // The error names the step where the run stalled, after what the chip told so far.
  const JsonObject& s = results.at(stuck.tty);
  EXPECT_EQ(test::Text(s, "result"), "error");
  EXPECT_NE(test::Text(s, "error").find("at Erase"), std::string::npos) << test::Text(s, "error");
  EXPECT_EQ(test::Text(s, "chip_id"), "0410");
  EXPECT_GE(test::Number(s, "seconds"), 2.0);
}

// Ports that cannot be opened end at once, each saying why: held by another program, no port
// at all, or something that is no serial port.
TEST_F(CliEndToEnd, PortsThatCannotBeOpenedSayWhy) {
  Sim& sim = StartSim("0410");
  const int held = open(sim.tty.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
  const std::string file = (dir_ / "image.bin").string();
  std::ofstream(file) << "not a port";
  const std::string none = (dir_ / "ttyUSB0").string();

  auto cli = StartCli({"info", "--json", sim.tty, "/dev/null", file, none});
  const auto results = Results(AllEvents(*cli, 30000));
  EXPECT_EQ(cli->Wait(10000), 1) << CliErrors();
  close(held);
  const std::string hint = "; velta-cli ports lists the ports of this machine";
  const struct {
    std::string port;
    std::string error;
  } cases[] = {
      {sim.tty, "Can't open device " + sim.tty + ": busy, held by another program"},
      {"/dev/null",
       "not a serial port: /dev/null is a character device, not a serial port or "
       "pseudo-terminal" +
           hint},
      {file, "not a serial port: " + file + " is a regular file" + hint},
      {none, "no such port: " + none + " does not exist" + hint},
  };
  ASSERT_EQ(results.size(), std::size(cases));
  for (const auto& c : cases) {
    // No board was tried on any of them.
    EXPECT_EQ(test::Text(results.at(c.port), "result"), "bench");
    EXPECT_EQ(test::Text(results.at(c.port), "error"), c.error);
  }
}

// image hash prints the hash that --expect-sha256 takes: of the built-in image, and of a raw
// binary, which depends on where --base puts it; a bad file is refused as program refuses it.
TEST_F(CliEndToEnd, ImageHashIsTheHashExpectSha256Takes) {
  const std::string raw = (dir_ / "fw.bin").string();
  std::ofstream(raw, std::ios::binary) << std::string("\x01\x02\x03\x04", 4);
  production::ImageSpec at_base;
  at_base.path = raw;
  at_base.base = 0x08004000;
  at_base.base_given = true;
  production::Image image;
  production::LoadImage(at_base, image);
  const std::string raw_hash = production::ImageSha256(image);
  const struct {
    std::vector<std::string> args;
    std::string hash;
  } cases[] = {
      {{"image", "hash"}, production::ImageSha256(image_)},
      {{"image", "hash", "--base", "0x08004000", raw}, raw_hash},
  };
  for (const auto& c : cases) {
    auto cli = StartCli(c.args);
    EXPECT_EQ(cli->Line(20000), c.hash);
    EXPECT_EQ(cli->Line(20000), std::nullopt);
    EXPECT_EQ(cli->Wait(10000), 0) << CliErrors();
  }
  EXPECT_NE(raw_hash, production::ImageSha256(image_));

  // The printed hash is the approved one for program: no port is reached for a refused image,
  // so an approved image gets as far as the port (absent here).
  const std::string none = (dir_ / "none").string();
  auto approved = StartCli({"program", "--json", "--no-log", "--image", raw, "--base", "0x08004000",
                            "--expect-sha256", raw_hash, none});
  const auto results = Results(AllEvents(*approved, 20000));
  EXPECT_EQ(approved->Wait(10000), 1) << CliErrors();
  ASSERT_EQ(results.count(none), 1u) << CliErrors();
  EXPECT_EQ(test::Text(results.at(none), "error").rfind("no such port", 0), 0u);

  auto missing = StartCli({"image", "hash", (dir_ / "missing.s19").string()});
  EXPECT_EQ(missing->Line(20000), std::nullopt);
  EXPECT_EQ(missing->Wait(10000), 2);
  EXPECT_NE(CliErrors().find("missing.s19: No such file"), std::string::npos) << CliErrors();
}

TEST_F(CliEndToEnd, ABadImageIsRefusedBeforeAnyPortIsOpened) {
  Sim& sim = StartSim("0410");
  const fs::path bad = dir_ / "bad.s19";
  std::ofstream(bad) << "S30D080001000001020304050607CD\r\nS30D080001080001020304050607FF\r\n";
  const struct {
    std::string image;
    std::string message;
  } cases[] = {
      {bad.string(), bad.string() + ":2: bad checksum"},
      {dir_.string(), dir_.string() + ": a folder, not a firmware file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.image);
    auto cli = StartCli({"program", "--json", "--image", c.image, sim.tty});
    const auto events = AllEvents(*cli, 20000);
    EXPECT_EQ(cli->Wait(10000), 2);
    EXPECT_TRUE(events.empty());
    const std::string errors = CliErrors();
    EXPECT_NE(errors.find(c.message), std::string::npos) << errors;
  }

  // The port was never touched: the simulator saw no byte.
  sim.process->Signal(SIGUSR1);
  std::string stats;
  for (int i = 0; i < 500 && stats.find("bytes_to_target=") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stats = ReadFile(sim.stats);
  }
  EXPECT_NE(stats.find("bytes_to_target=0\n"), std::string::npos) << stats;
}

// An ELF file is programmed from its program headers: the flash ends as the toolchain's
// S-records of the same file say, initialised data stored after the code.
TEST_F(CliEndToEnd, AnElfImageGivesTheFlashOfItsSrecords) {
  Sim& sim = StartSim("0410");
  production::ImageSpec srec;
  srec.path = VELTA_ELF_FIXTURES "/fixture.s19";
  production::LoadImage(srec, image_);
  auto cli = StartCli(
      {"program", "--json", "--no-log", "--image", VELTA_ELF_FIXTURES "/fixture.elf", sim.tty});
  const auto results = Results(AllEvents(*cli, 60000));
  ASSERT_EQ(cli->Wait(10000), 0) << CliErrors();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(test::Text(results.begin()->second, "result"), "done");
  EXPECT_EQ(test::Number(results.begin()->second, "bytes"),
            static_cast<double>(image_.bytes_before.back()));
  EXPECT_TRUE(FlashEqualsImage(sim));
}

TEST_F(CliEndToEnd, TheProductionLoopProgramsTheNextBoardAfterASwap) {
  Sim& sim = StartSim("0410");
  auto cli = StartCli({"program", "--json", "--repeat", "--baud", "921600", sim.tty});

  auto first = NextEvent(*cli, "result", 60000);
  ASSERT_TRUE(first) << CliErrors();
  EXPECT_EQ(test::Text(*first, "result"), "done");
  EXPECT_TRUE(FlashEqualsImage(sim));

  // The bench tells the log what it does every few seconds: its one slot waits for the board
  // to go, and its newest board is the one just done.
  ProductionLog::Options reading;
  reading.read_only = true;
  ProductionLog log(DefaultLogTarget(), reading);
  const std::vector<RunRecord> rows = log.Runs();
  ASSERT_EQ(rows.size(), 1u);
  std::vector<BenchStatus> statuses;
  for (const auto deadline = test::Clock::now() + std::chrono::seconds(60);
       test::Clock::now() < deadline; std::this_thread::sleep_for(std::chrono::milliseconds(200))) {
    statuses = log.BenchStatuses();
    if (statuses.size() == 1 && statuses[0].last_board) break;
  }
  ASSERT_EQ(statuses.size(), 1u) << "no status in the log";
  const BenchStatus& status = statuses[0];
  EXPECT_EQ(status.bench, rows[0].bench);
  EXPECT_EQ(status.host, rows[0].host);
  EXPECT_EQ(status.last_board, rows[0].finished_at);
  ASSERT_EQ(status.slot_states.size(), 1u);
  EXPECT_EQ(status.slot_states[0].slot, 1);
  EXPECT_EQ(status.slot_states[0].port, rows[0].port);
  EXPECT_EQ(status.slot_states[0].state, "waiting");
  EXPECT_EQ(status.spool_rows, 0);
  EXPECT_EQ(status.image_name, rows[0].image_name);
  EXPECT_FALSE(status.version.empty());

  // The operator swaps the board: it goes quiet, a blank one comes.
  sim.process->Signal(SIGUSR2);
  ASSERT_TRUE(NextEvent(*cli, "waiting", 30000)) << "the removal was not noticed";
  auto second = NextEvent(*cli, "result", 60000);
  ASSERT_TRUE(second) << CliErrors();
  EXPECT_EQ(test::Text(*second, "result"), "done");
  EXPECT_TRUE(FlashEqualsImage(sim));
  EXPECT_NE(ReadFile(sim.stats).find("boards=2\n"), std::string::npos);

  // Ctrl+C: the totals, then exit 130.
  cli->Signal(SIGINT);
  auto summary = NextEvent(*cli, "summary", 10000);
  ASSERT_TRUE(summary);
  EXPECT_EQ(test::Number(*summary, "done"), 2);
  EXPECT_EQ(test::Number(*summary, "errors"), 0);
  EXPECT_GT(test::Number(*summary, "boards_per_hour"), 0);
  EXPECT_EQ(cli->Wait(10000), 130);
}

// A board taken off during programming and replaced: the run ends "removed" with that board's
// unique ID and its own row, the new board gets a run of its own, and the totals count neither
// an error nor a second done board.
TEST_F(CliEndToEnd, ABoardSwappedMidRunIsRemovedAndTheNextHasItsOwnRun) {
  Sim& sim = StartSim("0410", {"--baud", "230400"});
  const std::string first_uid = SimUid(sim);
  ASSERT_EQ(first_uid.size(), 24u);
  auto cli = StartCli({"program", "--json", "--repeat", "--baud", "230400", sim.tty});
  std::optional<JsonObject> progress;
  while ((progress = NextEvent(*cli, "progress", 60000))) {
    if (test::Text(*progress, "step").rfind("Program + Verify", 0) == 0 &&
        test::Number(*progress, "percent") >= 5)
      break;
  }
  ASSERT_TRUE(progress) << CliErrors();
  sim.process->Signal(SIGUSR2);
  const double bytes_before_swap = test::Number(*progress, "bytes");
  ASSERT_GT(bytes_before_swap, 0);

  auto removed = NextEvent(*cli, "result", 60000);
  ASSERT_TRUE(removed) << CliErrors();
  EXPECT_EQ(test::Text(*removed, "result"), "removed");
  EXPECT_EQ(test::Text(*removed, "uid"), first_uid);
  // The board carried what was programmed before it went, not the next board's nothing.
  EXPECT_GE(test::Number(*removed, "bytes"), bytes_before_swap);
  EXPECT_NE(test::Text(*removed, "error").find("another board"), std::string::npos)
      << test::Text(*removed, "error");
  auto next = NextEvent(*cli, "result", 60000);
  ASSERT_TRUE(next) << CliErrors();
  EXPECT_EQ(test::Text(*next, "result"), "done");
  EXPECT_NE(test::Text(*next, "uid"), first_uid);
  EXPECT_LT(test::Number(*next, "seconds"), 60);
  EXPECT_TRUE(FlashEqualsImage(sim));

  cli->Signal(SIGINT);
  auto summary = NextEvent(*cli, "summary", 10000);
  ASSERT_TRUE(summary);
  EXPECT_EQ(test::Number(*summary, "done"), 1);
  EXPECT_EQ(test::Number(*summary, "errors"), 0);
  EXPECT_EQ(test::Number(*summary, "removed"), 1);
  EXPECT_EQ(cli->Wait(10000), 130);

  ProductionLog log(DefaultLogTarget());
  const std::vector<RunRecord> rows = log.RunsOfUid(first_uid);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].result, "removed");
  EXPECT_EQ(log.Runs().size(), 2u);
}

}  // namespace
}  // namespace velta

namespace velta {
namespace {

// 256-byte writes, the firmware started after the run, and a serial number per board from the
// log's database, written and verified in the same run: two boards get 1 and 2.
TEST_F(CliEndToEnd, SerialNumbersFromTheLogJoinedRecordsAndGo) {
  const fs::path db = dir_ / "serials.db";
  std::vector<std::string> serials;
  for (int board = 0; board < 2; ++board) {
    Sim& sim = StartSim(board == 0 ? "0410" : "0466");
    auto cli = StartCli({"program", "--json", "--record-size", "256", "--go", "--serial-at",
                         "0x0800FFF0", "--log", "sqlite:" + db.string(), sim.tty});
    const auto results = Results(AllEvents(*cli, 120000));
    ASSERT_EQ(cli->Wait(10000), 0) << CliErrors();
    ASSERT_EQ(results.size(), 1u);
    const JsonObject& r = results.begin()->second;
    EXPECT_EQ(test::Text(r, "result"), "done");
    EXPECT_EQ(test::Number(r, "serial"), board + 1.0);

    sim.process->Signal(SIGUSR1);
    std::string flash, stats;
    for (int i = 0; i < 500 && (flash.size() < 0x10000 || stats.empty()); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      flash = ReadFile(sim.dump);
      stats = ReadFile(sim.stats);
    }
    ASSERT_GE(flash.size(), 0x10000u);
    EXPECT_EQ(flash.substr(0xFFF0, 4), std::string({static_cast<char>(board + 1), 0, 0, 0}));
    EXPECT_NE(stats.find("cmd_21=1\n"), std::string::npos) << "Go once";
    // 52168 bytes in 256-byte writes: about a quarter of the 64-byte writes.
    const size_t at = stats.find("cmd_31=");
    ASSERT_NE(at, std::string::npos);
    EXPECT_LT(std::stoul(stats.substr(at + 7)), image_.records.size() / 3);
  }
  ProductionLog log(ParseLogTarget("sqlite:" + db.string()));
  const std::vector<RunRecord> rows = log.Runs();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].serial, 1);
  EXPECT_EQ(rows[1].serial, 2);
  EXPECT_EQ(rows[0].record_size, 256);
  EXPECT_EQ(rows[0].image_sha256, rows[1].image_sha256);
}

// Control-line sequences: a bad one is bad usage before any port opens; on a port without
// modem lines (a pseudo-terminal) the run ends in error saying so.
TEST_F(CliEndToEnd, FixtureSequencesNeedModemLines) {
  Sim& sim = StartSim("0410");
  auto bad = StartCli({"program", "--no-log", "--boot-sequence", "rts=1,dtr=2", sim.tty});
  EXPECT_EQ(bad->Wait(10000), 2);
  EXPECT_NE(CliErrors().find("--boot-sequence: step 2 'dtr=2': dtr takes 0 or 1"),
            std::string::npos)
      << CliErrors();
  auto cli = StartCli(
      {"program", "--json", "--no-log", "--boot-sequence", "rts=1,dtr=0,wait=20,dtr=1", sim.tty});
  const auto results = Results(AllEvents(*cli, 60000));
  EXPECT_EQ(cli->Wait(10000), 1);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_NE(test::Text(results.begin()->second, "error").find("no DTR/RTS control lines"),
            std::string::npos);
}

// The engineer's commands: read, verify, erase, protect, unprotect and info on simulators whose
// flash starts from a file.
class CliOperations : public CliEndToEnd {
 protected:
  // `size` bytes that hold every value, ACK and NACK included.
  static std::string Pattern(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + (i >> 8)) & 0xFF);
    return bytes;
  }
  fs::path WriteFile(const std::string& name, const std::string& bytes) {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // The one result of a run, the exit status in `status`.
  JsonObject RunOne(const std::vector<std::string>& args, int& status) {
    auto cli = StartCli(args);
    const auto results = Results(AllEvents(*cli, 120000));
    status = cli->Wait(10000);
    EXPECT_EQ(results.size(), 1u) << CliErrors();
    return results.empty() ? JsonObject{} : results.begin()->second;
  }
  std::string DumpNow(const Sim& sim) {
    fs::remove(sim.dump);
    sim.process->Signal(SIGUSR1);
    std::string flash;
    for (int i = 0; i < 500 && flash.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      flash = ReadFile(sim.dump);
    }
    return flash;
  }
};

TEST_F(CliOperations, ReadOfAPrefilledChipEqualsItAsBinaryAndIntelHex) {
  const std::string pattern = Pattern(3000);
  Sim& sim = StartSim("0410", {"--flash", WriteFile("pattern.bin", pattern).string()});
  int status = -1;
  const fs::path bin = dir_ / "out.bin";
  auto result =
      RunOne({"read", "--json", sim.tty, "--out", bin.string(), "--length", "4096"}, status);
  EXPECT_EQ(status, 0) << CliErrors();
  EXPECT_EQ(test::Text(result, "result"), "done");
  EXPECT_EQ(test::Number(result, "bytes"), 4096);
  EXPECT_TRUE(ReadFile(bin) == pattern + std::string(4096 - pattern.size(), '\xFF'));

  const fs::path hex = dir_ / "out.hex";
  result = RunOne({"read", "--json", sim.tty, "--out", hex.string(), "--format", "hex", "--start",
                   "0x08000101", "--length", "700"},
                  status);
  EXPECT_EQ(status, 0) << CliErrors();
  const TMemoryImage back = ReadFirmware("out.hex", ReadFile(hex), std::nullopt);
  ASSERT_EQ(back.Runs().size(), 1u);
  EXPECT_EQ(back.Runs().begin()->first, 0x08000101u);
  EXPECT_TRUE(back.Runs().begin()->second == pattern.substr(0x101, 700));
  // Nothing but the file itself is left in its folder.
  for (const auto& entry : fs::directory_iterator(dir_)) {
    EXPECT_EQ(entry.path().string().find(".out."), std::string::npos) << entry.path();
  }
}

TEST_F(CliOperations, VerifyIsDoneOnAGoodBoardAndNamesTheFlippedByteOfAnother) {
  const std::string image = Pattern(5000);
  std::string flipped = image;
  flipped[0x4321 - 0x4000 + 0x0C00] ^= 0x01;  // 0x08000F21
  const fs::path image_file = WriteFile("image.bin", image);
  Sim& good = StartSim("0410", {"--flash", image_file.string()});
  Sim& bad = StartSim("0466", {"--flash", WriteFile("flipped.bin", flipped).string()});
  auto cli = StartCli({"verify", "--json", "--image", image_file.string(), good.tty, bad.tty});
  const auto results = Results(AllEvents(*cli, 120000));
  EXPECT_EQ(cli->Wait(10000), 1) << CliErrors();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(test::Text(results.at(good.tty), "result"), "done");
  EXPECT_EQ(test::Number(results.at(good.tty), "bytes"), 5000);
  EXPECT_EQ(test::Text(results.at(bad.tty), "result"), "error");
  EXPECT_EQ(test::Text(results.at(bad.tty), "error"),
            "differs from the image at 0x08000F21 (1 byte differs)");
  // Nothing was written: the flipped byte is still there.
  EXPECT_TRUE(DumpNow(bad).substr(0, flipped.size()) == flipped);

  // Both runs are in the log as verify rows.
  auto log = StartCli({"log", "export"});
  std::string rows;
  while (auto line = log->Line(20000)) rows += *line + "\n";
  EXPECT_EQ(log->Wait(10000), 0) << CliErrors();
  size_t verify_rows = 0;
  for (size_t at = rows.find(",verify,"); at != std::string::npos;
       at = rows.find(",verify,", at + 1))
    ++verify_rows;
  EXPECT_EQ(verify_rows, 2u) << rows;
}

TEST_F(CliOperations, ProtectReadRefusedInfoUnprotectAndErase) {
  Sim& sim = StartSim("0466");
  int status = -1;
  auto result = RunOne({"program", "--json", "--no-log", "--protect", sim.tty}, status);
  EXPECT_EQ(status, 0) << CliErrors();
  EXPECT_EQ(test::Text(result, "result"), "done");
  EXPECT_EQ(test::Flag(result, "protected"), true);

  const fs::path out = dir_ / "refused.bin";
  result = RunOne({"read", "--json", sim.tty, "--out", out.string()}, status);
  EXPECT_EQ(status, 1);
  EXPECT_NE(test::Text(result, "error").find("read-out protection is on"), std::string::npos)
      << test::Text(result, "error");
  EXPECT_FALSE(fs::exists(out));

  result = RunOne({"info", "--json", sim.tty}, status);
  EXPECT_EQ(status, 0) << CliErrors();
  EXPECT_EQ(test::Flag(result, "protected"), true);
  EXPECT_EQ(test::Text(result, "chip"), "STM32G030");

  result = RunOne({"unprotect", "--json", sim.tty}, status);
  EXPECT_EQ(status, 0) << CliErrors();
  result = RunOne({"info", "--json", sim.tty}, status);
  EXPECT_EQ(test::Flag(result, "protected"), false);
  EXPECT_EQ(test::Number(result, "flash_size"), 64 * 1024);
  ASSERT_TRUE(result.contains("commands") && result["commands"].is_array()) << result.dump();
  EXPECT_NE(std::find(result["commands"].begin(), result["commands"].end(), "Readout Protect"),
            result["commands"].end())
      << result.dump();
  EXPECT_EQ(test::Text(result, "uid"), SimUid(sim));
  const std::string flash = DumpNow(sim);
  EXPECT_EQ(flash.find_first_not_of('\xFF'), std::string::npos);

  // Erase of a chip with data, mass erase.
  Sim& full = StartSim("0410", {"--flash", WriteFile("full.bin", Pattern(70000)).string()});
  result = RunOne({"erase", "--json", full.tty}, status);
  EXPECT_EQ(status, 0) << CliErrors();
  EXPECT_EQ(DumpNow(full).find_first_not_of('\xFF'), std::string::npos);
}

// A 200 kB image on a 128 KiB chip, and a read past its flash, end in error once the chip is
// identified, saying why, before anything is erased or read.
TEST_F(CliOperations, WhatDoesNotFitTheFlashIsRefusedBeforeTheErase) {
  const std::string before = Pattern(3000);
  Sim& sim = StartSim("0410", {"--flash", WriteFile("before.bin", before).string()});
  const fs::path image = WriteFile("big.bin", Pattern(200000));
  int status = -1;
  auto result =
      RunOne({"program", "--json", "--no-log", "--image", image.string(), sim.tty}, status);
  EXPECT_EQ(status, 1) << CliErrors();
  EXPECT_EQ(test::Text(result, "result"), "error");
  EXPECT_EQ(test::Text(result, "error"),
            "image ends at 0x08030D40, past the 128 KiB flash (0x08000000-0x0801FFFF)");
  EXPECT_TRUE(DumpNow(sim).substr(0, before.size()) == before);

  const fs::path out = dir_ / "past.bin";
  result = RunOne({"read", "--json", sim.tty, "--out", out.string(), "--start", "0x0801FF00",
                   "--length", "0x200"},
                  status);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(test::Text(result, "error"),
            "range ends at 0x08020100, past the 128 KiB flash (0x08000000-0x0801FFFF)");
  EXPECT_FALSE(fs::exists(out));
}

TEST_F(CliOperations, BadInputIsRefusedBeforeAnyPortIsOpened) {
  Sim& sim = StartSim("0410");
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"read", sim.tty, "--out", (dir_ / "none" / "x.bin").string()}, "its folder does not exist"},
      {{"read", sim.tty, "--out", dir_.string()}, "is a folder"},
      {{"read", sim.tty, "--out", (dir_ / "x.bin").string(), "--length", "0"}, "--length"},
      {{"program", "--protect", "--go", sim.tty}, "--go and --protect"},
      {{"verify", "--image", dir_.string(), sim.tty}, "a folder"},
      // Not the approved image: both hashes named (the built-in image's is not all zeros).
      {{"program", "--expect-sha256", std::string(64, '0'), sim.tty},
       "built-in: not the approved image: its SHA-256 is "},
      {{"verify", "--expect-sha256", std::string(64, 'F'), sim.tty},
       ", the approved one " + std::string(64, 'f')},
      // Words that cannot be ports, and the command's own help.
      {{"program", sim.tty, "foo"}, "'foo' is not a port: give a device"},
      {{"info", "COM0"}, "'COM0' is not a port: COM numbers run from 1 to 1024"},
      {{"erase", "--baud", "fast", sim.tty}, "(see velta-cli erase --help)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto cli = StartCli(c.args);
    AllEvents(*cli, 20000);
    EXPECT_EQ(cli->Wait(10000), 2);
    EXPECT_NE(CliErrors().find(c.message), std::string::npos) << CliErrors();
  }
  sim.process->Signal(SIGUSR1);
  std::string stats;
  for (int i = 0; i < 500 && stats.find("bytes_to_target=") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stats = ReadFile(sim.stats);
  }
  EXPECT_NE(stats.find("bytes_to_target=0\n"), std::string::npos) << stats;
}

}  // namespace
}  // namespace velta
