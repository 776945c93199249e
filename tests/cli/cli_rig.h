// The rig of the velta-cli process tests: child processes with their output on a pipe,
// simulators on pseudo-terminals in a folder of the test's own, velta-cli started on them, and
// the JSON lines it prints.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "convert.h"
#include "image_source.h"
#include "json_reader.h"
#include "options.h"
#include "text.h"

extern char** environ;

namespace velta::test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline constexpr uint32_t kFlashBase = 0x08000000;

inline std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A child process with its standard output on a pipe (read line by line) and its standard
// error in a file.
class Child {
 public:
  Child(const std::vector<std::string>& args, const fs::path& err_file) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_file.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    out_ = out[0];
    if (rc != 0) throw std::runtime_error(production::Cat({"cannot start ", args[0]}));
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t Pid() const { return pid_; }
  void Signal(int sig) const { kill(pid_, sig); }

  // The next line of output, without its end; nullopt at the end of output or the time limit.
  std::optional<std::string> Line(int timeout_ms) {
    const auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
      const size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  // Waits for the exit; the exit status, or -1 on a signal or the time limit.
  int Wait(int timeout_ms) {
    const auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > until) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
};

class CliEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ =
        fs::temp_directory_path() / production::Cat({"velta-cli-e2e-", std::to_string(getpid())});
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "run");
    fs::permissions(dir_ / "run", fs::perms::owner_all);
    setenv("XDG_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
    // The default production log goes to the test's own folder.
    setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    production::LoadImage(production::ImageSpec{}, image_);
    sims_.reserve(8);  // references to started simulators stay valid
  }
  void TearDown() override {
    sims_.clear();
    fs::remove_all(dir_);
  }

  struct Sim {
    std::unique_ptr<Child> process;
    std::string tty;
    int com = 0;
    fs::path dump, stats;
    std::string uid;
  };

  // A simulator without wire time (the test is about the ports, not their speed), or with the
  // wire time of 921600 baud, 1 ms a turn and a fifth of the chip's programming times.
  enum class Wire { kNone, k921600 };
  Sim& StartSim(const std::string& chip, std::vector<std::string> extra = {},
                Wire wire = Wire::kNone) {
    const int k = static_cast<int>(sims_.size());
    Sim sim;
    sim.dump = dir_ / production::Cat({"flash", std::to_string(k), ".bin"});
    sim.stats = dir_ / production::Cat({"stats", std::to_string(k), ".txt"});
    const bool timed = wire == Wire::k921600;
    std::vector<std::string> args = {VELTA_SIM_PATH,
                                     "--chip",
                                     chip,
                                     "--baud",
                                     timed ? "921600" : "0",
                                     "--latency-ms",
                                     timed ? "1" : "0",
                                     "--busy-scale",
                                     timed ? "0.2" : "0",
                                     "--port-index",
                                     std::to_string(k),
                                     "--dump",
                                     sim.dump.string(),
                                     "--stats",
                                     sim.stats.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    sim.process =
        std::make_unique<Child>(args, dir_ / production::Cat({"sim", std::to_string(k), ".err"}));
    const auto first = sim.process->Line(10000);
    if (!first || std::sscanf(first->c_str(), "COM %d", &sim.com) != 1) {
      throw std::runtime_error("simulator did not name its port");
    }
    sim.tty = first->substr(first->rfind(' ') + 1);
    sims_.push_back(std::move(sim));
    return sims_.back();
  }

  // The unique ID a simulator serves, from the first line of its stats after a SIGUSR1.
  static std::string SimUid(Sim& sim) {
    if (!sim.uid.empty()) return sim.uid;
    sim.process->Signal(SIGUSR1);
    for (int i = 0; i < 500 && sim.uid.empty(); ++i) {
      usleep(10000);
      const std::string stats = ReadFile(sim.stats);
      const size_t at = stats.find("uid=");
      if (at != std::string::npos && stats.size() >= at + 4 + 24)
        sim.uid = stats.substr(at + 4, 24);
    }
    return sim.uid;
  }

  std::unique_ptr<Child> StartCli(std::vector<std::string> args) {
    args.insert(args.begin(), VELTA_CLI_PATH);
    return std::make_unique<Child>(args, dir_ / "cli.err");
  }

  std::string CliErrors() const { return ReadFile(dir_ / "cli.err"); }

  // Every JSON line until the end of output; a line that does not parse fails the test.
  static std::vector<JsonObject> AllEvents(Child& cli, int timeout_ms) {
    std::vector<JsonObject> events;
    while (auto line = cli.Line(timeout_ms)) {
      auto object = test::ParseJsonLine(*line);
      EXPECT_TRUE(object) << "not a JSON object: " << *line;
      if (object) events.push_back(*object);
    }
    return events;
  }

  // The next object whose event is `event`, skipping others.
  static std::optional<JsonObject> NextEvent(Child& cli, const std::string& event, int timeout_ms) {
    while (auto line = cli.Line(timeout_ms)) {
      auto object = test::ParseJsonLine(*line);
      EXPECT_TRUE(object) << "not a JSON object: " << *line;
      if (object && test::Text(*object, "event") == event) return object;
    }
    return std::nullopt;
  }

  static std::map<std::string, JsonObject> Results(const std::vector<JsonObject>& events) {
    std::map<std::string, JsonObject> results;
    for (const JsonObject& e : events) {
      if (test::Text(e, "event") != "result") continue;
      EXPECT_TRUE(results.emplace(test::Text(e, "port"), e).second)
          << "two results for " << test::Text(e, "port");
    }
    return results;
  }

  // The simulator's flash written out now (SIGUSR1), compared with the image: every record's
  // bytes at its address, everything else erased.
  // The stats file is written after the dump: it is waited for too, so that a test reading it
  // next sees this signal's counters, not the last ones.
  ::testing::AssertionResult FlashEqualsImage(const Sim& sim) {
    fs::remove(sim.dump);
    fs::remove(sim.stats);
    sim.process->Signal(SIGUSR1);
    std::string flash;
    for (int i = 0; i < 500 && (flash.empty() || ReadFile(sim.stats).empty()); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      flash = ReadFile(sim.dump);
    }
    if (flash.empty()) return ::testing::AssertionFailure() << "no flash dump";
    std::string expected(flash.size(), '\xFF');
    for (const std::string& line : image_.records) {
      const uint32_t count = static_cast<uint32_t>(HexToIntDef(line.substr(2, 2), 0));
      const uint32_t address = static_cast<uint32_t>(HexToIntDef(line.substr(4, 8), 0));
      const std::string data = HexToBytes(line.substr(12, (count - 5) * 2), false);
      if (address < kFlashBase || address - kFlashBase + data.size() > expected.size()) {
        return ::testing::AssertionFailure() << "record outside the flash";
      }
      expected.replace(address - kFlashBase, data.size(), data);
    }
    if (flash != expected) {
      size_t at = 0;
      while (flash[at] == expected[at]) ++at;
      return ::testing::AssertionFailure() << "flash differs from the image at offset " << at;
    }
    return ::testing::AssertionSuccess();
  }

  fs::path dir_;
  std::vector<Sim> sims_;
  production::Image image_;
};

}  // namespace velta::test
