// Write planning over the image text: which bytes the next write of a run carries, whether a
// read-back shows bits the image keeps erased, and how a write is widened to the chip's write
// granule. Pure functions of the image's S3 lines and its page store; the sequencer keeps the
// write in hand and sends it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "srec_file.h"

namespace velta::write_plan {

// The write in hand: its first address, its data byte count (0: no record left) and how many
// lines of the image it covers.
struct Write {
  uint32_t address = 0;
  uint32_t bytes = 0;
  int32_t records = 0;
};

// From line `step` on, skips lines that are not S3 records with data (moving `step` past them)
// and gives the record there, joined with the S3 records that continue it at the next address
// while the write stays within `join_limit` bytes (0, or less than the first record: that
// record alone). `step` is left on the write's first line. The data goes to `data` as spaced
// upper-case hex ("11 22 33"). Fields are read as the bootloader's host always read them: an
// unreadable hex field is 0, and a count below 5 has no data.
Write NextRecordJoined(const std::vector<std::string>& lines, int32_t& step, uint32_t join_limit,
                       std::string& data);

// The read-back has a bit at 0 where the write has it at 1: programmed by something other than
// this write. Both are spaced hex; texts of different lengths give false.
bool ProgrammedBeyondImage(std::string_view read_back, std::string_view written);

// How many bytes of the read-back differ from the write when every difference only clears
// bits the write has at 1 (a write the line damaged past its checksum, in place); -1 when a
// byte differs otherwise (a bit at 1 where the write has 0) or the lengths differ. Both are
// spaced hex.
int32_t BytesWithBitsCleared(std::string_view read_back, std::string_view written);

// The line from which a run writes everything again once the flash from `from` upwards is
// erased: the first S3 record with data that ends above `from`. -1 when that record starts
// below `from` (writing its head again would program bytes still programmed) or when the
// records are not in rising address order (a record below `from` could come later). The size
// of `lines` when no record ends above `from`.
int32_t RewriteStart(const std::vector<std::string>& lines, uint32_t from);

// Widens `write` and its `data` to start and end on a multiple of `granule` with the image's
// own bytes (0xFF where it has none), so that the widening writes nothing the image does not
// hold. Left alone when `granule` is not a power of two above 1, or when the widened write
// would carry more than 256 bytes or wrap the address space.
void AlignRecord(Write& write, std::string& data, uint32_t granule, const TSrecFile& image);

}  // namespace velta::write_plan
