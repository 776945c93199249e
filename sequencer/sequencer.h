// The bootloader sequencer: the state machine that drives one programming run against the ROM
// USART bootloader of an STM32 chip, from the first sync byte to the last verified record.
//
// It is purely reactive. Three things move it: a received byte (DispatchByte, called by the
// receive pump once per byte in arrival order), a tick of the retry timer (tTimerTimer, called
// by the timer's owner; each step arms the period it waits for: kRetryMs, a frame's answer
// time, or a resynchronisation's quiet period) and Start (called by the owner's link once the
// port is open). The run's state changes only through the sequencer's own functions; its owner
// reads State and the other public fields, and stops a run with Idle. Every step writes its
// frame through SequencerLine and returns at once; nothing waits. The answer is handled byte by
// byte, and the handler of an answer's last byte starts the next step within the same call.
//
// The machine is one class over several files, one job each: sequencer.cpp (entry points,
// dispatch, the tick, wire primitives, answer timing, the endings), commands.cpp (connect,
// identify, unprotect, erase, protect, Go), option_word.cpp, unique_id_step.cpp, program.cpp
// (writes, read-backs, page repairs), resync.cpp and operations.cpp (info, read, verify). Its
// decisions that need no state of the run are pure units: protocol.h (bytes, frames, states
// and named sub-steps), answer_timing.h, resync_plan.h and read_back.h.
//
// Errors thrown by SequencerLine::WriteByte are not caught: they leave the handler that sent,
// with State and the timer as they were just before the send (every starter arms the timer
// before it writes), so the next tick tries the step again.
//
// Not thread-safe: every call comes from the user-interface thread, one event at a time.
#pragma once

#include <bitset>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "answer_timing.h"
#include "protocol.h"
#include "read_back.h"
#include "resync_plan.h"
#include "sequencer_io.h"
#include "srec_file.h"

namespace velta {

// What a run does once the chip is identified. Programming is the window's run; the others
// are the engineer's commands and share its connect, framing, retry and resynchronisation.
enum class Operation : uint8_t {
  kProgram,    // erase, program and read back every record
  kInfo,       // read-out protection state, unique ID and option word
  kRead,       // memory from ReadStart, ReadLength bytes, into ReadData
  kVerify,     // read back every record and compare, writing and erasing nothing
  kErase,      // erase the whole flash (mass erase, or every page or sector of a plan)
  kUnprotect,  // Readout Unprotect, which erases the flash
};

// One Read Memory of an operation: `length` bytes (1 to 256) from `address`.
struct MemoryBlock {
  enum class Use : uint8_t {
    kProbe,       // a first read that only proves reads are allowed
    kUniqueId,    // part of the unique ID
    kOptionWord,  // the option-byte word
    kData,        // read's output
    kVerify,      // compared with `expected`
  };
  uint32_t address = 0;
  uint32_t length = 0;
  Use use = Use::kData;
  std::string expected;  // kVerify: the image's bytes
};

// Ticks in stErasing without the erase's answer before the erase is given up and started again:
// longer than any sector or mass erase takes.
inline constexpr int32_t kEraseAnswerTicks = 60;
// Writes are no longer joined once the run has seen at least this many damaged answers (frames
// refused or unanswered, read-backs that differed while programming) and more than one for
// every two writes verified: each record is then written and read back alone for the rest of
// the run. A longer frame is damaged more often (at 0.2 % of bytes, six in ten 256-byte
// writes with their read-backs against one in four 64-byte ones) and each damage costs the
// whole frame again; below about one damage in two writes the joined frames are still faster.
inline constexpr int32_t kDamageBeforeSingleRecords = 6;
// Ticks in stUnprotectSync and stOptionSync without the sync byte's ACK before the bootloader
// is resynchronised: an ACK lost on the line leaves a chip that is synchronised already and
// takes every later sync byte as the start of a command.
inline constexpr int32_t kSyncAnswerTicks = 3;
// Page repairs in one run, after which the start-over rules apply.
inline constexpr int32_t kMaxPageRepairs = 16;
// Refusals and damaged answers of one repair's erase before the run starts over instead.
inline constexpr int32_t kMaxPageRepairTries = 4;
// Resynchronisations that go wrong double the wait of the next, from the answer margin (at
// least kMinAnswerMarginMs) up to kRetryMs, so a line late by less than kRetryMs is back in step
// within about log2(kRetryMs / kMinAnswerMarginMs) + 2 of them (8). Once the wait is kRetryMs,
// this many more in a row that leave the run where it was, the chip answering, end the run in
// "Error": a line whose answers come later than kRetryMs, or one that damages every frame.
inline constexpr int32_t kMaxResyncsWithoutProgress = 6;
inline constexpr uint64_t kNoProgressMark = ~uint64_t{0};
// Times one run starts over because the chip answered a filler with ACK (it restarted, or
// another board is on the line), after which it ends in "Error" instead: a board that restarts
// this often is not one to count, and a line whose answers come later than kRetryMs looks the
// same.
inline constexpr int32_t kMaxChipRestarts = 8;
// Answers that came after their time ran out and may lengthen the answer margin in one run.
inline constexpr int32_t kMaxLateAnswers = 4;
// Resynchronisations in a row that find the run where it was, the chip answering, after which
// the run takes its line for one that answers late (see Sequencer::line_late_).
inline constexpr int32_t kStuckResyncsLate = 4;
// Bytes a burst's quiet period must bring before their timing can show a line faster than its
// speed (see Sequencer::line_outruns_baud_): more than the few answers of a short burst.
inline constexpr int32_t kOutrunReplies = 16;
// The erase progress bar counts seconds up to this value.
inline constexpr int32_t kEraseProgressMax = 15;

// The application's title outside of programming.
inline constexpr const char* kAppTitle = "Velta Programmer";

class Sequencer {
 public:
  // All five references must outlive the sequencer. ImageRecords and SrecFile belong to the
  // owner (the window, a production port) and are only read; they may be reloaded between runs
  // and, during the hold before programming, changed.
  Sequencer(SequencerLine& line, SequencerView& view, RetryTimer& timer,
            const std::vector<std::string>& ImageRecords, const TSrecFile& SrecFile);

