// Bench target simulator: an STM32 ROM bootloader at the far end of a serial line, in process.
//
// It is purely reactive and runs on a virtual clock in microseconds that the caller supplies:
// the host hands bytes to the line with HostWrite(byte, now) and collects the chip's answers
// with HostRead(now). The line model gives every byte its wire time (11 bit times of 8E1) in
// both directions, one latency per turn, and the chip's busy times (programming, erasing,
// resets). All of it, faults included, is deterministic: the same calls give the same bytes at
// the same times.
//
// The chip is powered and ready for 0x7F at time 0. Pieces: chip_model.h (what a chip is),
// bootloader_engine.h (the protocol), flash_model.h (memory), fault_plan.h (injected faults).
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "bootloader_engine.h"
#include "chip_model.h"
#include "fault_plan.h"

namespace velta::sim {

struct LineModel {
  // Baud rate of the line; 0 means bytes take no time on the wire.
  uint32_t baud = 0;
  // Added once per turn: each time the chip starts answering after it received bytes.
  double latency_ms = 0;
  // A USB adapter's latency timer (FTDI: 16 ms by default, 1 ms in low-latency mode): bytes from
  // the chip wait in the adapter until this long after the first of them arrived, or until
  // kAdapterPacket bytes have gathered. 0: bytes pass at once.
  double adapter_latency_ms = 0;

  // How late answers reach the host on lines that are not a plain wire. Each applies to an
  // answer: the bytes the chip sends in reply to one received byte. Off by default.
  // In one piece: an answer is held until its last byte is off the wire and then handed over
  // whole, this many ms later (a serial device server, a Bluetooth link, a packetising
  // RS-485 or USB converter). Below 0: off.
  double one_piece_ms = -1;
  // Each answer later by a random time from 0 to this many ms (order kept).
  double jitter_ms = 0;
  // With this probability an answer (and everything behind it) is held for a random time of
  // stall_min_ms to stall_max_ms: a converter or a driver that stalls.
  double stall_chance = 0;
  double stall_min_ms = 20;
  double stall_max_ms = 200;
};

// Bytes an adapter hands over at once without waiting for its timer (an FTDI packet holds 62
// bytes of data).
inline constexpr size_t kAdapterPacket = 62;

struct Counters {
  uint64_t bytes_to_target = 0;  // bytes the host put on the line, lost ones included
  uint64_t bytes_to_host = 0;    // bytes the chip put on the line, lost ones included
  uint64_t turns = 0;            // times the chip started answering after receiving
  uint64_t resets = 0;           // chip resets after power-up (commands, faults, PowerCycle)
  uint64_t nacks = 0;            // NACKs the chip sent
  Micros busy_us = 0;            // time spent programming and erasing
  std::array<uint64_t, 256> commands{};  // commands received (valid complement), by code
};

class TargetSim {
 public:
  explicit TargetSim(const ChipModel& chip, const LineModel& line = {},
                     const FaultPlan& faults = {});

  // The host hands one byte to the line at `now`. It reaches the chip after its wire time,
  // queued behind bytes still on the wire. `now` should not go backwards.
  void HostWrite(uint8_t byte, Micros now);
  // The bytes one after the other, all handed over at `now`.
  void HostWrite(const std::string& bytes, Micros now);

  // When the next byte from the chip reaches the host; nothing when none is on its way.
  std::optional<Micros> NextHostByteTime() const;
  // Moves up to `max` bytes that reached the host by `now` into `out`; returns how many.
  size_t HostRead(Micros now, uint8_t* out, size_t max);
  // All bytes that reached the host by `now`.
  std::string HostRead(Micros now);

  // Power-cycles the chip at `now`: back to waiting for 0x7F after its reset time. Memory and
  // read-out protection persist; bytes still on their way to the host are lost.
  void PowerCycle(Micros now);
  // The adapter's control lines as a bench fixture wires them: RTS drives BOOT0 (asserted:
  // high), DTR drives the reset pin (not asserted: reset held). Releasing the reset starts the
  // bootloader when BOOT0 is high and the firmware in flash when it is low. While the reset is
  // held the chip hears and says nothing. The lines start asserted (as a port opens them).
  void SetControlLines(bool dtr, bool rts, Micros now);
  bool InReset() const { return reset_held_; }

  // Counters so far.
  Counters counters() const;
  // Lower bound of the time the traffic so far needs: bytes both ways x 11 bit times, turns x
  // latency, and busy time.
  Micros WireBoundUs() const;
  // Counters as "key=value" lines: bytes_to_target, bytes_to_host, turns, resets, nacks,
  // busy_us, wire_bound_us, then cmd_XX for every command code received.
  std::string StatsText() const;

  // Raw flash from its base address.
  const std::string& Flash() const { return engine_.Memory().Flash(); }
  // The user option word (chips with one; otherwise the model's initial value).
  uint32_t OptionWord() const { return engine_.Memory().OptionWord(); }
  bool ReadoutProtected() const { return engine_.ReadoutProtected(); }
  // True once Go has started host code; only PowerCycle brings the bootloader back.
  bool Running() const { return engine_.Running(); }
  const ChipModel& Chip() const { return engine_.Chip(); }
  const LineModel& Line() const { return line_; }

 private:
  using Nanos = uint64_t;
  struct InFlight {
    Nanos arrival;
    uint8_t byte;
  };

  void Deliver(uint8_t byte, Nanos at);
  void Emit(uint8_t byte, Nanos at);
  void StartReset(Nanos at);
  // Applies the line's timing (one piece, jitter, stalls) to the answer queued last: the bytes
  // from index `first` of to_host_ on.
  void TimeAnswer(size_t first);
  bool Silent(Nanos at) const { return at >= silent_start_ && at < silent_end_; }

  LineModel line_;
  FaultPlan faults_;
  BootloaderEngine engine_;
  ByteFaults rx_faults_;
  ByteFaults tx_faults_;
  Counters counters_;
  double busy_ns_ = 0;

  Nanos byte_ns_ = 0;  // wire time of one byte
  Nanos latency_ns_ = 0;
  Nanos adapter_ns_ = 0;   // the adapter's latency timer
  Nanos held_until_ = 0;   // bytes held by the adapter are handed over at this time
  size_t held_ = 0;        // bytes held by the adapter, the last ones in to_host_
  Nanos rx_free_ = 0;      // the host-to-chip wire is free from here on
  Nanos tx_free_ = 0;      // the chip-to-host wire is free from here on
  Nanos chip_free_ = 0;    // the chip has finished its last work here
  Nanos reset_until_ = 0;  // bytes arriving before this are lost
  Nanos silent_start_ = 0;
  Nanos silent_end_ = 0;
  bool turn_pending_ = false;  // bytes received since the chip last answered
  bool reset_held_ = false;    // DTR not asserted: the fixture holds the reset pin
  bool boot0_ = true;          // RTS asserted: BOOT0 high
  uint64_t rx_count_ = 0;      // bytes that reached the chip
  uint64_t timing_state_ = 0;  // random stream of the line's timing
  Nanos delivered_after_ = 0;  // no byte reaches the host before this (an answer held back)
  std::deque<InFlight> to_host_;
  std::vector<EngineAction> actions_;
};

}  // namespace velta::sim
