/*
 * Runs the bootloader engine against a virtual clock and works out when each byte would cross the
 * serial line. HostWrite puts a byte on the wire, Deliver hands it to the engine and plays back
 * the resulting actions, and Emit queues answer bytes with their arrival times for HostRead to
 * collect. Times are kept in nanoseconds inside and in microseconds at the interface. The marks
 * rx_free_, tx_free_ and chip_free_ say when each wire and the chip are next idle, so work queues
 * up behind them.
 */
#include "target_sim.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace velta::sim {
namespace {

constexpr uint64_t kBitsPerByte = 11;  // start, 8 data, parity, stop

// Independent random streams for the two directions, both from the plan's seed.
constexpr uint64_t kToTargetStream = 0x5441524745542D31ull;
constexpr uint64_t kToHostStream = 0x484F53542D2D2D32ull;
// Timing has its own stream, so turning on jitter or stalls takes no numbers from the byte faults.
constexpr uint64_t kTimingStream = 0x54494D494E472D33ull;

uint64_t MsToNs(double ms) {
  return static_cast<uint64_t>(std::llround(std::max(0.0, ms) * 1e6));
}

}  // namespace

TargetSim::TargetSim(const ChipModel& chip, const LineModel& line, const FaultPlan& faults)
    : line_(line),
      faults_(faults),
      engine_(chip),
      rx_faults_(faults.to_target, faults.seed ^ kToTargetStream),
      tx_faults_(faults.to_host, faults.seed ^ kToHostStream),
      timing_state_(faults.seed ^ kTimingStream) {
  // At 115200 baud this is 11000000000 / 115200 = 95486 ns per byte.
  if (line.baud > 0) byte_ns_ = kBitsPerByte * 1000000000ull / line.baud;
  latency_ns_ = static_cast<Nanos>(std::llround(std::max(0.0, line.latency_ms) * 1e6));
  adapter_ns_ = static_cast<Nanos>(std::llround(std::max(0.0, line.adapter_latency_ms) * 1e6));
  engine_.SetForcedNack(faults.nack_command);
  for (const FaultPlan::StuckCell& cell : faults.stuck_cells)
    engine_.Memory().AddStuckBits(cell.address, cell.mask);
  if (faults.silent_for_us > 0 && faults.silent_from_command == 0) {
    silent_start_ = faults.silent_from_us * 1000;
    silent_end_ = silent_start_ + faults.silent_for_us * 1000;
  }
}

void TargetSim::HostWrite(uint8_t byte, Micros now) {
  // Bytes written at the same moment follow one another on the wire: at 95486 ns each, two written
  // at time 0 finish at 95486 and 190972 ns. A dropped byte still uses its wire time and is
  // counted.
  const Nanos start = std::max<Nanos>(now * 1000, rx_free_);
  rx_free_ = start + byte_ns_;
  ++counters_.bytes_to_target;
  if (rx_faults_.Next(byte) == ByteFaults::Fate::kDrop) return;
  Deliver(byte, rx_free_);
}

void TargetSim::HostWrite(const std::string& bytes, Micros now) {
  for (char c : bytes) HostWrite(static_cast<uint8_t>(c), now);
}

