#include "line_report.h"

#include <QDateTime>
#include <algorithm>
#include <map>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "run_result.h"

namespace velta {
namespace {

using Cells = ProductionLog::Cells;

int64_t Int(const std::optional<std::string>& cell) {
  return cell ? std::stoll(*cell) : 0;
}
std::string Str(const std::optional<std::string>& cell) {
  return cell.value_or("");
}
BoardTally Tally(const Cells& row, size_t done_column) {
  return {Int(row[done_column]), Int(row[done_column + 1])};
}

// Every hour from the one `since` falls in up to the one before `until`.
std::vector<std::string> HoursOf(const ReportWindow& w) {
  std::vector<std::string> hours;
  QDateTime t = QDateTime::fromString(QString::fromStdString(w.since), Qt::ISODateWithMs);
  const QDateTime end = QDateTime::fromString(QString::fromStdString(w.until), Qt::ISODateWithMs);
  if (!t.isValid() || !end.isValid()) return hours;
  t = t.toUTC();
  t.setTime(QTime(t.time().hour(), 0));
  for (; t < end && hours.size() < 24 * 400; t = t.addSecs(3600))
    hours.push_back(t.toString("yyyy-MM-ddTHH").toStdString());
  return hours;
}

bool MoreBoards(const BoardTally& a, const BoardTally& b) {
  return a.Boards() > b.Boards();
}

}  // namespace

LineReport BuildLineReport(ProductionLog& log, const ReportWindow& window) {
  for (const std::string* t : {&window.since, &window.until})
    if (!NormaliseUtc(*t)) throw std::invalid_argument("bad date-time: " + *t);
  if (window.image_prefix.find_first_not_of("0123456789abcdef") != std::string::npos ||
      window.image_prefix.size() > 64)
    throw std::invalid_argument("an image is named by the start of its SHA-256 (hex digits)");
  LineReport report;
  report.window = window;
  report.window.since = *NormaliseUtc(window.since);
  report.window.until = *NormaliseUtc(window.until);
  const ReportWindow& w = report.window;

  // Hour, bench, port, chip and image in one pass: every breakdown and the totals come from it.
  std::map<std::string, LineReport::Hour> hours;
  for (const std::string& h : HoursOf(w)) hours[h].hour = h;
  std::map<std::string, BoardTally> benches;
  // A slot by its bench and number; a row without a slot (written before slots were) by its
  // bench and port. The port shown is the one of the slot's newest run.
  struct SlotFigures {
    BoardTally tally;
    std::string port;
    std::string newest;
  };
  std::map<std::tuple<std::string, int64_t, std::string>, SlotFigures> by_slot;
  std::map<std::pair<std::string, std::string>, BoardTally> chips;
  std::map<std::pair<std::string, std::string>, BoardTally> images;
  for (const Cells& row : log.Aggregate([&](bool pg) { return BreakdownQuery(w, pg); })) {
    const BoardTally t = Tally(row, 8);
    LineReport::Hour& hour = hours[Str(row[0])];
    hour.hour = Str(row[0]);
    hour.boards += t;
    benches[Str(row[1])] += t;
    const int64_t slot = row[2] ? Int(row[2]) : 0;
    SlotFigures& s = by_slot[{Str(row[1]), slot, slot != 0 ? std::string() : Str(row[3])}];
    s.tally += t;
    if (Str(row[10]) >= s.newest) {
      s.newest = Str(row[10]);
      s.port = Str(row[3]);
    }
    chips[{Str(row[4]), Str(row[5])}] += t;
    images[{Str(row[6]), Str(row[7])}] += t;
    report.total += t;
  }
  for (const Cells& row : log.Aggregate([&](bool pg) { return ResultsQuery(w, pg); })) {
    const std::string result = Str(row[0]);
    if (result == "boards") {
      report.boards = Int(row[2]) + Int(row[3]);
    } else if (result == kResultBench) {
      report.bench_faults = Int(row[1]);
    } else if (result == kResultRemoved) {
      report.removed = Int(row[1]);
    } else if (result == kResultInterrupted) {
      report.interrupted = Int(row[1]);
    }
  }
  // Cycle times of done boards, causes of failed ones and a board's first run: no earlier
  // program run of the same unique ID anywhere in the log (a run without one is a board of its
  // own).
  std::map<std::string, int64_t> causes;
  for (const Cells& row : log.Aggregate([&](bool pg) { return RunsAndFirstRunsQuery(w, pg); })) {
    const bool done = Str(row[1]) == kResultDone;
    if (const int64_t runs = Int(row[4]); runs > 0) {
      if (done) {
        report.cycle_times.AddBucket(Int(row[2]), runs);
      } else {
        causes[FailureCause(Str(row[3]))] += runs;
      }
    }
    if (const int64_t firsts = Int(row[5]); firsts > 0) {
      const BoardTally t = done ? BoardTally{firsts, 0} : BoardTally{0, firsts};
      LineReport::Hour& hour = hours[Str(row[0])];
      hour.hour = Str(row[0]);
      hour.first_pass += t;
      report.first_pass += t;
    }
  }
  for (auto& [key, hour] : hours) report.hours.push_back(std::move(hour));
  for (const auto& [bench, t] : benches) report.benches.push_back({bench, std::nullopt, "", t, {}});
  for (const auto& [key, s] : by_slot) {
    const auto& [bench, slot, port] = key;
    report.bench_slots.push_back(
        {bench, slot != 0 ? std::optional<int64_t>(slot) : std::nullopt, s.port, s.tally, {}});
  }
  for (const auto& [cause, count] : causes) report.failures.push_back({cause, count});
  std::stable_sort(report.failures.begin(), report.failures.end(),
                   [](const auto& a, const auto& b) { return a.count > b.count; });

  for (const auto& [key, t] : chips) report.chips.push_back({key.first, key.second, t});
  for (const auto& [key, t] : images) report.images.push_back({key.first, key.second, t});
  std::stable_sort(report.chips.begin(), report.chips.end(),
                   [](const auto& a, const auto& b) { return MoreBoards(a.tally, b.tally); });
  std::stable_sort(report.images.begin(), report.images.end(),
                   [](const auto& a, const auto& b) { return MoreBoards(a.tally, b.tally); });
  return report;
}

void AddFirstPassByPlace(ProductionLog& log, LineReport& report) {
  std::map<std::string, BoardTally> benches;
  std::map<std::tuple<std::string, int64_t, std::string>, BoardTally> places;
  for (const Cells& row :
       log.Aggregate([&](bool pg) { return FirstRunsByPlaceQuery(report.window, pg); })) {
    const int64_t firsts = Int(row[4]);
    const BoardTally t = Str(row[3]) == "done" ? BoardTally{firsts, 0} : BoardTally{0, firsts};
    benches[Str(row[0])] += t;
    places[{Str(row[0]), row[1] ? Int(row[1]) : 0, row[1] ? std::string() : Str(row[2])}] += t;
  }
  for (LineReport::Place& p : report.benches) p.first_pass = benches[p.bench];
  // A slot of the report is keyed as in BuildLineReport: its number, or its port without one.
  for (LineReport::Place& p : report.bench_slots)
    p.first_pass = places[{p.bench, p.slot.value_or(0), p.slot ? std::string() : p.port}];
}

}  // namespace velta
