// Drives a TargetSim the way a host does: write a frame, then collect every answer.
#pragma once

#include <algorithm>
#include <string>

#include "convert.h"
#include "target_sim.h"

namespace velta::sim::testing {

// A host on the virtual clock. Send() hands bytes over at the current time and returns the
// chip's answers to them as spaced hex, after waiting until the last one has arrived.
class Host {
 public:
  explicit Host(TargetSim& sim) : sim_(sim) {}

  std::string Send(const std::string& spaced_hex) {
    sim_.HostWrite(HexToBytes(spaced_hex, true), now_);
    return Drain();
  }
  // Collects what the chip has sent; the clock moves to the arrival of the last byte.
  std::string Drain() {
    std::string got;
    while (auto t = sim_.NextHostByteTime()) {
      now_ = std::max(now_, *t);
      got += sim_.HostRead(now_);
    }
    return BytesToHex(got, true);
  }
  void Wait(Micros us) { now_ += us; }
  Micros now() const { return now_; }

 private:
  TargetSim& sim_;
  Micros now_ = 0;
};

// The frame with its XOR checksum appended, as spaced hex.
inline std::string WithXor(const std::string& spaced_hex) {
  uint8_t x = 0;
  for (char c : HexToBytes(spaced_hex, true)) x ^= static_cast<uint8_t>(c);
  return spaced_hex + " " + BytesToHex(std::string(1, static_cast<char>(x)), true);
}

}  // namespace velta::sim::testing