  Sequencer(const Sequencer&) = delete;
  Sequencer& operator=(const Sequencer&) = delete;

  // ---- Entry points ----

  // A new run on a line of `line_baud` baud (0: unknown): from stIdle to the sync step with
  // the screen reset (StartConnect(true)); after a run that Idle cut short, the sync step
  // resynchronises first.
  void Start(uint32_t line_baud);
  // Ends the run where it is: bytes and ticks are ignored until the next Start. A run cut short
  // this way may leave the chip inside a frame; the next Start allows for that.
  void Idle();
  // Data bytes the read-back of the write in hand (or of the option word) still expects; 0 in
  // every other state (the reads of the unique ID and of operations are short or paced by
  // their own frames). The link may let that many bytes gather before it reads the port.
  uint32_t BytesAwaited() const;

  // One received byte, in arrival order. stIdle (and any value outside SequencerState)
  // ignores it.
  void DispatchByte(uint8_t b);
  // One tick of the retry timer: the answer of the current step is overdue. The sync states
  // send their byte again (and resynchronise now and then), stErasing counts the erase's
  // seconds (and erases again after a refused list or kEraseAnswerTicks), a resynchronisation
  // takes its next step, a refused write waits out its quiet period and is written again,
  // stIdle does nothing, and every other state resynchronises and repeats its step.
  void tTimerTimer();
  // A resynchronisation is under way: bytes and ticks go to it (resync.cpp).
  bool Resyncing() const { return resync_phase_ != ResyncPhase::kNone; }

  // ---- Erase plans ----
  // The Extended Erase argument as spaced hex without checksum: "FF FF" (mass erase), or the
  // entry count - 1 and the sector or page numbers chosen by ChipName over SrecFile's range
  // (EraseArgumentFor in erase_plans.h).
  std::string BuildEraseList() const;

  // ---- Fields (the run's state, readable by the owner) ----

  const std::vector<std::string>& ImageRecords;  // records to program; owned by the owner
  const TSrecFile& SrecFile;                     // page store of the image; owned by the owner

