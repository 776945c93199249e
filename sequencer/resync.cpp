// The resynchronisation: a filler burst that brings a bootloader stuck inside a frame back to
// waiting for a command, probes that prove it, and the step resumed from its command byte.
// The burst's length and where the run resumes are planned in resync_plan.h; the waits come
// from answer_timing.h.
#include <algorithm>

#include "answer_timing.h"
#include "sequencer.h"

namespace velta {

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
    mark |= (static_cast<uint64_t>(static_cast<uint32_t>(step_)) << 2) |
            (ProgramStep::WriteDone(sub_step_) ? 1u : 0u) |
            (ProgramStep::Repairing(sub_step_) ? 2u : 0u);
  } else if (state_ == stMemoryRead) {
    mark |= block_index_;
  }
  return mark;
}

uint32_t Sequencer::ResyncMarginMs() const {
  return velta::ResyncMarginMs(answers_timed_, AnswerMarginMs(), resync_margin_ms_);
}

void Sequencer::WidenResyncMargin() {
  if (widened_since_burst_) return;  // one widening for what one burst showed
  widened_since_burst_ = true;
  resync_margin_ms_ = std::min(kRetryMs, 2 * ResyncMarginMs());
}

void Sequencer::StartResync(Damage damage) {
  // Armed at the normal period first: a send that fails leaves no short period behind, and the
  // next tick starts over.
  timer_.Arm(kRetryMs);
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
    timer_.Stop();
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
  const bool reading = State == stProgram && (sub_step_ == ProgramStep::kReadCount ||
                                              sub_step_ == ProgramStep::kReadData);
  resync_data_bytes_ = reading ? BytesPending + 1 : 0;
  late_answer_bytes_ = reading && sub_step_ == ProgramStep::kReadCount ? read_answer_bytes_ : 0;
  const int32_t burst = ResyncBurstBytes(State, sub_step_, damage, full_burst_next_);
  full_burst_next_ = false;
  refused_wait_ = false;
  ++ResyncCount;
  for (int32_t i = 0; i < burst; ++i) {
    line_.WriteByte(ResyncBurstByte(i));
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
  timer_.Arm(ResyncQuietMs());
}

uint32_t Sequencer::ResyncQuietMs() const {
  const uint64_t now = timer_.NowUs();
  const uint64_t rest = burst_end_us_ > now ? burst_end_us_ - now : 0;
  return velta::ResyncQuietMs(rest, answers_timed_, AnswerMarginMs(), resync_margin_ms_);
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
    // The NACKs of the filler pairs are still coming: wait for the line to go quiet. A line
    // that never stops (a chattering target) gets its probe all the same.
    last_reply_us_ = timer_.NowUs();
    if (++resync_replies_ <= 2 * kResyncBurst) timer_.Arm(ResyncQuietMs());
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
    timer_.Arm(ResyncQuietMs());
    return;
  }
  // The probe's NACK times the line as any answer does: a line slower than the margin
  // showed here lengthens it.
  TimeAnswer();
  if (line_late_) {
    // On a line that has answered late, the burst's answers may still be coming, held back
    // behind the probe's: the NACK counts once the line stayed quiet for a margin behind it.
    resync_phase_ = ResyncPhase::kConfirm;
    timer_.Arm(ResyncMarginMs());
    return;
  }
  ResumeAfterResync();
}

void Sequencer::TimeLateAnswer() {
  if (LineBaud == 0) return;
  const uint64_t now = timer_.NowUs();
  // A read's ACK may have waited for its data: the data's wire time is not part of the turn.
  const uint64_t wire = WireUs(uint64_t{late_frame_bytes_} + 1 + late_answer_bytes_, LineBaud);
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
    timer_.Arm(kRetryMs);
    frame_sent_us_ = timer_.NowUs();
    probe_sent_us_ = frame_sent_us_;
    frame_bytes_ = 1;
    line_.WriteByte(kResyncFiller);
    view_.PulseTxLamp();
    resync_phase_ = ResyncPhase::kProbe;
    ++resync_probes_;
    timer_.Arm(answers_timed_ || resync_margin_ms_ > 0 ? ResyncMarginMs() : kResyncQuietMs);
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
    timer_.Arm((State == stProgram || State == stErasing) && answers_timed_ ? ResyncMarginMs()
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
  const ResumePoint at = ResumeAt(State, sub_step_, saw_ack);
  switch (at.step) {
    case Resume::kStartOver:
      // What was erased and written cannot be trusted: the run starts over from the command
      // set. A line whose answers come later than any wait looks the same each time (its late
      // ACK taken for a restarted chip's): after kMaxChipRestarts the run ends instead of
      // starting over forever.
      if (++chip_restarts_ > kMaxChipRestarts) {
        Fail("lost step with the chip: it restarted " + std::to_string(chip_restarts_) +
             " times in this run, or its answers come later than " +
             std::to_string(kRetryMs / 1000) + " s");
        timer_.Stop();
        return;
      }
      StartGet();
      break;
    case Resume::kGet:
      StartGet();
      break;
    case Resume::kGetId:
      StartGetId();
      break;
    case Resume::kUnprotect:
      StartUnprotect();
      break;
    case Resume::kErase:
      StartErase();
      break;
    case Resume::kOptionWord:
      sub_step_ = at.sub_step;
      OptionBytesStep();
      break;
    case Resume::kProgram:
      sub_step_ = at.sub_step;
      ProgramVerifyStep();
      break;
    case Resume::kProtect:
      StartProtect();
      break;
    case Resume::kMemoryRead:
      sub_step_ = at.sub_step;
      MemoryReadStep();
      break;
    case Resume::kGo:
      if (++go_tries_ > 2) {
        FinishRun();
      } else {
        StartGo();
      }
      break;
    case Resume::kUniqueId:
      // The ID is worth a few tries, never the run.
      if (++unique_id_tries_ > 2) {
        FinishUniqueId();
      } else {
        StartUniqueId();
      }
      break;
    case Resume::kNothing:
      break;
  }
}

}  // namespace velta
