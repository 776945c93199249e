/*
 * Decides what a differing read-back calls for and works out the page erase that can repair it.
 * The caller plans the repair first and passes only whether one exists, so the verdict weighs it
 * against reading again, starting over or writing again. Neither function keeps state between
 * calls.
 */
#include "read_back.h"

#include "convert.h"
#include "write_plan.h"

namespace velta {

ReadBackVerdict JudgeReadBack(std::string_view read_back, std::string_view written,
                              const ReadBackTally& tally, const ReadBackHistory& history) {
  if (read_back == written) return ReadBackVerdict::kVerified;
  const bool settled = tally.Settled();
  // At the read limit without agreement, each later branch fails on settled and the verdict is
  // kMismatch.
  if (!settled && tally.reads < kMaxReadBacks) return ReadBackVerdict::kReadAgain;
  if (settled && history.repair_planned) return ReadBackVerdict::kRepairPages;
  const bool beyond = write_plan::ProgrammedBeyondImage(read_back, written);
  // Matches upper-case hex only; an empty read-back counts as erased too.
  const bool erased = read_back.find_first_not_of("F ") == std::string_view::npos;
  if (settled && !history.started_over_for_it && history.start_overs < kMaxMismatchRestarts &&
      (beyond || erased)) {
    return ReadBackVerdict::kStartOver;
  }
  // Programming flash cannot set cleared bits again, so another write is no help when beyond is
  // true.
  if (settled && !history.written_again && !beyond) return ReadBackVerdict::kWriteAgain;
  return ReadBackVerdict::kMismatch;
}

std::optional<PageRepairPlan> PlanPageRepair(const PageRepairRequest& request,
                                             const std::vector<std::string>& records) {
  const int32_t damaged = write_plan::BytesWithBitsCleared(request.read_back, request.written);
  if (damaged < 1 || damaged > kRepairableBytes) return std::nullopt;
  const FlashGeometryEntry* flash = request.flash;
  if (flash == nullptr || flash->layout != FlashLayout::kPages || flash->page_size == 0 ||
      flash->page_size > kMaxRepairPageBytes) {
    return std::nullopt;
  }
  if (!request.extended_erase && !request.erase) return std::nullopt;
  // Two digits per byte with single blanks between: "AA BB CC" has 8 characters, (8 + 1) / 3 = 3
  // bytes.
  const auto bytes = static_cast<uint32_t>((request.written.size() + 1) / 3);
  const uint32_t address = request.address;
  // Summed in 64 bits so that a range near the top of the address space cannot wrap and pass.
  if (bytes == 0 || address < flash->base ||
      uint64_t{address} + bytes > uint64_t{flash->base} + flash->size) {
    return std::nullopt;
  }
  // With 1024-byte pages, 32 bytes at offset 0x3F0 end at 0x40F: first is 0, last is 1, and both
  // pages are erased.
  const uint32_t first = (address - flash->base) / flash->page_size;
  const uint32_t last = (address + bytes - 1 - flash->base) / flash->page_size;
  // Erase (0x43) numbers pages in one byte.
  if (!request.extended_erase && last > 0xFF) return std::nullopt;
  // The erase also wipes earlier writes on the first page, so programming resumes at that page's
  // start; a rewind past the current step would skip lines.
  const int32_t rewind = write_plan::RewriteStart(records, flash->base + first * flash->page_size);
  if (rewind < 0 || rewind > request.step) return std::nullopt;

  // Extended Erase: the page count - 1 and each page in two bytes; Erase: in one byte.
  PageRepairPlan plan;
  plan.rewind = rewind;
  std::string& list = plan.erase_list;
  // Most significant byte first: pages 1 to 2 give "00 01 00 01 00 02" for Extended Erase, "01 01
  // 02" for Erase.
  auto append = [&list](uint32_t value, int bytes_wide) {
    for (int shift = 8 * (bytes_wide - 1); shift >= 0; shift -= 8) {
      if (!list.empty()) list.push_back(' ');
      AppendHexByte(list, static_cast<uint8_t>(value >> shift));
    }
  };
  const int width = request.extended_erase ? 2 : 1;
  append(last - first, width);
  for (uint32_t page = first; page <= last; ++page) append(page, width);
  return plan;
}

}  // namespace velta