  const uint8_t& State = state_;  // a SequencerState; changed by Start, Idle and the run
  // stGetVersion, stGetId: the collector's byte counter. stUnprotect, stProtect: 1 once the
  // first ACK came. stProgram: index in ImageRecords of the record in hand. Other states do
  // not use it.
  const int32_t& Step = step_;
  // The frame in hand of a state that sends several: a ProgramStep (stProgram), an OptionStep
  // (stOptionBytes), a ReadStep (stUniqueId, stMemoryRead) or a GoStep (stGo); see protocol.h.
  const int32_t& SubStep = sub_step_;
  std::string ChipIdHex;       // Get ID data as packed hex, e.g. "0410"
  std::string ChipName;        // catalogue name of ChipIdHex, "Unsupported" when unknown
  uint32_t OptionAddress = 0;  // option-byte word to enforce; 0 = none
  uint32_t OptionAndMask = 0;
  uint32_t OptionOrMask = 0;
  uint32_t OptionValue = 0;            // the word as read, then the word to write
  int32_t BootloaderVersion = 0;       // version byte of the Get reply, 0 to 255
  std::bitset<256> SupportedCommands;  // command codes listed in the Get reply
  // Reply bytes as hex: packed for Get/Get ID and the option word (most significant first),
  // spaced ("11 22 33") for a record's read-back.
  std::string ReplyHex;
  // stProgram: data byte count of the write in hand, then while reading back the bytes still
  // expected. stOptionBytes, stUniqueId, stMemoryRead: bytes of the read still expected.
  const uint32_t& BytesPending = bytes_pending_;
  // Flash write granule of the chip in hand (from Get ID): each record is widened with the
  // image's own bytes to start and end on a multiple of it.
  uint32_t WriteGranule = 1;
  // Set by the owner before Start: read the chip's unique ID before programming (after any
  // unprotect, when reads are allowed). The window leaves it off unless it logs runs.
  bool ReadUniqueId = false;
  // The unique ID of the chip in hand as 24 lower-case hex digits (word 0 first, each word as
  // memory holds it); empty when not read, refused, or the chip has none.
  std::string UniqueIdHex;
  // Set by the owner before Start: a unique ID read after the chip restarted that differs from
  // the one read earlier in the run is another board, put on the line after this run's board
  // was taken away. The run then ends (RunOutcome::kOtherBoard, "Error") keeping the first
  // board's UniqueIdHex, instead of programming the other board under this run. Off: the run
  // goes on with whichever board answers.
  bool EndOnOtherBoard = false;
  // Set by the owner before Start: records that continue each other at the next address are
  // written and read back together up to this many bytes (at most 256, the protocol's limit;
  // an S3 line carries at most 250). 0: each record alone. A run on a damaging line stops
  // joining (kDamageBeforeSingleRecords).
  uint32_t MaxWriteBytes = 0;
  // The line's speed in baud, given to Start. Frames of memory reads and writes then wait only
  // as long as their answer can take (kAnswerMarginMs); 0 (unknown): every frame waits the
  // full retry period.
  const uint32_t& LineBaud = line_baud_;
  // Set by the owner before Start: the run stops before its first write (after erase, option
  // word and unique ID) with the retry timer stopped, until the owner calls ReleaseHold. The
  // owner finishes the records meanwhile (a serial number that comes later); the progress
  // maximum is taken from ImageRecords after the hold.
  bool HoldBeforeProgramming = false;
  // Clears HoldBeforeProgramming and, when the run waits at the hold, starts programming.
  void ReleaseHold();
  // The run waits at the hold.
  bool Held() const { return held_; }
  // Set by the owner before Start: start the firmware with Go after a verified run.
  bool GoAfterProgramming = false;
  uint32_t GoAddress = 0x08000000;
  // The chip acknowledged the Go of this run.
  bool GoStarted = false;

