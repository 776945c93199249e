/*
 * Builds the page as one string, appended to from top to bottom: heading, summary tiles, a table
 * per breakdown and, at the end, the scripts. Text from the report is escaped as it enters the
 * markup, by HtmlEscape in the body and by ScriptJson in the JSON block. The canvases are written
 * empty, and the scripts that fill them come after both the canvases and the figures they need.
 * Without Chart.js the canvases and the scripts are left out, while the tables and the JSON block
 * stay.
 */
#include "line_report_html.h"

#include <QFile>
#include <QString>
#include <cstdio>
#include <stdexcept>

#include "host.h"
#include "line_report_json.h"

namespace velta {
namespace {

// A slot as the report names it: "slot 2 (/dev/ttyUSB1)", or the port alone for rows written
// before slots were.
std::string SlotLabel(const LineReport::Place& p) {
  // An empty port leaves just "slot 2"; with neither slot nor port the label is an empty string.
  if (!p.slot) return p.port;
  return "slot " + std::to_string(*p.slot) + (p.port.empty() ? "" : " (" + p.port + ")");
}

// A share of 0.9876 reads "98.8 %". An absent share is a dash, which keeps it apart from a real
// "0.0 %".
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

// Escapes its text itself, so callers pass it raw: text escaped beforehand would show its entities
// on the page, and markup passed in would show as text.
std::string Cell(const std::string& text, bool number = false) {
  return std::string(number ? "<td class=\"n\">" : "<td>") + HtmlEscape(text) + "</td>";
}

// Gives four cells in a fixed order, so a table that uses it must end its heading row with Runs,
// Done, Failed and the yield.
std::string TallyCells(const BoardTally& t) {
  return Cell(std::to_string(t.Boards()), true) + Cell(std::to_string(t.done), true) +
         Cell(std::to_string(t.errors), true) + Cell(Percent(t.Yield()), true);
}

// JSON inside <script>: no '<', '>' or '&' of its own, so no text from the log can end the
// element or open a comment.
std::string ScriptJson(const std::string& text) {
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

}  // namespace

std::string PageFile(const std::string& path) {
  // The ":/" prefix makes Qt look in the resources compiled into the program, so the result does
  // not depend on the working directory.
  QFile file(QStringLiteral(":/") + QString::fromStdString(path));
  if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("Resource " + path + " not found");
  return file.readAll().toStdString();
}

std::string HtmlEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      // Each input character is looked at once and the output is not scanned again, so the '&' of
      // an entity added here is not escaped a second time: "a<b" gives "a&lt;b".
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string LineReportHtml(const LineReport& r, const std::string& chartjs,
                           const std::string& chartjs_path) {
  const bool charts = !chartjs.empty();
  std::string h;
  // Appends to h where it is called, so the call's position is the chart's position on the page.
  // The id and height go into the attributes unescaped and must be plain literals; each id must
  // also be unique on the page.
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
  // Sixteen characters keep a time such as "2026-12-16T03:25", cutting off the seconds. A shorter
  // text is kept whole, as substr from 0 does not throw.
  std::string title = "Production report " + r.window.since.substr(0, 16) + " to " +
                      r.window.until.substr(0, 16) + " UTC";
  std::string filter;
  if (!r.window.bench.empty()) filter += "bench " + r.window.bench;
  // The comma is added only after a bench, so the line reads "bench B, image 3fa9..." or just
  // "image 3fa9...".
  if (!r.window.image_prefix.empty())
    filter += (filter.empty() ? "" : ", ") + std::string("image ") + r.window.image_prefix + "...";
  // The stylesheet is inlined as it is. PageFile throws when it is not built in, and the caller
  // then gets no page rather than half of one.
  h += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n<title>" +
       HtmlEscape(title) + "</title>\n<style>\n" + PageFile("report/report.css") +
       "</style>\n</head><body>\n";
  h += "<h1>" + HtmlEscape(title) +
       "</h1>\n<div class=\"sub\">Program runs that ended done or "
       "in error" +
       (filter.empty() ? std::string() : ", " + HtmlEscape(filter)) + "; generated " +
       HtmlEscape(UtcNow().substr(0, 19)) + " UTC</div>\n";
  if (!charts) {
    h += "<p class=\"missing\"><b>Charts are missing:</b> Chart.js was not found at <code>" +
         HtmlEscape(chartjs_path) +
         "</code>. Install the Debian package libjs-chart.js and make the report again.</p>\n";
  }
  h += "<div class=\"tiles\">";
  // The label and value are escaped, but the key goes into the attribute as it is, so it must be a
  // literal.
  auto tile = [&](const std::string& label, const std::string& value, const char* key) {
    h += std::string("<div class=\"tile\" data-key=\"") + key + "\">" + HtmlEscape(label) + "<b>" +
         HtmlEscape(value) + "</b></div>";
  };
  tile("Boards", std::to_string(r.boards), "boards");
  tile("Runs done", std::to_string(r.total.done), "done");
  tile("Runs failed", std::to_string(r.total.errors), "errors");
  // Taken from first_pass, not from the total: a board that fails and then passes adds an error
  // and a done run to the total, but only its error to the first pass. This tile can therefore
  // differ from the "Yield of runs" columns below.
  tile("First-pass yield", Percent(r.first_pass.Yield()), "first-pass-yield");
  tile("Median cycle", SecondsText(r.cycle_times.Median()), "median");
  tile("95th percentile", SecondsText(r.cycle_times.Percentile(0.95)), "p95");
  h += "</div>\n";
  // What is left out of the yields: no board was tried, or none was finished.
  h += "<div class=\"sub\" id=\"not-counted\">Not counted above: " +
       Counted(r.bench_faults, "bench fault") +
       " (no chip answered: the fixture, cable or "
       "adapter), " +
       Counted(r.removed, "board") + " taken away mid-run, " + Counted(r.interrupted, "run") +
       " cut short by the operator.</div>\n";

  h += "<h2>Runs per hour</h2>\n";
  chart("c-hours");
  h += "<h2>First-pass yield per hour</h2>\n";
  chart("c-yield", "220px");
  h += "<table id=\"t-hours\"><tr><th>Hour (UTC)</th><th>Runs</th><th>Done</th><th>Failed</th>"
       "<th>First-pass boards</th><th>First-pass yield</th></tr>\n";
  for (const auto& hr : r.hours) {
    // An hour is left out only when both tallies are empty. The JSON keeps such hours, so this
    // table can have fewer rows than the figures have hours.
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
    h += "<tr>" + Cell(c.Label()) + Cell(c.chip_id) + TallyCells(c.tally) + "</tr>\n";
  h += "</table></div><div><h2>Images</h2>\n";
  chart("c-images", "260px");
  h += "<table id=\"t-images\"><tr><th>SHA-256</th><th>Name</th><th>Runs</th><th>Done</th>"
       "<th>Failed</th><th>Yield of runs</th></tr>\n";
  // The hash cell is put together by hand because Cell would escape the code element. It shows the
  // first 12 characters of the hash; the JSON carries it in full.
  for (const auto& i : r.images)
    h += "<tr><td><code>" + HtmlEscape(i.sha256.substr(0, 12)) + "</code></td>" + Cell(i.name) +
         TallyCells(i.tally) + "</tr>\n";
  h += "</table></div></div>\n";

  // A browser does not run a script element of this type, so it is a plain container for data. It
  // is written even when there are no charts.
  h += "<script type=\"application/json\" id=\"figures\">" + ScriptJson(LineReportJsonLine(r)) +
       "</script>\n";
  // report.js draws every chart from the figures; once each has rendered, its canvas carries the
  // sum of what it shows (data-total) and the body the number of charts drawn
  // (data-charts-drawn).
  if (charts) {
    // Chart.js must come before report.js, since scripts run in page order and the second needs
    // the first. Both are inlined unescaped, so neither text may contain a closing script tag.
    h += "<script>\n" + chartjs + "\n</script>\n<script>\n" + PageFile("report/report.js") +
         "</script>\n";
  }
  h += "</body></html>\n";
  return h;
}

}  // namespace velta
