/*
 * Decides byte by byte whether traffic on one line direction passes, is lost or gets a bit
 * flipped, drawing from a private random state so that equal seeds and byte counts repeat the same
 * fates.
 */
#include "fault_plan.h"

namespace velta::sim {

ByteFaults::ByteFaults(const FaultPlan::Direction& plan, uint64_t seed)
    : plan_(plan), state_(seed) {}

uint64_t SplitMix64(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

double Uniform01(uint64_t& state) {
  // 53 random bits as a number in [0, 1).
  return static_cast<double>(SplitMix64(state) >> 11) * 0x1.0p-53;
}

uint64_t ByteFaults::Random() {
  return SplitMix64(state_);
}

bool ByteFaults::Chance(double fraction) {
  // A disabled fault takes no number from the stream, so the draws of the other fault stay where
  // they were.
  if (fraction <= 0) return false;
  return Uniform01(state_) < fraction;
}

ByteFaults::Fate ByteFaults::Next(uint8_t& byte) {
  ++index_;
  if (index_ == plan_.drop_nth || Chance(plan_.drop_fraction)) return Fate::kDrop;
  if (index_ == plan_.corrupt_nth || Chance(plan_.corrupt_fraction)) {
    byte ^= static_cast<uint8_t>(1u << (Random() % 8));
    return Fate::kCorrupt;
  }
  return Fate::kPass;
}

}  // namespace velta::sim
