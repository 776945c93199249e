// velta-cli program --repeat --metrics on a simulator: the figures a scraper reads while the
// loop runs (promtool accepts them, the board counts match the results printed), and a bad or
// taken --metrics value refused before any board is touched.
#include <sys/socket.h>

#include "cli_rig.h"
#include "metrics_probe.h"

namespace velta::test {
namespace {

TEST_F(CliEndToEnd, RepeatServesFiguresThatPromtoolAcceptsAndThatCountTheBoards) {
  Sim& sim = StartSim("0410");
  const int port = FreePort();
  ASSERT_NE(port, 0);
  auto cli = StartCli({"program", "--json", "--repeat", "--bench", "north \"2\"", "--metrics",
                       std::to_string(port), sim.tty});
  auto first = NextEvent(*cli, "result", 60000);
  ASSERT_TRUE(first) << CliErrors();
  ASSERT_EQ(test::Text(*first, "result"), "done");

  const HttpAnswer answer = HttpRequest(port, "GET", "/metrics");
  ASSERT_EQ(answer.status, 200) << CliErrors();
  if (std::filesystem::exists(kPromtool)) {
    EXPECT_EQ(PromtoolProblems(answer.body, dir_), "") << answer.body;
  } else {
    ADD_FAILURE() << "no promtool: scripts/setup installs the prometheus package";
  }
  const std::string slot = R"(bench="north \"2\"",slot="1")";
  EXPECT_EQ(SampleValue(answer.body, "velta_boards_total{" + slot + ",result=\"done\"}"), 1)
      << answer.body;
  EXPECT_EQ(SampleValue(answer.body, "velta_boards_total{" + slot + ",result=\"error\"}"), 0);
  EXPECT_EQ(SampleValue(answer.body, "velta_cycle_seconds_count{" + slot + "}"), 1);
  // Done, then waiting for the board to go: either way not idle and not working.
  EXPECT_EQ(SampleValue(answer.body, "velta_slot_state{" + slot + ",state=\"working\"}"), 0);
  EXPECT_EQ(SampleValue(answer.body, "velta_slot_state{" + slot + ",state=\"idle\"}"), 0);
  EXPECT_NE(answer.body.find("velta_image_info{bench=\"north \\\"2\\\"\",name=\"" + image_.name +
                             "\",sha256=\""),
            std::string::npos);
  EXPECT_EQ(answer.body.find(SimUid(sim)), std::string::npos) << "a unique ID in a label";
  EXPECT_EQ(HttpRequest(port, "GET", "/").status, 404);

  cli->Signal(SIGINT);
  EXPECT_EQ(cli->Wait(10000), 130);
}

TEST_F(CliEndToEnd, ABadOrTakenMetricsAddressIsRefusedBeforeAnyBoard) {
  Sim& sim = StartSim("0410");
  for (const char* bad : {"70000", "host:80", "::1:80", ""}) {
    auto cli = StartCli({"program", "--metrics", bad, sim.tty});
    EXPECT_EQ(cli->Wait(20000), 2) << bad;
    EXPECT_NE(CliErrors().find("--metrics"), std::string::npos) << bad << ": " << CliErrors();
  }
  // Someone listens on the port already.
  const int taken = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(taken, 1), 0);
  ASSERT_EQ(getsockname(taken, reinterpret_cast<sockaddr*>(&address), &size), 0);
  const std::string port = std::to_string(ntohs(address.sin_port));
  auto cli = StartCli({"program", "--repeat", "--metrics", "127.0.0.1:" + port, sim.tty});
  EXPECT_EQ(cli->Wait(20000), 2);
  close(taken);
  EXPECT_NE(CliErrors().find("--metrics 127.0.0.1:" + port + ": "), std::string::npos)
      << CliErrors();
  // No board was touched: the simulator's flash is still blank.
  std::filesystem::remove(sim.stats);
  sim.process->Signal(SIGUSR1);
  for (int i = 0; i < 500 && ReadFile(sim.stats).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::string flash = ReadFile(sim.dump);
  ASSERT_FALSE(flash.empty());
  EXPECT_EQ(flash.find_first_not_of('\xFF'), std::string::npos);
}

}  // namespace
}  // namespace velta::test
