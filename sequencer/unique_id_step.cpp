// The unique-ID step before programming (with Sequencer::ReadUniqueId).
#include "convert.h"
#include "sequencer.h"
#include "unique_id.h"

namespace velta {

// ---- Unique ID ----

void Sequencer::StartUniqueId() {
  state_ = stUniqueId;
  unique_id_read_ = 0;
  unique_id_bytes_.clear();
  SubStep = ReadStep::kCommand;
  UniqueIdStep();
}

void Sequencer::FinishUniqueId() {
  unique_id_done_ = true;
  UniqueIdHex = UniqueIdText(unique_id_bytes_);
  if (EndOnOtherBoard && !UniqueIdHex.empty()) {
    if (board_unique_id_.empty()) {
      board_unique_id_ = UniqueIdHex;
    } else if (UniqueIdHex != board_unique_id_) {
      // The chip that restarted is another board: the run's own board was taken away. Nothing
      // is written to the other board (its erase only happened); it is left for a run of its
      // own.
      const std::string reason = "another board (unique ID " + UniqueIdHex + ") answers";
      UniqueIdHex = board_unique_id_;
      EndRun({RunOutcome::kOtherBoard, 0, reason});
      return;
    }
  }
  if (HoldHere()) return;
  BeginProgramming();
  ProgramVerifyStep();
}

void Sequencer::UniqueIdStep() {
  const UniqueIdLayout* layout = FindUniqueIdLayout(ChipIdHex);
  const std::vector<UniqueIdRead> reads =
      layout ? UniqueIdReads(*layout) : std::vector<UniqueIdRead>();
  if (unique_id_read_ >= reads.size()) {
    FinishUniqueId();
    return;
  }
  const UniqueIdRead& read = reads[unique_id_read_];
  ArmTimer(kRetryMs);
  switch (SubStep) {
    case ReadStep::kCommand:
      SendCommand(kCmdReadMemory);
      break;
    case ReadStep::kAddress:
      SendBlock(IntToHexBE(read.address, 4));
      break;
    case ReadStep::kCount:
      bytes_pending_ = read.length;
      SendCommand(static_cast<uint8_t>(read.length - 1));
      break;
    default:
      break;
  }
}

void Sequencer::HandleUniqueIdReply(uint8_t b) {
  if (SubStep != ReadStep::kData) {
    if (b == kAck) {
      SubStep = ReadStep::AfterAck(SubStep);
      // After the length's ACK the bytes follow; the period still guards them.
      if (SubStep != ReadStep::kData) UniqueIdStep();
    } else if (b == kNack) {
      // The chip refuses the read (protected, or no such memory): program without the ID.
      unique_id_bytes_.clear();
      FinishUniqueId();
    }
  } else if (BytesPending > 0) {
    unique_id_bytes_.push_back(static_cast<char>(b));
    if (--bytes_pending_ == 0) {
      ++unique_id_read_;
      SubStep = ReadStep::kCommand;
      UniqueIdStep();
    }
  }
}

}  // namespace velta