  // Set by the owner before Start: what the run does once the chip is identified.
  Operation Mode = Operation::kProgram;
  // Set by the owner before Start: Readout Protect once every record is verified; the run is
  // "Done" only when the chip acknowledged it. Not with GoAfterProgramming: a protected chip
  // refuses Go.
  bool ProtectAfterProgramming = false;
  // The chip acknowledged Readout Protect in this run.
  bool ProtectDone = false;
  // kRead: the range, set by the owner before Start. Unset: the flash base and size of the
  // chip catalogue.
  std::optional<uint32_t> ReadStart;
  std::optional<uint32_t> ReadLength;
  // kRead: the bytes read, in address order; complete when the run is "Done".
  std::string ReadData;
  // kRead: the range actually read (the catalogue's where the owner set none).
  uint32_t ReadAddress = 0;
  // kInfo: the chip refused Read Memory (read-out protection is on).
  bool ReadoutProtected = false;
  // kInfo: the option-byte word as read (least significant byte first in memory), when the
  // catalogue knows its address and the chip gave it.
  std::optional<uint32_t> OptionWordRead;
  // kVerify: bytes compared, bytes that differ and the lowest differing address.
  uint64_t VerifiedBytes = 0;
  uint64_t DifferingBytes = 0;
  uint32_t FirstDifference = 0;
  // Filler bursts sent in this run (resynchronisations).
  int32_t ResyncCount = 0;
  // Frames of a write or read-back sent again in this run without a resynchronisation: a frame
  // the chip refused, a read-back asked for again, a write after its read-back differed.
  int32_t RetryCount = 0;
  // Why the run ended in "Error", for the operations and checks that say more than a
  // read-back difference; empty otherwise.
  std::string FailureText;

 private:
  // Tests put the sequencer in one state directly (tests/support/sequencer_access.h).
  friend struct SequencerTestAccess;

  // ---- Wire primitives: sequencer.cpp ----

  // code, code XOR FF, then one tx pulse.
  void SendCommand(uint8_t code);
  // One tx pulse, then the block frame of `text` (AppendBlockFrame).
  void SendBlock(const std::string& text);
  // Collector for replies "ACK, N, N+1 data bytes, ACK". The caller zeroes Step before it
  // sends the command; the first ACK is timed. Gives true on the closing ACK, with ReplyHex
  // holding the data as packed hex; each further ACK gives true again.
  bool CollectReply(uint8_t b);
  // One Read Memory, at SubStep (ReadStep), of `length` bytes (1 to 256) at `address`: sends
  // the command, the address, or the count (which sets BytesPending to `length`); nothing
  // while the data streams in.
  void SendReadFrame(uint32_t address, uint32_t length);
  // What a received byte did to the Read Memory in hand.
  enum class ReadByte : uint8_t {
    kIgnored,      // nothing: neither ACK nor NACK to a frame, or no data expected
    kNextFrame,    // the command or address was acknowledged: SubStep is the next frame's
    kDataFollows,  // the count was acknowledged: the data comes next, without a closing ACK
    kRefused,      // a frame was answered with NACK
    kData,         // a data byte, appended; more to come
    kComplete,     // the last data byte, appended
  };
  // A received byte of the Read Memory in hand; data bytes are appended to `data`. The one
  // reader of the unique ID, the option word and the blocks of an operation.
  ReadByte TakeReadByte(uint8_t b, std::string& data);
  // The step of a command answered by ACK: the application's title, the status of `phase`,
  // the full period, `state` with Step 0, then the command `code`.
  void StartCommand(uint8_t state, RunPhase phase, uint8_t code);
  // The status line: the word of `phase`, then the address in hand when given (0x%08X).
  void ShowStep(RunPhase phase, std::optional<uint32_t> address = std::nullopt);
  // The progress bar. The sequencer keeps its range and position (the position held within
  // 0..max, as a bar shows it) and tells the view; it never reads them back from the view.
  void SetProgressMax(int32_t n);
  void SetProgressPosition(int32_t n);

