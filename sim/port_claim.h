// A virtual serial port taken by one velta-target-sim process: the link ttyV<k> to its
// pseudo-terminal plus an owner file ttyV<k>.pid holding the process id.
#pragma once

#include <string>

namespace velta::sim {

// A port is live while the process named in its owner file runs. A link without owner file was
// made by hand or by another tool and counts as live while it leads to a terminal; a dead
// simulator's link is stale and may be replaced, even when its terminal number was reused.
class PortClaim {
 public:
  // Takes port `wanted` (0..23), or the first free one when `wanted` is negative, and links it
  // to `tty`. Makes the port folder (0700) when missing. Throws std::runtime_error when the
  // port is live, all are, or the folder or link cannot be made.
  PortClaim(int wanted, const std::string& tty);
  // Removes the owner file, and the link while it still leads to our terminal.
  ~PortClaim();
  PortClaim(const PortClaim&) = delete;
  PortClaim& operator=(const PortClaim&) = delete;

  // The port taken: 0..23 for COM 1001..1024.
  int index() const { return index_; }

 private:
  bool TryClaim(int k, const std::string& tty);

  int index_ = -1;
  std::string link_, pid_file_, tty_;
};

}  // namespace velta::sim
