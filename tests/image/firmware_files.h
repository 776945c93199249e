// Helpers for tests that work with firmware files on disk and with command-line tools.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace velta::testing {

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::filesystem::path& path, const std::string& content) {
  std::ofstream file(path, std::ios::binary);
  file << content;
}

// A fresh folder per test, removed afterwards.
class TempFolder {
 public:
  TempFolder() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = std::filesystem::path(::testing::TempDir()) /
            (std::string("velta_") + info->test_suite_name() + "_" + info->name());
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() { std::filesystem::remove_all(path_); }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct CommandResult {
  int status;
  std::string out;
  std::string err;
};

// Runs a shell command line, capturing both output streams in files of the folder.
inline CommandResult RunCommand(const TempFolder& folder, const std::string& command) {
  const auto out = folder / "stdout.txt";
  const auto err = folder / "stderr.txt";
  const int raw =
      std::system((command + " >'" + out.string() + "' 2>'" + err.string() + "'").c_str());
  CommandResult result{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, ReadFile(out), ReadFile(err)};
  std::filesystem::remove(out);
  std::filesystem::remove(err);
  return result;
}

// One S-record line of the given type (1, 2 or 3) built here, independent of the code tested.
inline std::string SrecLine(int type, uint32_t address, const std::string& data) {
  const int address_bytes = type + 1;
  char buf[16];
  std::string line = "S";
  line += std::to_string(type);
  unsigned sum = static_cast<unsigned>(data.size() + address_bytes + 1);
  std::snprintf(buf, sizeof buf, "%02X", sum);
  line += buf;
  for (int i = address_bytes - 1; i >= 0; --i) {
    const unsigned b = (address >> (8 * i)) & 0xFF;
    std::snprintf(buf, sizeof buf, "%02X", b);
    line += buf;
    sum += b;
  }
  for (unsigned char c : data) {
    std::snprintf(buf, sizeof buf, "%02X", c);
    line += buf;
    sum += c;
  }
  std::snprintf(buf, sizeof buf, "%02X", 255 - (sum & 0xFF));
  return line + buf;
}

// A firmware-like memory layout inside [base, base + 64 KiB): a vector table, code, a constant
// table with runs of 0xFF (some eight-aligned, some not), an explicit all-0xFF page, and data
// at odd addresses, written as records of irregular lengths out of address order.
inline std::string FirmwareLikeSrec(uint32_t base, int type, unsigned seed) {
  std::mt19937 rng(seed);
  struct Block {
    uint32_t offset;
    std::string bytes;
  };
  std::vector<Block> blocks;
  auto random_bytes = [&](size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng() % 0xFF);  // no stray 0xFF
    return s;
  };
  blocks.push_back({0x0000, random_bytes(0x130)});
  blocks.push_back({0x0200, random_bytes(0x1E53)});
  std::string table = random_bytes(0x900);
  for (size_t at : {0x40u, 0x123u, 0x400u, 0x7F8u})
    table.replace(at, 24 + at % 9, std::string(24 + at % 9, '\xFF'));
  blocks.push_back({0x2100, table});
  blocks.push_back({0x3000, std::string(256, '\xFF')});
  blocks.push_back({0x4001, random_bytes(0x2FF)});
  blocks.push_back({0xFFF0, random_bytes(0x10)});

  std::vector<std::string> lines;
  for (const Block& block : blocks) {
    for (size_t at = 0; at < block.bytes.size();) {
      const size_t n = std::min<size_t>(1 + rng() % 40, block.bytes.size() - at);
      lines.push_back(SrecLine(type, base + block.offset + static_cast<uint32_t>(at),
                               block.bytes.substr(at, n)));
      at += n;
    }
  }
  std::shuffle(lines.begin(), lines.end(), rng);
  std::string text = "S00F000068656C6C6F202020202000003C\r\n";
  for (const std::string& line : lines) text += line + "\r\n";
  return text + (type == 3 ? "S70508000000F2" : type == 2 ? "S804000000FB" : "S9030000FC") + "\r\n";
}

}  // namespace velta::testing
