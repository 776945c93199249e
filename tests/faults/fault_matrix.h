// The fault matrix: programming runs of the sequencer against the bench target simulator on a
// virtual clock, each with one class of injected fault, and a tally of how they end.
//
// A run ends in one of four ways. "Done" with the simulator's flash holding every record byte
// (kDoneEqual); "Done" with any record byte different (kFalseDone, the outcome that must never
// happen); "Error" (kError); or neither by the simulated time limit, the status still showing
// work or waiting (kWorking). A run still working at the limit is then given Start, as an
// operator would, and followed to its end to see whether that recovers it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "srec_file.h"
#include "target_sim.h"

namespace velta::faults {

enum class FaultClass {
  kNone,               // no fault: the baseline
  kDropToTarget,       // one byte from the host is lost
  kDropToHost,         // one byte from the chip is lost
  kCorruptToTarget,    // one byte from the host has a bit flipped
  kCorruptToHost,      // one byte from the chip has a bit flipped
  kNack,               // one command is answered with NACK
  kResetMidFrame,      // the chip resets right after one received byte
  kSilence,            // the chip hears and says nothing for 2 to 5 seconds
  kStuckCell,          // one flash bit that a record needs at 0 is stuck at 1
  kReadoutProtection,  // the chip starts with read-out protection on
  kNoisyLineLight,     // 0.1 % of bytes lost or corrupted, in both directions
  kNoisyLine,          // 0.2 % of bytes lost or corrupted, in both directions
};

const std::vector<FaultClass>& AllFaultClasses();
std::string FaultClassName(FaultClass c);

enum class Outcome { kDoneEqual, kFalseDone, kError, kWorking };

// The image every run programs: S3 record lines as the page store writes them, and the flash
// they describe.
struct Image {
  std::vector<std::string> records;
  TSrecFile pages;
  uint32_t base = 0x08000000;
  std::string flash;  // expected flash bytes from `base`; 0xFF where no record writes
  // Record byte positions (offsets from base) that the records write.
  std::vector<uint32_t> written;
};

// A representative image: about 3 KiB of code-like data in two regions with erased gaps, cut
// into records of 64 bytes by the page store.
Image RepresentativeImage();
// An image from S-record text.
Image ImageFromText(const std::string& srec_text);
// An image from a compressed image container, loaded as the program loads the one it carries.
Image ImageFromContainer(const std::string& compressed);

struct RunResult {
  Outcome outcome = Outcome::kWorking;
  sim::Micros end_us = 0;  // simulated time of "Done"/"Error", or the limit
  uint8_t state = 0;       // sequencer state at the end
  int32_t sub_step = 0;
  std::string status;  // last status text
  // "Error" runs: how the sequencer said the run ended ("read-back mismatch", or the failure's
  // reason).
  std::string error_detail;
  bool stray_flash = false;  // "Done" but flash outside the records is not erased
  // For kWorking: what Start made of the run (kWorking again if it did not end either).
  Outcome after_start = Outcome::kWorking;
  sim::Counters counters;  // the simulator's counters at the end
  // Resynchronisations the sequencer started (filler bursts it sent).
  int resyncs = 0;
};

struct RunOptions {
  std::string chip_id = "0410";
  sim::Micros limit_us = 120'000'000;  // simulated time limit of one run
  uint32_t baud = 115200;
  double latency_ms = 2;
  // Data bytes per Write Memory: 64 writes each 64-byte record alone (the window); above 128
  // the 64-byte records that continue each other are joined into writes of up to this many
  // bytes (velta-cli --record-size 256), until the line damages a few answers.
  uint32_t write_bytes = 64;
  // How late answers reach the program, and whether the program itself stalls. All off: the
  // simulator's perfect clock.
  struct Timing {
    std::string name = "none";
    double one_piece_ms = -1;         // sim::LineModel::one_piece_ms
    double jitter_ms = 0;             // sim::LineModel::jitter_ms
    double line_stall_chance = 0;     // sim::LineModel::stall_chance (20-200 ms)
    double adapter_latency_ms = 0;    // sim::LineModel::adapter_latency_ms
    double program_stall_chance = 0;  // test::SimRig::Stalls::chance (20-200 ms), per event
  };
  Timing timing;
};

// The timing columns of the matrix: "none" (the perfect clock), "one-piece" (every answer
// handed over whole 25 ms after its last byte), "jitter" (0-30 ms per answer), "line-stalls"
// (1 answer in 50 held 20-200 ms), "program-stalls" (the program busy 20-200 ms before 1 event
// in 100), "adapter-1ms" and "adapter-16ms" (a USB adapter's latency timer), "all" (one piece
// 10 ms, jitter 0-10 ms, both kinds of stall).
const std::vector<RunOptions::Timing>& TimingColumns();
// The column of that name; throws std::invalid_argument for an unknown name.
RunOptions::Timing TimingColumn(const std::string& name);

// One run of the given class; `seed` picks where and how the fault strikes.
RunResult RunOne(const Image& image, FaultClass fault, uint64_t seed, const RunOptions& options);
// One run against the given chip and fault plan (options.chip_id is not used).
RunResult RunWithPlan(const Image& image, const sim::ChipModel& chip, const sim::FaultPlan& plan,
                      const RunOptions& options);

struct ClassTally {
  FaultClass fault = FaultClass::kNone;
  int runs = 0;
  int done_equal = 0;
  int false_done = 0;
  int error = 0;
  int working = 0;
  int working_recovered = 0;              // of the working runs, those that Start brought to Done
  int stray_flash = 0;                    // Done runs with bytes outside the records changed
  std::vector<sim::Micros> recovered_us;  // end times of the Done runs
  // "state/sub-step" of each working run, counted.
  std::vector<std::pair<std::string, int>> working_states;
  // How each "Error" run ended, counted.
  std::vector<std::pair<std::string, int>> error_details;
};

// `seeds` runs of each class in `classes` (all when empty; the fault-free baseline is always
// run), alternating between the chips in `chip_ids`.
std::vector<ClassTally> RunMatrix(const Image& image, int seeds,
                                  const std::vector<std::string>& chip_ids, RunOptions options = {},
                                  const std::vector<FaultClass>& classes = {});

// The median end time of the class's Done runs; none when no run ended Done.
std::optional<sim::Micros> MedianDoneTime(const ClassTally& t);

// The tally as a markdown table, with each class's median extra time over the fault-free runs.
std::string MarkdownTable(const std::vector<ClassTally>& tallies);

// --- Line rates: runs on a line that damages a fraction of the bytes in both directions ---

// A run on a line where `rate` of the bytes in each direction are damaged, half of them lost
// and half arriving with one bit flipped (0.001: 0.1 %).
RunResult RunAtLineRate(const Image& image, double rate, uint64_t seed, const RunOptions& options);

struct LineRateTally {
  double rate = 0;
  uint32_t write_bytes = 64;
  int runs = 0;
  int done_equal = 0;
  int false_done = 0;
  int error = 0;
  int working = 0;
  // Each Done run's time over a clean run of the same chip on the same line.
  std::vector<double> ratios;
  int started_over = 0;  // runs that erased the chip more often than a clean run
  int64_t resyncs = 0;   // resynchronisations, all runs together
};

// `seeds` runs at each rate, alternating between the chips in `chip_ids`, at options'
// write size.
std::vector<LineRateTally> RunLineRates(const Image& image, int seeds,
                                        const std::vector<std::string>& chip_ids,
                                        const std::vector<double>& rates, RunOptions options = {});

// The value below which `fraction` of the values lie (nearest rank); none when empty.
std::optional<double> Percentile(std::vector<double> values, double fraction);

// The tallies as a markdown table with the median and 95th-percentile ratios to a clean run.
std::string LineRateTable(const std::vector<LineRateTally>& tallies);

// --- The cost of one damaged byte, by the part of the frame it strikes ---

// Where the bytes of a clean run lie in its frames: for each part of a frame, the 1-based
// indices of its bytes on their direction of the line.
struct TrafficMap {
  // Parts of frames towards the chip and towards the host, by name.
  std::vector<std::pair<std::string, std::vector<uint64_t>>> to_target;
  std::vector<std::pair<std::string, std::vector<uint64_t>>> to_host;
  // The ordinal (1-based, as FaultPlan::nack_command counts) of every Write Memory command,
  // and the index of the host byte that acknowledges it.
  std::vector<uint64_t> write_commands;
  std::vector<uint64_t> write_command_acks;
};

// Reads the two byte streams of a clean run (host to chip, chip to host) as frames of the
// bootloader protocol. Throws std::runtime_error when they do not read as a clean run.
TrafficMap MapTraffic(const std::string& to_target, const std::string& to_host);

struct CostRow {
  std::string towards;  // "chip" or "host"
  std::string part;     // the part of the frame struck
  std::string damage;   // "bit flipped", "lost", or the chip's own answer
  int runs = 0;
  int done_equal = 0;
  int false_done = 0;
  int error = 0;
  int working = 0;
  std::vector<double> extra_s;  // each Done run's extra simulated seconds over the clean run
  int started_over = 0;         // runs that erased the chip again
  double resyncs = 0;           // resynchronisations per run
  double extra_commands = 0;    // commands over the clean run, per run
};

// For each part of a frame and each way of damaging it, `samples` runs with one such fault,
// aimed at frames spread over the run (0410 on options' line and write size).
std::vector<CostRow> RunCostTable(const Image& image, int samples, RunOptions options = {});

std::string CostTable(const std::vector<CostRow>& rows);

}  // namespace velta::faults
