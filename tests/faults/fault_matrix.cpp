/*
 * Programs a simulated chip through the sequencer while faults are injected, compares the flash
 * with the image and turns the results into Markdown tables. An image is described once from its
 * records; a clean run then supplies the traffic counts and the duration that a seeded plan uses
 * to place a fault. The fault matrix, the line rates and the cost table all go through
 * RunWithPlan, which builds a rig, runs it and has Judge classify how it ended. Clean runs are
 * cached for the life of the process. Plans are derived from seeds, so the order of the random
 * draws is part of what makes a run repeatable.
 */
#include "fault_matrix.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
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

// Moves the caller's state on by a fixed step and returns a scrambled copy of it. Equal starting
// states give equal sequences, so an extra draw put in front of others changes what those later
// draws return for a given seed.
uint64_t SplitMix(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// One run on the tests' simulator rig, with the image loaded as the window holds it.
class Rig {
 public:
  // The stall seed is derived from the plan's seed, which makes stalls repeatable with the plan
  // but seeds them with a different number from the one the plan itself carries.
  Rig(const sim::ChipModel& chip, const sim::LineModel& line, const sim::FaultPlan& plan,
      const Image& image, uint32_t write_bytes, double program_stall_chance = 0)
      : rig_(chip, line, plan) {
    rig_.stalls.chance = program_stall_chance;
    rig_.stalls.seed = plan.seed ^ 0x53544C4Cull;
    rig_.srec = image.pages;
    // Above 128 the records are written anew from the pages and the sequencer gets the larger
    // limit. Up to 128 the value is not passed on: the image's own records are used and
    // MaxWriteBytes keeps the sequencer's own setting.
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
    // The simulator wants a span, not a point in time. A limit of 5 s asked for at 6 s leaves 0 to
    // run, instead of a difference below zero.
    return rig_.RunUntil([this] { return Ended(); }, limit > now ? limit - now : 0);
  }
  // Both conditions are needed: an idle sequencer that shows some other status still counts as
  // running, and so does a final status shown before the state is idle.
  bool Ended() const {
    return rig_.seq.State == stIdle && (Status() == "Done" || Status() == "Error");
  }
  Micros Now() const { return rig_.clock.now_us; }
  std::string Status() const { return rig_.view.Status(); }
  const Sequencer& Seq() const { return rig_.seq; }
  const sim::TargetSim& Target() const { return *rig_.target; }
  const std::string& BytesToTarget() const { return rig_.line.bytes; }
  const std::string& BytesToHost() const { return rig_.received; }
  // Describes the latest outcome. RunMatrix counts errors by this exact text, so a changed wording
  // splits or merges its groups; the fallbacks keep the text from being empty.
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
  // Image offsets count from image.base and flash offsets from the chip's flash_base. With a
  // flash_base of 0x08000000, an image based at 0x08003C00 starts at flash offset 0x3C00.
  const uint32_t offset = image.base - target.Chip().flash_base;
  // An image that does not fit in the flash counts as unequal, and the loop below then does not
  // run, which keeps it from indexing past the end.
  bool equal = offset + image.flash.size() <= flash.size();
  // Only offsets that some record writes are compared. Gaps inside the image do not affect
  // equality; they are looked at in the stray check.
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
      // The lower bound must be tested before the subtraction: these are unsigned, so i - offset
      // would wrap to a huge number for a byte in front of the image.
      const bool in_image = i >= offset && i - offset < image.flash.size();
      if (in_image && is_written[i - offset]) continue;
      if (flash[i] != '\xFF') *stray = true;
    }
  }
  return equal ? Outcome::kDoneEqual : Outcome::kFalseDone;
}

// What the clean run measured: its counters bound the random positions of faults, and its duration
// is the reference for the time ratios.
struct Baseline {
  sim::Counters counters;
  Micros duration = 0;
};

// Carries over the line's share of the timing noise. The program stalls are not part of the line,
// so callers hand that chance to the Rig separately.
sim::LineModel LineFor(const RunOptions& options) {
  sim::LineModel line;
  line.baud = options.baud;
  line.latency_ms = options.latency_ms;
  line.one_piece_ms = options.timing.one_piece_ms;
  line.jitter_ms = options.timing.jitter_ms;
  line.stall_chance = options.timing.line_stall_chance;
  line.adapter_latency_ms = options.timing.adapter_latency_ms;
  return line;
}

}  // namespace

