// Drives the sequencer with a stream of events decoded from the input: received bytes (raw, or
// shaped like the bootloader's replies so that every state is reached), timer ticks while the
// timer is armed, Start, and a line that throws on a write. The line, view and timer record what
// the sequencer does. After every event the harness checks:
//   - State stays within 0..11;
//   - a completed record read-back leads on only when the bytes equal the record; a differing
//     one reads the same record again, writes it again, starts the run over from the command
//     set, or ends the run with "Error";
//   - "Done" is shown only at the end of a run that verified every record since the last Start
//     (or that sent Readout Protect), and the counter grows exactly once per "Done".
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "convert.h"
#include "fuzz_check.h"
#include "sequencer.h"
#include "sequencer_access.h"
#include "srec_file.h"

namespace {

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool Empty() const { return pos_ >= size_; }
  uint8_t Next() { return pos_ < size_ ? data_[pos_++] : 0; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

class RecordingLine : public velta::SequencerLine {
 public:
  void WriteByte(uint8_t b) override {
    sent.push_back(static_cast<char>(b));
    if (fail_next) {
      fail_next = false;
      throw std::runtime_error("port closed");
    }
  }
  // Every byte the sequencer tried to send, the one whose write threw included.
  std::string sent;
  bool fail_next = false;
};

class RecordingView : public velta::SequencerView {
 public:
  void ShowTitle(const std::string& text) override { title = text; }
  void ShowStatus(velta::RunPhase, const std::string& text) override {
    status = text;
    if (text == "Done") ++done_shown;
  }
  void ShowDevice(const std::string&, const std::string&) override {}
  void ShowVersion(const std::string&) override {}
  void SetProgressMax(int32_t n) override { max = n; }
  void SetProgressPosition(int32_t n) override { position = n; }
  void IncrementCounter() override { ++counter; }
  void PulseTxLamp() override {}

  std::string title, status;
  int32_t position = 0, max = 0;
  int counter = 0, done_shown = 0;
};

class RecordingTimer : public velta::RetryTimer {
 public:
  void Arm(uint32_t ms) override {
    // The full period, or a resynchronisation's wait: kResyncQuietMs, doubled after a
    // resynchronisation that went wrong, never beyond the period.
    FUZZ_CHECK(ms == velta::kRetryMs || (ms >= velta::kResyncQuietMs && ms <= velta::kRetryMs &&
                                         ms % velta::kResyncQuietMs == 0),
               "timer armed with %u ms", ms);
    armed = true;
  }
  void Stop() override { armed = false; }
  uint64_t NowUs() const override { return 0; }
  bool armed = false;
};

struct Record {
  uint32_t address;
  std::string data;  // raw bytes; empty for a line the sequencer skips
};

// Builds an S3 line the way the page store writes them.
std::string S3Line(uint32_t address, const std::string& data) {
  std::string body = velta::IntToBytesBE(static_cast<uint32_t>(data.size() + 5), 1) +
                     velta::IntToBytesBE(address, 4) + data;
  const uint8_t sum = static_cast<uint8_t>(255 - velta::ByteSum(body, true));
  return "S3" + velta::BytesToHex(body + static_cast<char>(sum), false);
}

// A small image picked by one input byte: ordinary records, a 64-byte record, lines the
// sequencer must skip, or no records at all.
void MakeImage(uint8_t pick, Input& in, std::vector<std::string>& lines,
               std::vector<Record>& records) {
  auto add = [&](uint32_t address, size_t size) {
    std::string data;
    for (size_t i = 0; i < size; ++i) data += static_cast<char>(in.Next());
    lines.push_back(S3Line(address, data));
    records.push_back({address, data});
  };
  auto skip = [&](const std::string& line) {
    lines.push_back(line);
    records.push_back({0, ""});
  };
  switch (pick % 5) {
    case 0:
      add(0x08000000, 4);
      add(0x08000040, 16);
      add(0x08000100, 3);
      break;
    case 1:
      break;
    case 2:
      skip("S00600004844521B");
      add(0x08000000, 8);
      skip("S3");
      skip("S70508000000F2");
      add(0x08000200, 1);
      break;
    case 3:
      add(0x08000000, 64);
      add(0x0801FFC0, 64);
      break;
    case 4:
      add(0x20000000 + 4 * (in.Next() % 16), 1 + in.Next() % 64);
      break;
  }
}

// Product IDs: the option-byte chips, common ones, one of three bytes, and an unknown one.
const char* const kIds[] = {"0460", "0466", "0410", "0413", "0415", "0440", "011103", "BEEF"};

class Harness {
 public:
  Harness(const uint8_t* data, size_t size) : in_(data, size) {
    MakeImage(in_.Next(), in_, lines_, records_);
    srec_.LoadFromLines(lines_);
  }

  void Run() {
    velta::Sequencer seq(line_, view_, timer_, lines_, srec_);
    const uint8_t options = in_.Next();
    seq.ReadUniqueId = (options & 1) != 0;
    seq.GoAfterProgramming = (options & 2) != 0;
    seq_ = &seq;
    Start();
    int events = 0;
    const bool trace = std::getenv("VELTA_FUZZ_TRACE") != nullptr;
    while (!in_.Empty() && ++events < 4000) {
      const uint8_t op = in_.Next();
      Event(op);
      if (trace) {
        std::fprintf(stderr, "op %2u -> state %u step %d sub-step %d pending %u status '%s'\n",
                     op % 16, seq.State, seq.Step, seq.SubStep, seq.BytesPending,
                     view_.status.c_str());
      }
      FUZZ_CHECK(seq.State <= velta::stGo, "State %u", seq.State);
    }
    if (std::getenv("VELTA_FUZZ_TRACE")) {
      std::fprintf(stderr, "state %u sub-step %d status '%s' done %d, %zu bytes sent\n", seq.State,
                   seq.SubStep, view_.status.c_str(), view_.done_shown, line_.sent.size());
    }
    seq_ = nullptr;
  }

 private:
  void Start() {
    seq_->Idle();
    verified_.assign(records_.size(), false);
    readback_.clear();
    protect_entered_ = false;
    Guard([&] { velta::SequencerTestAccess::StartConnect(*seq_); });
  }

  // Calls into the sequencer; a throwing line ends that event only, as in the window.
  template <typename F>
  void Guard(F f) {
    try {
      f();
    } catch (const std::runtime_error&) {
    }
  }

  void Feed(uint8_t b) {
    velta::Sequencer& s = *seq_;
    const bool reading =
        s.State == velta::stProgram && s.SubStep == 6 && s.BytesPending > 0 && !s.Resyncing();
    const int32_t index = s.Step;
    const int done_before = view_.done_shown;
    const int counter_before = view_.counter;
    if (reading) readback_ += static_cast<char>(b);
    if (s.State == velta::stProtect) protect_entered_ = true;
    Guard([&] { s.DispatchByte(b); });
    if (reading &&
        !(s.State == velta::stProgram && s.SubStep == 6 && s.Step == index && s.BytesPending > 0)) {
      CheckReadback(index);
    }
    CheckDone(done_before, counter_before);
  }

  void CheckReadback(int32_t index) {
    FUZZ_CHECK(index >= 0 && static_cast<size_t>(index) < records_.size(), "index %d", index);
    const std::string expected = Widened(records_[index]);
    const std::string got = readback_;
    readback_.clear();
    if (got == expected) {
      FUZZ_CHECK(view_.status != "Error", "matching read-back of record %d gave Error", index);
      verified_[index] = true;
    } else {
      const velta::Sequencer& s = *seq_;
      FUZZ_CHECK((s.State == velta::stIdle && view_.status == "Error") ||
                     (s.State == velta::stProgram && s.Step == index) ||
                     s.State == velta::stGetVersion,
                 "read-back of record %d differs (%zu of %zu bytes) but the run goes on", index,
                 got.size(), expected.size());
    }
  }

  // The bytes a record is written and read back as: widened to the chip's write granule with
  // the image's own bytes (0xFF where it has none).
  std::string Widened(const Record& r) const {
    const uint32_t granule = seq_->WriteGranule;
    const uint32_t end = r.address + static_cast<uint32_t>(r.data.size());
    const uint32_t start = r.address & ~(granule - 1);
    const uint32_t aligned_end = (end + granule - 1) & ~(granule - 1);
    if (aligned_end - start > 256) return r.data;
    auto byte_at = [&](uint32_t at) { return srec_.ReadPage(at)[6 + (at & 0xFF)]; };
    std::string out;
    for (uint32_t at = start; at < r.address; ++at) out += byte_at(at);
    out += r.data;
    for (uint32_t at = end; at < aligned_end; ++at) out += byte_at(at);
    return out;
  }

  void CheckDone(int done_before, int counter_before) {
    const int new_done = view_.done_shown - done_before;
    FUZZ_CHECK(view_.counter - counter_before == new_done, "counter and Done disagree");
    if (new_done == 0) return;
    FUZZ_CHECK(new_done == 1 && seq_->State == velta::stIdle, "Done without ending the run");
    // The route for a bootloader without erase commands ends in "Done" after Readout Protect.
    if (protect_entered_) return;
    for (size_t i = 0; i < records_.size(); ++i) {
      FUZZ_CHECK(records_[i].data.empty() || verified_[i], "Done but record %zu not verified", i);
    }
  }

  void Tick() {
    if (!timer_.armed) return;
    const int done_before = view_.done_shown;
    const int counter_before = view_.counter;
    // A tick during a read-back abandons it: the record is read again after resynchronising.
    if (seq_->State == velta::stProgram && seq_->SubStep == 6) readback_.clear();
    Guard([&] { seq_->tTimerTimer(); });
    CheckDone(done_before, counter_before);
  }

  void Event(uint8_t op) {
    velta::Sequencer& s = *seq_;
    switch (op % 16) {
      case 0:
      case 1:
      case 2:
      case 3:
      case 4:
      case 5:
        Feed(in_.Next());
        break;
      case 6:
        Feed(velta::kAck);
        break;
      case 7:
        Feed(velta::kNack);
        break;
      case 8:
        Tick();
        break;
      case 9:
        Start();
        break;
      case 10: {  // Get reply with a command list chosen by flag bits
        const uint8_t flags = in_.Next();
        std::string cmds("\x00\x01\x02\x11\x21\x31", 6);
        if (flags & 1) cmds += '\x43';
        if (flags & 2) cmds += '\x44';
        if (flags & 4) cmds += '\x82';
        if (flags & 8) cmds += '\x92';
        FeedReply(static_cast<char>(in_.Next()) + cmds);
        break;
      }
      case 11: {  // Get ID reply
        const uint8_t pick = in_.Next();
        FeedReply(velta::HexToBytes(kIds[pick % std::size(kIds)], false));
        break;
      }
      case 12:  // the bytes the sequencer waits for, right or with one byte changed
      case 13: {
        const uint8_t where = in_.Next();
        if (s.State == velta::stProgram && s.SubStep == 6 && s.Step >= 0 &&
            static_cast<size_t>(s.Step) < records_.size()) {
          const std::string& want = records_[s.Step].data;
          std::string bytes = want.substr(std::min(readback_.size(), want.size()));
          if (op % 16 == 13 && !bytes.empty()) bytes[where % bytes.size()] ^= 0x40;
          for (char c : bytes) Feed(static_cast<uint8_t>(c));
        } else if (s.State == velta::stOptionBytes) {
          for (int i = 0; i < 4; ++i) Feed(in_.Next());
        }
        break;
      }
      case 14:
        line_.fail_next = true;
        break;
      case 15: {
        const int count = 1 + in_.Next() % 8;
        for (int i = 0; i < count; ++i) Feed(velta::kAck);
        break;
      }
    }
  }

  // ACK, N, the N + 1 data bytes, ACK.
  void FeedReply(const std::string& data) {
    Feed(velta::kAck);
    Feed(static_cast<uint8_t>(data.size() - 1));
    for (char c : data) Feed(static_cast<uint8_t>(c));
    Feed(velta::kAck);
  }

  Input in_;
  std::vector<std::string> lines_;
  std::vector<Record> records_;
  velta::TSrecFile srec_;
  RecordingLine line_;
  RecordingView view_;
  RecordingTimer timer_;
  velta::Sequencer* seq_ = nullptr;
  std::vector<bool> verified_;
  std::string readback_;
  bool protect_entered_ = false;  // a byte reached state 11 since the last Start
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Harness(data, size).Run();
  return 0;
}