void TargetSim::Deliver(uint8_t byte, Nanos at) {
  // A resetting or silent chip hears nothing.
  if (at < reset_until_ || Silent(at)) return;
  // A byte that arrives while the chip is busy waits for it and is not lost.
  Nanos t = std::max(at, chip_free_);
  ++rx_count_;
  turn_pending_ = true;
  const uint64_t commands_before = engine_.CommandCount();
  const size_t queued_before = to_host_.size();
  actions_.clear();
  engine_.Receive(byte, actions_);

  // The engine has already taken the byte, but returning here discards its actions, so no answer
  // goes out.
  if (faults_.reset_after_rx_byte != 0 && rx_count_ == faults_.reset_after_rx_byte) {
    // Reset before the chip could answer this byte.
    engine_.Reset();
    StartReset(t);
    return;
  }
  // The window opens before the actions run, so Emit already tests this command's own answer
  // against it. Comparing the count before and after makes it open once.
  if (faults_.silent_for_us > 0 && faults_.silent_from_command != 0 &&
      commands_before < faults_.silent_from_command &&
      engine_.CommandCount() >= faults_.silent_from_command) {
    silent_start_ = t;
    silent_end_ = t + faults_.silent_for_us * 1000;
  }

  for (const EngineAction& action : actions_) {
    switch (action.kind) {
      case EngineAction::kBusy: {
        const double ns = action.micros * 1000.0;
        busy_ns_ += ns;
        t += static_cast<Nanos>(std::llround(ns));
        break;
      }
      case EngineAction::kSend:
        // Only the first byte sent after a received byte pays the turnaround latency.
        if (turn_pending_) {
          turn_pending_ = false;
          ++counters_.turns;
          t += latency_ns_;
        }
        Emit(action.byte, t);
        break;
      case EngineAction::kReset:
        TimeAnswer(queued_before);
        StartReset(t);
        return;
    }
  }
  TimeAnswer(queued_before);
  chip_free_ = t;
}

// Shifts the arrival times of the answer that starts at queue index `first`. The extra delay is
// drawn once per answer, so its bytes move together. In one-piece mode all take the latest arrival
// plus the hold time: bytes due at 1.0 and 1.1 ms with a 2 ms hold both arrive at 3.1 ms, plus any
// extra.
void TargetSim::TimeAnswer(size_t first) {
  if (first >= to_host_.size()) return;
  const bool one_piece = line_.one_piece_ms >= 0;
  if (!one_piece && line_.jitter_ms <= 0 && line_.stall_chance <= 0) return;
  auto uniform = [this] { return Uniform01(timing_state_); };
  Nanos extra = 0;
  if (line_.jitter_ms > 0) extra += MsToNs(line_.jitter_ms * uniform());
  if (line_.stall_chance > 0 && uniform() < line_.stall_chance) {
    extra += MsToNs(line_.stall_min_ms + (line_.stall_max_ms - line_.stall_min_ms) * uniform());
  }
  // From the times the answer's bytes come off the wire; never ahead of an answer before it.
  Nanos last = 0;
  for (size_t i = first; i < to_host_.size(); ++i) last = std::max(last, to_host_[i].arrival);
  for (size_t i = first; i < to_host_.size(); ++i) {
    Nanos& arrival = to_host_[i].arrival;
    arrival = (one_piece ? last + MsToNs(line_.one_piece_ms) : arrival) + extra;
    arrival = std::max(arrival, delivered_after_);
  }
  // A held answer holds back everything behind it on the same line.
  delivered_after_ = std::max(delivered_after_, to_host_.back().arrival);
}

void TargetSim::Emit(uint8_t byte, Nanos at) {
  if (Silent(at)) return;
  const Nanos start = std::max(at, tx_free_);
  tx_free_ = start + byte_ns_;
  ++counters_.bytes_to_host;
  if (tx_faults_.Next(byte) == ByteFaults::Fate::kDrop) return;
  if (adapter_ns_ == 0) {
    to_host_.push_back({tx_free_, byte});
    return;
  }
  // The adapter starts its timer with the first byte it holds and hands everything over when
  // the timer runs out, or at once when a packet is full.
  if (held_ == 0 || tx_free_ > held_until_) {
    held_ = 0;
    held_until_ = tx_free_ + adapter_ns_;
  }
  to_host_.push_back({held_until_, byte});
  if (++held_ == kAdapterPacket) {
    // A full packet goes at once, behind any answer the line's timing holds back.
    for (size_t i = 0; i < held_; ++i) {
      // The packet's bytes are the newest held_ entries of the queue; min lets them move earlier
      // but not later.
      Nanos& arrival = to_host_[to_host_.size() - 1 - i].arrival;
      arrival = std::min(arrival, std::max(tx_free_, delivered_after_));
    }
    held_ = 0;
  }
}

void TargetSim::StartReset(Nanos at) {
  // The chip resets once its last answer has left the line.
  const Nanos start = std::max(at, tx_free_);
  reset_until_ = start + engine_.Chip().reset_us * 1000;
  chip_free_ = reset_until_;
  turn_pending_ = false;
  ++counters_.resets;
}

