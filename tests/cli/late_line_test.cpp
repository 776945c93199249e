// velta-cli on real pseudo-terminals against simulators whose lines answer late: in one piece
// after the frame, by a random time, held by a stalling converter, batched by an adapter's
// latency timer, and with the program itself stopped now and then for 20 to 200 ms. Every byte
// on these lines is right: every board must end done, with the image in its flash.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "cli_rig.h"

namespace velta {
namespace {

using test::CliEndToEnd;
using test::JsonObject;

struct TimedSim {
  const char* chip;
  std::vector<std::string> timing;
};

void ExpectEveryBoardDone(const std::vector<TimedSim>& wanted,
                          const std::vector<std::string>& ports,
                          const std::vector<JsonObject>& events, int status,
                          const std::string& errors) {
  EXPECT_EQ(status, 0) << errors;
  std::map<std::string, JsonObject> results;
  for (const JsonObject& e : events) {
    if (test::Text(e, "event") == "result") results.emplace(test::Text(e, "port"), e);
  }
  for (size_t i = 0; i < wanted.size(); ++i) {
    std::string what = wanted[i].chip;
    for (const std::string& word : wanted[i].timing) what += " " + word;
    SCOPED_TRACE(what);
    ASSERT_TRUE(results.count(ports[i]));
    EXPECT_EQ(test::Text(results.at(ports[i]), "result"), "done")
        << test::Text(results.at(ports[i]), "error");
  }
}

class LateLine : public CliEndToEnd {
 protected:
  // A 12 KiB image: the built-in one takes each late turn about a thousand times, and the
  // test is about every turn being taken, not about their number.
  void SetUp() override {
    CliEndToEnd::SetUp();
    image_path_ = (dir_ / "late.bin").string();
    std::string bytes(12 * 1024, '\xFF');
    std::mt19937 random(3);
    for (size_t i = 0; i < bytes.size(); ++i) {
      if (i % 1024 < 900) bytes[i] = static_cast<char>(random());
    }
    std::ofstream(image_path_, std::ios::binary) << bytes;
    production::ImageSpec spec;
    spec.path = image_path_;
    production::LoadImage(spec, image_);
  }
  std::string image_path_;

  // Starts a simulator for each entry and velta-cli on all of them at 921600 baud.
  std::unique_ptr<test::Child> StartAll(const std::vector<TimedSim>& wanted,
                                        std::vector<std::string>& ports) {
    for (const TimedSim& s : wanted) {
      ports.push_back(StartSim(s.chip, s.timing, Wire::k921600).tty);
    }
    std::vector<std::string> args = {"program", "--json",    "--no-log",  "--baud", "921600",
                                     "--image", image_path_, "--timeout", "60"};
    args.insert(args.end(), ports.begin(), ports.end());
    return StartCli(args);
  }

  void ExpectFlashes(size_t count) {
    for (size_t i = 0; i < count; ++i) EXPECT_TRUE(FlashEqualsImage(sims_[i])) << i;
  }
};

TEST_F(LateLine, EveryTimingModeOnRealPortsEveryBoardDone) {
  const std::vector<TimedSim> wanted = {
      {"0410", {"--one-piece-ms", "25"}},
      {"0460", {"--one-piece-ms", "25", "--seed", "2"}},
      {"0431", {"--jitter-ms", "30", "--seed", "3"}},
      {"0495", {"--stall-chance", "0.02", "--seed", "4"}},
      {"0410", {"--adapter-latency-ms", "16"}},
      {"0460", {"--adapter-latency-ms", "1"}},
      {"0410", {"--one-piece-ms", "10", "--jitter-ms", "10", "--stall-chance", "0.02"}},
  };
  std::vector<std::string> ports;
  auto cli = StartAll(wanted, ports);
  const auto events = AllEvents(*cli, 240000);
  const int status = cli->Wait(10000);
  ExpectEveryBoardDone(wanted, ports, events, status, CliErrors());
  ExpectFlashes(wanted.size());
}

// The program itself stopped for 20 to 200 ms at random moments (as a busy machine or an event
// loop held up would), on a line that hands answers over in one piece and on a plain one.
TEST_F(LateLine, TheProgramStoppedNowAndThenStillProgramsEveryBoard) {
  const std::vector<TimedSim> wanted = {
      {"0410", {"--one-piece-ms", "25"}},
      {"0460", {}},
  };
  std::vector<std::string> ports;
  auto cli = StartAll(wanted, ports);
  std::atomic<bool> stop{false};
  std::thread staller([&] {
    std::mt19937 random(7);
    std::uniform_int_distribution<int> gap(50, 400), hold(20, 200);
    while (!stop) {
      std::this_thread::sleep_for(std::chrono::milliseconds(gap(random)));
      if (stop) break;
      cli->Signal(SIGSTOP);
      std::this_thread::sleep_for(std::chrono::milliseconds(hold(random)));
      cli->Signal(SIGCONT);
    }
  });
  const auto events = AllEvents(*cli, 240000);
  stop = true;
  staller.join();
  cli->Signal(SIGCONT);
  const int status = cli->Wait(10000);
  ExpectEveryBoardDone(wanted, ports, events, status, CliErrors());
  ExpectFlashes(wanted.size());
}

}  // namespace
}  // namespace velta
