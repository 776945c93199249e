// The figures a line supervisor reads off a production line: counts of boards, yields and the
// spread of cycle times. The log's report fills them from SQL aggregates and the station from
// its session, so both say the same thing with the same words. Standard C++ only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace velta {

// A count and its noun, the noun in the plural unless the count is 1: "1 error", "0 errors",
// "3 boards". `plural` defaults to the noun with an "s".
std::string Counted(int64_t count, std::string_view noun, std::string_view plural = {});

// Boards that ended done or in error; a run that ended otherwise is not counted.
struct BoardTally {
  int64_t done = 0;
  int64_t errors = 0;

  int64_t Boards() const { return done + errors; }
  // Share of boards done, 0 to 1; nullopt with no board.
  std::optional<double> Yield() const;
  void Add(bool is_done) { ++(is_done ? done : errors); }
  BoardTally& operator+=(const BoardTally& other);
  bool operator==(const BoardTally&) const = default;
};

// The cycle times of done boards, counted in buckets of a tenth of a second: a shift of boards
// is a few thousand numbers at most, whatever the number of rows.
class CycleTimes {
 public:
  static constexpr double kBucketSeconds = 0.1;

  // The bucket of `seconds` (its tenths, cut down); SQL computes the same in both dialects.
  static int64_t BucketOf(double seconds);

  void Add(double seconds) { AddBucket(BucketOf(seconds), 1); }
  void AddBucket(int64_t bucket, int64_t count);
  int64_t Count() const { return count_; }

  // The nearest-rank percentile (p from 0 to 1): the smallest time at or below which a share p
  // of the boards lies, to a tenth of a second; nullopt with no board.
  std::optional<double> Percentile(double p) const;
  std::optional<double> Median() const { return Percentile(0.5); }

  struct Bin {
    double from = 0;  // seconds, inclusive
    double to = 0;    // seconds, exclusive
    int64_t count = 0;
    bool operator==(const Bin&) const = default;
  };
  // At most `max_bins` bins of equal width (a whole number of buckets) from the fastest board to
  // the slowest, empty bins included; none with no board.
  std::vector<Bin> Histogram(int max_bins) const;

 private:
  std::map<int64_t, int64_t> buckets_;  // bucket -> boards
  int64_t count_ = 0;
};

// Boards per hour over a stated window: the last hour, or the whole session while it is younger,
// and nothing at all before kRateMinSeconds (a rate from the first boards of a session is a
// guess: one board after 5 s would say 720 an hour).
struct BoardRate {
  static constexpr double kMinSeconds = 300;
  std::optional<double> per_hour;  // none before kMinSeconds
  double window_s = 0;             // the seconds the rate looks back over

  // "392 per hour (last 60 min)", "- per hour (from 5 min on)".
  std::string Text() const;
  bool operator==(const BoardRate&) const = default;
};

// The figures of a running session, fed one result at a time: the station's totals bar and its
// statistics both read them, with the report's definitions. Memory is one entry per board of
// the last hour and one per board seen.
class SessionFigures {
 public:
  static constexpr double kHourSeconds = 3600;

  // A board on `slot` (from 0) ended done or in error after `seconds`, `at_s` seconds into the
  // session (never less than the last result's); `uid`, its unique ID when read, decides its
  // first pass: a board's first result in the session.
  void Add(size_t slot, bool done, double seconds, double at_s,
           const std::optional<std::string>& uid = std::nullopt);
  // A run on `slot` reached no chip: the bench's fault, in no board figure.
  void AddBenchFault(size_t slot);

  // The boards whose results came in the hour up to `now_s` (the whole session while it is
  // younger), and that as boards per hour: nullopt before any time has passed.
  BoardTally LastHour(double now_s) const;
  std::optional<double> LastHourPerHour(double now_s) const;
  // LastHourPerHour as shown: whole boards, from BoardRate::kMinSeconds on.
  BoardRate Rate(double now_s) const;
  // Boards by their first result in the session (those with a unique ID).
  const BoardTally& FirstPass() const { return first_pass_; }
  int64_t BenchFaults() const { return bench_faults_; }
  const std::vector<int64_t>& SlotBenchFaults() const { return slot_bench_faults_; }
  // Per slot, for the whole session; as many as the highest slot seen.
  const std::vector<BoardTally>& Slots() const { return slots_; }
  const BoardTally& Total() const { return total_; }
  const CycleTimes& Cycles() const { return cycles_; }

 private:
  struct Result {
    double at_s;
    bool done;
  };
  std::vector<Result> recent_;  // oldest first; trimmed to the last hour as results come
  size_t first_recent_ = 0;
  std::vector<BoardTally> slots_;
  BoardTally total_;
  CycleTimes cycles_;
  BoardTally first_pass_;
  std::set<std::string> boards_seen_;
  int64_t bench_faults_ = 0;
  std::vector<int64_t> slot_bench_faults_;
};

// "read-back differs at 0x08003C40" and the same at another address are one cause: every
// "0x" with eight hex digits keeps its upper four ("0x0800xxxx"). The log's SQL does the same in
// each dialect; this is the definition.
std::string FailureCause(const std::string& error);

}  // namespace velta