  // ---- Answer timing: sequencer.cpp (the arithmetic is in answer_timing.h) ----
  // How long a frame of `frame_bytes` may wait for its one-byte answer when the chip programs
  // `programmed_bytes` before it answers: kRetryMs when LineBaud is unknown.
  uint32_t AnswerMs(uint32_t frame_bytes, uint32_t programmed_bytes = 0) const;
  // The margin an answer gets beyond its wire and programming time: kAnswerMarginMs until an
  // answer was timed in this run, then from the longest turn timed (see kAnswerMarginMs).
  uint32_t AnswerMarginMs() const;
  // The programming time per byte an answer time allows for (kProgramUsPerByteBound).
  uint32_t ProgramUsPerByte() const;
  // The ACK of a write's data of `bytes` bytes came: its time per byte joins the run's longest.
  void TimeWrite(uint32_t bytes);
  // An ACK came for the frame sent last, which the chip answers without programming: its turn
  // (the time since the frame was handed to the line, less the wire time of frame and ACK)
  // joins the run's longest.
  void TimeAnswer();
  // After a frame whose step armed the full period before sending it: the period becomes the
  // frame's answer time when LineBaud is known. A send that throws leaves the full period.
  void ArmForAnswer(uint32_t frame_bytes, uint32_t programmed_bytes = 0);
  // After the count frame of a read of `data_bytes`: its ACK may come only with the data.
  void ArmForReadAnswer(uint32_t data_bytes);
  // How long the rest of a read, `bytes` still expected, may take before a byte of it counts
  // as lost (velta::ReadRestMs).
  uint32_t ReadRestMs(uint32_t bytes) const;

  // ---- The endings of a run: sequencer.cpp ----
  // Ends the run in "Error" with FailureText set to `reason`.
  void Fail(const std::string& reason);
  // Every ending of a run: stIdle, the application's title, the outcome to the view, then
  // "Done" (and the counter) or "Error".
  void EndRun(const RunOutcome& outcome);

  // ---- Connect and identify (stConnect, stGetVersion, stGetId): commands.cpp ----
  // Sync step. With reset_view: shows "Connecting", clears device and version, enters
  // stConnect, zeroes the progress bar and forgets what the last run learned. Both forms arm
  // the timer and send 7F. Without reset_view the caller has set State (stUnprotectSync or
  // stOptionSync) and the screen is left alone.
  void StartConnect(bool reset_view);
  void HandleSyncReply(uint8_t b);
  void StartGet();
  void HandleGetReply(uint8_t b);
  void StartGetId();
  void HandleGetIdReply(uint8_t b);

  // ---- Unprotect, erase, protect (stUnprotect to stErasing, stProtect): commands.cpp ----
  void StartUnprotect();
  void HandleUnprotectReply(uint8_t b);
  void HandleUnprotectSyncReply(uint8_t b);
  void StartErase();
  void HandleEraseCommandReply(uint8_t b);
  void HandleEraseReply(uint8_t b);
  void StartProtect();
  void HandleProtectReply(uint8_t b);

  // ---- Option-byte word (stOptionBytes, stOptionSync): option_word.cpp ----
  // Sets OptionAddress, OptionAndMask and OptionOrMask from ChipIdHex (chip catalogue).
  void OptionByteTarget();
  void OptionBytesStep();
  void HandleOptionBytesReply(uint8_t b);
  void HandleOptionSyncReply(uint8_t b);

  // ---- Unique ID (stUniqueId, only with ReadUniqueId): unique_id_step.cpp ----
  // Reads the chip's 96-bit unique ID where the chip keeps one, then programs. A refused or
  // unanswered read leaves UniqueIdHex empty; it never fails the run.
  void StartUniqueId();
  void UniqueIdStep();
  void HandleUniqueIdReply(uint8_t b);
  // Ends the unique-ID step (with or without the ID) and starts programming.
  void FinishUniqueId();

  // ---- Go (stGo, only with GoAfterProgramming): commands.cpp ----
  // After the last record verified: Go to GoAddress so that the new firmware starts, then
  // "Done". A refused Go still ends in "Done" (the chip is programmed), with GoStarted false.
  void StartGo();
  void HandleGoReply(uint8_t b);
  void FinishRun();

