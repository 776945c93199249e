#include "resync_plan.h"

#include "protocol.h"

namespace velta {

int32_t ResyncBurstBytes(uint8_t state, int32_t sub_step, Damage damage, bool whole) {
  // The most bytes the chip may still take as part of a frame: the longest frame, unless the
  // frame in hand of a write or read bounds it.
  int32_t rest = kResyncBurst - 2;
  // The bytes the chip most likely still takes: after a missing answer, the one byte of the
  // frame that was lost; after a refusal, none; after a damaged answer (most often an ACK),
  // the next frame of the command.
  int32_t likely = damage == Damage::kNoAnswer ? 1 : 0;
  if (state == stErasing && whole) {
    // An Extended Erase whose page count was damaged (one flipped bit of a mass erase's FF FF
    // makes it tens of thousands of pages) waits for up to 128 KiB of page numbers; whole bursts
    // a period apart would take minutes to get through them.
    return kEraseResyncBurst;
  }
  if (state == stProgram && !whole) {
    switch (sub_step) {
      case ProgramStep::kWriteCommand:
      case ProgramStep::kReadCommand:
        rest = 5;  // a byte of the command lost, or its ACK: the chip waits for the address
        if (damage == Damage::kDamagedAnswer) likely = 5;
        break;
      case ProgramStep::kReadAddress:
        rest = 2;  // a byte of the address lost, or its ACK: the chip waits for the count
        if (damage == Damage::kDamagedAnswer) likely = 2;
        break;
      case ProgramStep::kReadCount:
        rest = 1;  // a byte of the count lost; or the chip sent the data and waits for a command
        break;
      case ProgramStep::kReadData:
        rest = 1;  // a gap in the data: the chip sent it and waits for a command
        likely = 0;
        break;
      case ProgramStep::kWriteData:
        // Refused or answered with a damaged byte, the data frame is over. Unanswered, it most
        // often lost a byte. Its count damaged into a longer frame leaves the chip waiting for
        // more: the probes then go unanswered and the whole burst follows, which completes that
        // frame with a checksum it refuses (fillers and the breaker cannot make up for one
        // flipped bit of the count).
        rest = damage != Damage::kNoAnswer ? 0 : 1;
        break;
      default:
        // kWriteAddress: the ACK of the address lost leaves the chip waiting for a data frame,
        // which the whole burst, with its checksum breaker, completes and has refused. A page
        // repair's frames: the whole burst as well.
        break;
    }
  }
  // The rest and the pair that proves the frame ended; one filler more where that leaves the
  // chip holding none after its likely frame, so that it holds one, which the first probe
  // completes at once instead of the second after a wait.
  int32_t burst = rest >= kResyncBurst - 2 ? kResyncBurst : rest + 2;
  if ((burst - likely) % 2 == 0) ++burst;
  return burst;
}

ResumePoint ResumeAt(uint8_t state, int32_t sub_step, bool chip_restarted) {
  // After the unprotect or the option write the chip restarted on purpose: an ACK to a filler
  // was it taking its sync byte, and the run goes on from the sync.
  if (state == stUnprotectSync) return {Resume::kErase};
  if (state == stOptionSync) return {Resume::kProgram, sub_step};
  // The chip restarted during the run, or another board is on the line now: what was erased
  // and written cannot be trusted.
  if (chip_restarted && state > stGetId) return {Resume::kStartOver};
  switch (state) {
    case stConnect:
    case stGetVersion:
      return {Resume::kGet};
    case stGetId:
      return {Resume::kGetId};
    case stUnprotect:
      return {Resume::kUnprotect};
    case stEraseCommand:
    case stErasing:
      return {Resume::kErase};
    case stOptionBytes:
      // From the read: the word may have been written (and the chip restarted) already.
      return {Resume::kOptionWord, OptionStep::kReadCommand};
    case stProgram:
      return {Resume::kProgram, ProgramStep::Repairing(sub_step)   ? ProgramStep::kRepairCommand
                                : ProgramStep::WriteDone(sub_step) ? ProgramStep::kReadCommand
                                                                   : ProgramStep::kWriteCommand};
    case stProtect:
      return {Resume::kProtect};
    case stMemoryRead:
      return {Resume::kMemoryRead, ReadStep::kCommand};
    case stGo:
      return {Resume::kGo};
    case stUniqueId:
      return {Resume::kUniqueId};
    default:
      return {Resume::kNothing};
  }
}

}  // namespace velta
