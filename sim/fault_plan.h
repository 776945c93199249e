// Faults the simulator injects on purpose. Everything random comes from `seed`, so the same
// plan with the same host traffic gives the same faults every time.
#pragma once

#include <cstdint>
#include <vector>

#include "chip_model.h"

namespace velta::sim {

struct FaultPlan {
  // Byte faults on one direction of the line. Indices count the bytes put on that direction,
  // from 1; 0 turns an index fault off.
  struct Direction {
    uint64_t drop_nth = 0;        // this byte is lost on the line
    uint64_t corrupt_nth = 0;     // this byte arrives with one bit flipped (bit chosen by seed)
    double drop_fraction = 0;     // every byte is lost with this probability
    double corrupt_fraction = 0;  // every byte gets one bit flipped with this probability
  };
  // A flash byte whose `mask` bits keep their present value whatever is written or erased.
  struct StuckCell {
    uint32_t address = 0;
    uint8_t mask = 0xFF;
  };

  // Seed of all random choices.
  uint64_t seed = 1;
  Direction to_target;  // host -> chip
  Direction to_host;    // chip -> host
  // The Nth command (1-based, counted at its valid complement) is answered with NACK.
  uint64_t nack_command = 0;
  // Silence: for silent_for_us the chip takes in nothing and sends nothing. It starts at
  // silent_from_us, or, when silent_from_command is not 0, when that command's code arrives.
  Micros silent_for_us = 0;
  Micros silent_from_us = 0;
  uint64_t silent_from_command = 0;
  // The chip resets right after the Nth received byte (1-based), before answering it.
  uint64_t reset_after_rx_byte = 0;
  std::vector<StuckCell> stuck_cells;
};

// The simulator's random numbers (splitmix64: tiny, portable and the same on every standard
// library): the next number of the stream `state`, and one in [0, 1).
uint64_t SplitMix64(uint64_t& state);
double Uniform01(uint64_t& state);

// Draws the byte faults of one direction. Deterministic for a given seed and byte sequence.
class ByteFaults {
 public:
  enum class Fate { kPass, kDrop, kCorrupt };

  ByteFaults(const FaultPlan::Direction& plan, uint64_t seed);
  // Decides the fate of the next byte on this direction; a corrupted byte is changed in place.
  Fate Next(uint8_t& byte);

 private:
  uint64_t Random();
  bool Chance(double fraction);

  FaultPlan::Direction plan_;
  uint64_t state_;
  uint64_t index_ = 0;
};

}  // namespace velta::sim
