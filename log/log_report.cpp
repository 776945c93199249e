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

namespace velta {
namespace {

std::string Seconds(double s) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", s);
  return text;
}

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

std::string Pad(std::string s, size_t width, bool right = false) {
  if (s.size() >= width) return s;
  const std::string fill(width - s.size(), ' ');
  return right ? fill + s : s + fill;
}

// The header line and the runs of one chip.
std::string HistoryOfChip(const std::string& uid, const std::vector<const RunRecord*>& runs) {
  std::string out = "chip " + uid + ": " + runs.front()->chip_name + " (" +
                    runs.front()->chip_id + "), " + std::to_string(runs.size()) +
                    (runs.size() == 1 ? " run" : " runs") + "\n";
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

std::vector<SummaryRow> Summarise(const std::vector<RunRecord>& runs) {
  std::vector<const RunRecord*> ordered;
  for (const RunRecord& r : runs) {
    // A verify run programs no device; a board taken away or a run the operator cut short
    // says nothing about the image (rows from before 'interrupted' was a result say it as
    // their error).
    const bool cut_short = r.result == "removed" || r.result == "interrupted" ||
                           (r.result == "error" && r.error == "interrupted");
    if (r.kind == "program" && !cut_short) ordered.push_back(&r);
  }
  std::stable_sort(ordered.begin(), ordered.end(), [](const RunRecord* a, const RunRecord* b) {
    return std::tie(a->started_at, a->id) < std::tie(b->started_at, b->id);
  });

  struct Group {
    SummaryRow row;
    std::map<std::string, bool> first_result_done;  // device -> its first run was done
    std::set<std::string> done;
    std::vector<double> done_seconds;
  };
  std::map<std::tuple<std::string, std::string, std::string>, Group> groups;
  for (const RunRecord* r : ordered) {
    const std::string day = r->started_at.substr(0, 10);
    Group& g = groups[{day, r->image_name, r->image_sha256}];
    g.row.day = day;
    g.row.image_name = r->image_name;
    g.row.image_sha256 = r->image_sha256;
    const std::string device = r->uid ? *r->uid : "run " + r->id;
    const bool done = r->result == "done";
    g.first_result_done.emplace(device, done);  // keeps the first
    ++g.row.runs;
    if (done) {
      g.done.insert(device);
      g.done_seconds.push_back(r->seconds);
    } else {
      ++g.row.errors;
    }
  }

  std::vector<SummaryRow> rows;
  for (auto& [key, g] : groups) {
    SummaryRow row = g.row;
    row.devices = static_cast<int>(g.first_result_done.size());
    row.devices_done = static_cast<int>(g.done.size());
    const auto first_pass = std::count_if(g.first_result_done.begin(), g.first_result_done.end(),
                                          [](const auto& d) { return d.second; });
    row.first_pass_yield = row.devices ? static_cast<double>(first_pass) / row.devices : 0;
    std::vector<double>& s = g.done_seconds;
    if (!s.empty()) {
      std::sort(s.begin(), s.end());
      const size_t n = s.size();
      row.median_seconds = n % 2 ? s[n / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
    }
    rows.push_back(row);
  }
  return rows;
}

std::string SummaryText(const std::vector<SummaryRow>& rows) {
  if (rows.empty()) return "no runs\n";
  size_t image_width = 5;
  for (const SummaryRow& r : rows) image_width = std::max(image_width, r.image_name.size());
  std::string out = Pad("day", 12) + Pad("image", image_width + 2) + Pad("sha256", 14) +
                    Pad("devices", 7, true) + Pad("done", 6, true) + Pad("errors", 8, true) +
                    Pad("first-pass", 12, true) + Pad("median s", 10, true) + "\n";
  for (const SummaryRow& r : rows) {
    char yield[16];
    std::snprintf(yield, sizeof yield, "%.1f %%", 100.0 * r.first_pass_yield);
    char median[16] = "-";
    if (r.median_seconds) std::snprintf(median, sizeof median, "%.1f", *r.median_seconds);
    out += Pad(r.day, 12) + Pad(r.image_name, image_width + 2) +
           Pad(r.image_sha256.substr(0, 12), 14) + Pad(std::to_string(r.devices), 7, true) +
           Pad(std::to_string(r.devices_done), 6, true) + Pad(std::to_string(r.errors), 8, true) +
           Pad(yield, 12, true) + Pad(median, 10, true) + "\n";
  }
  return out;
}

std::string HistoryText(const std::string& uid, const std::vector<RunRecord>& runs) {
  if (runs.empty()) {
    return uid.size() == 24 ? "no runs of chip " + uid + "\n"
                            : "no chip whose unique ID ends in " + uid + "\n";
  }
  // One block per chip, chips in the order of their unique IDs; a suffix may match several.
  std::map<std::string, std::vector<const RunRecord*>> chips;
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
