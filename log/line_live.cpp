#include "line_live.h"

#include <QDateTime>
#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>
#include <tuple>

#include "json_text.h"
#include "line_report_html.h"
#include "line_report_json.h"
#include "run_sql.h"

namespace velta {
namespace {

using Cells = ProductionLog::Cells;

std::string Str(const std::optional<std::string>& cell) {
  return cell.value_or("");
}

QDateTime Utc(const std::string& text) {
  return QDateTime::fromString(QString::fromStdString(text), Qt::ISODateWithMs).toUTC();
}

std::string UtcText(const QDateTime& t) {
  return t.toUTC().toString("yyyy-MM-ddTHH:mm:ss.zzzZ").toStdString();
}

std::string Since(bool postgres) {
  return postgres ? "CAST(? AS timestamptz)" : "?";
}

// Each bench's slots (a row without a slot: its port) and their newest run since `since`;
// the started_at index answers it.
// With `until`, only runs started before it.
ProductionLog::Statement SeenQuery(const std::string& since, const std::string& until,
                                   bool postgres) {
  ProductionLog::Statement q{"SELECT bench, slot, CASE WHEN slot IS NULL THEN port END, " +
                                 UtcTimeSql(postgres, "MAX(started_at)") +
                                 " FROM programming_runs WHERE started_at >= " + Since(postgres),
                             {since}};
  if (!until.empty()) {
    q.sql += " AND started_at < " + Since(postgres);
    q.values.push_back(until);
  }
  q.sql += " GROUP BY 1, 2, 3";
  return q;
}

// The newest run of each place (bench, slot or -1, port) started in [since, until).
void ReadSeen(ProductionLog& log, const std::string& since, const std::string& until,
              std::map<LineLiveMemory::Place, std::string>& newest) {
  for (const Cells& row : log.Aggregate([&](bool pg) { return SeenQuery(since, until, pg); })) {
    const LineLiveMemory::Place place{Str(row[0]), row[1] ? std::stoll(*row[1]) : -1, Str(row[2])};
    std::string& last = newest[place];
    // The texts are all UTC in one form: they sort as times do.
    last = std::max(last, Str(row[3]));
  }
}

// The newest failed program runs since `since`, read backwards along the started_at index.
ProductionLog::Statement FailuresQuery(const std::string& since, bool postgres) {
  return {"SELECT " + UtcTimeSql(postgres, "started_at") +
              ", bench, slot, port, chip_name, error FROM programming_runs WHERE kind = "
              "'program' AND result = 'error' AND started_at >= " +
              Since(postgres) + " ORDER BY started_at DESC LIMIT " +
              std::to_string(LineLive::kNewestFailures),
          {since}};
}

using PlaceKey = std::tuple<std::string, int64_t, std::string>;  // bench, slot or 0, port

Json YieldJson(const BoardTally& t) {
  const auto y = t.Yield();
  return y ? Json(std::round(*y * 10000) / 10000) : Json();
}

struct PlaceFigures {
  std::string last_run;
  std::optional<double> idle_s;
  BoardTally hour;
  BoardTally first_pass;
  std::string port;
  const BenchStatus* status = nullptr;  // benches only
};

// Seconds from `time` (a NormaliseUtc text) to `at`, never below 0; null for no time.
Json SecondsSince(const std::optional<std::string>& time, const QDateTime& at) {
  if (!time) return Json();
  const QDateTime t = Utc(*time);
  if (!t.isValid()) return Json();
  return std::round(std::max<double>(0, static_cast<double>(t.msecsTo(at)) / 1000.0));
}

Json StatusJson(const BenchStatus& s, const QDateTime& at) {
  Json o = Json::object();
  const Json age = SecondsSince(s.updated_at, at);
  o["online"] = age.is_number() && age.get<double>() <= kBenchOnlineSeconds;
  o["updated_at"] = s.updated_at;
  o["age_s"] = age;
  o["host"] = s.host;
  // The slots as the log stores them: one form of them everywhere.
  o["slots"] = Json::parse(SlotsJson(s.slot_states));
  o["last_board"] = OrNull(s.last_board);
  o["last_board_age_s"] = SecondsSince(s.last_board, at);
  o["spool_rows"] = s.spool_rows;
  o["version"] = s.version;
  o["image_name"] = s.image_name;
  return o;
}

Json PlaceJson(const std::string& bench, std::optional<int64_t> slot, const PlaceFigures& f,
               bool with_slot, const QDateTime& at) {
  Json o = Json::object();
  o["bench"] = bench;
  if (with_slot) {
    o["slot"] = slot ? Json(*slot) : Json();
    o["port"] = f.port;
  }
  o["last_run"] = f.last_run.empty() ? Json() : Json(f.last_run);
  o["idle_s"] = f.idle_s ? Json(std::round(*f.idle_s)) : Json();
  // The window is one hour: its boards are the rate per hour.
  o["boards_per_hour"] = f.hour.Boards();
  o["done"] = f.hour.done;
  o["errors"] = f.hour.errors;
  o["first_pass_boards"] = f.first_pass.Boards();
  o["first_pass_yield"] = YieldJson(f.first_pass);
  if (!with_slot) o["status"] = f.status != nullptr ? StatusJson(*f.status, at) : Json();
  return o;
}

}  // namespace

LineLive BuildLineLive(ProductionLog& log, const std::string& now, LineLiveMemory* memory) {
  const auto normal = NormaliseUtc(now);
  if (!normal) throw std::invalid_argument("bad date-time: " + now);
  LineLive live;
  live.now = *normal;
  const QDateTime at = Utc(live.now);
  ReportWindow window;
  window.since = UtcText(at.addSecs(-LineLive::kWindowSeconds));
  window.until = live.now;
  live.hour = BuildLineReport(log, window);
  AddFirstPassByPlace(log, live.hour);

  const std::string since = UtcText(at.addSecs(-LineLive::kLookBackSeconds));
  std::map<LineLiveMemory::Place, std::string> newest;
  if (memory == nullptr) {
    ReadSeen(log, since, "", newest);
  } else {
    // The day before the cut is read once per cut, the runs since the cut every time.
    const qint64 every = LineLiveMemory::kReuseSeconds;
    const std::string cut =
        UtcText(QDateTime::fromSecsSinceEpoch(at.toSecsSinceEpoch() / every * every, Qt::UTC));
    if (memory->cut != cut) {
      memory->newest.clear();
      ReadSeen(log, UtcText(Utc(cut).addSecs(-LineLive::kLookBackSeconds)), cut, memory->newest);
      memory->cut = cut;
    }
    newest = memory->newest;
    ReadSeen(log, cut, "", newest);
  }
  // A map by (bench, slot, port): live.seen comes out in the order it promises.
  for (const auto& [place, last_run] : newest) {
    if (last_run < since) continue;  // the memory's day began before this one
    LineLive::Seen s;
    s.bench = std::get<0>(place);
    if (std::get<1>(place) >= 0) s.slot = std::get<1>(place);
    s.port = std::get<2>(place);
    s.last_run = last_run;
    const QDateTime last = Utc(s.last_run);
    s.idle_s = last.isValid() ? std::max<double>(0, last.msecsTo(at) / 1000.0) : 0;
    live.seen.push_back(std::move(s));
  }
  for (const Cells& row : log.Aggregate([&](bool pg) { return FailuresQuery(since, pg); })) {
    LineLive::Failure f;
    f.time = Str(row[0]);
    f.bench = Str(row[1]);
    if (row[2]) f.slot = std::stoll(*row[2]);
    f.port = Str(row[3]);
    f.chip = Str(row[4]);
    f.cause = FailureCause(Str(row[5]));
    live.failures.push_back(std::move(f));
  }
  live.statuses = log.BenchStatuses();
  return live;
}

std::string LineLiveJson(const LineLive& live) {
  // Every bench and slot seen in the last day or counted in the hour.
  std::map<std::string, PlaceFigures> benches;
  std::map<PlaceKey, PlaceFigures> places;
  for (const LineLive::Seen& s : live.seen) {
    PlaceFigures& slot = places[{s.bench, s.slot.value_or(0), s.port}];
    slot.last_run = s.last_run;
    slot.idle_s = s.idle_s;
    slot.port = s.port;
    PlaceFigures& bench = benches[s.bench];
    if (s.last_run >= bench.last_run) {
      bench.last_run = s.last_run;
      bench.idle_s = s.idle_s;
    }
  }
  for (const LineReport::Place& p : live.hour.benches) {
    benches[p.bench].hour = p.tally;
    benches[p.bench].first_pass = p.first_pass;
  }
  // A bench that told its status is there even without a run: idle, stuck or offline.
  for (const BenchStatus& s : live.statuses) benches[s.bench].status = &s;
  const QDateTime at = Utc(live.now);
  for (const LineReport::Place& p : live.hour.bench_slots) {
    PlaceFigures& f = places[{p.bench, p.slot.value_or(0), p.slot ? std::string() : p.port}];
    f.hour = p.tally;
    f.first_pass = p.first_pass;
    f.port = p.port;
  }
  Json j = Json::object();
  j["now"] = live.now;
  j["report"] = Json::parse(LineReportJsonLine(live.hour));
  Json list = Json::array();
  for (const auto& [bench, f] : benches)
    list.push_back(PlaceJson(bench, std::nullopt, f, false, at));
  j["benches"] = std::move(list);
  list = Json::array();
  for (const auto& [key, f] : places) {
    const auto& [bench, slot, port] = key;
    list.push_back(
        PlaceJson(bench, slot != 0 ? std::optional<int64_t>(slot) : std::nullopt, f, true, at));
  }
  j["slots"] = std::move(list);
  list = Json::array();
  for (const LineLive::Failure& f : live.failures) {
    Json o = Json::object();
    o["time"] = f.time;
    o["bench"] = f.bench;
    o["slot"] = f.slot ? Json(*f.slot) : Json();
    o["port"] = f.port;
    o["chip"] = f.chip;
    o["cause"] = f.cause;
    list.push_back(std::move(o));
  }
  j["failures"] = std::move(list);
  return JsonLineText(j);
}

std::string LineLivePage(const std::string& title) {
  return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n<title>" +
         HtmlEscape(title) + "</title>\n<style>\n" + PageFile("report/report.css") +
         PageFile("live/live.css") + "</style>\n</head><body>\n<h1>" + HtmlEscape(title) +
         "</h1>\n" + PageFile("live/live.html") +
         "<script src=\"/chart.js\"></script>\n<script>\n" + PageFile("live/live.js") +
         "</script>\n</body></html>\n";
}

}  // namespace velta
