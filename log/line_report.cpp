#include "line_report.h"

#include <QDateTime>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "json_text.h"

namespace velta {
namespace {

using Cells = ProductionLog::Cells;

// One dialect's spelling of what the queries share.
struct Dialect {
  bool postgres;

  // A bound date-time compared with started_at: text in SQLite, timestamptz in PostgreSQL.
  std::string Time() const { return postgres ? "CAST(? AS timestamptz)" : "?"; }
  // The hour a run started, as the queries group by it. SQLite's index programming_runs_report
  // is built on this very expression, and PostgreSQL's statistics of the same name on its own
  // (run_sql.cpp): a change here is a change there too.
  std::string HourKey(const std::string& table) const {
    return postgres ? "date_trunc('hour', " + table + "started_at AT TIME ZONE 'UTC')"
                    : "substr(" + table + "started_at, 1, 13)";
  }
  // The hour as the report names it, "2026-12-16T03" (UTC), from HourKey.
  std::string Hour(const std::string& table) const {
    return postgres ? "to_char(" + HourKey(table) + ", 'YYYY-MM-DD\"T\"HH24')" : HourKey(table);
  }
  // CycleTimes::BucketOf in SQL: tenths of a second, cut down.
  std::string Bucket() const {
    return postgres ? "CAST(FLOOR(seconds * 10 + 1e-9) AS bigint)"
                    : "CAST(seconds * 10 + 1e-9 AS INTEGER)";
  }
  // FailureCause in SQL: PostgreSQL masks every address; SQLite, which has no regular
  // expressions, the first one (FailureCause merges what is left).
  std::string Cause() const {
    if (postgres)
      return "regexp_replace(error, '0x([0-9A-Fa-f]{4})[0-9A-Fa-f]{4}', '0x\\1xxxx', 'g')";
    std::string hex8;
    for (int i = 0; i < 8; ++i) hex8 += "[0-9A-Fa-f]";
    return "CASE WHEN instr(error, '0x') > 0 AND substr(error, instr(error, '0x') + 2, 8) GLOB '" +
           hex8 +
           "' THEN substr(error, 1, instr(error, '0x') + 5) || 'xxxx' || "
           "substr(error, instr(error, '0x') + 10) ELSE error END";
  }
};

constexpr const char* kDone = "SUM(CASE WHEN result = 'done' THEN 1 ELSE 0 END)";
constexpr const char* kErrors = "SUM(CASE WHEN result = 'error' THEN 1 ELSE 0 END)";

// SELECT `select` FROM programming_runs r WHERE (the runs a report counts) `and`. A report
// counts program runs that ended done or in error, in the window, of the bench and image asked
// for.
ProductionLog::Statement Runs(const Dialect& d, const ReportWindow& w, const std::string& select,
                              const std::string& and_where, bool every_result = false) {
  ProductionLog::Statement q;
  q.sql = "SELECT " + select + " FROM programming_runs r WHERE r.kind = 'program' AND " +
          (every_result ? "" : "r.result IN ('done', 'error') AND ") + "r.started_at >= " +
          d.Time() + " AND r.started_at < " + d.Time();
  q.values = {w.since, w.until};
  if (!w.bench.empty()) {
    q.sql += " AND r.bench = ?";
    q.values.push_back(w.bench);
  }
  if (!w.image_prefix.empty()) {
    // The prefix is checked to be hex: no '%' or '_' of LIKE's own in it.
    q.sql += " AND r.image_sha256 LIKE ?";
    q.values.push_back(w.image_prefix + "%");
  }
  q.sql += and_where;
  return q;
}

// Runs(...) GROUP BY `group`.
ProductionLog::Statement Query(const Dialect& d, const ReportWindow& w, const std::string& select,
                               const std::string& and_where, const std::string& group,
                               bool every_result = false) {
  ProductionLog::Statement q = Runs(d, w, select, and_where, every_result);
  q.sql += " GROUP BY " + group;
  return q;
}

// Whether no earlier program run of the run's unique ID is in the log. A run without one
// matches no other (NULL = NULL is not true), so it counts as a first run.
constexpr const char* kNoEarlierRun =
    "NOT EXISTS (SELECT 1 FROM programming_runs p WHERE p.uid = r.uid AND p.kind = 'program' "
    "AND p.result IN ('done', 'error') AND (p.started_at < r.started_at OR (p.started_at = "
    "r.started_at AND p.id < r.id)))";

// Done and error runs by hour, bench, port, chip and image. In SQLite the hours of the window,
// bounded too, let it read the groups in order from the log's report index instead of sorting
// the window's rows.
ProductionLog::Statement Breakdown(const Dialect& d, const ReportWindow& w) {
  ProductionLog::Statement q =
      Query(d, w,
            d.Hour("r.") + ", bench, slot, port, chip_id, chip_name, image_sha256, image_name, " +
                kDone + ", " + kErrors + ", MAX(started_at)",
            d.postgres ? "" : " AND " + d.HourKey("r.") + " >= ? AND " + d.HourKey("r.") + " <= ?",
            d.HourKey("r.") + ", bench, slot, port, chip_id, chip_name, image_sha256, image_name");
  if (!d.postgres) q.values.insert(q.values.end(), {w.since.substr(0, 13), w.until.substr(0, 13)});
  return q;
}

// Cycle times, causes and first runs as rows of (hour, result, cycle bucket, cause, runs, first
// runs): in SQLite one pass over the window that asks the uid index for each run whether its
// board ran before (a subquery with a LIMIT is not merged into the grouping, so the question is
// asked once a run, in the order of the window); in PostgreSQL two, whose first runs come from
// an anti-join, which it plans only for a NOT EXISTS in WHERE.
ProductionLog::Statement RunsAndFirstRuns(const Dialect& d, const ReportWindow& w) {
  const std::string bucket = "CASE WHEN r.result = 'done' THEN " + d.Bucket() + " END";
  const std::string cause = "CASE WHEN r.result = 'error' THEN " + d.Cause() + " END";
  if (!d.postgres) {
    ProductionLog::Statement q =
        Runs(d, w,
             d.Hour("r.") + " AS h, r.result AS result, " + bucket + " AS b, " + cause + " AS c, " +
                 kNoEarlierRun + " AS first",
             " LIMIT -1");
    q.sql = "SELECT h, result, b, c, COUNT(*), SUM(first) FROM (" + q.sql +
            ") GROUP BY h, result, b, c";
    return q;
  }
  ProductionLog::Statement all =
      Query(d, w, "NULL, r.result, " + bucket + ", " + cause + ", COUNT(*), 0", "", "2, 3, 4");
  const ProductionLog::Statement first =
      Query(d, w, d.Hour("r.") + ", r.result, NULL, NULL, 0, COUNT(*)",
            std::string(" AND ") + kNoEarlierRun, d.HourKey("r.") + ", r.result");
  all.sql += " UNION ALL " + first.sql;
  all.values.insert(all.values.end(), first.values.begin(), first.values.end());
  return all;
}

// Program runs of the window by result, and the boards among the done and failed ones: those
// with a unique ID counted once each, plus every run without one.
ProductionLog::Statement Results(const Dialect& d, const ReportWindow& w) {
  ProductionLog::Statement q = Query(d, w, "r.result, COUNT(*), NULL, NULL", "", "r.result", true);
  ProductionLog::Statement boards = Runs(
      d, w, "'boards', NULL, COUNT(DISTINCT r.uid), SUM(CASE WHEN r.uid IS NULL THEN 1 ELSE 0 END)",
      "");
  q.sql += " UNION ALL " + boards.sql;
  q.values.insert(q.values.end(), boards.values.begin(), boards.values.end());
  return q;
}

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
  for (const Cells& row : log.Aggregate([&](bool pg) { return Breakdown(Dialect{pg}, w); })) {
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
  for (const Cells& row : log.Aggregate([&](bool pg) { return Results(Dialect{pg}, w); })) {
    const std::string result = Str(row[0]);
    if (result == "boards") {
      report.boards = Int(row[2]) + Int(row[3]);
    } else if (result == "bench") {
      report.bench_faults = Int(row[1]);
    } else if (result == "removed") {
      report.removed = Int(row[1]);
    } else if (result == "interrupted") {
      report.interrupted = Int(row[1]);
    }
  }
  // Cycle times of done boards, causes of failed ones and a board's first run: no earlier
  // program run of the same unique ID anywhere in the log (a run without one is a board of its
  // own).
  std::map<std::string, int64_t> causes;
  for (const Cells& row :
       log.Aggregate([&](bool pg) { return RunsAndFirstRuns(Dialect{pg}, w); })) {
    const bool done = Str(row[1]) == "done";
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
  for (const auto& [bench, t] : benches) report.benches.push_back({bench, std::nullopt, "", t});
  for (const auto& [key, s] : by_slot) {
    const auto& [bench, slot, port] = key;
    report.bench_slots.push_back(
        {bench, slot != 0 ? std::optional<int64_t>(slot) : std::nullopt, s.port, s.tally});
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

std::vector<ProductionLog::Statement> LineReportStatements(const ReportWindow& window,
                                                           bool postgres) {
  const Dialect d{postgres};
  return {Breakdown(d, window), RunsAndFirstRuns(d, window), Results(d, window)};
}

namespace {

// A failed run that stopped before the chip was identified has no chip name.
std::string ChipLabel(const std::string& name) {
  return name.empty() ? "not identified" : name;
}

// A slot as the report names it: "slot 2 (/dev/ttyUSB1)", or the port alone for rows written
// before slots were.
std::string SlotLabel(const LineReport::Place& p) {
  if (!p.slot) return p.port;
  return "slot " + std::to_string(*p.slot) + (p.port.empty() ? "" : " (" + p.port + ")");
}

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
  j["bench"] = r.window.bench.empty() ? Json() : Json(r.window.bench);
  j["image"] = r.window.image_prefix.empty() ? Json() : Json(r.window.image_prefix);
  j["total"] = TallyJson(r.total);
  j["first_pass"] = TallyJson(r.first_pass);
  j["distinct_boards"] = r.boards;
  j["runs"] = {{"done", r.total.done},           {"error", r.total.errors},
               {"bench", r.bench_faults},        {"removed", r.removed},
               {"interrupted", r.interrupted}};
  Json hours = Json::array();
  for (const auto& h : r.hours) {
    Json o = Json::object();
    o["hour"] = h.hour + ":00Z";
    o["done"] = h.boards.done;
    o["errors"] = h.boards.errors;
    o["first_pass"] = TallyJson(h.first_pass);
    hours.push_back(std::move(o));
  }
  j["hours"] = std::move(hours);
  for (const auto* places : {&r.benches, &r.bench_slots}) {
    Json list = Json::array();
    for (const auto& p : *places) {
      Json o = Json::object();
      o["bench"] = p.bench;
      if (places == &r.bench_slots) {
        o["slot"] = p.slot ? Json(*p.slot) : Json();
        o["port"] = p.port;
      }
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
    o["chip"] = ChipLabel(c.chip_name);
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

std::string Percent(const std::optional<double>& share) {
  if (!share) return "-";
  char text[16];
  std::snprintf(text, sizeof text, "%.1f %%", *share * 100);
  return text;
}

std::string SecondsText(const std::optional<double>& s) {
  if (!s) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", *s);
  return text;
}

std::string Cell(const std::string& text, bool number = false) {
  return std::string(number ? "<td class=\"n\">" : "<td>") + HtmlEscape(text) + "</td>";
}

std::string TallyCells(const BoardTally& t) {
  return Cell(std::to_string(t.Boards()), true) + Cell(std::to_string(t.done), true) +
         Cell(std::to_string(t.errors), true) + Cell(Percent(t.Yield()), true);
}

// JSON inside <script>: no '<', '>' or '&' of its own, so no text from the log can end the
// element or open a comment.
std::string ScriptJson(const Json& j) {
  const std::string text = j.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string out;
  for (char c : text) {
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else {
      out += c;
    }
  }
  return out;
}

constexpr const char* kStyle = R"(
body{font-family:"DejaVu Sans",sans-serif;margin:24px;color:#222;background:#fafafa}
h1{font-size:22px;margin:0 0 4px}h2{font-size:17px;margin:28px 0 8px}
.sub{color:#555;margin-bottom:16px}
.tiles{display:flex;gap:12px;flex-wrap:wrap}
.tile{background:#fff;border:1px solid #ddd;border-radius:6px;padding:10px 16px;min-width:130px}
.tile b{display:block;font-size:22px}
.chart{position:relative;height:300px;max-width:1100px;background:#fff;border:1px solid #ddd;
border-radius:6px;padding:8px}
.missing{background:#fff3cd;border:1px solid #e0b84c;padding:10px;border-radius:6px}
table{border-collapse:collapse;margin-top:8px;background:#fff}
td,th{border:1px solid #ddd;padding:3px 8px;text-align:left;font-size:13px}
td.n{text-align:right}th{background:#eee}
.two{display:flex;gap:16px;flex-wrap:wrap}.two>div{flex:1;min-width:420px}
code{font-size:12px}
)";

// Draws every chart from the figures; once each has rendered, its canvas carries the sum of
// what it shows (data-total) and the body the number of charts drawn (data-charts-drawn).
constexpr const char* kCharts = R"(
(function(){
const f=JSON.parse(document.getElementById('figures').textContent);
const done='#2e9d4e',error='#d64541',blue='#3c78c8';
const charts=document.querySelectorAll('canvas[data-chart]');
let drawn=0;
const mark={id:'mark',afterRender(chart){
  const c=chart.canvas;if(c.dataset.drawn)return;c.dataset.drawn='1';
  let total=0;for(const s of chart.data.datasets)for(const v of s.data)total+=(v===null?0:v);
  c.dataset.total=String(Math.round(total*1000)/1000);
  if(++drawn===charts.length)document.body.dataset.chartsDrawn=String(drawn);}};
Chart.register(mark);
Chart.defaults.animation=false;Chart.defaults.maintainAspectRatio=false;
const stacked={x:{stacked:true},y:{stacked:true,beginAtZero:true}};
function bars(id,labels,sets,extra){
  new Chart(document.getElementById(id),Object.assign({type:'bar',data:{labels:labels,datasets:sets},
    options:{scales:stacked}},extra||{}));}
const hl=f.hours.map(h=>h.hour.substr(5,8).replace('T',' '));
bars('c-hours',hl,[{label:'done',data:f.hours.map(h=>h.done),backgroundColor:done},
  {label:'error',data:f.hours.map(h=>h.errors),backgroundColor:error}]);
new Chart(document.getElementById('c-yield'),{type:'line',data:{labels:hl,datasets:[
  {label:'first-pass yield %',data:f.hours.map(h=>h.first_pass.yield===null?null:
   Math.round(h.first_pass.yield*1000)/10),borderColor:blue,backgroundColor:blue,spanGaps:true}]},
  options:{scales:{y:{min:0,max:100}}}});
function places(id,list,name){bars(id,list.map(name),
  [{label:'done',data:list.map(p=>p.done),backgroundColor:done},
   {label:'error',data:list.map(p=>p.errors),backgroundColor:error}]);}
places('c-benches',f.benches,p=>p.bench);
const slotName=p=>(p.slot===null?p.port:'slot '+p.slot);
places('c-ports',f.slots,p=>f.benches.length>1?p.bench+' '+slotName(p):slotName(p));
const top=f.failures.slice(0,15);
bars('c-failures',top.map(c=>c.cause.length>60?c.cause.substr(0,57)+'...':c.cause),
  [{label:'failed runs',data:top.map(c=>c.count),backgroundColor:error}],
  {options:{indexAxis:'y',scales:{x:{beginAtZero:true}}}});
const bins=f.cycle_time.histogram;
bars('c-cycle',bins.map(b=>b.from.toFixed(1)+'-'+b.to.toFixed(1)+' s'),
  [{label:'done boards',data:bins.map(b=>b.count),backgroundColor:blue}]);
new Chart(document.getElementById('c-chips'),{type:'doughnut',data:{labels:f.chips.map(c=>c.chip),
  datasets:[{data:f.chips.map(c=>c.runs),backgroundColor:['#3c78c8','#e8a33d','#2e9d4e',
  '#9b59b6','#d64541','#16a2b8','#7f8c8d','#c0ca33']}]},options:{plugins:{legend:{position:'right'}}}});
bars('c-images',f.images.map(i=>i.sha256.substr(0,12)+' '+i.name),
  [{label:'done',data:f.images.map(i=>i.done),backgroundColor:done},
   {label:'error',data:f.images.map(i=>i.errors),backgroundColor:error}]);
})();
)";

}  // namespace

std::string LineReportJson(const LineReport& report) {
  return JsonIndentedText(ReportJson(report)) + "\n";
}

std::string HtmlEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string LineReportHtml(const LineReport& r, const std::string& chartjs,
                           const std::string& chartjs_path) {
  const bool charts = !chartjs.empty();
  std::string h;
  auto chart = [&](const char* id, const char* height = "300px") {
    if (!charts) {
      h += "<p class=\"missing\">No chart: Chart.js was not found at <code>" +
           HtmlEscape(chartjs_path) +
           "</code> (Debian package libjs-chart.js). The figures are in the table.</p>\n";
      return;
    }
    h += std::string("<div class=\"chart\" style=\"height:") + height + "\"><canvas id=\"" + id +
         "\" data-chart></canvas></div>\n";
  };
  std::string title = "Production report " + r.window.since.substr(0, 16) + " to " +
                      r.window.until.substr(0, 16) + " UTC";
  std::string filter;
  if (!r.window.bench.empty()) filter += "bench " + r.window.bench;
  if (!r.window.image_prefix.empty())
    filter += (filter.empty() ? "" : ", ") + std::string("image ") + r.window.image_prefix + "...";
  h += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n<title>" +
       HtmlEscape(title) + "</title>\n<style>" + kStyle + "</style>\n</head><body>\n";
  h += "<h1>" + HtmlEscape(title) + "</h1>\n<div class=\"sub\">Program runs that ended done or "
       "in error" + (filter.empty() ? std::string() : ", " + HtmlEscape(filter)) +
       "; generated " + HtmlEscape(UtcNow().substr(0, 19)) + " UTC</div>\n";
  if (!charts) {
    h += "<p class=\"missing\"><b>Charts are missing:</b> Chart.js was not found at <code>" +
         HtmlEscape(chartjs_path) +
         "</code>. Install the Debian package libjs-chart.js and make the report again.</p>\n";
  }
  h += "<div class=\"tiles\">";
  auto tile = [&](const std::string& label, const std::string& value, const char* key) {
    h += std::string("<div class=\"tile\" data-key=\"") + key + "\">" + HtmlEscape(label) +
         "<b>" + HtmlEscape(value) + "</b></div>";
  };
  tile("Boards", std::to_string(r.boards), "boards");
  tile("Runs done", std::to_string(r.total.done), "done");
  tile("Runs failed", std::to_string(r.total.errors), "errors");
  tile("First-pass yield", Percent(r.first_pass.Yield()), "first-pass-yield");
  tile("Median cycle", SecondsText(r.cycle_times.Median()), "median");
  tile("95th percentile", SecondsText(r.cycle_times.Percentile(0.95)), "p95");
  h += "</div>\n";
  // What is left out of the yields: no board was tried, or none was finished.
  h += "<div class=\"sub\" id=\"not-counted\">Not counted above: " +
       Counted(r.bench_faults, "bench fault") + " (no chip answered: the fixture, cable or "
       "adapter), " +
       Counted(r.removed, "board") + " taken away mid-run, " +
       Counted(r.interrupted, "run") + " cut short by the operator.</div>\n";

  h += "<h2>Runs per hour</h2>\n";
  chart("c-hours");
  h += "<h2>First-pass yield per hour</h2>\n";
  chart("c-yield", "220px");
  h += "<table id=\"t-hours\"><tr><th>Hour (UTC)</th><th>Runs</th><th>Done</th><th>Failed</th>"
       "<th>First-pass boards</th><th>First-pass yield</th></tr>\n";
  for (const auto& hr : r.hours) {
    if (hr.boards.Boards() == 0 && hr.first_pass.Boards() == 0) continue;
    h += "<tr>" + Cell(hr.hour + ":00") + Cell(std::to_string(hr.boards.Boards()), true) +
         Cell(std::to_string(hr.boards.done), true) + Cell(std::to_string(hr.boards.errors), true) +
         Cell(std::to_string(hr.first_pass.Boards()), true) +
         Cell(Percent(hr.first_pass.Yield()), true) + "</tr>\n";
  }
  h += "</table>\n";

  h += "<h2>Benches</h2>\n";
  chart("c-benches", "220px");
  h += "<table id=\"t-benches\"><tr><th>Bench</th><th>Runs</th><th>Done</th><th>Failed</th>"
       "<th>Yield of runs</th></tr>\n";
  for (const auto& p : r.benches) h += "<tr>" + Cell(p.bench) + TallyCells(p.tally) + "</tr>\n";
  h += "</table>\n<h2>Slots</h2>\n";
  chart("c-ports");
  h += "<table id=\"t-ports\"><tr><th>Bench</th><th>Slot</th><th>Runs</th><th>Done</th>"
       "<th>Failed</th><th>Yield of runs</th></tr>\n";
  for (const auto& p : r.bench_slots)
    h += "<tr>" + Cell(p.bench) + Cell(SlotLabel(p)) + TallyCells(p.tally) + "</tr>\n";
  h += "</table>\n";

  h += "<h2>Failures by cause</h2>\n";
  chart("c-failures", "320px");
  h += "<table id=\"t-failures\"><tr><th>Cause</th><th>Failed runs</th></tr>\n";
  for (const auto& f : r.failures)
    h += "<tr>" + Cell(f.cause) + Cell(std::to_string(f.count), true) + "</tr>\n";
  h += "</table>\n";

  h += "<h2>Cycle time of done boards</h2>\n<div class=\"sub\">median " +
       SecondsText(r.cycle_times.Median()) + ", 95th percentile " +
       SecondsText(r.cycle_times.Percentile(0.95)) + ", " +
       Counted(r.cycle_times.Count(), "board") + "</div>\n";
  chart("c-cycle", "260px");

  h += "<div class=\"two\"><div><h2>Chip mix</h2>\n";
  chart("c-chips", "260px");
  h += "<table id=\"t-chips\"><tr><th>Chip</th><th>ID</th><th>Runs</th><th>Done</th>"
       "<th>Failed</th><th>Yield of runs</th></tr>\n";
  for (const auto& c : r.chips)
    h += "<tr>" + Cell(ChipLabel(c.chip_name)) + Cell(c.chip_id) + TallyCells(c.tally) + "</tr>\n";
  h += "</table></div><div><h2>Images</h2>\n";
  chart("c-images", "260px");
  h += "<table id=\"t-images\"><tr><th>SHA-256</th><th>Name</th><th>Runs</th><th>Done</th>"
       "<th>Failed</th><th>Yield of runs</th></tr>\n";
  for (const auto& i : r.images)
    h += "<tr><td><code>" + HtmlEscape(i.sha256.substr(0, 12)) + "</code></td>" + Cell(i.name) +
         TallyCells(i.tally) + "</tr>\n";
  h += "</table></div></div>\n";

  h += "<script type=\"application/json\" id=\"figures\">" + ScriptJson(ReportJson(r)) +
       "</script>\n";
  if (charts) {
    h += "<script>\n" + chartjs + "\n</script>\n<script>" + kCharts + "</script>\n";
  }
  h += "</body></html>\n";
  return h;
}

}  // namespace velta
