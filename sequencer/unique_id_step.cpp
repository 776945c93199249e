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
  sub_step_ = ReadStep::kCommand;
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
  timer_.Arm(kRetryMs);
  SendReadFrame(read.address, read.length);
}

void Sequencer::HandleUniqueIdReply(uint8_t b) {
  switch (TakeReadByte(b, unique_id_bytes_)) {
    case ReadByte::kNextFrame:
      UniqueIdStep();
      break;
    case ReadByte::kRefused:
      // The chip refuses the read (protected, or no such memory): program without the ID.
      unique_id_bytes_.clear();
      FinishUniqueId();
      break;
    case ReadByte::kComplete:
      ++unique_id_read_;
      sub_step_ = ReadStep::kCommand;
      UniqueIdStep();
      break;
    default:
      break;  // after the count's ACK the bytes follow; the period still guards them
  }
}

}  // namespace velta
