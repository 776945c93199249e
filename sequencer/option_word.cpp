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
    ShowStep(RunPhase::kOptionWord);
    sub_step_ = OptionStep::kReadCommand;
  }
  state_ = stOptionBytes;
  // A frame without an answer within the period is resynchronised and the step read again.
  timer_.Arm(kRetryMs);
  switch (sub_step_) {
    case OptionStep::kReadCommand:
    case OptionStep::kReadAddress:
      SendReadFrame(OptionAddress, 4);
      break;
    case OptionStep::kReadCount:
      ReplyHex.clear();
      option_word_bytes_.clear();
      SendReadFrame(OptionAddress, 4);
      break;
    case OptionStep::kWriteAddress:
      SendBlock(IntToHexBE(OptionAddress, 4));
      break;
    case OptionStep::kWordIn: {
      const uint32_t value = HexToIntDef(ReplyHex, 0);
      OptionValue = value;
      const uint32_t wanted = (value & OptionAndMask) | OptionOrMask;
      if (wanted == value) {
        ProgramVerifyStep();
      } else {
        OptionValue = wanted;
        sub_step_ = OptionStep::kWriteCommand;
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
  if (OptionStep::Reading(sub_step_)) {
    switch (TakeReadByte(b, option_word_bytes_)) {
      case ReadByte::kNextFrame:
        OptionBytesStep();
        break;
      case ReadByte::kDataFollows:
        // The word is not asked for again; a byte of it lost on the line is recovered by the
        // resynchronisation of the next tick.
        timer_.Arm(kRetryMs);
        break;
      case ReadByte::kComplete:
        // The word comes least significant byte first: ReplyHex reads as the word's value.
        ReplyHex.clear();
        for (size_t i = option_word_bytes_.size(); i-- > 0;)
          AppendHexByte(ReplyHex, static_cast<uint8_t>(option_word_bytes_[i]));
        OptionBytesStep();
        break;
      default:
        break;  // a refusal waits for the tick, which resynchronises and reads again
    }
  } else if (sub_step_ == OptionStep::kWriteData) {
    if (b == kAck) {
      // The chip reloads its options and restarts: synchronise again.
      state_ = stOptionSync;
      sync_ticks_ = 0;
      StartConnect(false);
    }
  } else if (b == kAck) {
    // The write's command or address accepted.
    sub_step_ = OptionStep::AfterAck(sub_step_);
    OptionBytesStep();
  }
}

void Sequencer::HandleOptionSyncReply(uint8_t b) {
  if (b == kAck) ProgramVerifyStep();
}

}  // namespace velta
