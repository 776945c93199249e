#include "fault_matrix.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <tuple>

#include "chip_model.h"
#include "convert.h"
#include "embedded_image.h"
#include "fault_plan.h"
#include "sequencer.h"
#include "sim_rig.h"

namespace velta::faults {
namespace {

using sim::Micros;

uint64_t SplitMix(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// One run on the tests' simulator rig, with the image loaded as the window holds it.
class Rig {
 public:
  Rig(const sim::ChipModel& chip, const sim::LineModel& line, const sim::FaultPlan& plan,
      const Image& image, uint32_t write_bytes)
      : rig_(chip, line, plan) {
    rig_.srec = image.pages;
    if (write_bytes > 128) {
      rig_.srec.SaveToLines(rig_.records, 64);
      rig_.seq.MaxWriteBytes = write_bytes;
    } else {
      rig_.records = image.records;
    }
  }

  void Start() { rig_.Start(); }
  // Runs until the run shows "Done" or "Error", or `limit` (absolute) passes.
  bool RunUntilEnd(Micros limit) {
    const Micros now = rig_.clock.now_us;
    return rig_.RunUntil([this] { return Ended(); }, limit > now ? limit - now : 0);
  }
  bool Ended() const {
    return rig_.seq.State == stIdle && (Status() == "Done" || Status() == "Error");
  }
  Micros Now() const { return rig_.clock.now_us; }
  std::string Status() const { return rig_.view.Status(); }
  const Sequencer& Seq() const { return rig_.seq; }
  const sim::TargetSim& Target() const { return *rig_.target; }
  std::string ErrorDetail() const {
    if (rig_.view.outcomes.empty()) return "no outcome";
    const RunOutcome& o = rig_.view.outcomes.back();
    if (o.kind == RunOutcome::kMismatch) return "read-back mismatch";
    return o.reason.empty() ? std::string("failed") : o.reason;
  }

 private:
  test::SimRig rig_;
};

// Where the image's bytes lie in the chip's flash.
Outcome Judge(const Rig& rig, const Image& image, bool* stray) {
  const sim::TargetSim& target = rig.Target();
  if (rig.Status() == "Error") return Outcome::kError;
  if (rig.Status() != "Done") return Outcome::kWorking;
  const std::string& flash = target.Flash();
  const uint32_t offset = image.base - target.Chip().flash_base;
  bool equal = offset + image.flash.size() <= flash.size();
  for (size_t i = 0; equal && i < image.written.size(); ++i) {
    const uint32_t at = image.written[i];
    equal = flash[offset + at] == image.flash[at];
  }
  if (stray) {
    // Bytes that no record writes should read erased, unless the chip was protected instead.
    *stray = false;
    std::vector<bool> is_written(image.flash.size(), false);
    for (uint32_t at : image.written) is_written[at] = true;
    for (size_t i = 0; i < flash.size(); ++i) {
      const bool in_image = i >= offset && i - offset < image.flash.size();
      if (in_image && is_written[i - offset]) continue;
      if (flash[i] != '\xFF') *stray = true;
    }
  }
  return equal ? Outcome::kDoneEqual : Outcome::kFalseDone;
}

struct Baseline {
  sim::Counters counters;
  Micros duration = 0;
};

sim::LineModel LineFor(const RunOptions& options) {
  sim::LineModel line;
  line.baud = options.baud;
  line.latency_ms = options.latency_ms;
  return line;
}

// A clean run of the chip, so that the faults can be spread over the traffic of a real run.
const Baseline& BaselineFor(const Image& image, const RunOptions& options) {
  static std::map<std::tuple<const Image*, std::string, uint32_t, double, uint32_t>, Baseline>
      cache;
  const auto key = std::make_tuple(&image, options.chip_id, options.baud, options.latency_ms,
                                   options.write_bytes);
  auto it = cache.find(key);
  if (it != cache.end()) return it->second;
  Rig rig(sim::ModelForId(options.chip_id), LineFor(options), {}, image, options.write_bytes);
  rig.Start();
  if (!rig.RunUntilEnd(options.limit_us) || rig.Status() != "Done") {
    throw std::runtime_error("the clean run of chip " + options.chip_id + " did not end in Done");
  }
  Baseline b{rig.Target().counters(), rig.Now()};
  return cache.emplace(key, b).first->second;
}

uint64_t CommandTotal(const sim::Counters& c) {
  uint64_t total = 0;
  for (uint64_t n : c.commands) total += n;
  return total;
}

}  // namespace

const std::vector<FaultClass>& AllFaultClasses() {
  static const std::vector<FaultClass> all = {
      FaultClass::kNone,           FaultClass::kDropToTarget,
      FaultClass::kDropToHost,     FaultClass::kCorruptToTarget,
      FaultClass::kCorruptToHost,  FaultClass::kNack,
      FaultClass::kResetMidFrame,  FaultClass::kSilence,
      FaultClass::kStuckCell,      FaultClass::kReadoutProtection,
      FaultClass::kNoisyLineLight, FaultClass::kNoisyLine};
  return all;
}

std::string FaultClassName(FaultClass c) {
  switch (c) {
    case FaultClass::kNone:
      return "none";
    case FaultClass::kDropToTarget:
      return "byte dropped host to target";
    case FaultClass::kDropToHost:
      return "byte dropped target to host";
    case FaultClass::kCorruptToTarget:
      return "byte corrupted host to target";
    case FaultClass::kCorruptToHost:
      return "byte corrupted target to host";
    case FaultClass::kNack:
      return "spurious NACK";
    case FaultClass::kResetMidFrame:
      return "chip reset mid-frame";
    case FaultClass::kSilence:
      return "silence 2-5 s";
    case FaultClass::kStuckCell:
      return "stuck flash cell";
    case FaultClass::kReadoutProtection:
      return "read-out protection on";
    case FaultClass::kNoisyLineLight:
      return "noisy line (0.1% drop+corrupt)";
    case FaultClass::kNoisyLine:
      return "noisy line (0.2% drop+corrupt)";
  }
  return "?";
}

namespace {

// Fills in the flash the records describe.
void DescribeFlash(Image& image) {
  uint32_t low = 0xFFFFFFFF, high = 0;
  std::vector<std::pair<uint32_t, std::string>> records;
  for (const std::string& line : image.records) {
    const std::string bytes = HexToBytes(line.substr(2), false);
    const uint32_t address = HexToIntDef(line.substr(4, 8), 0);
    const std::string data = bytes.substr(5, bytes.size() - 6);
    records.emplace_back(address, data);
    low = std::min(low, address);
    high = std::max(high, static_cast<uint32_t>(address + data.size()));
  }
  if (records.empty()) return;
  image.base = low;
  image.flash.assign(high - low, '\xFF');
  for (const auto& [address, data] : records) {
    for (size_t i = 0; i < data.size(); ++i) {
      image.flash[address - low + i] = data[i];
      image.written.push_back(static_cast<uint32_t>(address - low + i));
    }
  }
}

}  // namespace

Image ImageFromText(const std::string& srec_text) {
  Image image;
  image.pages.LoadFromText(srec_text);
  image.pages.SaveToLines(image.records, 64);
  DescribeFlash(image);
  return image;
}

Image ImageFromContainer(const std::string& compressed) {
  Image image;
  LoadImageRecords(compressed, image.pages, image.records);
  DescribeFlash(image);
  return image;
}

Image RepresentativeImage() {
  // Code-like bytes (many small values, some zero runs) with an erased gap inside, and a
  // second region of constants further up.
  uint64_t state = 20261215;
  std::string text;
  auto emit = [&](uint32_t address, const std::string& data) {
    for (size_t at = 0; at < data.size(); at += 32) {
      const std::string chunk = data.substr(at, 32);
      const std::string body = IntToBytesBE(static_cast<uint32_t>(chunk.size() + 5), 1) +
                               IntToBytesBE(address + static_cast<uint32_t>(at), 4) + chunk;
      const uint8_t sum = static_cast<uint8_t>(255 - ByteSum(body, true));
      text += "S3" + BytesToHex(body + static_cast<char>(sum), false) + "\r\n";
    }
  };
  std::string code;
  for (int i = 0; i < 2304; ++i) {
    const uint64_t r = SplitMix(state);
    code += static_cast<char>((r % 4 == 0) ? 0 : (r >> 8) & 0xFF);
  }
  std::fill(code.begin() + 1100, code.begin() + 1180, '\xFF');  // erased gap in the code
  text += "S00600004844521B\r\n";
  emit(0x08000000, code);
  std::string constants;
  for (int i = 0; i < 640; ++i) constants += static_cast<char>(SplitMix(state) & 0xFF);
  emit(0x08003C00, constants);
  text += "S70508000000F2\r\n";
  return ImageFromText(text);
}

RunResult RunOne(const Image& image, FaultClass fault, uint64_t seed, const RunOptions& options) {
  sim::ChipModel chip = sim::ModelForId(options.chip_id);
  sim::FaultPlan plan;
  uint64_t rng = seed * 1000003u + static_cast<uint64_t>(fault);
  plan.seed = SplitMix(rng);
  if (fault != FaultClass::kNone && fault != FaultClass::kReadoutProtection) {
    const Baseline& base = BaselineFor(image, options);
    const uint64_t to_target = base.counters.bytes_to_target;
    const uint64_t to_host = base.counters.bytes_to_host;
    switch (fault) {
      case FaultClass::kDropToTarget:
        plan.to_target.drop_nth = 1 + SplitMix(rng) % to_target;
        break;
      case FaultClass::kDropToHost:
        plan.to_host.drop_nth = 1 + SplitMix(rng) % to_host;
        break;
      case FaultClass::kCorruptToTarget:
        plan.to_target.corrupt_nth = 1 + SplitMix(rng) % to_target;
        break;
      case FaultClass::kCorruptToHost:
        plan.to_host.corrupt_nth = 1 + SplitMix(rng) % to_host;
        break;
      case FaultClass::kNack:
        plan.nack_command = 1 + SplitMix(rng) % CommandTotal(base.counters);
        break;
      case FaultClass::kResetMidFrame:
        plan.reset_after_rx_byte = 1 + SplitMix(rng) % to_target;
        break;
      case FaultClass::kSilence:
        plan.silent_from_us = SplitMix(rng) % base.duration;
        plan.silent_for_us = 2'000'000 + SplitMix(rng) % 3'000'001;
        break;
      case FaultClass::kStuckCell: {
        // A record byte with a 0 bit, stuck at the erased value 1.
        for (int tries = 0; tries < 1000; ++tries) {
          const uint32_t at = image.written[SplitMix(rng) % image.written.size()];
          const uint8_t value = static_cast<uint8_t>(image.flash[at]);
          if (value == 0xFF) continue;
          uint8_t bit;
          do bit = static_cast<uint8_t>(1u << (SplitMix(rng) % 8));
          while (value & bit);
          plan.stuck_cells.push_back({image.base + at, bit});
          break;
        }
        break;
      }
      case FaultClass::kNoisyLineLight:
      case FaultClass::kNoisyLine: {
        // Half of the damaged bytes are lost, half arrive with a bit flipped.
        const double half = fault == FaultClass::kNoisyLine ? 0.001 : 0.0005;
        plan.to_target.drop_fraction = plan.to_host.drop_fraction = half;
        plan.to_target.corrupt_fraction = plan.to_host.corrupt_fraction = half;
        break;
      }
      default:
        break;
    }
  }
  if (fault == FaultClass::kReadoutProtection) chip.rdp = true;
  return RunWithPlan(image, chip, plan, options);
}

RunResult RunWithPlan(const Image& image, const sim::ChipModel& chip, const sim::FaultPlan& plan,
                      const RunOptions& options) {
  Rig rig(chip, LineFor(options), plan, image, options.write_bytes);
  rig.Start();
  RunResult result;
  rig.RunUntilEnd(options.limit_us);
  result.end_us = rig.Now();
  result.state = rig.Seq().State;
  result.sub_step = rig.Seq().SubStep;
  result.status = rig.Status();
  result.outcome = Judge(rig, image, &result.stray_flash);
  if (result.outcome == Outcome::kError) result.error_detail = rig.ErrorDetail();
  if (result.outcome == Outcome::kWorking) {
    rig.Start();
    rig.RunUntilEnd(rig.Now() + options.limit_us);
    result.after_start = Judge(rig, image, nullptr);
  }
  return result;
}

std::vector<ClassTally> RunMatrix(const Image& image, int seeds,
                                  const std::vector<std::string>& chip_ids, RunOptions options,
                                  const std::vector<FaultClass>& classes) {
  std::vector<ClassTally> tallies;
  for (FaultClass fault : AllFaultClasses()) {
    if (fault != FaultClass::kNone && !classes.empty() &&
        std::find(classes.begin(), classes.end(), fault) == classes.end()) {
      continue;
    }
    ClassTally t;
    t.fault = fault;
    std::map<std::string, int> states, errors;
    for (int seed = 0; seed < seeds; ++seed) {
      options.chip_id = chip_ids[seed % chip_ids.size()];
      const RunResult r = RunOne(image, fault, static_cast<uint64_t>(seed), options);
      ++t.runs;
      switch (r.outcome) {
        case Outcome::kDoneEqual:
          ++t.done_equal;
          t.recovered_us.push_back(r.end_us);
          if (r.stray_flash) ++t.stray_flash;
          break;
        case Outcome::kFalseDone:
          ++t.false_done;
          break;
        case Outcome::kError:
          ++t.error;
          ++errors[r.error_detail];
          break;
        case Outcome::kWorking:
          ++t.working;
          if (r.after_start == Outcome::kDoneEqual) ++t.working_recovered;
          ++states[std::to_string(r.state) + "/" + std::to_string(r.sub_step)];
          break;
      }
    }
    t.working_states.assign(states.begin(), states.end());
    t.error_details.assign(errors.begin(), errors.end());
    tallies.push_back(std::move(t));
  }
  return tallies;
}

std::optional<Micros> MedianDoneTime(const ClassTally& t) {
  if (t.recovered_us.empty()) return std::nullopt;
  std::vector<Micros> times = t.recovered_us;
  std::nth_element(times.begin(), times.begin() + static_cast<ptrdiff_t>(times.size() / 2),
                   times.end());
  return times[times.size() / 2];
}

std::string MarkdownTable(const std::vector<ClassTally>& tallies) {
  std::string out =
      "| fault class | runs | Done, flash equal | Error | still working | false Done | "
      "Done, bytes outside the image changed | working runs recovered by Start | "
      "median simulated time of Done runs (s) | median extra time over no fault (s) | "
      "working at (state/sub-step) |\n"
      "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|\n";
  std::optional<Micros> clean;
  for (const ClassTally& t : tallies) {
    if (t.fault == FaultClass::kNone) clean = MedianDoneTime(t);
  }
  auto seconds = [](double us, const char* format) {
    char text[32];
    std::snprintf(text, sizeof text, format, us / 1e6);
    return std::string(text);
  };
  for (const ClassTally& t : tallies) {
    const std::optional<Micros> done = MedianDoneTime(t);
    const std::string median = done ? seconds(static_cast<double>(*done), "%.2f") : "-";
    std::string extra = "-";
    if (done && clean && t.fault != FaultClass::kNone) {
      extra = seconds(static_cast<double>(*done) - static_cast<double>(*clean), "%+.2f");
    }
    std::string states;
    for (const auto& [where, n] : t.working_states) {
      states += (states.empty() ? "" : ", ") + where + " x" + std::to_string(n);
    }
    // Appended piece by piece: GCC 12 at -O3 reports a false -Wrestrict on chains of
    // "literal" + std::string temporaries.
    auto cell = [&out](const std::string& v) { out.append(" ").append(v).append(" |"); };
    out.append("|");
    cell(FaultClassName(t.fault));
    cell(std::to_string(t.runs));
    cell(std::to_string(t.done_equal));
    cell(std::to_string(t.error));
    cell(std::to_string(t.working));
    cell(std::to_string(t.false_done));
    cell(std::to_string(t.stray_flash));
    cell(std::to_string(t.working_recovered) + "/" + std::to_string(t.working));
    cell(median);
    cell(extra);
    cell(states.empty() ? std::string("-") : states);
    out.append("\n");
  }
  return out;
}

}  // namespace velta::faults
