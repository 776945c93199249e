// Programming: each write and its read-back, the verdict on a read-back that differs, the
// page repair, refused frames, and the hold before the first write.
#include <algorithm>

#include "chip_catalogue.h"
#include "convert.h"
#include "sequencer.h"
#include "write_plan.h"

namespace velta {

// ---- Program and verify ----

bool Sequencer::NextRecord(uint32_t& address, std::string& data) {
  return NextRecordJoined(address, data, single_records_ ? 0 : MaxWriteBytes);
}

bool Sequencer::NextRecordJoined(uint32_t& address, std::string& data, uint32_t join_limit) {
  const write_plan::Write write =
      write_plan::NextRecordJoined(ImageRecords, step_, join_limit, data);
  address = write.address;
  bytes_pending_ = write.bytes;
  records_in_hand_ = write.records;
  return write.bytes != 0;
}

void Sequencer::BeginProgramming() {
  rewritten_step_ = -1;
  step_ = 0;
  sub_step_ = ProgramStep::kWriteCommand;
  SetProgressPosition(0);
  SetProgressMax(static_cast<int32_t>(ImageRecords.size()));
  state_ = stProgram;
}

bool Sequencer::HoldHere() {
  if (!HoldBeforeProgramming) return false;
  timer_.Stop();
  held_ = true;
  return true;
}

void Sequencer::ReleaseHold() {
  HoldBeforeProgramming = false;
  if (!held_) return;
  held_ = false;
  BeginProgramming();
  ProgramVerifyStep();
}

void Sequencer::ProgramVerifyStep() {
  timer_.Arm(kRetryMs);
  if (State < stProgram) {
    if (ReadUniqueId && !unique_id_done_) {
      StartUniqueId();
      return;
    }
    if (HoldHere()) return;
    BeginProgramming();
  }
  state_ = stProgram;
  if (ProgramStep::Repairing(sub_step_)) {
    RepairStep();
    return;
  }
  if (sub_step_ == ProgramStep::kWriteCommand && damaged_answers_ >= kDamageBeforeSingleRecords &&
      damaged_answers_ * 2 > writes_verified_) {
    single_records_ = true;
  }

  uint32_t address = 0;
  const bool have_record = NextRecord(address, record_data_);
  if (have_record) AlignRecord(address);
  if (!have_record) {
    if (GoAfterProgramming) {
      StartGo();
    } else {
      FinishRun();
    }
    return;
  }

  SetProgressPosition(step_);
  const int64_t percent = progress_max_ > 0 ? int64_t{progress_position_} * 100 / progress_max_ : 0;
  view_.ShowTitle(std::to_string(percent) + "%");

  switch (sub_step_) {
    case ProgramStep::kWriteCommand: {
      // A new write: read-backs of an earlier one are no evidence about it.
      read_backs_.Reset();
      SendCommand(kCmdWriteMemory);
      ArmForAnswer(2);
      ShowStep(RunPhase::kProgramming, address);
      break;
    }
    case ProgramStep::kWriteAddress:
    case ProgramStep::kReadAddress:
      SendBlock(IntToHexBE(address, 4));
      ArmForAnswer(5);
      break;
    case ProgramStep::kWriteData: {
      std::string block;
      block.reserve(3 + record_data_.size());
      AppendHexByte(block, static_cast<uint8_t>(BytesPending - 1));
      block.push_back(' ');
      block += record_data_;
      SendBlock(block);
      ArmForAnswer(BytesPending + 2, BytesPending);
      break;
    }
    case ProgramStep::kReadCommand:
      SendCommand(kCmdReadMemory);
      ArmForAnswer(2);
      break;
    case ProgramStep::kReadCount:
      // Cleared before sending: a send that throws must not leave an old reply to compare.
      ReplyHex.clear();
      SendCommand(static_cast<uint8_t>(BytesPending - 1));
      ArmForReadAnswer(BytesPending);
      break;
    default:
      if (sub_step_ != ProgramStep::kReadData) break;
      if (ReplyHex == record_data_) {
        sub_step_ = ProgramStep::kWriteCommand;
        resent_refused_ = false;
        ++writes_verified_;
        step_ += records_in_hand_;
        ProgramVerifyStep();
        break;
      }
      // The read-back differs: the flash, or a byte damaged on its way to the host (see
      // read_back.h for the verdict).
      ++damaged_answers_;
      read_backs_.Add(ReplyHex);
      JudgeReadBack(address);
      break;
  }
}

void Sequencer::JudgeReadBack(uint32_t address) {
  ReadBackHistory history;
  history.started_over_for_it = restart_step_ == step_ && ReplyHex == restart_read_back_;
  history.start_overs = mismatch_restarts_;
  history.written_again = rewritten_step_ == step_;
  std::optional<PageRepairPlan> repair;
  if (read_backs_.Settled()) {
    repair = PlanRepair(address);
    history.repair_planned = repair.has_value();
  }
  switch (velta::JudgeReadBack(ReplyHex, record_data_, read_backs_, history)) {
    case ReadBackVerdict::kVerified:
      break;  // judged only when it differs
    case ReadBackVerdict::kReadAgain:
      ++RetryCount;
      sub_step_ = ProgramStep::kReadCommand;
      ProgramVerifyStep();
      break;
    case ReadBackVerdict::kRepairPages:
      StartPageRepair(std::move(*repair));
      break;
    case ReadBackVerdict::kStartOver:
      restart_step_ = step_;
      restart_read_back_ = ReplyHex;
      ++mismatch_restarts_;
      ++RetryCount;
      StartGet();
      break;
    case ReadBackVerdict::kWriteAgain:
      ++RetryCount;
      rewritten_step_ = step_;
      sub_step_ = ProgramStep::kWriteCommand;
      ProgramVerifyStep();
      break;
    case ReadBackVerdict::kMismatch:
      EndRun({RunOutcome::kMismatch, address});
      break;
  }
}

std::optional<PageRepairPlan> Sequencer::PlanRepair(uint32_t address) const {
  if (repairs_ >= kMaxPageRepairs) return std::nullopt;
  // The same damage again after a repair of this write: the flash itself.
  if (repair_step_ == step_ && ReplyHex == repair_read_back_) return std::nullopt;
  return PlanPageRepair(
      {ReplyHex, record_data_, address, step_, FindFlashGeometry(ChipIdHex),
       SupportedCommands.test(kCmdExtendedErase), SupportedCommands.test(kCmdErase)},
      ImageRecords);
}

void Sequencer::StartPageRepair(PageRepairPlan plan) {
  repair_list_ = std::move(plan.erase_list);
  repair_rewind_ = plan.rewind;
  repair_step_ = step_;
  repair_read_back_ = ReplyHex;
  repair_tries_ = 0;
  ++repairs_;
  sub_step_ = ProgramStep::kRepairCommand;
  RepairStep();
}
void Sequencer::RepairStep() {
  timer_.Arm(kRetryMs);
  if (sub_step_ == ProgramStep::kRepairCommand) {
    SendCommand(SupportedCommands.test(kCmdExtendedErase) ? kCmdExtendedErase : kCmdErase);
    ArmForAnswer(2);
  } else {
    // The answer comes once the pages are erased: the full period guards it.
    SendBlock(repair_list_);
  }
}

void Sequencer::HandleRepairReply(uint8_t b) {
  if (b == kAck) {
    if (sub_step_ == ProgramStep::kRepairCommand) {
      TimeAnswer();
      sub_step_ = ProgramStep::kRepairList;
      RepairStep();
      return;
    }
    // The pages are erased: everything from their start is written and read back again.
    step_ = repair_rewind_;
    sub_step_ = ProgramStep::kWriteCommand;
    resent_refused_ = false;
    ProgramVerifyStep();
    return;
  }
  ++damaged_answers_;
  if (++repair_tries_ > kMaxPageRepairTries) {
    // The chip keeps refusing the erase: the run starts over, erase included.
    StartGet();
    return;
  }
  StartResync(b == kNack ? Damage::kRefused : Damage::kDamagedAnswer);
}

void Sequencer::ProgramFrameRefused() {
  ++damaged_answers_;
  // The NACK of a read's count may be the first byte of its data, its ACK lost on the way: the
  // data may still be coming, so the read is resynchronised. So is a frame refused twice: the
  // chip may hold a byte of something else in front of it.
  if (resent_refused_ || sub_step_ == ProgramStep::kReadCount) {
    StartResync(sub_step_ == ProgramStep::kReadCount ? Damage::kDamagedAnswer : Damage::kRefused);
    return;
  }
  resent_refused_ = true;
  if (sub_step_ == ProgramStep::kWriteData && LineBaud != 0) {
    // A data frame whose count was damaged into a shorter one is refused before its last
    // bytes reach the chip, which then takes them as commands. The write is sent again once
    // the line stayed quiet for one answer margin; anything arriving meanwhile is the chip
    // answering those bytes, and resynchronises.
    refused_wait_ = true;
    timer_.Arm(AnswerMarginMs());
    return;
  }
  // The chip refused the frame (damaged on its way to it) and waits for a command: the write,
  // or the read, is sent again from its command at once.
  ++RetryCount;
  sub_step_ =
      ProgramStep::Writing(sub_step_) ? ProgramStep::kWriteCommand : ProgramStep::kReadCommand;
  ProgramVerifyStep();
}

void Sequencer::HandleProgramReply(uint8_t b) {
  if (refused_wait_) {
    refused_wait_ = false;
    ++damaged_answers_;
    StartResync();
    return;
  }
  if (ProgramStep::Repairing(sub_step_)) {
    HandleRepairReply(b);
    return;
  }
  // Every frame up to the read-back's count is answered by one ACK or NACK.
  const bool frame_answer = sub_step_ != ProgramStep::kReadData;
  if (frame_answer && b == kNack) {
    ProgramFrameRefused();
  } else if (frame_answer && b != kAck) {
    // Neither ACK nor NACK: the answer was damaged on its way, and whether the chip took the
    // frame is not known. Resynchronised now rather than once the answer is overdue.
    ++damaged_answers_;
    StartResync(Damage::kDamagedAnswer);
  } else if (frame_answer && sub_step_ != ProgramStep::kReadCount) {
    // The answer of a data frame includes the chip's programming time: only the others time
    // the line.
    if (sub_step_ == ProgramStep::kWriteData) {
      resent_refused_ = false;
      TimeWrite(BytesPending);
    } else {
      TimeAnswer();
    }
    sub_step_ = ProgramStep::AfterAck(sub_step_);
    ProgramVerifyStep();
  } else if (sub_step_ == ProgramStep::kReadCount) {
    if (b == kAck) {
      TimeAnswer();
      // The data follows without a closing ACK. A byte of it lost on the line leaves the read
      // short: a gap in the stream resynchronises and reads again.
      timer_.Arm(LineBaud == 0 ? kRetryMs : ReadRestMs(BytesPending));
      sub_step_ = ProgramStep::kReadData;
    }
  } else if (BytesPending > 0) {
    if (!ReplyHex.empty()) ReplyHex.push_back(' ');
    AppendHexByte(ReplyHex, b);
    if (--bytes_pending_ == 0) {
      ProgramVerifyStep();
    } else {
      timer_.Arm(ReadRestMs(BytesPending));
    }
  }
}

void Sequencer::AlignRecord(uint32_t& address) {
  write_plan::Write write{address, bytes_pending_, records_in_hand_};
  write_plan::AlignRecord(write, record_data_, WriteGranule, SrecFile);
  address = write.address;
  bytes_pending_ = write.bytes;
}

}  // namespace velta
