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
      write_plan::NextRecordJoined(ImageRecords, Step, join_limit, data);
  address = write.address;
  bytes_pending_ = write.bytes;
  records_in_hand_ = write.records;
  return write.bytes != 0;
}

void Sequencer::BeginProgramming() {
  rewritten_step_ = -1;
  Step = 0;
  SubStep = ProgramStep::kWriteCommand;
  view_.SetProgressPosition(0);
  view_.SetProgressMax(static_cast<int32_t>(ImageRecords.size()));
  state_ = stProgram;
}

bool Sequencer::HoldHere() {
  if (!HoldBeforeProgramming) return false;
  StopTimer();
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
  ArmTimer(kRetryMs);
  if (State < stProgram) {
    if (ReadUniqueId && !unique_id_done_) {
      StartUniqueId();
      return;
    }
    if (HoldHere()) return;
    BeginProgramming();
  }
  state_ = stProgram;
  if (ProgramStep::Repairing(SubStep)) {
    RepairStep();
    return;
  }
  if (SubStep == ProgramStep::kWriteCommand && damaged_answers_ >= kDamageBeforeSingleRecords &&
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

  view_.SetProgressPosition(Step);
  const int64_t max = view_.ProgressMax();
  const int64_t percent = max > 0 ? int64_t{view_.ProgressPosition()} * 100 / max : 0;
  view_.ShowTitle(std::to_string(percent) + "%");

  switch (SubStep) {
    case ProgramStep::kWriteCommand: {
      // A new write: read-backs of an earlier one are no evidence about it.
      read_backs_ = 0;
      read_back_agreed_ = 0;
      SendCommand(kCmdWriteMemory);
      ArmForAnswer(2);
      std::string status = "Program + Verify 0x";
      for (int shift = 28; shift >= 0; shift -= 4)
        status.push_back(kHexDigits[(address >> shift) & 0x0F]);
      view_.ShowStatus(status);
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
      if (SubStep != ProgramStep::kReadData) break;
      if (ReplyHex == record_data_) {
        SubStep = ProgramStep::kWriteCommand;
        resent_refused_ = false;
        ++writes_verified_;
        Step += records_in_hand_;
        ProgramVerifyStep();
        break;
      }
      // The read-back differs: the flash, or a byte damaged on its way to the host. Only the
      // flash gives the same answer again and again; the line's damage differs from read to
      // read. So the write is read again until enough read-backs in a row agree.
      ++read_backs_;
      ++damaged_answers_;
      if (read_backs_ > 1 && ReplyHex == last_read_back_) {
        ++read_back_agreed_;
      } else {
        last_read_back_ = ReplyHex;
        read_back_agreed_ = 1;
      }
      if (read_back_agreed_ < kAgreeingReadBacks && read_backs_ < kMaxReadBacks) {
        SubStep = ProgramStep::kReadCommand;
        ProgramVerifyStep();
        break;
      }
      // The flash holds other bytes. Bits programmed where the image keeps them erased come
      // from a write the line damaged in a way its checksum cannot show (the same bit flipped
      // in two bytes), and a write that reads back wholly erased never reached the flash (the
      // chip restarted inside its frame, or another board is on the line): the run starts over
      // from the command set, erase included, unless this same write did that already. Bits
      // left erased where the image programs them may be a write that did not take: written
      // once more. What stays is the flash itself.
      if (read_back_agreed_ >= kAgreeingReadBacks && StartPageRepair(address)) break;
      if (read_back_agreed_ >= kAgreeingReadBacks &&
          (restart_step_ != Step || ReplyHex != restart_read_back_) &&
          mismatch_restarts_ < kMaxMismatchRestarts &&
          (ProgrammedBeyondImage() || ReplyHex.find_first_not_of("F ") == std::string::npos)) {
        restart_step_ = Step;
        restart_read_back_ = ReplyHex;
        ++mismatch_restarts_;
        StartGet();
      } else if (read_back_agreed_ >= kAgreeingReadBacks && rewritten_step_ != Step &&
                 !ProgrammedBeyondImage()) {
        rewritten_step_ = Step;
        SubStep = ProgramStep::kWriteCommand;
        ProgramVerifyStep();
      } else {
        view_.ShowTitle(kAppTitle);
        view_.RunEnded({RunOutcome::kMismatch, address});
        view_.ShowStatus("Error");
        state_ = stIdle;
      }
      break;
  }
}

bool Sequencer::StartPageRepair(uint32_t address) {
  if (repairs_ >= kMaxPageRepairs) return false;
  const int32_t damaged = write_plan::BytesWithBitsCleared(ReplyHex, record_data_);
  if (damaged < 1 || damaged > kRepairableBytes) return false;
  // The same damage again after a repair of this write: the flash itself.
  if (repair_step_ == Step && ReplyHex == repair_read_back_) return false;
  const FlashGeometryEntry* flash = FindFlashGeometry(ChipIdHex);
  if (flash == nullptr || flash->layout != FlashLayout::kPages || flash->page_size == 0 ||
      flash->page_size > kMaxRepairPageBytes) {
    return false;
  }
  const bool extended = SupportedCommands.test(kCmdExtendedErase);
  if (!extended && !SupportedCommands.test(kCmdErase)) return false;
  const auto bytes = static_cast<uint32_t>((record_data_.size() + 1) / 3);
  if (bytes == 0 || address < flash->base ||
      uint64_t{address} + bytes > uint64_t{flash->base} + flash->size) {
    return false;
  }
  const uint32_t first = (address - flash->base) / flash->page_size;
  const uint32_t last = (address + bytes - 1 - flash->base) / flash->page_size;
  // Erase (0x43) numbers pages in one byte.
  if (!extended && last > 0xFF) return false;
  const int32_t rewind =
      write_plan::RewriteStart(ImageRecords, flash->base + first * flash->page_size);
  if (rewind < 0 || rewind > Step) return false;

  // Extended Erase: the page count - 1 and each page in two bytes; Erase: in one byte.
  std::string list;
  auto append = [&list](uint32_t value, int bytes_wide) {
    for (int shift = 8 * (bytes_wide - 1); shift >= 0; shift -= 8) {
      if (!list.empty()) list.push_back(' ');
      AppendHexByte(list, static_cast<uint8_t>(value >> shift));
    }
  };
  const int width = extended ? 2 : 1;
  append(last - first, width);
  for (uint32_t page = first; page <= last; ++page) append(page, width);

  repair_list_ = std::move(list);
  repair_rewind_ = rewind;
  repair_step_ = Step;
  repair_read_back_ = ReplyHex;
  repair_tries_ = 0;
  ++repairs_;
  SubStep = ProgramStep::kRepairCommand;
  RepairStep();
  return true;
}

void Sequencer::RepairStep() {
  ArmTimer(kRetryMs);
  if (SubStep == ProgramStep::kRepairCommand) {
    SendCommand(SupportedCommands.test(kCmdExtendedErase) ? kCmdExtendedErase : kCmdErase);
    ArmForAnswer(2);
  } else {
    // The answer comes once the pages are erased: the full period guards it.
    SendBlock(repair_list_);
  }
}

void Sequencer::HandleRepairReply(uint8_t b) {
  if (b == kAck) {
    if (SubStep == ProgramStep::kRepairCommand) {
      TimeAnswer();
      SubStep = ProgramStep::kRepairList;
      RepairStep();
      return;
    }
    // The pages are erased: everything from their start is written and read back again.
    Step = repair_rewind_;
    SubStep = ProgramStep::kWriteCommand;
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
  if (resent_refused_ || SubStep == ProgramStep::kReadCount) {
    StartResync(SubStep == ProgramStep::kReadCount ? Damage::kDamagedAnswer : Damage::kRefused);
    return;
  }
  resent_refused_ = true;
  if (SubStep == ProgramStep::kWriteData && LineBaud != 0) {
    // A data frame whose count was damaged into a shorter one is refused before its last
    // bytes reach the chip, which then takes them as commands. The write is sent again once
    // the line stayed quiet for one answer margin; anything arriving meanwhile is the chip
    // answering those bytes, and resynchronises.
    refused_wait_ = true;
    ArmTimer(AnswerMarginMs());
    return;
  }
  // The chip refused the frame (damaged on its way to it) and waits for a command: the write,
  // or the read, is sent again from its command at once.
  SubStep = ProgramStep::Writing(SubStep) ? ProgramStep::kWriteCommand : ProgramStep::kReadCommand;
  ProgramVerifyStep();
}

void Sequencer::HandleProgramReply(uint8_t b) {
  if (refused_wait_) {
    refused_wait_ = false;
    ++damaged_answers_;
    StartResync();
    return;
  }
  if (ProgramStep::Repairing(SubStep)) {
    HandleRepairReply(b);
    return;
  }
  // Every frame up to the read-back's count is answered by one ACK or NACK.
  const bool frame_answer = SubStep != ProgramStep::kReadData;
  if (frame_answer && b == kNack) {
    ProgramFrameRefused();
  } else if (frame_answer && b != kAck) {
    // Neither ACK nor NACK: the answer was damaged on its way, and whether the chip took the
    // frame is not known. Resynchronised now rather than once the answer is overdue.
    ++damaged_answers_;
    StartResync(Damage::kDamagedAnswer);
  } else if (frame_answer && SubStep != ProgramStep::kReadCount) {
    // The answer of a data frame includes the chip's programming time: only the others time
    // the line.
    if (SubStep == ProgramStep::kWriteData) {
      resent_refused_ = false;
      TimeWrite(BytesPending);
    } else {
      TimeAnswer();
    }
    SubStep = ProgramStep::AfterAck(SubStep);
    ProgramVerifyStep();
  } else if (SubStep == ProgramStep::kReadCount) {
    if (b == kAck) {
      TimeAnswer();
      // The data follows without a closing ACK. A byte of it lost on the line leaves the read
      // short: a gap in the stream resynchronises and reads again.
      ArmTimer(LineBaud == 0 ? kRetryMs : ReadRestMs(BytesPending));
      SubStep = ProgramStep::kReadData;
    }
  } else if (BytesPending > 0) {
    if (!ReplyHex.empty()) ReplyHex.push_back(' ');
    AppendHexByte(ReplyHex, b);
    if (--bytes_pending_ == 0) {
      ProgramVerifyStep();
    } else {
      ArmTimer(ReadRestMs(BytesPending));
    }
  }
}

bool Sequencer::ProgrammedBeyondImage() const {
  return write_plan::ProgrammedBeyondImage(ReplyHex, record_data_);
}

void Sequencer::AlignRecord(uint32_t& address) {
  write_plan::Write write{address, bytes_pending_, records_in_hand_};
  write_plan::AlignRecord(write, record_data_, WriteGranule, SrecFile);
  address = write.address;
  bytes_pending_ = write.bytes;
}

}  // namespace velta