// The names are more than labels: TimingColumn looks columns up by them, BaselineFor uses them in
// its cache key, and RunLineRates treats "none" as the perfect clock. They must stay distinct.
const std::vector<RunOptions::Timing>& TimingColumns() {
  static const std::vector<RunOptions::Timing> columns = {
      {.name = "none"},
      {.name = "one-piece", .one_piece_ms = 25},
      {.name = "jitter", .jitter_ms = 30},
      {.name = "line-stalls", .line_stall_chance = 0.02},
      {.name = "program-stalls", .program_stall_chance = 0.01},
      {.name = "adapter-1ms", .adapter_latency_ms = 1},
      {.name = "adapter-16ms", .adapter_latency_ms = 16},
      {.name = "all",
       .one_piece_ms = 10,
       .jitter_ms = 10,
       .line_stall_chance = 0.02,
       .program_stall_chance = 0.01},
  };
  return columns;
}

RunOptions::Timing TimingColumn(const std::string& name) {
  for (const RunOptions::Timing& t : TimingColumns()) {
    if (t.name == name) return t;
  }
  throw std::invalid_argument("unknown timing '" + name + "'");
}

namespace {

// A clean run of the chip, so that the faults can be spread over the traffic of a real run.
const Baseline& BaselineFor(const Image& image, const RunOptions& options) {
  static std::map<std::tuple<const Image*, std::string, uint32_t, double, uint32_t, std::string>,
                  Baseline>
      cache;
  const auto key = std::make_tuple(&image, options.chip_id, options.baud, options.latency_ms,
                                   options.write_bytes, options.timing.name);
  auto it = cache.find(key);
  if (it != cache.end()) return it->second;
  Rig rig(sim::ModelForId(options.chip_id), LineFor(options), {}, image, options.write_bytes,
          options.timing.program_stall_chance);
  rig.Start();
  if (!rig.RunUntilEnd(options.limit_us) || rig.Status() != "Done") {
    throw std::runtime_error("the clean run of chip " + options.chip_id + " did not end in Done");
  }
  Baseline b{rig.Target().counters(), rig.Now()};
  // The returned reference stays valid as more baselines are added, because a std::map does not
  // move its elements on insertion.
  return cache.emplace(key, b).first->second;
}

// Adds up both erase commands. A run with more of them than the clean run has begun programming
// again from the erase, which is how the tallies detect a restart.
uint64_t EraseCommands(const sim::Counters& c) {
  return c.commands[0x43] + c.commands[0x44];
}

// Counts the commands of every code, which gives RunOne the range from which it picks the command
// to refuse.
uint64_t CommandTotal(const sim::Counters& c) {
  uint64_t total = 0;
  for (uint64_t n : c.commands) total += n;
  return total;
}

}  // namespace

// RunMatrix walks this list, so its order is the order of the table rows. A class missing here is
// not run, even if the caller asks for it by name.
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

// The percentages in the noisy-line names restate the fractions set in RunOne, where drops and
// corruptions each take half: 0.001 + 0.001 is the 0.2%. Change them together.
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
    // Characters 0 to 3 are the type and the count, so the eight address digits start at 4.
    const uint32_t address = HexToIntDef(line.substr(4, 8), 0);
    // Five bytes stand before the data and one checksum byte follows it, six in all. A record of
    // 38 bytes therefore holds 32 data bytes.
    const std::string data = bytes.substr(5, bytes.size() - 6);
    records.emplace_back(address, data);
    low = std::min(low, address);
    high = std::max(high, static_cast<uint32_t>(address + data.size()));
  }
  // Without records, low and high still hold their starting values, and the unsigned high - low
  // would give 1 instead of an empty range.
  if (records.empty()) return;
  image.base = low;
  // Filling with 0xFF first makes the gaps between records read as erased flash.
  image.flash.assign(high - low, '\xFF');
  for (const auto& [address, data] : records) {
    for (size_t i = 0; i < data.size(); ++i) {
      image.flash[address - low + i] = data[i];
      // These are offsets from the image's base, not addresses. Judge and the stuck-cell fault
      // both index image.flash with them.
      image.written.push_back(static_cast<uint32_t>(address - low + i));
    }
  }
}

}  // namespace

// The order matters: the records are written from the loaded pages, and the flash is then
// described from those records, so it matches what is sent and not the layout of the input text.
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

