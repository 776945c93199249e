/*
 * Turns board results and cycle times into tallies, percentiles, histograms, hourly rates and
 * display text. Cycle times are kept as counts per tenth of a second, so percentiles and bins come
 * from walking an ordered map. A session takes one result at a time through `Add`, which updates
 * the totals, slots, first passes and a trimmed list of recent results; the hourly figures are
 * recounted from that list on request.
 */
#include "line_figures.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstddef>
#include <cstdio>

namespace velta {

std::string Counted(int64_t count, std::string_view noun, std::string_view plural) {
  std::string text = std::to_string(count);
  text += ' ';
  if (count == 1) {
    text += noun;
  } else if (!plural.empty()) {
    text += plural;
  } else {
    text += noun;
    text += 's';
  }
  return text;
}

std::optional<double> BoardTally::Yield() const {
  if (Boards() == 0) return std::nullopt;
  return static_cast<double>(done) / static_cast<double>(Boards());
}

BoardTally& BoardTally::operator+=(const BoardTally& other) {
  done += other.done;
  errors += other.errors;
  return *this;
}

int64_t CycleTimes::BucketOf(double seconds) {
  // NaN, infinite and negative times go to bucket 0; converting a non-finite value to an integer
  // would be undefined.
  if (!std::isfinite(seconds) || seconds < 0) return 0;
  // A small allowance so that 2.3 (2.29999...) lands in bucket 23, as the SQL's does.
  return static_cast<int64_t>(std::floor(seconds * 10 + 1e-9));
}

void CycleTimes::AddBucket(int64_t bucket, int64_t count) {
  // Keeps `count_` equal to the sum of the buckets and every stored bucket non-empty, which
  // `Percentile` and the ends of `Histogram` rely on.
  if (count <= 0) return;
  buckets_[std::max<int64_t>(bucket, 0)] += count;
  count_ += count;
}

std::optional<double> CycleTimes::Percentile(double p) const {
  if (count_ == 0) return std::nullopt;
  // With 4 boards, p = 0.5 gives rank 2; p = 0 is raised to rank 1, the fastest board.
  const auto rank = std::max<int64_t>(
      1, static_cast<int64_t>(std::ceil(std::clamp(p, 0.0, 1.0) * static_cast<double>(count_))));
  int64_t seen = 0;
  for (const auto& [bucket, count] : buckets_) {
    seen += count;
    if (seen >= rank) return static_cast<double>(bucket) * kBucketSeconds;
  }
  return static_cast<double>(buckets_.rbegin()->first) * kBucketSeconds;
}

std::vector<CycleTimes::Bin> CycleTimes::Histogram(int max_bins) const {
  std::vector<Bin> bins;
  if (count_ == 0 || max_bins < 1) return bins;
  const int64_t first = buckets_.begin()->first;
  const int64_t last = buckets_.rbegin()->first;
  const int64_t span = last - first + 1;
  // Both divisions round up: buckets 20 to 45 with `max_bins` 10 give span 26, width 3 and 9 bins,
  // the last reaching past the slowest board.
  const int64_t width = (span + max_bins - 1) / max_bins;
  const int64_t n = (span + width - 1) / width;
  for (int64_t i = 0; i < n; ++i) {
    const int64_t from = first + i * width;
    bins.push_back({static_cast<double>(from) * kBucketSeconds,
                    static_cast<double>(from + width) * kBucketSeconds, 0});
  }
  for (const auto& [bucket, count] : buckets_)
    bins[static_cast<size_t>((bucket - first) / width)].count += count;
  return bins;
}

std::string BoardRate::Text() const {
  if (!per_hour) {
    return "- per hour (from " + std::to_string(static_cast<int>(kMinSeconds / 60)) + " min on)";
  }
  char text[64];
  std::snprintf(text, sizeof text, "%.0f per hour (last %.0f min)", *per_hour,
                std::floor(window_s / 60));
  return text;
}

BoardRate SessionFigures::Rate(double now_s) const {
  BoardRate rate;
  // Whole minutes: the text, and a view that repaints when it changes, move once a minute.
  rate.window_s = std::floor(std::min(now_s, kHourSeconds) / 60) * 60;
  if (now_s >= BoardRate::kMinSeconds) {
    if (const auto r = LastHourPerHour(now_s)) rate.per_hour = std::round(*r);
  }
  return rate;
}

void SessionFigures::AddBenchFault(size_t slot) {
  if (slot_bench_faults_.size() <= slot) slot_bench_faults_.resize(slot + 1);
  ++slot_bench_faults_[slot];
  ++bench_faults_;
}

void SessionFigures::Add(size_t slot, bool done, double seconds, double at_s,
                         const std::optional<std::string>& uid) {
  // `insert` reports true only for a new ID, so a retry never changes the first pass; a result
  // without an ID is left out of it.
  if (uid && boards_seen_.insert(*uid).second) first_pass_.Add(done);
  if (slots_.size() <= slot) slots_.resize(slot + 1);
  slots_[slot].Add(done);
  total_.Add(done);
  if (done) cycles_.Add(seconds);
  recent_.push_back({at_s, done});
  // Stops at the first result still inside the hour, which is enough only because `at_s` never
  // decreases.
  while (first_recent_ < recent_.size() && recent_[first_recent_].at_s <= at_s - kHourSeconds)
    ++first_recent_;
  // Compact once the dropped part outweighs the kept one: amortised constant per result.
  if (first_recent_ > 64 && first_recent_ * 2 > recent_.size()) {
    recent_.erase(recent_.begin(), recent_.begin() + static_cast<std::ptrdiff_t>(first_recent_));
    first_recent_ = 0;
  }
}

BoardTally SessionFigures::LastHour(double now_s) const {
  BoardTally t;
  // The age is checked again because `now_s` may be later than the last `Add`, which did the
  // trimming.
  for (size_t i = first_recent_; i < recent_.size(); ++i)
    if (recent_[i].at_s > now_s - kHourSeconds) t.Add(recent_[i].done);
  return t;
}

std::optional<double> SessionFigures::LastHourPerHour(double now_s) const {
  const double span = std::min(now_s, kHourSeconds);
  if (span <= 0) return std::nullopt;
  // Scales a young session up: 20 boards in 600 s give 120 per hour.
  return static_cast<double>(LastHour(now_s).Boards()) * kHourSeconds / span;
}

std::string FailureCause(const std::string& error) {
  std::string cause = error;
  auto hex = [&](size_t i) { return std::isxdigit(static_cast<unsigned char>(cause[i])) != 0; };
  for (size_t at = cause.find("0x"); at != std::string::npos; at = cause.find("0x", at + 2)) {
    // Too short for eight digits here, so any later "0x" is too.
    if (at + 10 > cause.size()) break;
    bool address = true;
    for (size_t i = at + 2; i < at + 10; ++i) address = address && hex(i);
    // Swaps four characters for four, so the length and the search position stay valid.
    if (address) cause.replace(at + 6, 4, "xxxx");
  }
  return cause;
}

}  // namespace velta
