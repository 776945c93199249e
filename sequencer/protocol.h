// The words of the bootloader protocol as the sequencer uses them: the protocol bytes and
// command codes, the states of a run and the named sub-steps of the states that send more than
// one frame. Sequencer::SubStep holds one of the sub-step values of its state; the values are
// plain numbers so that the owner and tests can read and log them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace velta {

// Bootloader protocol bytes.
inline constexpr uint8_t kSyncByte = 0x7F;
inline constexpr uint8_t kAck = 0x79;
inline constexpr uint8_t kNack = 0x1F;

// Command codes sent.
inline constexpr uint8_t kCmdGet = 0x00;
inline constexpr uint8_t kCmdGetId = 0x02;
inline constexpr uint8_t kCmdReadMemory = 0x11;
inline constexpr uint8_t kCmdWriteMemory = 0x31;
inline constexpr uint8_t kCmdErase = 0x43;
inline constexpr uint8_t kCmdExtendedErase = 0x44;
inline constexpr uint8_t kCmdGo = 0x21;
inline constexpr uint8_t kCmdReadoutProtect = 0x82;
inline constexpr uint8_t kCmdReadoutUnprotect = 0x92;
// The argument of Erase (0x43) that erases the whole flash, sent as FF 00.
inline constexpr uint8_t kGlobalErase = 0xFF;

// Bytes of one Read Memory: the protocol's limit.
inline constexpr uint32_t kReadBlockBytes = 256;

// A command frame as the wire carries it: the code, then its complement (code XOR FF).
constexpr std::array<uint8_t, 2> CommandFrame(uint8_t code) {
  return {code, static_cast<uint8_t>(code ^ 0xFF)};
}

// A block frame as the wire carries it, appended to `frame`: blank-separated hex tokens, each
// sent as its low byte, then the XOR of those bytes. An empty token (double blank, leading
// blank) or an unreadable one sends 00.
void AppendBlockFrame(std::string_view text, std::string& frame);

// The name of a bootloader command code as the protocol's documentation gives it ("Read
// Memory"), or "0xNN" for a code it does not list.
std::string BootloaderCommandName(uint8_t code);

// States of a run. The order carries meaning: OptionBytesStep treats a call made below
// stOptionBytes as the first entry into the option-byte step, ProgramVerifyStep one made below
// stProgram as the start of programming. Held in Sequencer::State as a plain byte.
enum SequencerState : uint8_t {
  stIdle = 0,           // no run; every byte is ignored
  stConnect = 1,        // 7F each retry period until ACK or NACK
  stGetVersion = 2,     // Get (00 FF)
  stGetId = 3,          // Get ID (02 FD)
  stUnprotect = 4,      // Readout Unprotect (92 6D), two ACKs
  stUnprotectSync = 5,  // 7F after the chip restarted from the unprotect
  stEraseCommand = 6,   // Extended Erase 44 BB or Erase 43 BC
  stErasing = 7,        // erase argument sent, waiting for the ACK of the erase
  stOptionBytes = 8,    // reading and maybe writing the option-byte word
  stOptionSync = 9,     // 7F after the chip restarted from the option write
  stProgram = 10,       // write + read back of every record, and page repairs
  stProtect = 11,       // Readout Protect (82 7D), two ACKs
  stUniqueId = 12,      // reading the chip's unique ID, before programming (when asked for)
  stGo = 13,            // Go (21 DE) to GoAddress after a verified run (when asked for)
  stMemoryRead = 14,    // Read Memory blocks of an info, read or verify operation
};

// Sub-steps of stProgram: one write and its read-back, each value the frame sent last (whose
// answer is awaited), then a page repair's erase.
struct ProgramStep {
  enum : int32_t {
    kWriteCommand = 0,    // Write Memory (31 CE)
    kWriteAddress = 1,    // the write's address
    kWriteData = 2,       // count, data, checksum; answered once the chip programmed it
    kReadCommand = 3,     // Read Memory (11 EE) of the read-back
    kReadAddress = 4,     // the read-back's address
    kReadCount = 5,       // the read-back's count; its ACK comes before the data
    kReadData = 6,        // the read-back streaming in; once complete, it is judged
    kRepairCommand = 20,  // a page repair's Erase or Extended Erase command
    kRepairList = 21,     // a page repair's page list; answered once the pages are erased
  };
  // The frame sent after the ACK of `step`'s frame, for the frames up to the read-back's
  // count.
  static constexpr int32_t AfterAck(int32_t step) {
    switch (step) {
      case kWriteCommand:
        return kWriteAddress;
      case kWriteAddress:
        return kWriteData;
      case kWriteData:
        return kReadCommand;
      case kReadCommand:
        return kReadAddress;
      case kReadAddress:
        return kReadCount;
      default:
        return kReadData;
    }
  }
  // A page repair is under way.
  static constexpr bool Repairing(int32_t step) { return step >= kRepairCommand; }
  // The write's data was acknowledged: only its read-back is left.
  static constexpr bool WriteDone(int32_t step) {
    return step >= kReadCommand && step <= kReadData;
  }
  // A frame of the write (its data not acknowledged yet).
  static constexpr bool Writing(int32_t step) {
    return step >= kWriteCommand && step < kReadCommand;
  }
};

// Sub-steps of one Read Memory (stUniqueId, stMemoryRead, and the read of stOptionBytes): the
// frame sent last, then the data.
struct ReadStep {
  enum : int32_t {
    kCommand = 0,  // Read Memory (11 EE)
    kAddress = 1,  // the block's address
    kCount = 2,    // the block's count; its ACK comes before the data
    kData = 3,     // the block's bytes streaming in
  };
  // The sub-step after the ACK of `step`'s frame.
  static constexpr int32_t AfterAck(int32_t step) {
    switch (step) {
      case kCommand:
        return kAddress;
      case kAddress:
        return kCount;
      default:
        return kData;
    }
  }
};

// Sub-steps of stOptionBytes: the word read, then written when it needs other bits.
struct OptionStep {
  enum : int32_t {
    kReadCommand = ReadStep::kCommand,  // Read Memory (11 EE)
    kReadAddress = ReadStep::kAddress,  // the word's address
    kReadCount = ReadStep::kCount,      // count 3 (four bytes); its ACK comes before the word
    kWordIn = ReadStep::kData,          // the word streaming in; once complete, it is checked
    kWriteCommand = 10,                 // Write Memory (31 CE)
    kWriteAddress = 11,                 // the word's address
    kWriteData = 12,                    // count 3 and the new word; the chip restarts after its ACK
  };
  // The read of the word (one Read Memory, ReadStep) is under way.
  static constexpr bool Reading(int32_t step) { return step >= kReadCommand && step <= kWordIn; }
  // The frame of the write sent after the ACK of its command or address.
  static constexpr int32_t AfterAck(int32_t step) {
    return step == kWriteCommand ? kWriteAddress : kWriteData;
  }
};

// Sub-steps of stGo.
struct GoStep {
  enum : int32_t {
    kCommand = 0,  // Go (21 DE)
    kAddress = 1,  // the address to start from
  };
};

}  // namespace velta