  // ---- Operations other than programming (stMemoryRead and hooks): operations.cpp ----
  // Starts the operation of Mode once the chip is identified.
  void StartOperation();
  // Sends the frame of SubStep for the block in hand, or ends the operation after the last.
  void MemoryReadStep();
  void HandleMemoryReadReply(uint8_t b);
  // The chip answered a frame of the block in hand with NACK: asked again once, then the
  // block is left out (kInfo) or the operation fails.
  void BlockRefused();
  // The blocks of the operation of Mode for the chip in hand; false with FailureText set when
  // the operation cannot run on it.
  bool PlanReads();
  // Ends the run in "Error" when the bytes from `first` up to `end` do not lie in the flash of
  // the chip in hand (a chip the catalogue has no flash for passes); true when they do.
  bool FitsFlash(const std::string& what, uint32_t first, uint64_t end);
  // The image's records (ImageRecords) fit the flash of the chip in hand; see FitsFlash.
  bool ImageFitsFlash();
  // The block in hand is complete in block_bytes_.
  void MemoryBlockDone();
  // After the last block: "Done", or "Error" for a verify that found differences.
  void FinishOperation();

  // ---- Program and verify (stProgram): program.cpp ----
  void ProgramVerifyStep();
  // Finds the S3 record at or after Step (skipping other lines by moving Step). On success
  // gives its address and data text ("11 22 33 44") and sets BytesPending to its data byte
  // count; gives false with BytesPending 0 when no record is left.
  bool NextRecord(uint32_t& address, std::string& data);
  void HandleProgramReply(uint8_t b);
  // The read-back in hand (ReplyHex) of the write in hand at `address` differs from it, and
  // the tally holds it: read again, repair, start over, write again or end (read_back.h).
  void JudgeReadBack(uint32_t address);
  // The page repair of the write in hand at `address` (PlanPageRepair), unless the run's
  // earlier repairs rule one out.
  std::optional<PageRepairPlan> PlanRepair(uint32_t address) const;
  void StartPageRepair(PageRepairPlan plan);
  void RepairStep();
  void HandleRepairReply(uint8_t b);
  // A frame refused in stProgram: sent again at once the first time (the chip answered NACK at
  // the end of the frame and waits for a command), resynchronised the second.
  void ProgramFrameRefused();
  // Widens the record in hand (address, record_data_, BytesPending) to WriteGranule
  // (write_plan::AlignRecord).
  void AlignRecord(uint32_t& address);
  // Step 0, the progress bar and stProgram: programming starts with the first record.
  void BeginProgramming();
  // Stops at the hold before programming when the owner asked for one; true when held.
  bool HoldHere();
  // The next joined record from Step on, up to `join_limit` bytes (see NextRecord and
  // write_plan::NextRecordJoined).
  bool NextRecordJoined(uint32_t& address, std::string& data, uint32_t join_limit);

  // ---- Resynchronisation before a retry: resync.cpp ----
  // What went wrong with the frame in hand; it decides the burst's length (resync_plan.h).
  using Damage = velta::Damage;
  // Starts the filler burst. Bytes received meanwhile go to HandleResyncReply, ticks to
  // ResyncTick; the step of State is started again once the bootloader is back at a command.
  void StartResync(Damage damage = Damage::kNoAnswer);
  void HandleResyncReply(uint8_t b);
  void ResyncTick();
  // Starts the step of State again from its command byte.
  void ResumeAfterResync();
  // How long the line must stay quiet before a probe: the rest of the burst's wire time and the
  // answer margin once answers were timed, kResyncQuietMs before.
  uint32_t ResyncQuietMs() const;
  // The first byte after a burst that followed an overdue answer was an ACK: that answer,
  // late; its delay becomes a floor of the answer margin (late_turn_us_).
  void TimeLateAnswer();
  // Where the run stands, to tell a resynchronisation that brought it further from one that
  // did not.
  uint64_t ProgressMark() const;
  // How long a resynchronisation waits for the line to go quiet and for a probe's NACK:
  // the answer margin, or longer once resynchronisations went wrong (resync_margin_ms_).
  uint32_t ResyncMarginMs() const;
  // Doubles the resynchronisation's margin, up to the retry period; once for each burst.
  void WidenResyncMargin();
  // The wire time of `bytes` at LineBaud: the soonest a frame and its answer of that many bytes
  // can make the round trip; 0 on a line that outruns its speed (line_outruns_baud_).
  uint64_t ReachUs(uint64_t bytes) const;

  // ---- The run's state ----

