/*
 * Turns a LineReport into one JSON tree, which both public functions print, so the indented and
 * the one-line text cannot differ in their figures. ReportJson builds the tree and the small
 * helpers above it shape the tallies, yields and times that recur in it. An absent yield, time,
 * slot or filter becomes null rather than zero or an empty string.
 */
#include "line_report_json.h"

#include <cmath>
#include <utility>

#include "json_text.h"

namespace velta {
namespace {

// Rounds to four decimals: 0.987654 becomes 9876.54, then 9877, then 0.9877. That is a hundredth
// of a percent, finer than the one decimal the HTML tables show.
Json YieldJson(const BoardTally& t) {
  const auto y = t.Yield();
  return y ? Json(std::round(*y * 10000) / 10000) : Json();
}

Json TallyJson(const BoardTally& t) {
  Json j = Json::object();
  j["runs"] = t.Boards();
  j["done"] = t.done;
  j["errors"] = t.errors;
  j["yield"] = YieldJson(t);
  return j;
}

Json SecondsJson(const std::optional<double>& s) {
  return s ? Millis(*s) : Json();
}

Json ReportJson(const LineReport& r) {
  Json j = Json::object();
  j["since"] = r.window.since;
  j["until"] = r.window.until;
  // An empty filter means that every bench or image was covered, which null says more plainly than
  // "".
  j["bench"] = r.window.bench.empty() ? Json() : Json(r.window.bench);
  j["image"] = r.window.image_prefix.empty() ? Json() : Json(r.window.image_prefix);
  j["total"] = TallyJson(r.total);
  j["first_pass"] = TallyJson(r.first_pass);
  j["distinct_boards"] = r.boards;
  // Puts the outcomes that the total leaves out beside the two it counts.
  j["runs"] = {{"done", r.total.done},
               {"error", r.total.errors},
               {"bench", r.bench_faults},
               {"removed", r.removed},
               {"interrupted", r.interrupted}};
  Json hours = Json::array();
  for (const auto& h : r.hours) {
    Json o = Json::object();
    // Completes "2026-12-16T03" to "2026-12-16T03:00Z", a time with its UTC mark.
    o["hour"] = h.hour + ":00Z";
    o["done"] = h.boards.done;
    o["errors"] = h.boards.errors;
    o["first_pass"] = TallyJson(h.first_pass);
    hours.push_back(std::move(o));
  }
  j["hours"] = std::move(hours);
  // Both lists have the same type, so one loop serves them, and the pointer's address tells which
  // one is at hand. Iterating over copies would break that comparison.
  for (const auto* places : {&r.benches, &r.bench_slots}) {
    Json list = Json::array();
    for (const auto& p : *places) {
      Json o = Json::object();
      o["bench"] = p.bench;
      if (places == &r.bench_slots) {
        o["slot"] = p.slot ? Json(*p.slot) : Json();
        o["port"] = p.port;
      }
      // Merges runs, done, errors and yield into the same object. A key of the same name set
      // earlier would be overwritten, so the names above must stay different from these.
      o.update(TallyJson(p.tally));
      list.push_back(std::move(o));
    }
    j[places == &r.benches ? "benches" : "slots"] = std::move(list);
  }
  Json failures = Json::array();
  for (const auto& f : r.failures) failures.push_back({{"cause", f.cause}, {"count", f.count}});
  j["failures"] = std::move(failures);
  Json cycle = Json::object();
  cycle["boards"] = r.cycle_times.Count();
  cycle["median"] = SecondsJson(r.cycle_times.Median());
  cycle["p95"] = SecondsJson(r.cycle_times.Percentile(0.95));
  Json bins = Json::array();
  for (const auto& b : r.cycle_times.Histogram(24))
    bins.push_back({{"from", Millis(b.from)}, {"to", Millis(b.to)}, {"count", b.count}});
  cycle["histogram"] = std::move(bins);
  j["cycle_time"] = std::move(cycle);
  Json chips = Json::array();
  for (const auto& c : r.chips) {
    Json o = Json::object();
    o["chip_id"] = c.chip_id;
    o["chip"] = c.Label();
    o.update(TallyJson(c.tally));
    chips.push_back(std::move(o));
  }
  j["chips"] = std::move(chips);
  Json images = Json::array();
  for (const auto& i : r.images) {
    Json o = Json::object();
    o["sha256"] = i.sha256;
    o["name"] = i.name;
    o.update(TallyJson(i.tally));
    images.push_back(std::move(o));
  }
  j["images"] = std::move(images);
  return j;
}

}  // namespace

std::string LineReportJson(const LineReport& report) {
  return JsonIndentedText(ReportJson(report)) + "\n";
}

std::string LineReportJsonLine(const LineReport& report) {
  return JsonLineText(ReportJson(report));
}

}  // namespace velta
