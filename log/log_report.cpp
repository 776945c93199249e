/*
 * Turns run records already read from the log into text: CSV and JSON exports, the summary table
 * and the history of one or more chips. Both exports walk RunColumns(), so a column added there
 * appears in both. Summarise reduces runs to one row per day, bench, slot and image, and
 * SummaryText lays those rows out; HistoryText groups runs by chip and leaves each block to
 * HistoryOfChip. Nothing here queries the log or keeps state between calls.
 */
#include "log_report.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "json_text.h"
#include "run_columns.h"
#include "run_result.h"

namespace velta {
namespace {

std::string Seconds(double s) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", s);
  return text;
}

// Quotes a value only when a comma, a quote or a line break in it would break up the row, and
// doubles the quotes inside: `a "b"` becomes `"a ""b"""`.
std::string CsvField(const std::string& s) {
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// A text at or over `width` comes back whole, so a long value shifts the rest of its line rather
// than losing characters.
std::string Pad(std::string s, size_t width, bool right = false) {
  if (s.size() >= width) return s;
  const std::string fill(width - s.size(), ' ');
  return right ? fill + s : s + fill;
}

// The header line and the runs of one chip.
std::string HistoryOfChip(const std::string& uid, const std::vector<const RunRecord*>& runs) {
  // `runs` must hold at least one run: the chip's name and ID are taken from the first.
  std::string out = "chip " + uid + ": " + runs.front()->chip_name + " (" + runs.front()->chip_id +
                    "), " + std::to_string(runs.size()) + (runs.size() == 1 ? " run" : " runs") +
                    "\n";
  for (const RunRecord* run : runs) {
    const RunRecord& r = *run;
    out += r.started_at + "  " + Pad(r.result, 5) + "  " +
           (r.kind == "program" ? "" : r.kind + "  ") + r.image_name + " " +
           r.image_sha256.substr(0, 12) + "  " + r.host + " " + r.port + "  " + Seconds(r.seconds) +
           " s";
    if (r.serial) out += "  serial " + std::to_string(*r.serial);
    if (r.read_protected) out += "  protected";
    if (!r.error.empty()) out += "  " + r.error;
    out += "  run " + r.id + "\n";
  }
  return out;
}

}  // namespace

std::string RunsToCsv(const std::vector<RunRecord>& runs) {
  std::string out;
  for (const RunColumn& c : RunColumns()) {
    if (!out.empty()) out.push_back(',');
    out.append(c.name);
  }
  out += "\r\n";
  for (const RunRecord& r : runs) {
    bool first = true;
    for (const RunColumn& c : RunColumns()) {
      // A flag rather than a look at `out`, as in the header: by now `out` holds earlier lines,
      // and a row's first field may itself be empty.
      if (!first) out.push_back(',');
      first = false;
      std::visit(
          [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) {
              out += CsvField(v);
            } else if constexpr (std::is_same_v<T, double>) {
              out += Seconds(v);
            } else if constexpr (std::is_same_v<T, int64_t>) {
              out += std::to_string(v);
            } else if constexpr (std::is_same_v<T, bool>) {
              out += v ? "true" : "false";
            }  // absent: an empty field
          },
          c.Get(r));
    }
    out += "\r\n";
  }
  return out;
}

std::string RunsToJson(const std::vector<RunRecord>& runs) {
  Json array = Json::array();
  for (const RunRecord& r : runs) {
    Json row = Json::object();
    for (const RunColumn& c : RunColumns()) {
      // An absent value becomes null here, where the CSV leaves the field empty, and seconds are
      // handed over without the CSV's rounding to three decimals.
      row[c.name] = std::visit(
          [](const auto& x) -> Json {
            if constexpr (std::is_same_v<std::decay_t<decltype(x)>, std::monostate>) {
              return nullptr;
            } else {
              return x;
            }
          },
          c.Get(r));
    }
    array.push_back(std::move(row));
  }
  return JsonIndentedText(array) + "\n";
}