// The starting state is fixed, so repeated calls give the same bytes. Each call still returns a
// separate object, and the baseline cache goes by address; keep one image for a whole series of
// runs.
Image RepresentativeImage() {
  // Code-like bytes (many small values, some zero runs) with an erased gap inside, and a
  // second region of constants further up.
  uint64_t state = 20261215;
  std::string text;
  auto emit = [&](uint32_t address, const std::string& data) {
    for (size_t at = 0; at < data.size(); at += 32) {
      const std::string chunk = data.substr(at, 32);
      // The count byte covers the four address bytes, the data and the checksum, hence the 5: a
      // full chunk of 32 bytes gives 37, or 0x25.
      const std::string body = IntToBytesBE(static_cast<uint32_t>(chunk.size() + 5), 1) +
                               IntToBytesBE(address + static_cast<uint32_t>(at), 4) + chunk;
      // The checksum is 255 minus the low byte of the sum over count, address and data. In the
      // closing S7 record, 05 + 08 is 13, and 255 - 13 is 242, the F2 at its end.
      const uint8_t sum = static_cast<uint8_t>(255 - ByteSum(body, true));
      text += "S3" + BytesToHex(body + static_cast<char>(sum), false) + "\r\n";
    }
  };
  std::string code;
  for (int i = 0; i < 2304; ++i) {
    const uint64_t r = SplitMix(state);
    // The choice of a zero uses the lowest two bits and the value uses bits 8 to 15, so the choice
    // does not restrict which byte values can appear.
    code += static_cast<char>((r % 4 == 0) ? 0 : (r >> 8) & 0xFF);
  }
  std::fill(code.begin() + 1100, code.begin() + 1180, '\xFF');  // erased gap in the code
  text += "S00600004844521B\r\n";
  emit(0x08000000, code);
  std::string constants;
  for (int i = 0; i < 640; ++i) constants += static_cast<char>(SplitMix(state) & 0xFF);
  // The code ends at 0x08000900, so a long erased stretch lies between the regions. The 640
  // constants end at 0x08003E80.
  emit(0x08003C00, constants);
  text += "S70508000000F2\r\n";
  return ImageFromText(text);
}

