// The verdict on a write's read-back and the page repair of a write damaged in place. Pure:
// the sequencer keeps the tally and the run's history and acts on the verdict (program.cpp).
//
// A read-back that differs from its write is the flash, or a byte damaged on its way to the
// host. Only the flash gives the same answer again and again; the line's damage differs from
// read to read. So the write is read again until enough read-backs in a row agree. Then bits
// programmed where the image keeps them erased come from a write the line damaged in a way its
// checksum cannot show (the same bit flipped in two bytes): where few bytes are damaged and the
// chip erases small pages, the pages the write touched are erased and written again; otherwise
// the run starts over from the command set, erase included, as it does for a write that read
// back wholly erased (it never reached the flash: the chip restarted inside its frame, or
// another board is on the line). Bits left erased where the image programs them may be a write
// that did not take: written once more. What stays is the flash itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chip_catalogue.h"

namespace velta {

// A read-back that differs from the image is a mismatch only when this many read-backs in a row
// agree with each other: a byte damaged on its way to the host makes the read differ, the line
// rarely damages two reads alike, and it practically never damages three alike.
inline constexpr int32_t kAgreeingReadBacks = 3;
// Read-backs of one write that differ from the image and do not settle on one answer before the
// run gives up with "Error": far more than a noisy line needs (at 0.2 % of bytes damaged, a
// 256-byte read arrives damaged 40 % of the time), so only a line that cannot carry a read ends.
inline constexpr int32_t kMaxReadBacks = 64;
// Times a run starts over because a write read back programmed where the image is not: each
// for another write, or for the same write with other damage (the same damage twice is the
// flash itself).
inline constexpr int32_t kMaxMismatchRestarts = 4;
// A write whose agreeing read-backs differ from it only by bits cleared, in at most this many
// bytes, landed in place but damaged (the same bit flipped in two bytes of its frame passes the
// checksum). Where the chip erases small pages, those the write touched are erased and written
// again from their start, and read back, instead of starting the run over. The write's place
// is known, so nothing else can hold its damage; a write that read back erased may have landed
// anywhere (its address damaged alike) and still starts the run over.
inline constexpr int32_t kRepairableBytes = 4;
// Erase units above this size (F2/F4 sectors of 16 to 128 KiB) cost about what starting over
// does: those chips keep the start-over.
inline constexpr uint32_t kMaxRepairPageBytes = 4096;

// The read-backs of the write in hand that differed from it: how many, the last one, and how
// many in a row gave exactly that answer.
struct ReadBackTally {
  int32_t reads = 0;
  int32_t agreed = 0;
  std::string last;

  void Reset() {
    reads = 0;
    agreed = 0;
  }
  // One more read-back that differed from the write.
  void Add(const std::string& read_back) {
    ++reads;
    if (reads > 1 && read_back == last) {
      ++agreed;
    } else {
      last = read_back;
      agreed = 1;
    }
  }
  // Enough read-backs in a row agree: the flash holds what they show.
  bool Settled() const { return agreed >= kAgreeingReadBacks; }
};

// What the run did about earlier read-backs that differed.
struct ReadBackHistory {
  bool repair_planned = false;  // a page repair is possible for this read-back (PlanPageRepair)
  bool started_over_for_it = false;  // the run started over once already for this same write
                                     // and this same read-back
  int32_t start_overs = 0;           // times this run started over for a read-back
  bool written_again = false;        // this write was written once more already
};

enum class ReadBackVerdict {
  kVerified,     // the read-back is the write
  kReadAgain,    // it differs, and the read-backs have not agreed yet
  kRepairPages,  // damaged in place: erase the pages it touched and write them again
  kStartOver,    // programmed beyond the image or wholly erased: from the command set again
  kWriteAgain,   // bits left erased: the write once more
  kMismatch,     // the flash itself: the run ends in "Error"
};

// The verdict on `read_back` of `written` (both spaced hex) with `tally` holding this
// read-back already when it differs.
ReadBackVerdict JudgeReadBack(std::string_view read_back, std::string_view written,
                              const ReadBackTally& tally, const ReadBackHistory& history);

// A page repair: the Erase argument (spaced hex, no checksum) and the image line programming
// starts again from.
struct PageRepairPlan {
  std::string erase_list;
  int32_t rewind = 0;
};

// The write in hand and the chip's erase.
struct PageRepairRequest {
  std::string_view read_back;                 // the agreeing read-back, spaced hex
  std::string_view written;                   // the write, spaced hex
  uint32_t address = 0;                       // where it was written
  int32_t step = 0;                           // its first image line
  const FlashGeometryEntry* flash = nullptr;  // the chip's flash; nullptr: unknown
  bool extended_erase = false;                // the chip offers Extended Erase (0x44)
  bool erase = false;                         // the chip offers Erase (0x43)
};

// The page repair of a write damaged in place (see kRepairableBytes), over the image's lines
// `records`; nothing when the damage, the chip's pages or commands, or the image's order do not
// allow one.
std::optional<PageRepairPlan> PlanPageRepair(const PageRepairRequest& request,
                                             const std::vector<std::string>& records);

}  // namespace velta
