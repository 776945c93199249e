#include "sequencer.h"

#include <algorithm>
#include <string_view>

#include "address_text.h"
#include "answer_timing.h"
#include "convert.h"

namespace velta {
namespace {

// Room for the longest reply text: 256 bytes as spaced hex (a Get or Get ID reply holds at most
// 256 bytes packed, a record at most 250 spaced). Reserved once, so collecting a reply
// allocates nothing per byte.
constexpr size_t kReplyHexCapacity = 3 * 256;
constexpr size_t kRecordDataCapacity = 3 * 256;

}  // namespace

Sequencer::Sequencer(SequencerLine& line, SequencerView& view, RetryTimer& timer,
                     const std::vector<std::string>& ImageRecords, const TSrecFile& SrecFile)
    : ImageRecords(ImageRecords), SrecFile(SrecFile), line_(line), view_(view), timer_(timer) {
  ReplyHex.reserve(kReplyHexCapacity);
  ChipIdHex.reserve(16);
  record_data_.reserve(kRecordDataCapacity);
  frame_.reserve(kRecordDataCapacity);
  read_backs_.last.reserve(kReplyHexCapacity);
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
  for (uint8_t b : CommandFrame(code)) line_.WriteByte(b);
  view_.PulseTxLamp();
}

void Sequencer::SendBlock(const std::string& text) {
  view_.PulseTxLamp();
  frame_sent_us_ = timer_.NowUs();
  frame_.clear();
  AppendBlockFrame(text, frame_);
  frame_bytes_ = static_cast<uint32_t>(frame_.size());
  for (char b : frame_) line_.WriteByte(static_cast<uint8_t>(b));
}

bool Sequencer::CollectReply(uint8_t b) {
  if (step_ == 0) {
    if (b == kAck) {
      step_ = 1;
      TimeAnswer();
    }
    ReplyHex.clear();
    return false;
  }
  if (step_ == 1) {
    reply_end_ = static_cast<int32_t>(b) + 2;
    step_ = 2;
    return false;
  }
  if (step_ <= reply_end_) {
    AppendHexByte(ReplyHex, b);
    ++step_;
    return false;
  }
  return b == kAck;
}

void Sequencer::SendReadFrame(uint32_t address, uint32_t length) {
  switch (sub_step_) {
    case ReadStep::kCommand:
      SendCommand(kCmdReadMemory);
      break;
    case ReadStep::kAddress:
      SendBlock(IntToHexBE(address, 4));
      break;
    case ReadStep::kCount:
      bytes_pending_ = length;
      SendCommand(static_cast<uint8_t>(length - 1));
      break;
    default:
      break;
  }
}

Sequencer::ReadByte Sequencer::TakeReadByte(uint8_t b, std::string& data) {
  if (sub_step_ != ReadStep::kData) {
    if (b == kNack) return ReadByte::kRefused;
    if (b != kAck) return ReadByte::kIgnored;
    sub_step_ = ReadStep::AfterAck(sub_step_);
    return sub_step_ == ReadStep::kData ? ReadByte::kDataFollows : ReadByte::kNextFrame;
  }
  // The data comes without a closing ACK: every byte of it is data, 79 and 1F included.
  if (bytes_pending_ == 0) return ReadByte::kIgnored;
  data.push_back(static_cast<char>(b));
  return --bytes_pending_ == 0 ? ReadByte::kComplete : ReadByte::kData;
}

void Sequencer::EndRun(const RunOutcome& outcome) {
  state_ = stIdle;
  view_.ShowTitle(kAppTitle);
  view_.RunEnded(outcome);
  if (outcome.kind == RunOutcome::kDone) {
    ShowStep(RunPhase::kDone);
    view_.IncrementCounter();
  } else {
    ShowStep(RunPhase::kError);
  }
}

void Sequencer::Fail(const std::string& reason) {
  FailureText = reason;
  EndRun({RunOutcome::kFailed, 0, reason});
}

void Sequencer::ShowStep(RunPhase phase, std::optional<uint32_t> address) {
  std::string text = RunPhaseWord(phase);
  if (address) {
    text += ' ';
    text += HexText(*address);
  }
  view_.ShowStatus(phase, text);
}

void Sequencer::SetProgressMax(int32_t n) {
  progress_max_ = std::max(n, 0);
  progress_position_ = std::clamp(progress_position_, 0, progress_max_);
  view_.SetProgressMax(n);
}

void Sequencer::SetProgressPosition(int32_t n) {
  progress_position_ = std::clamp(n, 0, progress_max_);
  view_.SetProgressPosition(n);
}

uint32_t Sequencer::AnswerMs(uint32_t frame_bytes, uint32_t programmed_bytes) const {
  return velta::AnswerMs(LineBaud, frame_bytes, programmed_bytes, ProgramUsPerByte(),
                         AnswerMarginMs());
}

uint32_t Sequencer::ProgramUsPerByte() const {
  return velta::ProgramUsPerByte(program_us_per_byte_);
}

void Sequencer::TimeWrite(uint32_t bytes) {
  awaiting_resumed_answer_ = false;
  if (LineBaud == 0 || bytes == 0) return;
  const uint64_t turn =
      TurnUs(frame_sent_us_, timer_.NowUs(), WireUs(uint64_t{frame_bytes_} + 1, LineBaud));
  program_us_per_byte_ = std::max(program_us_per_byte_, WriteUsPerByte(turn, bytes));
}

uint32_t Sequencer::AnswerMarginMs() const {
  return velta::AnswerMarginMs(answers_timed_, longest_turn_us_, late_turn_us_);
}

void Sequencer::TimeAnswer() {
  // An answer to a frame of the step: a resumed step is in step again.
  if (!Resyncing()) awaiting_resumed_answer_ = false;
  // Without the line's speed the wire time is unknown, and so is the turn.
  if (LineBaud == 0) return;
  const uint64_t turn =
      TurnUs(frame_sent_us_, timer_.NowUs(), WireUs(uint64_t{frame_bytes_} + 1, LineBaud));
  if (!answers_timed_ || turn > longest_turn_us_) longest_turn_us_ = turn;
  answers_timed_ = true;
}

void Sequencer::ArmForAnswer(uint32_t frame_bytes, uint32_t programmed_bytes) {
  if (LineBaud != 0) timer_.Arm(AnswerMs(frame_bytes, programmed_bytes));
}

void Sequencer::ArmForReadAnswer(uint32_t data_bytes) {
  // Lines that pass answers on in packets (serial device servers, Bluetooth links, packetising
  // converters) hand over the count's ACK only together with the data behind it: the ACK is
  // awaited for the wire time of the whole answer.
  read_answer_bytes_ = data_bytes;
  ArmForAnswer(2 + data_bytes);
}

uint32_t Sequencer::ReadRestMs(uint32_t bytes) const {
  return velta::ReadRestMs(bytes, LineBaud, answers_timed_, AnswerMarginMs());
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
        ++RetryCount;
        sub_step_ = ProgramStep::kWriteCommand;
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
      if (progress_position_ < progress_max_) SetProgressPosition(progress_position_ + 1);
      // A refused erase list, or an answer lost on the line, is retried with a fresh erase.
      if (erase_refused_ || ++erase_ticks_ >= kEraseAnswerTicks) StartResync();
      break;
    default:
      break;  // stIdle: nothing is repeated
  }
}

}  // namespace velta