void TargetSim::PowerCycle(Micros now) {
  engine_.Reset();
  to_host_.clear();
  held_ = 0;
  delivered_after_ = 0;
  const Nanos at = now * 1000;
  // Cuts off an answer still being sent; otherwise StartReset would wait for the wire to finish
  // it.
  tx_free_ = std::min(tx_free_, at);
  StartReset(at);
}

// A low DTR holds the chip in reset and RTS sets the boot pin, which is looked at on release.
// reset_held_ makes repeated calls with the same DTR harmless, and the reset is counted on
// release, not when it begins.
void TargetSim::SetControlLines(bool dtr, bool rts, Micros now) {
  boot0_ = rts;
  const Nanos at = now * 1000;
  if (!dtr && !reset_held_) {
    reset_held_ = true;
    engine_.Reset();
    to_host_.clear();
    held_ = 0;
    delivered_after_ = 0;
    tx_free_ = std::min(tx_free_, at);
    reset_until_ = std::numeric_limits<Nanos>::max();  // bytes are lost until the release
  } else if (dtr && reset_held_) {
    reset_held_ = false;
    StartReset(at);
    if (!boot0_) engine_.BootFromFlash();
  }
}

std::optional<Micros> TargetSim::NextHostByteTime() const {
  if (to_host_.empty()) return std::nullopt;
  // Rounds up so that a HostRead at the returned time finds the byte: 1500 ns gives 2 us, while 1
  // us would be too early.
  return (to_host_.front().arrival + 999) / 1000;
}

size_t TargetSim::HostRead(Micros now, uint8_t* out, size_t max) {
  const Nanos limit = now * 1000;
  size_t n = 0;
  // Stops at the first byte that is not due yet, so bytes come out in queue order.
  while (n < max && !to_host_.empty() && to_host_.front().arrival <= limit) {
    out[n++] = to_host_.front().byte;
    to_host_.pop_front();
  }
  return n;
}

std::string TargetSim::HostRead(Micros now) {
  std::string out;
  uint8_t buffer[256];
  while (size_t n = HostRead(now, buffer, sizeof buffer))
    out.append(reinterpret_cast<const char*>(buffer), n);
  return out;
}

Counters TargetSim::counters() const {
  Counters c = counters_;
  c.nacks = engine_.NackCount();
  // Busy time is summed as fractional nanoseconds and rounded here once, so short actions do not
  // pile up rounding errors.
  c.busy_us = static_cast<Micros>(std::llround(busy_ns_ / 1000.0));
  c.commands = engine_.CommandsByCode();
  return c;
}

// Adds up wire time in both directions, turnarounds and busy time as if nothing overlapped. Three
// bytes at 95486 ns and one 1 ms turn give 1286458 ns, or 1286 us. Jitter, stalls, adapter holds
// and resets are left out.
Micros TargetSim::WireBoundUs() const {
  const Counters c = counters();
  double ns =
      static_cast<double>(c.bytes_to_target + c.bytes_to_host) * static_cast<double>(byte_ns_) +
      static_cast<double>(c.turns) * static_cast<double>(latency_ns_) + busy_ns_;
  return static_cast<Micros>(std::llround(ns / 1000.0));
}

std::string TargetSim::StatsText() const {
  const Counters c = counters();
  std::string text;
  auto line = [&text](const char* key, uint64_t value) {
    text += key;
    text += '=';
    text += std::to_string(value);
    text += '\n';
  };
  line("bytes_to_target", c.bytes_to_target);
  line("bytes_to_host", c.bytes_to_host);
  line("turns", c.turns);
  line("resets", c.resets);
  line("nacks", c.nacks);
  line("busy_us", c.busy_us);
  line("wire_bound_us", WireBoundUs());
  for (size_t code = 0; code < c.commands.size(); ++code) {
    // Commands that were not counted get no line; code 0x31 seen three times prints as cmd_31=3.
    if (c.commands[code] == 0) continue;
    char key[16];
    std::snprintf(key, sizeof key, "cmd_%02X", static_cast<unsigned>(code));
    line(key, c.commands[code]);
  }
  return text;
}

}  // namespace velta::sim