std::vector<SummaryRow> Summarise(const std::vector<RunRecord>& runs, const std::string& since) {
  std::vector<const RunRecord*> ordered;
  for (const RunRecord& r : runs) {
    // A verify run programs no board.
    if (r.kind == "program") ordered.push_back(&r);
  }
  // Oldest first, so that the walk below meets a board's first run before its later ones; the ID
  // settles equal start times the same way whatever order the caller gave.
  std::stable_sort(ordered.begin(), ordered.end(), [](const RunRecord* a, const RunRecord* b) {
    return std::tie(a->started_at, a->id) < std::tie(b->started_at, b->id);
  });

  struct Group {
    SummaryRow row;
    std::set<std::string> boards;
    int64_t first_done = 0;
    std::vector<double> done_seconds;
  };
  std::map<std::tuple<std::string, std::string, int64_t, std::string, std::string>, Group> groups;
  std::set<std::string> seen;  // boards whose first run done or in error came already
  for (const RunRecord* r : ordered) {
    // Rows from before 'interrupted' was a result say it as their error.
    const bool cut_short = r->result == kResultError && r->error == "interrupted";
    const bool done = r->result == kResultDone;
    const bool failed = r->result == kResultError && !cut_short;
    // A run with no unique ID counts as a board of its own, since nothing ties it to another run;
    // the prefix keeps its ID apart from chip IDs.
    const std::string board = r->uid ? *r->uid : "run " + r->id;
    // The order of the `&&` matters: a bench fault or a run cut short never reaches insert(), so
    // the board's first pass stays open for its next run.
    const bool first = (done || failed) && seen.insert(board).second;
    // Older runs are skipped only after `seen` has noted them. A board that failed on Monday and
    // was done on Tuesday, summarised from Tuesday, adds to Tuesday's boards and done but not to
    // its first-pass figures. An empty `since` skips nothing.
    if (r->started_at < since) continue;
    const std::string day = r->started_at.substr(0, 10);
    const std::string& bench = r->bench.empty() ? r->host : r->bench;
    // The key's order is the order of the rows. The lookup also creates the group, so one with
    // nothing but bench faults or interrupted runs still gets a row, with zero boards.
    Group& g = groups[{day, bench, r->slot.value_or(0), r->image_name, r->image_sha256}];
    g.row.day = day;
    g.row.bench = bench;
    g.row.slot = r->slot;
    g.row.image_name = r->image_name;
    g.row.image_sha256 = r->image_sha256;
    if (r->result == kResultBench) ++g.row.bench_faults;
    if (!done && !failed) continue;  // removed and interrupted runs decide nothing
    g.boards.insert(board);
    if (first) {
      ++g.row.first_pass_boards;
      if (done) ++g.first_done;
    }
    if (done) {
      ++g.row.done;
      g.done_seconds.push_back(r->seconds);
    } else {
      ++g.row.failed;
    }
  }

  std::vector<SummaryRow> rows;
  for (auto& [key, g] : groups) {
    SummaryRow row = g.row;
    // Distinct boards within this group: a chip run twice here counts once, but it counts again in
    // another day's or image's row, so adding up the rows does not give the number of chips.
    row.boards = static_cast<int>(g.boards.size());
    // Left unset when no first pass fell in the group, which avoids dividing by zero and prints as
    // "-"; 3 boards of 4 give 0.75, printed as 75.0 %.
    if (row.first_pass_boards > 0)
      row.first_pass_yield = static_cast<double>(g.first_done) / row.first_pass_boards;
    std::vector<double>& s = g.done_seconds;
    if (!s.empty()) {
      std::sort(s.begin(), s.end());
      const size_t n = s.size();
      // With an even count the two middle values are averaged: 10, 11, 13 and 20 s give (11 + 13)
      // / 2 = 12 s. With three values it is s[1].
      row.median_seconds = n % 2 ? s[n / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
    }
    rows.push_back(row);
  }
  return rows;
}

std::string SummaryText(const std::vector<SummaryRow>& rows) {
  if (rows.empty()) return "no runs\n";
  size_t image_width = 5, bench_width = 5;
  for (const SummaryRow& r : rows) {
    image_width = std::max(image_width, r.image_name.size());
    bench_width = std::max(bench_width, r.bench.size());
  }
  std::string out = Pad("day", 12) + Pad("bench", bench_width + 2) + Pad("slot", 6) +
                    Pad("image", image_width + 2) + Pad("sha256", 14) + Pad("boards", 7, true) +
                    Pad("done", 6, true) + Pad("failed", 8, true) + Pad("bench", 7, true) +
                    Pad("first-pass", 12, true) + Pad("median s", 10, true) + "\n";
  for (const SummaryRow& r : rows) {
    char yield[16] = "-";
    if (r.first_pass_yield)
      std::snprintf(yield, sizeof yield, "%.1f %%", 100.0 * *r.first_pass_yield);
    char median[16] = "-";
    if (r.median_seconds) std::snprintf(median, sizeof median, "%.1f", *r.median_seconds);
    out += Pad(r.day, 12) + Pad(r.bench, bench_width + 2) +
           Pad(r.slot ? std::to_string(*r.slot) : "-", 6) + Pad(r.image_name, image_width + 2) +
           Pad(r.image_sha256.substr(0, 12), 14) + Pad(std::to_string(r.boards), 7, true) +
           Pad(std::to_string(r.done), 6, true) + Pad(std::to_string(r.failed), 8, true) +
           Pad(std::to_string(r.bench_faults), 7, true) + Pad(yield, 12, true) +
           Pad(median, 10, true) + "\n";
  }
  out +=
      "boards: chips by unique ID with a run done or failed; done, failed, bench: runs (bench: "
      "no chip answered);\nfirst-pass: boards whose first run in the log was done.\n";
  return out;
}

std::string HistoryText(const std::string& uid, const std::vector<RunRecord>& runs) {
  if (runs.empty()) {
    return uid.size() == 24 ? "no runs of chip " + uid + "\n"
                            : "no chip whose unique ID ends in " + uid + "\n";
  }
  // One block per chip, chips in the order of their unique IDs; a suffix may match several.
  std::map<std::string, std::vector<const RunRecord*>> chips;
  // The map holds pointers into `runs`, so no record is copied, and within a chip the runs keep
  // the caller's order.
  for (const RunRecord& r : runs) chips[r.uid.value_or("")].push_back(&r);
  std::string out;
  if (chips.size() > 1) {
    out += std::to_string(chips.size()) + " chips whose unique ID ends in " + uid + "\n";
  }
  for (const auto& [chip, of_chip] : chips) {
    if (chips.size() > 1) out += "\n";
    out += HistoryOfChip(chip, of_chip);
  }
  return out;
}

}  // namespace velta
