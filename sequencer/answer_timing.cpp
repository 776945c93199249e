#include "answer_timing.h"

#include <algorithm>

namespace velta {
namespace {

uint32_t CeilMs(uint64_t us) {
  return static_cast<uint32_t>((us + 999) / 1000);
}

}  // namespace

uint32_t WriteUsPerByte(uint64_t turn_us, uint32_t bytes) {
  return static_cast<uint32_t>(
      std::min<uint64_t>((turn_us + bytes - 1) / bytes, kProgramUsPerByteBound));
}

uint32_t ProgramUsPerByte(uint32_t timed_us_per_byte) {
  if (timed_us_per_byte == 0) return kProgramUsPerByteBound;
  return std::min<uint32_t>(kProgramUsPerByteBound, 2 * timed_us_per_byte + 10);
}

uint32_t AnswerMarginMs(bool timed, uint64_t longest_turn_us, uint64_t late_turn_us) {
  if (!timed) return kAnswerMarginMs;
  const uint64_t ms = (2 * longest_turn_us + 999) / 1000 + kAnswerSlackMs;
  // An answer that came after its time ran out sets a floor of its own: its delay and twice
  // the slack, up to the retry period. (Not twice its delay: such an ACK may also have been a
  // filler's answer on a noisy line, and the margin must not double on each.)
  const uint64_t late = late_turn_us == 0 ? 0 : CeilMs(late_turn_us) + 2 * kAnswerSlackMs;
  return static_cast<uint32_t>(std::clamp<uint64_t>(
      std::max(ms, late), kMinAnswerMarginMs, late_turn_us == 0 ? kAnswerMarginMs : kRetryMs));
}

uint32_t AnswerMs(uint32_t baud, uint32_t frame_bytes, uint32_t programmed_bytes,
                  uint32_t us_per_byte, uint32_t margin_ms) {
  if (baud == 0) return kRetryMs;
  // The frame goes out, the chip programs, its answer comes back.
  const uint64_t us =
      WireUs(uint64_t{frame_bytes} + 1, baud) + uint64_t{programmed_bytes} * us_per_byte;
  return CeilMs(us) + margin_ms;
}

uint32_t ReadRestMs(uint32_t bytes, uint32_t baud, bool timed, uint32_t margin_ms) {
  return CeilMs(WireUs(bytes, baud)) + (timed ? margin_ms : kReadBackGapMs);
}

uint32_t ResyncMarginMs(bool timed, uint32_t margin_ms, uint32_t widened_ms) {
  return std::max(timed ? margin_ms : kResyncQuietMs, widened_ms);
}

uint32_t ResyncQuietMs(uint64_t burst_rest_us, bool timed, uint32_t margin_ms,
                       uint32_t widened_ms) {
  // The chip may take the fillers in silence until the frame it is in is complete: the line
  // counts as quiet only after the burst is out and one margin has passed.
  if (!timed && widened_ms == 0) return kResyncQuietMs;
  return CeilMs(burst_rest_us) + ResyncMarginMs(timed, margin_ms, widened_ms);
}

}  // namespace velta
