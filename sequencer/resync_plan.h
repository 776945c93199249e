// The resynchronisation's plan: how many filler bytes a burst sends for the frame in hand and
// what went wrong with it, and where the run resumes once the bootloader is back at a command.
// Free functions of the run's state and sub-step; the sequencer sends the burst, waits for the
// line to go quiet and probes (resync.cpp).
//
// The bootloader has no receive time-out: after a lost or extra byte it sits inside a frame,
// and repeating a step from there can never succeed. So a retry first sends filler bytes
// (0x7F, no command code) that complete any frame the bootloader is in; once that frame ends,
// pairs of fillers are commands with a wrong complement and each is answered with NACK. After
// the line goes quiet the bootloader holds at most one filler; one or two single probes then
// bring a NACK, which proves it waits for a command, and the step is started again from its
// command byte.
#pragma once

#include <cstdint>

namespace velta {

inline constexpr uint8_t kResyncFiller = 0x7F;
// Enough fillers for the longest frame the sequencer sends (a 256-byte data block: count,
// data, checksum) plus the pair that proves the frame ended.
inline constexpr int32_t kResyncBurst = 260;
// One byte of the burst is not a filler. A bootloader still waiting for a write's data (the
// ACK of the write's address lost on the line) takes the first filler as a count of 128 bytes;
// a frame of fillers alone would pass its checksum and write 128 bytes of 0x7F into flash (or
// into the option bytes). This byte, at that frame's checksum place, makes the bootloader refuse
// it; next to a filler it is still a command with a wrong complement.
inline constexpr int32_t kResyncChecksumIndex = 1 + 128;
inline constexpr uint8_t kResyncChecksumBreaker = 0x00;
// The burst of a resynchronisation in stErasing once a whole burst went unanswered: an Extended
// Erase list may be waiting for far more than any other frame (see ResyncBurstBytes).
inline constexpr int32_t kEraseResyncBurst = 4096;

// What went wrong with the frame in hand: its answer is overdue, it was refused (NACK), or its
// answer arrived damaged.
enum class Damage : uint8_t { kNoAnswer, kRefused, kDamagedAnswer };

// Bytes of the filler burst in `state` (a SequencerState) at `sub_step` after `damage`:
// kResyncBurst or one more, or fewer where the frame in hand of a write or read bounds what the
// chip may still wait for. `whole`: the last bursts' probes went unanswered, so the chip may be
// inside any frame (in stErasing, a page list of any length).
int32_t ResyncBurstBytes(uint8_t state, int32_t sub_step, Damage damage, bool whole);

// Byte `index` of a burst: a filler, or the checksum breaker at kResyncChecksumIndex.
constexpr uint8_t ResyncBurstByte(int32_t index) {
  return index == kResyncChecksumIndex ? kResyncChecksumBreaker : kResyncFiller;
}

// The step a run resumes with once the bootloader waits for a command again.
enum class Resume : uint8_t {
  kNothing,     // no run (stIdle, or a value outside the states)
  kStartOver,   // the chip restarted (or another board answers): from the command set again
  kGet,         // Get
  kGetId,       // Get ID
  kUnprotect,   // Readout Unprotect
  kErase,       // the erase, from its command
  kOptionWord,  // the option word, at `sub_step`
  kProgram,     // programming, at `sub_step`
  kProtect,     // Readout Protect
  kMemoryRead,  // the block in hand, at `sub_step`
  kGo,          // Go (a few tries)
  kUniqueId,    // the unique ID (a few tries)
};
struct ResumePoint {
  Resume step = Resume::kNothing;
  int32_t sub_step = 0;  // kOptionWord, kProgram, kMemoryRead: the sub-step to start from
};

// Where a run in `state` at `sub_step` resumes. `chip_restarted`: an ACK came to a filler,
// which past identification means the chip restarted; after the unprotect or the option write
// it restarted on purpose, and the run goes on from the sync. A write whose data was
// acknowledged is only read back again; anything before that writes the record again (writing
// the same bytes twice leaves them as they are). Reads start again from their command.
ResumePoint ResumeAt(uint8_t state, int32_t sub_step, bool chip_restarted);

}  // namespace velta
