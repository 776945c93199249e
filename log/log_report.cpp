#include "log_report.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <tuple>
#include <utility>

#include "json_text.h"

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

}  // namespace

std::string RunsToCsv(const std::vector<RunRecord>& runs) {
  std::string out =
      "id,started_at,finished_at,host,port,chip_id,chip_name,bootloader,uid,image_sha256,"
      "image_name,result,error,seconds,baud,record_size,serial\r\n";
  for (const RunRecord& r : runs) {
    const std::string fields[] = {r.id,
                                  r.started_at,
                                  r.finished_at,
                                  r.host,
                                  r.port,
                                  r.chip_id,
                                  r.chip_name,
                                  r.bootloader,
                                  r.uid.value_or(""),
                                  r.image_sha256,
                                  r.image_name,
                                  r.result,
                                  r.error,
                                  Seconds(r.seconds),
                                  std::to_string(r.baud),
                                  std::to_string(r.record_size),
                                  r.serial ? std::to_string(*r.serial) : ""};
    bool first = true;
    for (const std::string& f : fields) {
      if (!first) out.push_back(',');
      out += CsvField(f);
      first = false;
    }
    out += "\r\n";
  }
  return out;
}

std::string RunsToJson(const std::vector<RunRecord>& runs) {
  Json array = Json::array();
  for (const RunRecord& r : runs) {
    array.push_back({{"id", r.id},
                     {"started_at", r.started_at},
                     {"finished_at", r.finished_at},
                     {"host", r.host},
                     {"port", r.port},
                     {"chip_id", r.chip_id},
                     {"chip_name", r.chip_name},
                     {"bootloader", r.bootloader},
                     {"uid", OrNull(r.uid)},
                     {"image_sha256", r.image_sha256},
                     {"image_name", r.image_name},
                     {"result", r.result},
                     {"error", r.error},
                     {"seconds", r.seconds},
                     {"baud", r.baud},
                     {"record_size", r.record_size},
                     {"serial", OrNull(r.serial)}});
  }
  return JsonIndentedText(array) + "\n";
}

std::vector<SummaryRow> Summarise(const std::vector<RunRecord>& runs) {
  std::vector<const RunRecord*> ordered;
  for (const RunRecord& r : runs) ordered.push_back(&r);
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
  if (runs.empty()) return "no runs of chip " + uid + "\n";
  std::string out = "chip " + uid + ": " + runs.front().chip_name + " (" + runs.front().chip_id +
                    "), " + std::to_string(runs.size()) + (runs.size() == 1 ? " run" : " runs") +
                    "\n";
  for (const RunRecord& r : runs) {
    out += r.started_at + "  " + Pad(r.result, 5) + "  " + r.image_name + " " +
           r.image_sha256.substr(0, 12) + "  " + r.host + " " + r.port + "  " + Seconds(r.seconds) +
           " s";
    if (r.serial) out += "  serial " + std::to_string(*r.serial);
    if (!r.error.empty()) out += "  " + r.error;
    out += "  run " + r.id + "\n";
  }
  return out;
}

}  // namespace velta