  uint8_t state_ = stIdle;
  int32_t step_ = 0;       // Step
  int32_t sub_step_ = 0;   // SubStep
  int32_t reply_end_ = 0;  // last Step value that still counts as a reply's data (N + 2)
  uint32_t bytes_pending_ = 0;
  uint32_t line_baud_ = 0;
  // The progress bar as last told to the view; a bar starts at 0..100, position 0.
  int32_t progress_max_ = 100;
  int32_t progress_position_ = 0;

  enum class ResyncPhase : uint8_t {
    kNone,
    kQuiet,  // fillers sent; waiting for the line to go quiet
    kProbe,  // a single probe sent; waiting for its NACK
    // The probe's NACK came on a line that has answered late: the line must stay quiet for a
    // margin more, or the NACK was a straggler of the burst's answers, not the probe's.
    kConfirm,
  };
  ResyncPhase resync_phase_ = ResyncPhase::kNone;
  int32_t resync_probes_ = 0;    // probes sent in this resynchronisation
  int32_t resync_replies_ = 0;   // bytes that extended the quiet period
  bool resync_saw_ack_ = false;  // an ACK came back during this resynchronisation
  // Bytes at the start of this resynchronisation that may still be the data of a read whose
  // answer was damaged: an 0x79 among them is data, not a restarted chip's ACK.
  uint32_t resync_data_bytes_ = 0;
  // When the filler burst is out on the line (RetryTimer::NowUs).
  uint64_t burst_end_us_ = 0;
  bool full_burst_next_ = false;  // the last bursts' probes went unanswered: the next is whole
  uint64_t probe_sent_us_ = 0;    // when the last probe was handed to the line
  // The margin of the quiet period and the probes once resynchronisations went wrong (a probe
  // answered by an earlier reply, a resumed step that went wrong at once, probes unanswered):
  // doubled each time up to the retry period, so that a line whose answers come late by any
  // time below that gets back in step; back to 0 (the answer margin alone) once the run moved
  // on.
  uint32_t resync_margin_ms_ = 0;
  // Resynchronisations in a row at the longest wait, each after the chip answered, that found
  // the run no further than before; the run ends at kMaxResyncsWithoutProgress.
  int32_t resyncs_without_progress_ = 0;
  uint64_t progress_mark_ = kNoProgressMark;  // ProgressMark at the last resynchronisation
  int32_t chip_restarts_ = 0;                 // times this run started over for an ACK to a filler
  bool heard_since_burst_ = false;            // a byte came since the last burst
  bool widened_since_burst_ = false;          // resync_margin_ms_ was doubled since the last burst
  // A resynchronisation resumed the step and its first answer has not come yet.
  bool awaiting_resumed_answer_ = false;
  // The first byte of this resynchronisation may be the overdue answer: the frame it answers
  // (when sent, its bytes) and, for a read's count, the data that may have held it back.
  bool late_answer_watch_ = false;
  uint64_t late_frame_sent_us_ = 0;
  uint32_t late_frame_bytes_ = 0;
  uint32_t late_answer_bytes_ = 0;
  uint32_t read_answer_bytes_ = 0;  // data bytes of the read whose count was sent last
  // This run's line has answered late (an overdue answer came, a NACK came out of its time, a
  // byte came before a resumed frame could be answered, probes went unanswered twice after the
  // chip answered): a probe's NACK is taken only after the line stayed quiet behind it, and
  // resynchronisations that go wrong widen the next one's wait.
  bool line_late_ = false;
  bool cut_mid_run_ = false;  // Idle ended a run that was still working
  // The fillers of a burst in this run were answered, to the last, well before the burst could
  // have crossed the line at LineBaud: the line does not run at that speed (a pseudo-terminal,
  // a simulator that takes no wire time). A byte's arrival then cannot show that it came before
  // the frame in hand could have been answered (ReachUs).
  bool line_outruns_baud_ = false;
  uint64_t burst_start_us_ = 0;  // when the burst of this resynchronisation was handed over
  uint64_t last_reply_us_ = 0;   // when the last byte of its quiet period came
  // Resynchronisations of this run whose probes went unanswered after the chip answered.
  int32_t probes_unanswered_ = 0;
  // The longest delay of an answer that came after its time ran out (us; 0: none), and how
  // many such raised it in this run (at most kMaxLateAnswers).
  uint64_t late_turn_us_ = 0;
  int32_t late_answers_ = 0;
  int32_t stuck_resyncs_ = 0;  // resynchronisations in a row without progress, the chip answering
  // The last frame handed to the line: when (RetryTimer::NowUs) and how many bytes.
  uint64_t frame_sent_us_ = 0;
  uint32_t frame_bytes_ = 0;
  // The longest turn of the chip timed in this run (microseconds); meaningful when
  // answers_timed_.
  uint64_t longest_turn_us_ = 0;
  bool answers_timed_ = false;
  uint32_t program_us_per_byte_ = 0;  // longest write answer per byte timed; 0: none yet
  // stProgram: the frame in hand was sent again after a NACK (cleared once the write's data or
  // the read-back is through).
  bool resent_refused_ = false;
  // stProgram: a refused data frame waits for the line to stay quiet before it is sent again.
  bool refused_wait_ = false;
  int32_t writes_verified_ = 0;  // writes read back equal in this run
  int32_t erase_ticks_ = 0;      // ticks seen in stErasing without the erase's answer
  bool erase_refused_ = false;   // stErasing: the erase list was answered with NACK
  bool unique_id_done_ = false;  // the unique-ID step ran for the chip in hand
  int32_t unique_id_tries_ = 0;  // resynchronisations spent on the unique-ID step
  int32_t go_tries_ = 0;         // resynchronisations spent on Go
  int32_t records_in_hand_ = 0;  // ImageRecords lines joined into the write in hand
  // Damaged answers while programming in this run, and whether writes stopped joining records
  // because of them (decided at the start of a write, so that a write keeps its length).
  int32_t damaged_answers_ = 0;
  bool single_records_ = false;
  // Read-backs of the write in hand that differed from the image.
  ReadBackTally read_backs_;
  int32_t sync_ticks_ = 0;  // stUnprotectSync, stOptionSync: ticks without the sync byte's ACK
  // Times this run started over because a write read back with bits the image keeps erased, or
  // wholly erased, and the Step of the last such write.
  int32_t mismatch_restarts_ = 0;
  int32_t restart_step_ = -1;
  std::string restart_read_back_;  // the read-back that made it start over
  // Page repairs: the Erase argument (spaced hex, no checksum), the line programming starts
  // again from, how many in this run, the Step and read-back of the last one, and the
  // resynchronisations spent on the one in hand.
  std::string repair_list_;
  int32_t repair_rewind_ = 0;
  int32_t repairs_ = 0;
  int32_t repair_step_ = -1;
  std::string repair_read_back_;
  int32_t repair_tries_ = 0;
  // Step of the write that was written once more after its read-backs agreed; -1: none.
  int32_t rewritten_step_ = -1;
  bool held_ = false;            // waiting at the hold before programming
  size_t unique_id_read_ = 0;    // index of the read in hand
  std::string board_unique_id_;  // the first unique ID read in this run (EndOnOtherBoard)
  std::string unique_id_bytes_;  // bytes of the ID read so far

  // stMemoryRead (info, read, verify).
  std::vector<MemoryBlock> blocks_;  // the reads of the operation
  size_t block_index_ = 0;           // the block in hand
  std::string block_bytes_;          // bytes of the block in hand so far
  int32_t refusals_ = 0;             // NACKs for the block in hand

  // stOptionBytes: the word's bytes as read, least significant first.
  std::string option_word_bytes_;

  SequencerLine& line_;
  SequencerView& view_;
  RetryTimer& timer_;
  // Data text of the record in hand, reused from call to call.
  std::string record_data_;
  // The bytes of the block frame being sent, reused from call to call.
  std::string frame_;
  // The command set of the Get reply that last chose the protect route in this run. The Get
  // reply has no checksum, so one damaged command code could hide the erase commands of a chip
  // that has them; the route is taken only when a second Get reply lists the same set.
  std::bitset<256> protect_route_commands_;
  bool protect_route_seen_ = false;
};

}  // namespace velta
