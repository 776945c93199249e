// The ROM bootloader's USART protocol as a pure state machine: it takes received bytes and
// answers with a list of actions (send a byte, be busy for a while, reset). It knows no time and
// no line; TargetSim puts its actions on the virtual clock.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "chip_model.h"
#include "flash_model.h"

namespace velta::sim {

inline constexpr uint8_t kAck = 0x79;
inline constexpr uint8_t kNack = 0x1F;
inline constexpr uint8_t kSync = 0x7F;

struct EngineAction {
  enum Kind : uint8_t {
    kSend,   // send `byte` to the host
    kBusy,   // flash busy for `micros` before the next action
    kReset,  // the chip resets; it listens for 0x7F again after its reset time
  };
  Kind kind;
  uint8_t byte = 0;
  double micros = 0;
};

class BootloaderEngine {
 public:
  explicit BootloaderEngine(const ChipModel& chip);

  // Takes one received byte and appends the chip's reaction to `out` (often nothing).
  void Receive(uint8_t byte, std::vector<EngineAction>& out);

  // Back to power-up state (waiting for 0x7F); memory and protection state are kept.
  void Reset();
  // Starts from flash instead of the bootloader (BOOT0 low at reset): nothing is listened to.
  void BootFromFlash() {
    state_ = State::kRunning;
    frame_.clear();
  }

  // The `n`th command (1-based, counted at its valid complement) is answered with NACK whatever
  // it is. 0 turns this off.
  void SetForcedNack(uint64_t n) { forced_nack_ = n; }

  bool Synchronised() const { return state_ != State::kWaitSync; }
  bool Running() const { return state_ == State::kRunning; }
  bool ReadoutProtected() const { return rdp_; }
  // Commands received so far (valid complement), and per code.
  uint64_t CommandCount() const { return command_count_; }
  const std::array<uint64_t, 256>& CommandsByCode() const { return commands_by_code_; }
  // NACKs sent so far.
  uint64_t NackCount() const { return nack_count_; }

  const FlashModel& Memory() const { return memory_; }
  FlashModel& Memory() { return memory_; }
  const ChipModel& Chip() const { return chip_; }

 private:
  enum class State {
    kWaitSync,       // after reset: everything but 0x7F is ignored
    kIdle,           // waiting for a command code
    kComplement,     // waiting for the complement of code_
    kAddress,        // collecting 4 address bytes + XOR (Read, Write, Go)
    kReadCount,      // collecting count-1 and its complement
    kWriteData,      // collecting N, N+1 data bytes, checksum
    kEraseFrame,     // collecting an Erase (0x43) argument
    kExtEraseFrame,  // collecting an Extended Erase (0x44) argument
    kProtectFrame,   // collecting a Write Protect (0x63) argument
    kRunning,        // jumped to the host's code: the bootloader no longer listens
  };

  void StartCommand(std::vector<EngineAction>& out);
  void FinishAddress(std::vector<EngineAction>& out);
  void FinishReadCount(std::vector<EngineAction>& out);
  void FinishWrite(std::vector<EngineAction>& out);
  void FinishErase(std::vector<EngineAction>& out);
  void FinishExtendedErase(std::vector<EngineAction>& out);
  bool FrameComplete() const;  // for the variable-length frames
  void Nack(std::vector<EngineAction>& out);
  void Ack(std::vector<EngineAction>& out);
  void Send(uint8_t byte, std::vector<EngineAction>& out);
  void Busy(double micros, std::vector<EngineAction>& out);
  void ResetAfter(std::vector<EngineAction>& out);

  ChipModel chip_;
  FlashModel memory_;
  bool rdp_;
  State state_ = State::kWaitSync;
  uint8_t code_ = 0;      // command in progress
  std::string frame_;     // bytes of the current argument frame
  uint32_t address_ = 0;  // address accepted for Read, Write or Go
  uint64_t forced_nack_ = 0;
  uint64_t command_count_ = 0;
  uint64_t nack_count_ = 0;
  std::array<uint64_t, 256> commands_by_code_{};
};

}  // namespace velta::sim
