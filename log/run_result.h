// The words of a run's result, spelt once: the log's result column (and its CHECK), JSON lines,
// the reports and the station's tiles all use these.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace velta {

inline constexpr const char kResultDone[] = "done";
// The board or the image failed.
inline constexpr const char kResultError[] = "error";
// The board went away mid-run.
inline constexpr const char kResultRemoved[] = "removed";
// The operator cut the run short.
inline constexpr const char kResultInterrupted[] = "interrupted";
// No chip was reached: the bench's fault, not the board's.
inline constexpr const char kResultBench[] = "bench";

// Every result word, in the order a run's ends are counted (done, error, removed, interrupted,
// bench).
inline constexpr std::array<const char*, 5> kRunResults = {
    kResultDone, kResultError, kResultRemoved, kResultInterrupted, kResultBench};

inline bool IsRunResult(std::string_view word) {
  for (const char* result : kRunResults) {
    if (word == result) return true;
  }
  return false;
}

// The words for a message: "done, error, removed, interrupted or bench".
inline std::string RunResultsText() {
  std::string text;
  for (size_t i = 0; i < kRunResults.size(); ++i) {
    if (i > 0) text += i + 1 == kRunResults.size() ? " or " : ", ";
    text += kRunResults[i];
  }
  return text;
}

// The words as an SQL list for a CHECK: "('done', 'error', 'removed', 'interrupted', 'bench')".
inline std::string RunResultsSql() {
  std::string text = "(";
  for (size_t i = 0; i < kRunResults.size(); ++i) {
    if (i > 0) text += ", ";
    text += '\'';
    text += kRunResults[i];
    text += '\'';
  }
  return text + ")";
}

}  // namespace velta
