// CPU time of the sequencer per programmed record, in process.
//
// BM_ProgramVerifyScripted: the sequencer alone. The line, view and timer do nothing, and the
//   "bootloader" is a loop that hands the sequencer its answers at once (ACK for every frame,
//   then the record's own bytes as read-back). What is measured is framing, record parsing,
//   reply collection and comparison: everything the sequencer does per record.
// BM_FullRunSimulated: a whole run from Start through the test rig against the simulator with
//   a line of no wire time and no latency, so the figure includes the simulator's own work.
//
// Both report ns per record (counter "per_record").
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "convert.h"
#include "harness.h"
#include "sequencer.h"
#include "sequencer_access.h"
#include "sim_rig.h"
#include "srec_file.h"

namespace {

using velta::Sequencer;

class NullLine : public velta::SequencerLine {
 public:
  void WriteByte(uint8_t) override { ++bytes; }
  uint64_t bytes = 0;
};

class NullView : public velta::SequencerView {
 public:
  void ShowTitle(const std::string&) override {}
  void ShowStatus(velta::RunPhase, const std::string&) override {}
  void ShowDevice(const std::string&, const std::string&) override {}
  void ShowVersion(const std::string&) override {}
  void SetProgressMax(int32_t n) override { max_ = n; }
  void SetProgressPosition(int32_t n) override { position_ = n; }
  void IncrementCounter() override { ++counter; }
  void PulseTxLamp() override {}
  int counter = 0;

 private:
  int32_t max_ = 100;
  int32_t position_ = 0;
};

class NullTimer : public velta::RetryTimer {
 public:
  void Arm(uint32_t) override {}
  void Stop() override {}
  uint64_t NowUs() const override { return 0; }
};

// S-record text of `size` bytes of varied data at 0x08000000.
std::string ImageText(uint32_t size) {
  std::string text;
  uint32_t seed = 12345;
  for (uint32_t offset = 0; offset < size; offset += 32) {
    std::string data;
    for (uint32_t i = 0; i < 32; ++i) {
      seed = seed * 1103515245u + 12345u;
      data.push_back(static_cast<char>((seed >> 16) & 0x7F));
    }
    text += velta::test::S3Line(0x08000000 + offset, data) + "\n";
  }
  return text;
}

void BM_ProgramVerifyScripted(benchmark::State& state) {
  velta::TSrecFile srec;
  srec.LoadFromText(ImageText(static_cast<uint32_t>(state.range(0))));
  std::vector<std::string> records;
  srec.SaveToLines(records, 64);
  // The read-back answer of every record: its data bytes.
  std::vector<std::string> readback;
  for (const std::string& line : records) {
    readback.push_back(velta::HexToBytes(line.substr(12, line.size() - 14), false));
  }

  NullLine line;
  NullView view;
  NullTimer timer;
  Sequencer seq(line, view, timer, records, srec);
  for (auto _ : state) {
    // As after the option step: programming starts at record 0.
    velta::SequencerTestAccess::SetState(seq, velta::stOptionSync);
    velta::SequencerTestAccess::StartProgramming(seq);
    while (seq.State == velta::stProgram) {
      if (seq.SubStep < 5) {
        seq.DispatchByte(velta::kAck);
      } else {
        const std::string& data = readback[static_cast<size_t>(seq.Step)];
        seq.DispatchByte(velta::kAck);
        for (char b : data) seq.DispatchByte(static_cast<uint8_t>(b));
      }
    }
  }
  if (view.counter != static_cast<int>(state.iterations())) state.SkipWithError("run failed");
  state.counters["records"] = static_cast<double>(records.size());
  state.counters["per_record"] = benchmark::Counter(
      static_cast<double>(records.size()) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetItemsProcessed(static_cast<int64_t>(records.size() * state.iterations()));
}
BENCHMARK(BM_ProgramVerifyScripted)->Arg(4096)->Arg(65536);

void BM_FullRunSimulated(benchmark::State& state) {
  const std::string text = ImageText(static_cast<uint32_t>(state.range(0)));
  size_t records = 0;
  for (auto _ : state) {
    state.PauseTiming();
    velta::test::SimRig rig(velta::sim::ModelForId("0410"), velta::sim::LineModel{0, 0});
    rig.LoadImage(text);
    state.ResumeTiming();
    rig.Start();
    if (!rig.RunToEnd(600'000'000) || rig.view.Status() != "Done") {
      state.SkipWithError("run failed");
      break;
    }
    records = rig.records.size();
  }
  state.counters["records"] = static_cast<double>(records);
  state.counters["per_record"] =
      benchmark::Counter(static_cast<double>(records) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_FullRunSimulated)->Arg(4096)->Arg(65536)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