// Turns a fault class and a seed into a plan for one run. The class's numeric value goes into the
// generator, so renumbering the enumerators changes the plans that existing seeds give.
RunResult RunOne(const Image& image, FaultClass fault, uint64_t seed, const RunOptions& options) {
  sim::ChipModel chip = sim::ModelForId(options.chip_id);
  sim::FaultPlan plan;
  // The multiplier keeps classes and seeds apart: seed 2 with class value 3 starts at 2000009, and
  // no class value of the next seed comes near it.
  uint64_t rng = seed * 1000003u + static_cast<uint64_t>(fault);
  plan.seed = SplitMix(rng);
  // These two classes place nothing in the traffic, so they need no clean run to measure it.
  if (fault != FaultClass::kNone && fault != FaultClass::kReadoutProtection) {
    const Baseline& base = BaselineFor(image, options);
    const uint64_t to_target = base.counters.bytes_to_target;
    const uint64_t to_host = base.counters.bytes_to_host;
    switch (fault) {
      case FaultClass::kDropToTarget:
        // The remainder plus 1 gives a position from 1 to the number of bytes the clean run sent,
        // so the fault falls within the length of normal traffic. The cases below do the same with
        // their own totals.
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
        // The remainder runs from 0 to 3,000,000 microseconds, so the silence lasts from 2 s to 5
        // s, both ends included.
        plan.silent_for_us = 2'000'000 + SplitMix(rng) % 3'000'001;
        break;
      case FaultClass::kStuckCell: {
        // A record byte with a 0 bit, stuck at the erased value 1.
        for (int tries = 0; tries < 1000; ++tries) {
          // Needs an image with at least one written byte, as the remainder is taken by that
          // count.
          const uint32_t at = image.written[SplitMix(rng) % image.written.size()];
          const uint8_t value = static_cast<uint8_t>(image.flash[at]);
          // A byte of 0xFF has no 0 bit, so the search below would not end on it. If a thousand
          // draws find nothing else, the run goes ahead without a stuck cell.
          if (value == 0xFF) continue;
          uint8_t bit;
          // Draws bits until one is 0 in the image's byte. For 0x0F that accepts 0x10, 0x20, 0x40
          // or 0x80, which are bits that programming has to clear and the stuck cell holds at 1.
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
  // Protection is a property of the chip and not a fault on the line, so it is set on this run's
  // own copy of the model.
  if (fault == FaultClass::kReadoutProtection) chip.rdp = true;
  return RunWithPlan(image, chip, plan, options);
}

// Runs one plan to its end or to the time limit. The results are copied out before a possible
// second start, so they describe the first run alone; after_start is filled in only when that
// first run was still working.
RunResult RunWithPlan(const Image& image, const sim::ChipModel& chip, const sim::FaultPlan& plan,
                      const RunOptions& options) {
  Rig rig(chip, LineFor(options), plan, image, options.write_bytes,
          options.timing.program_stall_chance);
  rig.Start();
  RunResult result;
  rig.RunUntilEnd(options.limit_us);
  result.end_us = rig.Now();
  result.state = rig.Seq().State;
  result.sub_step = rig.Seq().SubStep;
  result.status = rig.Status();
  result.outcome = Judge(rig, image, &result.stray_flash);
  result.counters = rig.Target().counters();
  result.resyncs = rig.Seq().ResyncCount;
  if (result.outcome == Outcome::kError) result.error_detail = rig.ErrorDetail();
  if (result.outcome == Outcome::kWorking) {
    rig.Start();
    // The limit is absolute and the clock has already advanced, so the second attempt gets a full
    // allowance counted from now.
    rig.RunUntilEnd(rig.Now() + options.limit_us);
    result.after_start = Judge(rig, image, nullptr);
  }
  return result;
}

// Runs each selected class over the same seeds and sums up how the runs ended. An empty `classes`
// selects every class. `options` is a copy because its chip changes from seed to seed.
std::vector<ClassTally> RunMatrix(const Image& image, int seeds,
                                  const std::vector<std::string>& chip_ids, RunOptions options,
                                  const std::vector<FaultClass>& classes) {
  std::vector<ClassTally> tallies;
  for (FaultClass fault : AllFaultClasses()) {
    // The fault-free class runs whether or not it was asked for, because MarkdownTable measures
    // extra time against it.
    if (fault != FaultClass::kNone && !classes.empty() &&
        std::find(classes.begin(), classes.end(), fault) == classes.end()) {
      continue;
    }
    ClassTally t;
    t.fault = fault;
    std::map<std::string, int> states, errors;
    for (int seed = 0; seed < seeds; ++seed) {
      // Chips take turns by seed: with two ids, seeds 0, 2 and 4 use the first one. Each class
      // thus meets the same mix of chips. `chip_ids` must not be empty.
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
          // Groups stuck runs by where the sequencer stood, as "state/sub-step".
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

// Works on a copy, since nth_element reorders what it is given. For an even count it takes the
// upper of the two middle values: of 1, 2, 3 and 4 it returns 3. Without a successful run there is
// no median.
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
  // The reference is found in a pass of its own, so the fault-free row may stand anywhere in the
  // list.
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
      // Both times become double before the subtraction, so a class whose median is below the
      // clean one shows a negative difference instead of a wrapped one.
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

// --- Line rates ----------------------------------------------------------------------------

RunResult RunAtLineRate(const Image& image, double rate, uint64_t seed, const RunOptions& options) {
  sim::FaultPlan plan;
  // The rate enters in millionths: 0.0005 adds 500, so seed 2 starts at 2000506. RunLineRates
  // repeats this formula for its quiet run, and the two must stay alike for both runs to share a
  // seed.
  uint64_t rng = seed * 1000003u + static_cast<uint64_t>(std::llround(rate * 1e6));
  plan.seed = SplitMix(rng);
  // Each direction gets the full rate, half of it as lost bytes and half as corrupted ones.
  plan.to_target.drop_fraction = plan.to_host.drop_fraction = rate / 2;
  plan.to_target.corrupt_fraction = plan.to_host.corrupt_fraction = rate / 2;
  return RunWithPlan(image, sim::ModelForId(options.chip_id), plan, options);
}

// For each rate, runs the seeds with the chips taking turns and compares the time of successful
// runs with a clean one. `options` is a copy, as its chip id is overwritten before each run.
std::vector<LineRateTally> RunLineRates(const Image& image, int seeds,
                                        const std::vector<std::string>& chip_ids,
                                        const std::vector<double>& rates, RunOptions options) {
  std::vector<LineRateTally> tallies;
  for (const double rate : rates) {
    LineRateTally t;
    t.rate = rate;
    t.write_bytes = options.write_bytes;
    for (int seed = 0; seed < seeds; ++seed) {
      options.chip_id = chip_ids[seed % chip_ids.size()];
      const RunResult r = RunAtLineRate(image, rate, static_cast<uint64_t>(seed), options);
      // On a perfect clock one clean run is the reference; with timing noise, the clean run
      // with the same seed, so that the ratio shows what the damage costs, not the noise.
      Micros clean = BaselineFor(image, options).duration;
      if (options.timing.name != "none") {
        sim::FaultPlan quiet;
        uint64_t rng = static_cast<uint64_t>(seed) * 1000003u +
                       static_cast<uint64_t>(std::llround(rate * 1e6));
        quiet.seed = SplitMix(rng);
        const RunResult c = RunWithPlan(image, sim::ModelForId(options.chip_id), quiet, options);
        // If the quiet run does not succeed, the cached baseline's duration stays as the
        // reference.
        if (c.outcome == Outcome::kDoneEqual) clean = c.end_us;
      }
      ++t.runs;
      t.resyncs += r.resyncs;
      if (EraseCommands(r.counters) > EraseCommands(BaselineFor(image, options).counters)) {
        ++t.started_over;
      }
      switch (r.outcome) {
        case Outcome::kDoneEqual:
          ++t.done_equal;
          // A ratio of 1 means the damage cost no time; 30 s against a clean 20 s gives 1.5.
          t.ratios.push_back(static_cast<double>(r.end_us) / static_cast<double>(clean));
          break;
        case Outcome::kFalseDone:
          ++t.false_done;
          break;
        case Outcome::kError:
          ++t.error;
          break;
        case Outcome::kWorking:
          ++t.working;
          break;
      }
    }
    tallies.push_back(std::move(t));
  }
  return tallies;
}

// Nearest-rank percentile, so the result is one of the values and not an average. Of four values,
// 0.5 gives rank 2, the lower middle one; of ten, 0.95 gives rank 10, the largest. The argument is
// a copy, so sorting leaves the caller's order alone, and the limits at both ends keep the index
// in range.
std::optional<double> Percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  const double rank = std::ceil(fraction * static_cast<double>(values.size()));
  const size_t at = rank < 1 ? 0 : static_cast<size_t>(rank) - 1;
  return values[std::min(at, values.size() - 1)];
}

namespace {

std::string Format(double value, const char* format) {
  char text[32];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// The median ratio the 256-byte runs aim at, by line rate; none for other rates.
std::optional<double> RatioGoal(double rate) {
  static const std::pair<double, double> goals[] = {
      {0.0001, 1.05}, {0.0005, 1.20}, {0.001, 1.50}, {0.002, 2.5}};
  for (const auto& [r, goal] : goals) {
    // Rates are compared with a tolerance because two doubles meant to be equal may differ in
    // their last bits; it is far smaller than the gaps between the goals.
    if (std::fabs(r - rate) < 1e-9) return goal;
  }
  return std::nullopt;
}

}  // namespace

std::string LineRateTable(const std::vector<LineRateTally>& tallies) {
  std::string out =
      "| bytes damaged (each way) | write size | runs | Done by itself | false Done | Error | "
      "still working | runs started over | resyncs a run | median time / clean | "
      "95th percentile / clean | goal (median) |\n"
      "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|\n";
  for (const LineRateTally& t : tallies) {
    const auto median = Percentile(t.ratios, 0.5);
    const auto p95 = Percentile(t.ratios, 0.95);
    std::string goal = "-";
    if (const auto g = RatioGoal(t.rate)) {
      goal = "<= " + Format(*g, "%.2f");
      // With no successful run there is no median, and the goal then appears without a verdict.
      if (median) goal += *median <= *g ? ": met" : ": missed";
    }
    auto cell = [&out](const std::string& v) { out.append(" ").append(v).append(" |"); };
    out.append("|");
    cell(Format(t.rate * 100, "%.2f %%"));
    cell(std::to_string(t.write_bytes));
    cell(std::to_string(t.runs));
    cell(std::to_string(t.done_equal));
    cell(std::to_string(t.false_done));
    cell(std::to_string(t.error));
    cell(std::to_string(t.working));
    cell(std::to_string(t.started_over));
    // A tally without runs shows 0.0 instead of dividing by zero.
    cell(Format(t.runs ? static_cast<double>(t.resyncs) / t.runs : 0.0, "%.1f"));
    cell(median ? Format(*median, "%.2f") : std::string("-"));
    cell(p95 ? Format(*p95, "%.2f") : std::string("-"));
    cell(goal);
    out.append("\n");
  }
  return out;
}

// --- The cost table --------------------------------------------------------------------------

namespace {

// A cursor over one direction's bytes that labels them by frame part.
class Stream {
 public:
  // Keeps references to the bytes and to the list it fills, so both must outlive the cursor.
  Stream(const std::string& bytes,
         std::vector<std::pair<std::string, std::vector<uint64_t>>>& parts, const char* direction)
      : bytes_(bytes), parts_(parts), direction_(direction) {}

  // Running out of bytes is fine between frames, which is when MapTraffic asks; in the middle of a
  // frame, Peek fails instead.
  bool AtEnd() const { return at_ >= bytes_.size(); }
  uint64_t Index() const { return at_ + 1; }  // 1-based index of the next byte
  uint8_t Peek(size_t ahead = 0) const {
    if (at_ + ahead >= bytes_.size()) Fail("ends inside a frame");
    return static_cast<uint8_t>(bytes_[at_ + ahead]);
  }
  // Takes `n` bytes as `part` (not labelled when `part` is empty); gives the first.
  uint8_t Take(const std::string& part, size_t n = 1) {
    // Looking at the last byte first makes a short stream fail before anything is labelled. `n`
    // must be at least 1.
    Peek(n - 1);  // the whole part is there
    const uint8_t value = Peek();
    if (!part.empty()) {
      auto it = std::find_if(parts_.begin(), parts_.end(),
                             [&part](const auto& p) { return p.first == part; });
      // New parts are added at the end, so the list keeps the order in which they first appear,
      // and the cost table's rows follow it.
      if (it == parts_.end()) it = parts_.insert(parts_.end(), {part, {}});
      // Positions are stored counting from 1, the way a fault plan counts bytes: four bytes taken
      // at at_ 6 are recorded as 7, 8, 9 and 10.
      for (size_t i = 0; i < n; ++i) it->second.push_back(at_ + 1 + i);
    }
    at_ += n;
    return value;
  }
  void Ack(const std::string& part) {
    if (Peek() != 0x79) Fail("has no ACK where one belongs");
    Take(part);
  }
  [[noreturn]] void Fail(const std::string& what) const {
    throw std::runtime_error("the clean run's traffic " + std::string(direction_) + " " + what +
                             " (byte " + std::to_string(at_ + 1) + ")");
  }

 private:
  const std::string& bytes_;
  std::vector<std::pair<std::string, std::vector<uint64_t>>>& parts_;
  const char* direction_;
  size_t at_ = 0;
};

}  // namespace

// Walks both directions in step, consuming the chip's answers as each frame from the host is read,
// and records under each part's name the positions of its bytes. It expects the traffic of a clean
// run: a refused command, a lost byte or a frame out of order throws, because later positions
// could no longer be relied on.
TrafficMap MapTraffic(const std::string& to_target, const std::string& to_host) {
  TrafficMap map;
  Stream out(to_target, map.to_target, "to the chip");
  Stream in(to_host, map.to_host, "to the host");
  uint64_t commands = 0;
  while (!out.AtEnd()) {
    const uint8_t code = out.Peek();
    // A sync is a single byte without a complement, so it must be recognised before the check
    // below.
    if (code == 0x7F) {
      out.Take("sync byte");
      in.Ack("ACK of a sync");
      continue;
    }
    // A command is followed by its bitwise complement: 0x31 must be followed by 0xCE.
    if (static_cast<uint8_t>(~code) != out.Peek(1)) out.Fail("has an unknown frame");
    // Counts commands from 1 and leaves out syncs; the number is later used as a plan's
    // nack_command.
    ++commands;
    const bool write = code == 0x31, read = code == 0x11;
    const std::string name = write ? "Write Memory" : read ? "Read Memory" : "other command";
    out.Take(name + ": command byte");
    out.Take(name + ": command complement");
    if (write) {
      map.write_commands.push_back(commands);
      // Read before the ACK is consumed, so it is the position of the ACK itself. The entry lines
      // up with the one just added to write_commands.
      map.write_command_acks.push_back(in.Index());
    }
    in.Ack(name + ": ACK of the command");
    switch (code) {
      case 0x00:    // Get
      case 0x02: {  // Get ID
        // The first byte is one less than the number of bytes after it, so a 1 is followed by two
        // more.
        const uint8_t n = in.Take("Get/Get ID reply");
        in.Take("Get/Get ID reply", size_t{n} + 1);
        in.Ack("Get/Get ID: closing ACK");
        break;
      }
      case 0x01:  // Get Version
        in.Take("Get/Get ID reply", 3);
        in.Ack("Get/Get ID: closing ACK");
        break;
      case 0x11: {
        out.Take("Read Memory: address byte", 4);
        out.Take("Read Memory: address checksum");
        in.Ack("Read Memory: ACK of the address");
        // The count is sent as one less than the bytes wanted, so 0xFF asks for 256.
        const uint8_t n = out.Take("Read Memory: count byte");
        out.Take("Read Memory: count complement");
        in.Ack("Read Memory: ACK of the count");
        in.Take("Read Memory: read-back byte", size_t{n} + 1);
        break;
      }
      case 0x31: {
        out.Take("Write Memory: address byte", 4);
        out.Take("Write Memory: address checksum");
        in.Ack("Write Memory: ACK of the address");
        const uint8_t n = out.Take("Write Memory: count byte");
        out.Take("Write Memory: data byte", size_t{n} + 1);
        out.Take("Write Memory: checksum");
        in.Ack("Write Memory: ACK of the data");
        break;
      }
      case 0x21:  // Go
        out.Take("other command: argument", 5);
        in.Ack("other command: closing ACK");
        break;
      case 0x43:  // Erase
        if (out.Peek() == 0xFF) {
          out.Take("Erase: argument", 2);
        } else {
          const uint8_t n = out.Peek();
          // The count byte, n + 1 page numbers and a checksum make n + 3 bytes: a count of 2 means
          // three pages and five bytes.
          out.Take("Erase: argument", size_t{n} + 3);
        }
        in.Ack("Erase: closing ACK");
        break;
      case 0x44: {  // Extended Erase
        const unsigned n = unsigned{out.Peek()} << 8 | out.Peek(1);
        // From 0xFFF0 up the number is a special code with only a checksum after it. Otherwise n +
        // 1 page numbers of two bytes each stand between the count and the checksum: for n = 3
        // that is 2 + 8 + 1 = 11 bytes.
        out.Take("Erase: argument", n >= 0xFFF0 ? 3 : 2 * (n + 1) + 3);
        in.Ack("Erase: closing ACK");
        break;
      }
      case 0x63:
      case 0x73:
      case 0x82:
      case 0x92:  // write and read-out (un)protection
        in.Ack("other command: closing ACK");
        break;
      default:
        // The length of a frame with an unlisted code is not known here, so the walk cannot step
        // over it.
        out.Fail("has a command this map does not know");
    }
  }
  // Leftover bytes mean that the two directions fell out of step somewhere, which would make the
  // labels wrong.
  if (!in.AtEnd()) in.Fail("has bytes after the last frame");
  return map;
}

namespace {

const std::vector<uint64_t>& PartIndices(
    const std::vector<std::pair<std::string, std::vector<uint64_t>>>& parts,
    const std::string& name) {
  for (const auto& [part, indices] : parts) {
    if (part == name) return indices;
  }
  throw std::runtime_error("the clean run has no " + name);
}

// `samples` entries spread over the middle of `v` (never its first or last eighth, so that the
// identification and the last frames keep their usual cost).
std::vector<uint64_t> Spread(const std::vector<uint64_t>& v, int samples) {
  std::vector<uint64_t> picked;
  for (int k = 1; k <= samples; ++k) {
    // With 3 samples the fractions are 0.3125, 0.5 and 0.6875, which in 16 entries pick indices 5,
    // 8 and 11. A list shorter than the sample count yields repeats; it must not be empty.
    const double at = 0.125 + 0.75 * k / (samples + 1);
    picked.push_back(v[static_cast<size_t>(at * static_cast<double>(v.size()))]);
  }
  return picked;
}

}  // namespace

// Measures what one damaged byte costs, part by part. A clean run is mapped first, then each row
// aims a single fault at sample positions from that map and compares the runs with the clean one.
// The chip is fixed, so the positions hold for all the runs.
std::vector<CostRow> RunCostTable(const Image& image, int samples, RunOptions options) {
  options.chip_id = "0410";
  const sim::ChipModel chip = sim::ModelForId(options.chip_id);
  // Makes its own clean run instead of using BaselineFor, because the map needs the traffic itself
  // and the cache keeps only counters and duration.
  Rig clean_rig(chip, LineFor(options), {}, image, options.write_bytes);
  clean_rig.Start();
  if (!clean_rig.RunUntilEnd(options.limit_us) || clean_rig.Status() != "Done") {
    throw std::runtime_error("the clean run did not end in Done");
  }
  const Micros clean_us = clean_rig.Now();
  const sim::Counters clean = clean_rig.Target().counters();
  const TrafficMap map = MapTraffic(clean_rig.BytesToTarget(), clean_rig.BytesToHost());

  std::vector<CostRow> rows;
  // One row: `samples` runs whose plans `aim` builds from the sample's number.
  auto row = [&](const std::string& towards, const std::string& part, const std::string& damage,
                 const std::function<sim::FaultPlan(int)>& aim) {
    CostRow r;
    r.towards = towards;
    r.part = part;
    r.damage = damage;
    double resyncs = 0, commands = 0;
    for (int k = 0; k < samples; ++k) {
      const RunResult result = RunWithPlan(image, chip, aim(k), options);
      ++r.runs;
      switch (result.outcome) {
        case Outcome::kDoneEqual:
          // Extra time is taken from successful runs alone; the restart, resync and command
          // figures below include the others as well.
          ++r.done_equal;
          r.extra_s.push_back(static_cast<double>(result.end_us) / 1e6 -
                              static_cast<double>(clean_us) / 1e6);
          break;
        case Outcome::kFalseDone:
          ++r.false_done;
          break;
        case Outcome::kError:
          ++r.error;
          break;
        case Outcome::kWorking:
          ++r.working;
          break;
      }
      if (EraseCommands(result.counters) > EraseCommands(clean)) ++r.started_over;
      resyncs += result.resyncs;
      // Converted before subtracting, as a run that ends early can issue fewer commands than the
      // clean one.
      commands += static_cast<double>(CommandTotal(result.counters)) -
                  static_cast<double>(CommandTotal(clean));
    }
    // Averages over every sample, so `samples` must be above zero.
    r.resyncs = resyncs / samples;
    r.extra_commands = commands / samples;
    rows.push_back(std::move(r));
  };
  // Every part of a frame, a bit flipped and the byte lost.
  for (const bool to_host : {false, true}) {
    const auto& parts = to_host ? map.to_host : map.to_target;
    for (const auto& [part, indices] : parts) {
      // Only the frames of the programming itself: the identification and erase happen once.
      if (part.rfind("Write Memory", 0) != 0 && part.rfind("Read Memory", 0) != 0) continue;
      const std::vector<uint64_t> aims = Spread(PartIndices(parts, part), samples);
      for (const bool lost : {false, true}) {
        row(to_host ? "host" : "chip", part, lost ? "lost" : "bit flipped",
            [&, to_host, lost](int k) {
              sim::FaultPlan plan;
              // Sample k has the same seed in each row, so the rows differ in the damage and not
              // in the seed.
              plan.seed = static_cast<uint64_t>(k) + 1;
              sim::FaultPlan::Direction& d = to_host ? plan.to_host : plan.to_target;
              (lost ? d.drop_nth : d.corrupt_nth) = aims[static_cast<size_t>(k)];
              return plan;
            });
      }
    }
  }
  // The chip refuses a Write Memory command it heard: its ACK becomes a NACK; and that NACK
  // damaged or lost on its way.
  const std::vector<uint64_t> picks = Spread(
      [&] {
        std::vector<uint64_t> ordinals(map.write_commands.size());
        // Spreads over list positions and not command numbers, because the same position must
        // later select both the command and its ACK.
        for (size_t i = 0; i < ordinals.size(); ++i) ordinals[i] = i;
        return ordinals;
      }(),
      samples);
  // The texts are table labels and also select the extra damage by comparison below, so both
  // places must change together.
  for (const char* damage : {"NACK instead of ACK", "NACK, bit flipped", "NACK, lost"}) {
    row("host", "Write Memory: answer to the command", damage, [&, damage](int k) {
      const size_t write = picks[static_cast<size_t>(k)];
      sim::FaultPlan plan;
      plan.seed = static_cast<uint64_t>(k) + 1;
      plan.nack_command = map.write_commands[write];
      const std::string d = damage;
      // The NACK takes the place of the ACK, so the ACK's position in the clean traffic finds it,
      // provided the traffic before it matched the clean run.
      if (d == "NACK, bit flipped") plan.to_host.corrupt_nth = map.write_command_acks[write];
      if (d == "NACK, lost") plan.to_host.drop_nth = map.write_command_acks[write];
      return plan;
    });
  }
  return rows;
}

// Renders one line per row. The seconds come from successful runs and show a dash if there were
// none; a percentile of 1.0 gives the maximum.
std::string CostTable(const std::vector<CostRow>& rows) {
  std::string out =
      "| towards | part of the frame | damage | runs | Done | Error | still working | false Done "
      "| extra seconds (median) | extra seconds (max) | runs started over | resyncs a run "
      "| extra commands a run |\n"
      "|---|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";
  for (const CostRow& r : rows) {
    const auto median = Percentile(r.extra_s, 0.5);
    const auto max = Percentile(r.extra_s, 1.0);
    auto cell = [&out](const std::string& v) { out.append(" ").append(v).append(" |"); };
    out.append("|");
    cell(r.towards);
    cell(r.part);
    cell(r.damage);
    cell(std::to_string(r.runs));
    cell(std::to_string(r.done_equal));
    cell(std::to_string(r.error));
    cell(std::to_string(r.working));
    cell(std::to_string(r.false_done));
    cell(median ? Format(*median, "%+.2f") : std::string("-"));
    cell(max ? Format(*max, "%+.2f") : std::string("-"));
    cell(std::to_string(r.started_over) + "/" + std::to_string(r.runs));
    cell(Format(r.resyncs, "%.1f"));
    cell(Format(r.extra_commands, "%.1f"));
    out.append("\n");
  }
  return out;
}

}  // namespace velta::faults
