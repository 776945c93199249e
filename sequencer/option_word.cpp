// The option-byte word: read, and written where the chip catalogue wants other bits.
#include "chip_catalogue.h"
#include "convert.h"
#include "sequencer.h"

namespace velta {

// ---- Option-byte word ----

void Sequencer::OptionByteTarget() {
  OptionAddress = 0;
  OptionAndMask = 0xFFFFFFFFu;
  OptionOrMask = 0;
  if (const OptionTargetEntry* t = FindOptionTarget(ChipIdHex)) {
    OptionAddress = t->address;
    OptionAndMask = t->and_mask;
    OptionOrMask = t->or_mask;
  }
}

void Sequencer::OptionBytesStep() {
  OptionByteTarget();
  if (OptionAddress == 0) {
    ProgramVerifyStep();
    return;
  }
  if (State < stOptionBytes) {
    view_.ShowStatus("Updating Opt...");
    SubStep = OptionStep::kReadCommand;
  }
  state_ = stOptionBytes;
  // A frame without an answer within the period is resynchronised and the step read again.
  ArmTimer(kRetryMs);
  switch (SubStep) {
    case OptionStep::kReadCommand:
      SendCommand(kCmdReadMemory);
      break;
    case OptionStep::kReadAddress:
    case OptionStep::kWriteAddress:
      SendBlock(IntToHexBE(OptionAddress, 4));
      break;
    case OptionStep::kReadCount:
      ReplyHex.clear();
      bytes_pending_ = 4;
      SendCommand(static_cast<uint8_t>(BytesPending - 1));
      break;
    case OptionStep::kWordIn: {
      const uint32_t value = HexToIntDef(ReplyHex, 0);
      OptionValue = value;
      const uint32_t wanted = (value & OptionAndMask) | OptionOrMask;
      if (wanted == value) {
        ProgramVerifyStep();
      } else {
        OptionValue = wanted;
        SubStep = OptionStep::kWriteCommand;
        SendCommand(kCmdWriteMemory);
      }
      break;
    }
    case OptionStep::kWriteData:
      SendBlock("03 " + IntToHexLE(OptionValue, 4));
      break;
    default:
      break;
  }
}

void Sequencer::HandleOptionBytesReply(uint8_t b) {
  if (OptionStep::CommandOrAddress(SubStep)) {
    if (b == kAck) {
      SubStep = OptionStep::AfterAck(SubStep);
      OptionBytesStep();
    }
  } else if (SubStep == OptionStep::kReadCount) {
    if (b == kAck) {
      // The word follows without a closing ACK. It is not asked for again; a byte of it lost
      // on the line is recovered by the resynchronisation of the next tick.
      ArmTimer(kRetryMs);
      SubStep = OptionStep::kWordIn;
    }
  } else if (SubStep == OptionStep::kWriteData) {
    if (b == kAck) {
      // The chip reloads its options and restarts: synchronise again.
      state_ = stOptionSync;
      sync_ticks_ = 0;
      StartConnect(false);
    }
  } else if (BytesPending > 0) {
    // The word comes least significant byte first; prepending makes the text read as the
    // word's value.
    ReplyHex.insert(0, 2, '0');
    ReplyHex[0] = kHexDigits[b >> 4];
    ReplyHex[1] = kHexDigits[b & 0x0F];
    if (--bytes_pending_ == 0) OptionBytesStep();
  }
}

void Sequencer::HandleOptionSyncReply(uint8_t b) {
  if (b == kAck) ProgramVerifyStep();
}

}  // namespace velta
