// Connect and identify, unprotect, erase, protect and Go: the steps of one command each.
#include "chip_catalogue.h"
#include "convert.h"
#include "erase_plans.h"
#include "sequencer.h"

namespace velta {

// ---- Connect and identify ----

void Sequencer::StartConnect(bool reset_view) {
  if (reset_view) {
    view_.ShowTitle(kAppTitle);
    ShowStep(RunPhase::kConnecting);
    view_.ShowDevice("", "");
    view_.ShowVersion("");
    state_ = stConnect;
    SetProgressPosition(0);
    protect_route_seen_ = false;
    WriteGranule = kDefaultWriteGranule;
    UniqueIdHex.clear();
    board_unique_id_.clear();
    unique_id_done_ = false;
    held_ = false;
    GoStarted = false;
    go_tries_ = 0;
    mismatch_restarts_ = 0;
    restart_step_ = -1;
    damaged_answers_ = 0;
    single_records_ = false;
    writes_verified_ = 0;
    resent_refused_ = false;
    answers_timed_ = false;
    longest_turn_us_ = 0;
    program_us_per_byte_ = 0;
    full_burst_next_ = false;
    ResyncCount = 0;
    RetryCount = 0;
    resync_margin_ms_ = 0;
    resyncs_without_progress_ = 0;
    progress_mark_ = kNoProgressMark;
    heard_since_burst_ = false;
    chip_restarts_ = 0;
    awaiting_resumed_answer_ = false;
    late_answer_watch_ = false;
    line_late_ = false;
    line_outruns_baud_ = false;
    probes_unanswered_ = 0;
    late_turn_us_ = 0;
    late_answers_ = 0;
    stuck_resyncs_ = 0;
    repairs_ = 0;
    repair_step_ = -1;
    refused_wait_ = false;
    resync_saw_ack_ = false;
    ProtectDone = false;
    FailureText.clear();
  }
  resync_phase_ = ResyncPhase::kNone;
  timer_.Arm(kRetryMs);
  line_.WriteByte(kSyncByte);
  view_.PulseTxLamp();
}

void Sequencer::StartCommand(uint8_t state, RunPhase phase, uint8_t code) {
  view_.ShowTitle(kAppTitle);
  ShowStep(phase);
  timer_.Arm(kRetryMs);
  state_ = state;
  step_ = 0;
  SendCommand(code);
}

void Sequencer::HandleSyncReply(uint8_t b) {
  // A NACK also proves a bootloader is listening (it was already synchronised).
  if (b == kAck || b == kNack) StartGet();
}

void Sequencer::StartGet() {
  StartCommand(stGetVersion, RunPhase::kCheckingVersion, kCmdGet);
}

void Sequencer::HandleGetReply(uint8_t b) {
  if (!CollectReply(b)) return;
  const std::string bytes = HexToBytes(ReplyHex, false);
  const uint8_t version = bytes.empty() ? 0 : static_cast<uint8_t>(bytes[0]);
  BootloaderVersion = version;
  view_.ShowVersion(std::to_string(version >> 4) + "." + std::to_string(version & 0x0F));
  SupportedCommands.reset();
  for (size_t i = 1; i < bytes.size(); ++i) SupportedCommands.set(static_cast<uint8_t>(bytes[i]));
  StartGetId();
}

void Sequencer::StartGetId() {
  StartCommand(stGetId, RunPhase::kGettingId, kCmdGetId);
}

void Sequencer::HandleGetIdReply(uint8_t b) {
  if (!CollectReply(b)) return;
  ChipIdHex = ReplyHex;
  ChipName = ChipNameFromId(ChipIdHex);
  WriteGranule = WriteGranuleFromId(ChipIdHex);
  unique_id_done_ = false;
  unique_id_tries_ = 0;
  UniqueIdHex.clear();
  view_.ShowDevice(ChipName, ChipIdHex);
  if (Mode != Operation::kProgram) {
    StartOperation();
    return;
  }
  // The command set, not the chip name, chooses the route: an unknown chip is still erased
  // and programmed.
  if (SupportedCommands.test(kCmdExtendedErase) || SupportedCommands.test(kCmdErase)) {
    // An image larger than this chip's flash is refused before anything is erased.
    if (ImageFitsFlash()) StartErase();
  } else if (SupportedCommands.test(kCmdReadoutProtect)) {
    // Protecting an unprogrammed chip ends in "Done": ask for the command set once more first.
    if (protect_route_seen_ && protect_route_commands_ == SupportedCommands) {
      StartProtect();
    } else {
      protect_route_seen_ = true;
      protect_route_commands_ = SupportedCommands;
      StartGet();
    }
  }
  // Otherwise stay in stGetId: the timer asks for the ID again.
}

// ---- Unprotect, erase, protect ----

void Sequencer::StartErase() {
  if (Mode == Operation::kUnprotect) {
    // Reached once the chip restarted from the unprotect: the flash is erased already.
    FinishRun();
    return;
  }
  StartCommand(stEraseCommand, RunPhase::kErase,
               SupportedCommands.test(kCmdExtendedErase) ? kCmdExtendedErase : kCmdErase);
}

void Sequencer::HandleEraseCommandReply(uint8_t b) {
  if (b == kAck) {
    // The erase's answer is awaited from here; ticks count towards giving it up.
    timer_.Arm(kRetryMs);
    erase_ticks_ = 0;
    erase_refused_ = false;
    if (SupportedCommands.test(kCmdExtendedErase)) {
      SendBlock(BuildEraseList());
    } else {
      SendCommand(kGlobalErase);
    }
    ShowStep(RunPhase::kErasing);
    state_ = stErasing;
    SetProgressMax(kEraseProgressMax);
    SetProgressPosition(0);
  } else if (b == kNack) {
    if (Mode == Operation::kErase) {
      // Removing the protection is a decision of its own (it also resets the option bytes).
      Fail("read-out protection is on: the chip refuses Erase (unprotect removes it and erases)");
      return;
    }
    // The erase was refused: read-out protection is on. Remove it, then erase again.
    StartUnprotect();
  }
}

void Sequencer::HandleEraseReply(uint8_t b) {
  if (b == kAck) {
    if (Mode == Operation::kErase) {
      FinishRun();
    } else {
      OptionBytesStep();
    }
  } else if (b == kNack) {
    // The list was refused (damaged on the line): the next tick erases again.
    erase_refused_ = true;
  }
}

void Sequencer::StartUnprotect() {
  StartCommand(stUnprotect, RunPhase::kErase, kCmdReadoutUnprotect);
}

void Sequencer::HandleUnprotectReply(uint8_t b) {
  if (b != kAck) return;
  if (step_ == 0) {
    step_ = 1;  // command accepted; the second ACK comes when protection is gone
  } else {
    // The chip restarts after the unprotect: synchronise again.
    state_ = stUnprotectSync;
    sync_ticks_ = 0;
    StartConnect(false);
  }
}

void Sequencer::HandleUnprotectSyncReply(uint8_t b) {
  if (b == kAck) StartErase();
}

void Sequencer::StartProtect() {
  StartCommand(stProtect, RunPhase::kProtecting, kCmdReadoutProtect);
}

void Sequencer::HandleProtectReply(uint8_t b) {
  if (b != kAck) return;
  if (step_ == 0) {
    step_ = 1;
  } else {
    ProtectDone = true;
    EndRun({RunOutcome::kDone, 0});
  }
}

// ---- Go ----

void Sequencer::StartGo() {
  state_ = stGo;
  sub_step_ = GoStep::kCommand;
  timer_.Arm(kRetryMs);
  SendCommand(kCmdGo);
}

void Sequencer::HandleGoReply(uint8_t b) {
  if (b == kNack) {
    FinishRun();  // the chip is programmed and verified; it only refuses to jump
  } else if (b == kAck && sub_step_ == GoStep::kCommand) {
    sub_step_ = GoStep::kAddress;
    timer_.Arm(kRetryMs);
    SendBlock(IntToHexBE(GoAddress, 4));
  } else if (b == kAck) {
    GoStarted = true;
    FinishRun();
  }
}

void Sequencer::FinishRun() {
  if (ProtectAfterProgramming && Mode == Operation::kProgram && State == stProgram) {
    // Every record is verified: protect the chip; its second ACK ends the run.
    StartProtect();
    return;
  }
  EndRun({RunOutcome::kDone, 0});
}

// ---- Erase plans ----

std::string Sequencer::BuildEraseList() const {
  return EraseArgumentFor(ChipName, ChipIdHex, Mode == Operation::kErase, SrecFile);
}

}  // namespace velta
