// Throughput of the in-process bench target simulator: how many line bytes (both directions)
// it handles per second of CPU while a host writes and reads back flash pages.
#include <benchmark/benchmark.h>

#include <string>

#include "target_sim.h"

namespace {

using velta::sim::Micros;
using velta::sim::TargetSim;

std::string Frame(std::string bytes) {
  uint8_t x = 0;
  for (char c : bytes) x ^= static_cast<uint8_t>(c);
  bytes.push_back(static_cast<char>(x));
  return bytes;
}

std::string Address(uint32_t a) {
  return Frame(std::string{static_cast<char>(a >> 24), static_cast<char>(a >> 16),
                           static_cast<char>(a >> 8), static_cast<char>(a)});
}

// Writes and reads back 256-byte pages over the whole 128 KiB flash, as a programmer does, with
// the line model on (wire time and latency only cost arithmetic, not waiting).
void BM_WriteVerifyPages(benchmark::State& state) {
  const auto baud = static_cast<uint32_t>(state.range(0));
  std::string data(256, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  const std::string write_payload = Frame(std::string(1, '\xFF') + data);
  const std::string read_count("\xFF\x00", 2);
  uint64_t line_bytes = 0;
  for (auto _ : state) {
    velta::sim::ChipModel chip = velta::sim::ModelForId("0410");
    TargetSim sim(chip, velta::sim::LineModel{baud, 1.0});
    Micros now = 0;
    auto exchange = [&](const std::string& bytes) {
      sim.HostWrite(bytes, now);
      while (auto t = sim.NextHostByteTime()) {
        now = *t;
        benchmark::DoNotOptimize(sim.HostRead(now));
      }
    };
    exchange("\x7F");
    exchange(std::string("\x43\xBC", 2));
    exchange(std::string("\xFF\x00", 2));
    for (uint32_t a = chip.flash_base; a < chip.flash_base + chip.flash_size; a += 256) {
      exchange(std::string("\x31\xCE", 2));
      exchange(Address(a));
      exchange(write_payload);
      exchange(std::string("\x11\xEE", 2));
      exchange(Address(a));
      exchange(read_count);
    }
    const auto c = sim.counters();
    line_bytes += c.bytes_to_target + c.bytes_to_host;
    benchmark::DoNotOptimize(sim.Flash().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(line_bytes));
}
BENCHMARK(BM_WriteVerifyPages)->Arg(0)->Arg(115200)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
