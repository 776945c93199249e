// Answer timing: how long the line takes to carry a frame, how long the chip's answer to it may
// take, and how long a resynchronisation waits for the line to go quiet. Free functions of
// numbers only: the sequencer keeps what it has timed in a run and asks these for the periods.
#pragma once

#include <cstdint>

namespace velta {

// The full retry period, in milliseconds: what a step waits for its answer when the line's
// answer time is not known (or the answer includes an erase), and the longest wait of a
// resynchronisation.
inline constexpr uint32_t kRetryMs = 1000;
// How long the line must stay quiet before a probe, and how long a probe waits for its NACK,
// while the line's own answer time is not known yet (no answer timed in this run, or the line's
// speed unknown): above the round trip of a slow adapter (16 ms latency timers) at any listed
// baud rate. Once the run has timed the chip's answers, the line's answer margin is used.
inline constexpr uint32_t kResyncQuietMs = 100;
// While a read streams in, a gap this long between two bytes means a byte of it was lost: the
// read is resynchronised and asked for again without waiting for the full period. Above a slow
// adapter's latency timer (16 ms) and a byte's time at any listed baud rate.
inline constexpr uint32_t kReadBackGapMs = 100;
// With the line's speed known (Sequencer::LineBaud), a frame of a memory read or write is
// answered within its wire time, the chip's programming time and this margin, or it is taken
// as lost and resynchronised at once instead of after the full period. The margin covers the
// round trip of a slow adapter (16 ms latency timers both ways) and the host's scheduling.
// It is the margin until the run has timed an answer of this chip on this line; from then on the
// margin is twice the longest turn timed plus kAnswerSlackMs, within kMinAnswerMarginMs and
// this value. A margin too short for the line only costs a resynchronisation, after which the
// longer turn is known.
inline constexpr uint32_t kAnswerMarginMs = 100;
inline constexpr uint32_t kMinAnswerMarginMs = 15;
inline constexpr uint32_t kAnswerSlackMs = 5;
// Programming time per byte the answer time allows for: several times the slowest listed
// family's (about 25 us a byte). Once the run has timed the answer of a write, twice the
// longest time per byte seen (the line's turn included) and 10 us, up to this bound.
inline constexpr uint32_t kProgramUsPerByteBound = 200;

// Wire time of `bytes` characters at `baud`, 11 bit times each (8 data bits, even parity); 0
// when the baud rate is unknown (0).
inline uint64_t WireUs(uint64_t bytes, uint32_t baud) {
  return baud == 0 ? 0 : bytes * 11 * 1'000'000 / baud;
}

// The chip's turn: from a frame handed to the line at `sent_us` to its answer at `now_us`, less
// `wire_us`, the wire time of frame and answer; 0 when the answer came sooner.
inline uint64_t TurnUs(uint64_t sent_us, uint64_t now_us, uint64_t wire_us) {
  return now_us > sent_us + wire_us ? now_us - sent_us - wire_us : 0;
}

// Time per byte of a write of `bytes` (above 0) whose answer took `turn_us`, up to
// kProgramUsPerByteBound: the line's turn is counted as programming, which only lengthens it.
uint32_t WriteUsPerByte(uint64_t turn_us, uint32_t bytes);

// The programming time per byte an answer allows for, once writes answered in up to
// `timed_us_per_byte` (0: none timed yet).
uint32_t ProgramUsPerByte(uint32_t timed_us_per_byte);

// The margin an answer gets beyond its wire and programming time: kAnswerMarginMs until an
// answer was timed (`timed`), then from the longest turn timed; an answer that came after its
// time ran out, `late_turn_us` after its frame (0: none), sets a floor and lifts the ceiling to
// kRetryMs.
uint32_t AnswerMarginMs(bool timed, uint64_t longest_turn_us, uint64_t late_turn_us);

// How long a frame of `frame_bytes` may wait for its one-byte answer on a line of `baud` when
// the chip programs `programmed_bytes` at `us_per_byte` before it answers, with `margin_ms`:
// kRetryMs when the baud rate is unknown (0).
uint32_t AnswerMs(uint32_t baud, uint32_t frame_bytes, uint32_t programmed_bytes,
                  uint32_t us_per_byte, uint32_t margin_ms);

// How long the rest of a read, `bytes` still expected, may take before a byte of it counts as
// lost: their wire time and the answer margin once answers were timed, kReadBackGapMs before.
uint32_t ReadRestMs(uint32_t bytes, uint32_t baud, bool timed, uint32_t margin_ms);

// How long a resynchronisation waits for a probe's NACK: the answer margin once answers were
// timed (kResyncQuietMs before), or `widened_ms` when resynchronisations that went wrong made it
// longer.
uint32_t ResyncMarginMs(bool timed, uint32_t margin_ms, uint32_t widened_ms);

// How long the line must stay quiet before a probe when the filler burst is out on the line in
// `burst_rest_us`: kResyncQuietMs while nothing was timed or widened, else the burst's rest and
// the resynchronisation's margin (ResyncMarginMs).
uint32_t ResyncQuietMs(uint64_t burst_rest_us, bool timed, uint32_t margin_ms, uint32_t widened_ms);

}  // namespace velta
