#include "sequencer.h"

#include <algorithm>
#include <string_view>

#include "chip_catalogue.h"
#include "convert.h"
#include "erase_plans.h"
#include "unique_id.h"
#include "write_plan.h"

namespace velta {
namespace {

// Room for the longest reply text: 256 bytes as spaced hex (a Get or Get ID reply holds at most
// 256 bytes packed, a record at most 250 spaced). Reserved once, so collecting a reply
// allocates nothing per byte.
constexpr size_t kReplyHexCapacity = 3 * 256;
constexpr size_t kRecordDataCapacity = 3 * 256;

// Wire time of `bytes` characters at `baud`, 11 bit times each (8 data bits, even parity).
uint64_t WireUs(uint64_t bytes, uint32_t baud) {
  return baud == 0 ? 0 : bytes * 11 * 1'000'000 / baud;
}

}  // namespace

Sequencer::Sequencer(SequencerLine& line, SequencerView& view, RetryTimer& timer,
                     const std::vector<std::string>& ImageRecords, const TSrecFile& SrecFile)
    : ImageRecords(ImageRecords), SrecFile(SrecFile), line_(line), view_(view), timer_(timer) {
  ReplyHex.reserve(kReplyHexCapacity);
  ChipIdHex.reserve(16);
  record_data_.reserve(kRecordDataCapacity);
  last_read_back_.reserve(kReplyHexCapacity);
}

// ---- Core ----

void Sequencer::Start(uint32_t line_baud) {
  state_ = stIdle;
  line_baud_ = line_baud;
  StartConnect(true);
  if (cut_mid_run_) {
    // The last run was cut short: the chip may sit inside a frame (an address ACK that the cut
    // run never answered leaves it waiting for a 130-byte data frame), which one sync byte a
    // second would take minutes to complete. The connect step resynchronises once first; its
    // probe's NACK proves a listening bootloader as the sync byte's answer does.
    cut_mid_run_ = false;
    StartResync();
    // No frame of this run is overdue: an ACK that comes first is the cut run's answer (it may
    // have waited in the port while the port was closed) and tells nothing about this line.
    late_answer_watch_ = false;
  }
}

void Sequencer::Idle() {
  if (state_ != stIdle) cut_mid_run_ = true;
  state_ = stIdle;
}

uint32_t Sequencer::BytesAwaited() const {
  // States 8 and 10 count the bytes of a read-back in bytes_pending_; other states use it for
  // other counts or not at all.
  return State == stProgram || State == stOptionBytes ? bytes_pending_ : 0;
}

void Sequencer::DispatchByte(uint8_t b) {
  heard_since_burst_ = true;
  if (Resyncing() && State != stIdle) {
    HandleResyncReply(b);
    return;
  }
  if (awaiting_resumed_answer_ && State != stIdle &&
      timer_.NowUs() < frame_sent_us_ + ReachUs(uint64_t{frame_bytes_} + 1)) {
    // A byte before the resumed frame could have been answered is an earlier reply that came
    // late, after the line was taken for quiet: not this frame's answer. The line delivers
    // late, and the resynchronisations of this run allow for that from now on.
    line_late_ = true;
    return;
  }
  switch (State) {
    case stConnect:
      HandleSyncReply(b);
      break;
    case stGetVersion:
      HandleGetReply(b);
      break;
    case stGetId:
      HandleGetIdReply(b);
      break;
    case stUnprotect:
      HandleUnprotectReply(b);
      break;
    case stUnprotectSync:
      HandleUnprotectSyncReply(b);
      break;
    case stEraseCommand:
      HandleEraseCommandReply(b);
      break;
    case stErasing:
      HandleEraseReply(b);
      break;
    case stOptionBytes:
      HandleOptionBytesReply(b);
      break;
    case stOptionSync:
      HandleOptionSyncReply(b);
      break;
    case stProgram:
      HandleProgramReply(b);
      break;
    case stProtect:
      HandleProtectReply(b);
      break;
    case stUniqueId:
      HandleUniqueIdReply(b);
      break;
    case stGo:
      HandleGoReply(b);
      break;
    case stMemoryRead:
      HandleMemoryReadReply(b);
      break;
    default:
      break;  // stIdle and anything out of range: ignored
  }
}

void Sequencer::SendCommand(uint8_t code) {
  frame_sent_us_ = timer_.NowUs();
  frame_bytes_ = 2;
  line_.WriteByte(code);
  line_.WriteByte(static_cast<uint8_t>(code ^ 0xFF));
  view_.PulseTxLamp();
}

void Sequencer::SendBlock(const std::string& text) {
  view_.PulseTxLamp();
  frame_sent_us_ = timer_.NowUs();
  frame_bytes_ = 1;  // the checksum
  uint8_t checksum = 0;
  const std::string_view rest(text);
  size_t pos = 0;
  // Token by token, as cutting at each single blank would: an empty token still sends a byte.
  while (pos < rest.size()) {
    size_t blank = rest.find(' ', pos);
    if (blank == std::string_view::npos) blank = rest.size();
    const uint8_t value = static_cast<uint8_t>(HexToIntDef(rest.substr(pos, blank - pos), 0));
    line_.WriteByte(value);
    ++frame_bytes_;
    checksum ^= value;
    pos = blank + 1;
  }
  line_.WriteByte(checksum);
}

bool Sequencer::CollectReply(uint8_t b) {
  if (Step == 0) {
    if (b == kAck) {
      Step = 1;
      TimeAnswer();
    }
    ReplyHex.clear();
    return false;
  }
  if (Step == 1) {
    ReplyEnd = static_cast<int32_t>(b) + 2;
    Step = 2;
    return false;
  }
  if (Step <= ReplyEnd) {
    AppendHexByte(ReplyHex, b);
    ++Step;
    return false;
  }
  return b == kAck;
}

void Sequencer::ArmTimer(uint32_t ms) {
  timer_.Arm(ms);
}

void Sequencer::StopTimer() {
  timer_.Stop();
}


uint32_t Sequencer::AnswerMs(uint32_t frame_bytes, uint32_t programmed_bytes) const {
  if (LineBaud == 0) return kRetryMs;
  // The frame goes out, the chip programs, its answer comes back.
  const uint64_t us = WireUs(uint64_t{frame_bytes} + 1, LineBaud) +
                      uint64_t{programmed_bytes} * ProgramUsPerByte();
  return static_cast<uint32_t>((us + 999) / 1000) + AnswerMarginMs();
}

uint32_t Sequencer::ProgramUsPerByte() const {
  if (program_us_per_byte_ == 0) return kProgramUsPerByteBound;
  return std::min<uint32_t>(kProgramUsPerByteBound, 2 * program_us_per_byte_ + 10);
}

void Sequencer::TimeWrite(uint32_t bytes) {
  awaiting_resumed_answer_ = false;
  if (LineBaud == 0 || bytes == 0) return;
  const uint64_t now = timer_.NowUs();
  const uint64_t wire = WireUs(uint64_t{frame_bytes_} + 1, LineBaud);
  const uint64_t turn = now > frame_sent_us_ + wire ? now - frame_sent_us_ - wire : 0;
  // The turn holds the line's own turn too: counted as programming, which only lengthens it.
  const auto per_byte = static_cast<uint32_t>(std::min<uint64_t>((turn + bytes - 1) / bytes,
                                                                 kProgramUsPerByteBound));
  program_us_per_byte_ = std::max(program_us_per_byte_, per_byte);
}

uint32_t Sequencer::AnswerMarginMs() const {
  if (!answers_timed_) return kAnswerMarginMs;
  const uint64_t ms = (2 * longest_turn_us_ + 999) / 1000 + kAnswerSlackMs;
  // An answer that came after its time ran out sets a floor of its own: its delay and twice
  // the slack, up to the retry period. (Not twice its delay: such an ACK may also have been a
  // filler's answer on a noisy line, and the margin must not double on each.)
  const uint64_t late = late_turn_us_ == 0 ? 0 : (late_turn_us_ + 999) / 1000 + 2 * kAnswerSlackMs;
  return static_cast<uint32_t>(std::clamp<uint64_t>(
      std::max(ms, late), kMinAnswerMarginMs, late_turn_us_ == 0 ? kAnswerMarginMs : kRetryMs));
}

void Sequencer::TimeAnswer() {
  // An answer to a frame of the step: a resumed step is in step again.
  if (!Resyncing()) awaiting_resumed_answer_ = false;
  // Without the line's speed the wire time is unknown, and so is the turn.
  if (LineBaud == 0) return;
  const uint64_t now = timer_.NowUs();
  const uint64_t wire = WireUs(uint64_t{frame_bytes_} + 1, LineBaud);
  const uint64_t turn = now > frame_sent_us_ + wire ? now - frame_sent_us_ - wire : 0;
  if (!answers_timed_ || turn > longest_turn_us_) longest_turn_us_ = turn;
  answers_timed_ = true;
}

void Sequencer::ArmForAnswer(uint32_t frame_bytes, uint32_t programmed_bytes) {
  if (LineBaud != 0) ArmTimer(AnswerMs(frame_bytes, programmed_bytes));
}

void Sequencer::ArmForReadAnswer(uint32_t data_bytes) {
  // Lines that pass answers on in packets (serial device servers, Bluetooth links, packetising
  // converters) hand over the count's ACK only together with the data behind it: the ACK is
  // awaited for the wire time of the whole answer.
  read_answer_bytes_ = data_bytes;
  ArmForAnswer(2 + data_bytes);
}

uint32_t Sequencer::ReadRestMs(uint32_t bytes) const {
  return static_cast<uint32_t>((WireUs(bytes, LineBaud) + 999) / 1000) +
         (answers_timed_ ? AnswerMarginMs() : kReadBackGapMs);
}

void Sequencer::tTimerTimer() {
  if (Resyncing()) {
    if (State == stIdle) {
      resync_phase_ = ResyncPhase::kNone;
    } else {
      ResyncTick();
    }
    return;
  }
  switch (State) {
    case stConnect:
      StartConnect(true);
      break;
    case stUnprotectSync:
    case stOptionSync:
      // The chip restarted: it needs the sync byte, which is also its own resynchronisation.
      // When its ACK was lost the chip is synchronised already and takes each further sync
      // byte as half a command, answered with NACK at best: after a few periods the
      // resynchronisation proves it listens, and the run goes on.
      if (++sync_ticks_ % kSyncAnswerTicks == 0) {
        StartResync();
      } else {
        StartConnect(false);
      }
      break;
    case stProgram:
      if (refused_wait_) {
        // Quiet after a refused data frame: the write again, from its command.
        refused_wait_ = false;
        SubStep = 0;
        ProgramVerifyStep();
        break;
      }
      ++damaged_answers_;
      StartResync();
      break;
    case stGetVersion:
    case stGetId:
    case stUnprotect:
    case stEraseCommand:
    case stOptionBytes:
    case stProtect:
    case stUniqueId:
    case stGo:
    case stMemoryRead:
      // No answer within the period: bring the bootloader back to a command, then repeat.
      StartResync();
      break;
    case stErasing:
      // The bar counts the seconds of the erase and stops at its maximum.
      if (view_.ProgressPosition() < view_.ProgressMax()) {
        view_.SetProgressPosition(view_.ProgressPosition() + 1);
      }
      // A refused erase list, or an answer lost on the line, is retried with a fresh erase.
      if (erase_refused_ || ++erase_ticks_ >= kEraseAnswerTicks) StartResync();
      break;
    default:
      break;  // stIdle: nothing is repeated
  }
}

// ---- Resynchronisation ----

uint64_t Sequencer::ProgressMark() const {
  // How far the run got: its state in the order a run passes them (the unique ID is read
  // between the option word and programming), and while programming the write in hand and
  // whether its data was acknowledged, while reading the block in hand. A run that starts over
  // from the command set goes back, which is no progress.
  const uint64_t order =
      state_ == stUniqueId ? 2u * stOptionSync + 1u : 2u * static_cast<uint64_t>(state_);
  uint64_t mark = order << 40;
  if (state_ == stProgram) {
    mark |= (static_cast<uint64_t>(static_cast<uint32_t>(Step)) << 2) |
            (SubStep >= 3 && SubStep < kSubRepairCommand ? 1u : 0u) |
            (SubStep >= kSubRepairCommand ? 2u : 0u);
  } else if (state_ == stMemoryRead) {
    mark |= block_index_;
  }
  return mark;
}

uint32_t Sequencer::ResyncMarginMs() const {
  const uint32_t timed = answers_timed_ ? AnswerMarginMs() : kResyncQuietMs;
  return std::max(timed, resync_margin_ms_);
}

void Sequencer::WidenResyncMargin() {
  if (widened_since_burst_) return;  // one widening for what one burst showed
  widened_since_burst_ = true;
  resync_margin_ms_ = std::min(kRetryMs, 2 * ResyncMarginMs());
}

void Sequencer::StartResync(Damage damage) {
  // Armed at the normal period first: a send that fails leaves no short period behind, and the
  // next tick starts over.
  ArmTimer(kRetryMs);
  const uint64_t mark = ProgressMark();
  const bool progressed = mark != progress_mark_;
  if (progressed) {
    // The run moved since the last resynchronisation: it starts from the answer margin again
    // (a noisy line would otherwise keep the longest wait it ever needed).
    progress_mark_ = mark;
    resyncs_without_progress_ = 0;
    resync_margin_ms_ = 0;
  } else if (resync_margin_ms_ >= kRetryMs && heard_since_burst_ &&
             ++resyncs_without_progress_ >= kMaxResyncsWithoutProgress &&
             State != stUnprotectSync && State != stOptionSync) {
    // The chip answers, but no resynchronisation brought the run any further though each
    // waited the longest: the line cannot keep this run in step. (A chip that says nothing is
    // silent, or gone, not late: it never ends the run here.)
    Fail("lost step with the chip: " + std::to_string(resyncs_without_progress_) +
         " resynchronisations in a row without progress, each waiting " +
         std::to_string(kRetryMs / 1000) + " s (its answers come later than that, or damaged " +
         "every time)");
    StopTimer();
    resync_phase_ = ResyncPhase::kNone;
    return;
  }
  if (progressed || !heard_since_burst_) {
    stuck_resyncs_ = 0;
  } else if (++stuck_resyncs_ >= kStuckResyncsLate) {
    // Resynchronisation after resynchronisation finds the run where it was though the chip
    // answers: its answers come later than the waits, whatever evidence of that was missed.
    line_late_ = true;
  }
  if (!progressed && heard_since_burst_ && line_late_) {
    // On a line that has answered late, the last resynchronisation did not bring the run any
    // further though the chip answered: its answers may have come later than the wait (one
    // taken for the probe's, or the resumed step's answer too late). The next waits twice as
    // long, up to the retry period.
    WidenResyncMargin();
  }
  if (awaiting_resumed_answer_ && line_late_) {
    // On a line that has answered late, the step was resumed and went wrong before its first
    // answer: the probe's NACK was most likely an earlier reply that came late, and the chip
    // is not where the run thought. The next quiet period and probes wait twice as long, and
    // the burst is whole, so that this converges whatever the line's delay (up to the retry
    // period). (On a line that only damages bytes, a resumed frame damaged again is just that.)
    WidenResyncMargin();
    full_burst_next_ = true;
  }
  awaiting_resumed_answer_ = false;
  // An overdue answer may still come: its first byte then tells how late this line answers.
  late_answer_watch_ = damage == Damage::kNoAnswer;
  late_frame_sent_us_ = frame_sent_us_;
  late_frame_bytes_ = frame_bytes_;
  // A read whose answer went wrong may still be sending its data.
  const bool reading = State == stProgram && (SubStep == 5 || SubStep == 6);
  resync_data_bytes_ = reading ? BytesPending + 1 : 0;
  late_answer_bytes_ = reading && SubStep == 5 ? read_answer_bytes_ : 0;
  const int32_t burst = ResyncBurstBytes(damage);
  full_burst_next_ = false;
  refused_wait_ = false;
  ++ResyncCount;
  for (int32_t i = 0; i < burst; ++i) {
    line_.WriteByte(i == kResyncChecksumIndex ? kResyncChecksumBreaker : kResyncFiller);
  }
  view_.PulseTxLamp();
  resync_phase_ = ResyncPhase::kQuiet;
  resync_probes_ = 0;
  resync_replies_ = 0;
  heard_since_burst_ = false;
  widened_since_burst_ = false;
  // resync_saw_ack_ stays: an ACK seen in a resynchronisation whose probes then went
  // unanswered (a chip that came on the line and took a probe as its sync byte) still counts.
  burst_start_us_ = timer_.NowUs();
  burst_end_us_ = burst_start_us_ + WireUs(static_cast<uint64_t>(burst), LineBaud);
  ArmTimer(ResyncQuietMs());
}

int32_t Sequencer::ResyncBurstBytes(Damage damage) const {
  // The most bytes the chip may still take as part of a frame: the longest frame, unless the
  // frame in hand of a write or read bounds it.
  int32_t rest = kResyncBurst - 2;
  // The bytes the chip most likely still takes: after a missing answer, the one byte of the
  // frame that was lost; after a refusal, none; after a damaged answer (most often an ACK),
  // the next frame of the command.
  int32_t likely = damage == Damage::kNoAnswer ? 1 : 0;
  if (State == stErasing && full_burst_next_) {
    // An Extended Erase whose page count was damaged (one flipped bit of a mass erase's FF FF
    // makes it tens of thousands of pages) waits for up to 128 KiB of page numbers; whole bursts
    // a period apart would take minutes to get through them.
    return kEraseResyncBurst;
  }
  if (State == stProgram && !full_burst_next_) {
    switch (SubStep) {
      case 0:
      case 3:
        rest = 5;  // a byte of the command lost, or its ACK: the chip waits for the address
        if (damage == Damage::kDamagedAnswer) likely = 5;
        break;
      case 4:
        rest = 2;  // a byte of the address lost, or its ACK: the chip waits for the count
        if (damage == Damage::kDamagedAnswer) likely = 2;
        break;
      case 5:
        rest = 1;  // a byte of the count lost; or the chip sent the data and waits for a command
        break;
      case 6:
        rest = 1;  // a gap in the data: the chip sent it and waits for a command
        likely = 0;
        break;
      case 2:
        // Refused or answered with a damaged byte, the data frame is over. Unanswered, it most
        // often lost a byte. Its count damaged into a longer frame leaves the chip waiting for
        // more: the probes then go unanswered and the whole burst follows, which completes that
        // frame with a checksum it refuses (fillers and the breaker cannot make up for one
        // flipped bit of the count).
        rest = damage != Damage::kNoAnswer ? 0 : 1;
        break;
      default:
        // 1: the ACK of the address lost leaves the chip waiting for a data frame, which the
        // whole burst, with its checksum breaker, completes and has refused.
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

uint32_t Sequencer::ResyncQuietMs() const {
  // The chip may take the fillers in silence until the frame it is in is complete: the line
  // counts as quiet only after the burst is out and one margin has passed.
  const uint64_t now = timer_.NowUs();
  const uint64_t rest = burst_end_us_ > now ? burst_end_us_ - now : 0;
  if (!answers_timed_ && resync_margin_ms_ == 0) return kResyncQuietMs;
  return static_cast<uint32_t>((rest + 999) / 1000) + ResyncMarginMs();
}

void Sequencer::HandleResyncReply(uint8_t b) {
  if (late_answer_watch_) {
    late_answer_watch_ = false;
    // The first byte after a burst that followed an overdue answer: when it is an ACK it is
    // most likely that answer, late (a chip that restarted would also answer a filler with
    // ACK, which the run still takes for a restart below). Its delay becomes a floor of the
    // answer margin at once, so the next answers are waited for that long.
    if (b == kAck) TimeLateAnswer();
  }
  // An ACK to a filler is a chip that restarted and took it as its sync byte (or, rarely, a
  // frame that the fillers happened to complete), unless a read may still be sending its data.
  if (resync_data_bytes_ > 0) {
    --resync_data_bytes_;
  } else if (b == kAck) {
    resync_saw_ack_ = true;
  }
  if (resync_phase_ == ResyncPhase::kQuiet) {
    last_reply_us_ = timer_.NowUs();
    // The NACKs of the filler pairs are still coming: wait for the line to go quiet. A line
    // that never stops (a chattering target) gets its probe all the same.
    if (++resync_replies_ <= 2 * kResyncBurst) ArmTimer(ResyncQuietMs());
    return;
  }
  // A probe is answered no sooner than its own wire time and its NACK's after it was sent: a
  // byte before that, any other byte than NACK, or any byte behind the probe's NACK, is an
  // earlier reply that came after the line was taken for quiet. The line is not quiet: the
  // wait starts again, twice as long.
  const uint64_t earliest = probe_sent_us_ + ReachUs(2);
  if (b != kNack || timer_.NowUs() < earliest || resync_phase_ == ResyncPhase::kConfirm) {
    if (b == kNack) line_late_ = true;  // a NACK out of its time: the line delivers late
    WidenResyncMargin();
    resync_phase_ = ResyncPhase::kQuiet;
    resync_probes_ = 0;
    ArmTimer(ResyncQuietMs());
    return;
  }
  // The probe's NACK times the line as any answer does: a line slower than the margin
  // showed here lengthens it.
  TimeAnswer();
  if (line_late_) {
    // On a line that has answered late, the burst's answers may still be coming, held back
    // behind the probe's: the NACK counts once the line stayed quiet for a margin behind it.
    resync_phase_ = ResyncPhase::kConfirm;
    ArmTimer(ResyncMarginMs());
    return;
  }
  ResumeAfterResync();
}

void Sequencer::TimeLateAnswer() {
  if (LineBaud == 0) return;
  const uint64_t now = timer_.NowUs();
  // A read's ACK may have waited for its data: the data's wire time is not part of the turn.
  const uint64_t wire =
      WireUs(uint64_t{late_frame_bytes_} + 1 + late_answer_bytes_, LineBaud);
  const uint64_t turn = now > late_frame_sent_us_ + wire ? now - late_frame_sent_us_ - wire : 0;
  line_late_ = true;
  // A few per run: enough for a line that is late, bounded on one that only damages bytes.
  if (late_answers_ >= kMaxLateAnswers || turn <= late_turn_us_) return;
  ++late_answers_;
  late_turn_us_ = std::min<uint64_t>(turn, uint64_t{kRetryMs} * 1000);
}

void Sequencer::ResyncTick() {
  // After the quiet period the bootloader waits for a command and holds no filler or one: a
  // probe answered with NACK proves the first, and a second probe turns the second into it.
  if (resync_phase_ == ResyncPhase::kConfirm) {
    // Nothing came behind the probe's NACK: it was the probe's.
    ResumeAfterResync();
    return;
  }
  if (resync_phase_ == ResyncPhase::kQuiet && resync_replies_ >= kOutrunReplies &&
      last_reply_us_ + (burst_end_us_ - burst_start_us_) / 4 < burst_end_us_) {
    // The chip answers the last pairs of a burst only once they have reached it, and no line
    // hands an answer over before it came: a line that went quiet before three quarters of the
    // burst could have crossed it carries bytes faster than LineBaud. (Bytes of an earlier
    // frame come first, and a chip inside a frame swallows the first fillers, not the last.)
    line_outruns_baud_ = true;
  }
  if (resync_phase_ == ResyncPhase::kQuiet || resync_probes_ < 2) {
    resync_phase_ = ResyncPhase::kNone;
    ArmTimer(kRetryMs);
    frame_sent_us_ = timer_.NowUs();
    probe_sent_us_ = frame_sent_us_;
    frame_bytes_ = 1;
    line_.WriteByte(kResyncFiller);
    view_.PulseTxLamp();
    resync_phase_ = ResyncPhase::kProbe;
    ++resync_probes_;
    ArmTimer(answers_timed_ || resync_margin_ms_ > 0 ? ResyncMarginMs() : kResyncQuietMs);
  } else {
    // Neither probe was answered: the next period starts over with a new burst, a whole one.
    // When the chip answered anything in this resynchronisation, its answers may come later
    // than the margin, and the next one waits longer; a chip that said nothing is silent, or
    // inside a long frame, and waiting longer for it changes nothing. While programming on a
    // line whose answers were timed, that period is one margin.
    resync_phase_ = ResyncPhase::kNone;
    full_burst_next_ = true;
    if (heard_since_burst_) {
      WidenResyncMargin();
      // Twice in a run is no lost NACK any more: the line answers later than the wait.
      if (++probes_unanswered_ >= 2) line_late_ = true;
    }
    ArmTimer((State == stProgram || State == stErasing) && answers_timed_ ? ResyncMarginMs()
                                                                          : kRetryMs);
  }
}

uint64_t Sequencer::ReachUs(uint64_t bytes) const {
  return line_outruns_baud_ ? 0 : WireUs(bytes, LineBaud);
}

void Sequencer::ResumeAfterResync() {
  resync_phase_ = ResyncPhase::kNone;
  awaiting_resumed_answer_ = true;
  const bool saw_ack = resync_saw_ack_;
  resync_saw_ack_ = false;
  // After the unprotect or the option write the chip restarted on purpose: an ACK to a filler
  // was it taking its sync byte, and the run goes on from the sync.
  if (State == stUnprotectSync) {
    StartErase();
    return;
  }
  if (State == stOptionSync) {
    ProgramVerifyStep();
    return;
  }
  if (saw_ack && State > stGetId) {
    // The chip restarted during the run, or another board is on the line now: what was erased
    // and written cannot be trusted. The run starts over from the command set. A line whose
    // answers come later than any wait looks the same each time (its late ACK taken for a
    // restarted chip's): after kMaxChipRestarts the run ends instead of starting over forever.
    if (++chip_restarts_ > kMaxChipRestarts) {
      Fail("lost step with the chip: it restarted " + std::to_string(chip_restarts_) +
           " times in this run, or its answers come later than " +
           std::to_string(kRetryMs / 1000) + " s");
      StopTimer();
      return;
    }
    StartGet();
    return;
  }
  switch (State) {
    case stConnect:
    case stGetVersion:
      StartGet();
      break;
    case stGetId:
      StartGetId();
      break;
    case stUnprotect:
      StartUnprotect();
      break;
    case stEraseCommand:
    case stErasing:
      StartErase();
      break;
    case stOptionBytes:
      // From the read: the word may have been written (and the chip restarted) already.
      SubStep = 0;
      OptionBytesStep();
      break;
    case stProgram:
      // A write whose data was acknowledged is only read back again; anything before that
      // writes the record again (writing the same bytes twice leaves them as they are).
      SubStep = SubStep >= kSubRepairCommand ? kSubRepairCommand : SubStep < 3 ? 0 : 3;
      ProgramVerifyStep();
      break;
    case stProtect:
      StartProtect();
      break;
    case stMemoryRead:
      // The block is read again from its command: reads change nothing.
      SubStep = 0;
      MemoryReadStep();
      break;
    case stGo:
      if (++go_tries_ > 2) {
        FinishRun();
      } else {
        StartGo();
      }
      break;
    case stUniqueId:
      // The ID is worth a few tries, never the run.
      if (++unique_id_tries_ > 2) {
        FinishUniqueId();
      } else {
        StartUniqueId();
      }
      break;
    default:
      break;
  }
}

// ---- Connect and identify ----

void Sequencer::StartConnect(bool reset_view) {
  if (reset_view) {
    view_.ShowTitle(kAppTitle);
    view_.ShowStatus("Connecting");
    view_.ShowDevice("", "");
    view_.ShowVersion("");
    state_ = stConnect;
    view_.SetProgressPosition(0);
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
  ArmTimer(kRetryMs);
  line_.WriteByte(kSyncByte);
  view_.PulseTxLamp();
}

void Sequencer::HandleSyncReply(uint8_t b) {
  // A NACK also proves a bootloader is listening (it was already synchronised).
  if (b == kAck || b == kNack) StartGet();
}

void Sequencer::StartGet() {
  view_.ShowTitle(kAppTitle);
  view_.ShowStatus("Checking version");
  ArmTimer(kRetryMs);
  state_ = stGetVersion;
  Step = 0;
  SendCommand(kCmdGet);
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
  view_.ShowTitle(kAppTitle);
  view_.ShowStatus("Getting ID");
  ArmTimer(kRetryMs);
  state_ = stGetId;
  Step = 0;
  SendCommand(kCmdGetId);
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
  // Otherwise stay in state 3: the timer asks for the ID again.
}

// ---- Unprotect, erase, protect ----

void Sequencer::StartErase() {
  if (Mode == Operation::kUnprotect) {
    // Reached once the chip restarted from the unprotect: the flash is erased already.
    FinishRun();
    return;
  }
  view_.ShowTitle(kAppTitle);
  view_.ShowStatus("Erase");
  ArmTimer(kRetryMs);
  Step = 0;
  state_ = stEraseCommand;
  SendCommand(SupportedCommands.test(kCmdExtendedErase) ? kCmdExtendedErase : kCmdErase);
}

void Sequencer::HandleEraseCommandReply(uint8_t b) {
  if (b == kAck) {
    // The erase's answer is awaited from here; ticks count towards giving it up.
    ArmTimer(kRetryMs);
    erase_ticks_ = 0;
    erase_refused_ = false;
    if (SupportedCommands.test(kCmdExtendedErase)) {
      SendBlock(BuildEraseList());
    } else {
      SendCommand(0xFF);  // FF 00: global erase of the Erase command
    }
    view_.ShowStatus("Erasing...");
    state_ = stErasing;
    view_.SetProgressMax(kEraseProgressMax);
    view_.SetProgressPosition(0);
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
  view_.ShowTitle(kAppTitle);
  view_.ShowStatus("Erase");
  ArmTimer(kRetryMs);
  state_ = stUnprotect;
  Step = 0;
  SendCommand(kCmdReadoutUnprotect);
}

void Sequencer::HandleUnprotectReply(uint8_t b) {
  if (b != kAck) return;
  if (Step == 0) {
    Step = 1;  // command accepted; the second ACK comes when protection is gone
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
  view_.ShowTitle(kAppTitle);
  view_.ShowStatus("Code Protect");
  ArmTimer(kRetryMs);
  state_ = stProtect;
  Step = 0;
  SendCommand(kCmdReadoutProtect);
}

void Sequencer::HandleProtectReply(uint8_t b) {
  if (b != kAck) return;
  if (Step == 0) {
    Step = 1;
  } else {
    state_ = stIdle;
    ProtectDone = true;
    view_.RunEnded({RunOutcome::kDone, 0});
    view_.ShowStatus("Done");
    view_.IncrementCounter();
  }
}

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
    SubStep = 0;
  }
  state_ = stOptionBytes;
  // A frame without an answer within the period is resynchronised and the step read again.
  ArmTimer(kRetryMs);
  switch (SubStep) {
    case 0:
      SendCommand(kCmdReadMemory);
      break;
    case 1:
    case 11:
      SendBlock(IntToHexBE(OptionAddress, 4));
      break;
    case 2:
      ReplyHex.clear();
      bytes_pending_ = 4;
      SendCommand(static_cast<uint8_t>(BytesPending - 1));
      break;
    case 3: {
      const uint32_t value = HexToIntDef(ReplyHex, 0);
      OptionValue = value;
      const uint32_t wanted = (value & OptionAndMask) | OptionOrMask;
      if (wanted == value) {
        ProgramVerifyStep();
      } else {
        OptionValue = wanted;
        SubStep = 10;
        SendCommand(kCmdWriteMemory);
      }
      break;
    }
    case 12:
      SendBlock("03 " + IntToHexLE(OptionValue, 4));
      break;
    default:
      break;
  }
}

void Sequencer::HandleOptionBytesReply(uint8_t b) {
  if (SubStep % 10 < 2) {  // 0, 1, 10, 11: command or address accepted
    if (b == kAck) {
      ++SubStep;
      OptionBytesStep();
    }
  } else if (SubStep == 2) {
    if (b == kAck) {
      // The word follows without a closing ACK. It is not asked for again; a byte of it lost
      // on the line is recovered by the resynchronisation of the next tick.
      ArmTimer(kRetryMs);
      SubStep = 3;
    }
  } else if (SubStep == 12) {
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
  SubStep = 0;
  view_.SetProgressPosition(0);
  view_.SetProgressMax(static_cast<int32_t>(ImageRecords.size()));
  state_ = stProgram;
}

// ---- Go ----

void Sequencer::StartGo() {
  state_ = stGo;
  SubStep = 0;
  ArmTimer(kRetryMs);
  SendCommand(kCmdGo);
}

void Sequencer::HandleGoReply(uint8_t b) {
  if (b == kNack) {
    FinishRun();  // the chip is programmed and verified; it only refuses to jump
  } else if (b == kAck && SubStep == 0) {
    SubStep = 1;
    ArmTimer(kRetryMs);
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
  state_ = stIdle;
  view_.ShowTitle(kAppTitle);
  view_.RunEnded({RunOutcome::kDone, 0});
  view_.ShowStatus("Done");
  view_.IncrementCounter();
}

// ---- Unique ID ----

void Sequencer::StartUniqueId() {
  state_ = stUniqueId;
  unique_id_read_ = 0;
  unique_id_bytes_.clear();
  SubStep = 0;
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
      state_ = stIdle;
      view_.ShowTitle(kAppTitle);
      view_.RunEnded({RunOutcome::kOtherBoard, 0, reason});
      view_.ShowStatus("Error");
      return;
    }
  }
  if (HoldHere()) return;
  BeginProgramming();
  ProgramVerifyStep();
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
    case 0:
      SendCommand(kCmdReadMemory);
      break;
    case 1:
      SendBlock(IntToHexBE(read.address, 4));
      break;
    case 2:
      bytes_pending_ = read.length;
      SendCommand(static_cast<uint8_t>(read.length - 1));
      break;
    default:
      break;
  }
}

void Sequencer::HandleUniqueIdReply(uint8_t b) {
  if (SubStep < 3) {
    if (b == kAck) {
      ++SubStep;
      // After the length's ACK the bytes follow; the period still guards them.
      if (SubStep < 3) UniqueIdStep();
    } else if (b == kNack) {
      // The chip refuses the read (protected, or no such memory): program without the ID.
      unique_id_bytes_.clear();
      FinishUniqueId();
    }
  } else if (BytesPending > 0) {
    unique_id_bytes_.push_back(static_cast<char>(b));
    if (--bytes_pending_ == 0) {
      ++unique_id_read_;
      SubStep = 0;
      UniqueIdStep();
    }
  }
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
  if (SubStep >= kSubRepairCommand) {
    RepairStep();
    return;
  }
  if (SubStep == 0 && damaged_answers_ >= kDamageBeforeSingleRecords &&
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
    case 0: {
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
    case 1:
    case 4:
      SendBlock(IntToHexBE(address, 4));
      ArmForAnswer(5);
      break;
    case 2: {
      std::string block;
      block.reserve(3 + record_data_.size());
      AppendHexByte(block, static_cast<uint8_t>(BytesPending - 1));
      block.push_back(' ');
      block += record_data_;
      SendBlock(block);
      ArmForAnswer(BytesPending + 2, BytesPending);
      break;
    }
    case 3:
      SendCommand(kCmdReadMemory);
      ArmForAnswer(2);
      break;
    case 5:
      // Cleared before sending: a send that throws must not leave an old reply to compare.
      ReplyHex.clear();
      SendCommand(static_cast<uint8_t>(BytesPending - 1));
      ArmForReadAnswer(BytesPending);
      break;
    default:
      if (SubStep < 0) break;
      if (ReplyHex == record_data_) {
        SubStep = 0;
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
        SubStep = 3;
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
        SubStep = 0;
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
  SubStep = kSubRepairCommand;
  RepairStep();
  return true;
}

void Sequencer::RepairStep() {
  ArmTimer(kRetryMs);
  if (SubStep == kSubRepairCommand) {
    SendCommand(SupportedCommands.test(kCmdExtendedErase) ? kCmdExtendedErase : kCmdErase);
    ArmForAnswer(2);
  } else {
    // The answer comes once the pages are erased: the full period guards it.
    SendBlock(repair_list_);
  }
}

void Sequencer::HandleRepairReply(uint8_t b) {
  if (b == kAck) {
    if (SubStep == kSubRepairCommand) {
      TimeAnswer();
      SubStep = kSubRepairList;
      RepairStep();
      return;
    }
    // The pages are erased: everything from their start is written and read back again.
    Step = repair_rewind_;
    SubStep = 0;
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
  if (resent_refused_ || SubStep == 5) {
    StartResync(SubStep == 5 ? Damage::kDamagedAnswer : Damage::kRefused);
    return;
  }
  resent_refused_ = true;
  if (SubStep == 2 && LineBaud != 0) {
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
  SubStep = SubStep < 3 ? 0 : 3;
  ProgramVerifyStep();
}

void Sequencer::HandleProgramReply(uint8_t b) {
  if (refused_wait_) {
    refused_wait_ = false;
    ++damaged_answers_;
    StartResync();
    return;
  }
  if (SubStep >= kSubRepairCommand) {
    HandleRepairReply(b);
    return;
  }
  if (SubStep <= 5 && b == kNack) {
    ProgramFrameRefused();
  } else if (SubStep <= 5 && b != kAck) {
    // Neither ACK nor NACK: the answer was damaged on its way, and whether the chip took the
    // frame is not known. Resynchronised now rather than once the answer is overdue.
    ++damaged_answers_;
    StartResync(Damage::kDamagedAnswer);
  } else if (SubStep < 5) {
    // The answer of a data frame includes the chip's programming time: only the others time
    // the line.
    if (SubStep == 2) {
      resent_refused_ = false;
      TimeWrite(BytesPending);
    } else {
      TimeAnswer();
    }
    ++SubStep;
    ProgramVerifyStep();
  } else if (SubStep == 5) {
    if (b == kAck) {
      TimeAnswer();
      // The data follows without a closing ACK. A byte of it lost on the line leaves the read
      // short: a gap in the stream resynchronises and reads again.
      ArmTimer(LineBaud == 0 ? kRetryMs : ReadRestMs(BytesPending));
      SubStep = 6;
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

// ---- Erase plans ----

std::string Sequencer::BuildEraseList() const {
  return EraseArgumentFor(ChipName, ChipIdHex, Mode == Operation::kErase, SrecFile);
}

}  // namespace velta
