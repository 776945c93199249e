/*
 * Keeps running counts per slot and renders them as one text page on request. CountResult and the
 * setters only change members; Exposition runs the refresh callback first, then reads those
 * members, so the callback may still change what the page shows. Nothing here locks, so calls must
 * not overlap. The free functions parse the listening address and reduce a port's phase and last
 * ending to one activity.
 */
#include "metrics.h"

#include <QHostAddress>
#include <algorithm>
#include <charconv>
#include <utility>

namespace velta::production {

namespace {

// A sample's value: integers as they are, others in the shortest form that reads back equal.
void AppendNumber(std::string& out, double value) {
  // The shortest form of a double needs at most 24 characters, so 32 are enough; if the conversion
  // failed, nothing would be appended.
  char buffer[32];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, ec == std::errc() ? end : buffer);
}

// A separate overload keeps counters exact: above 2^53 a double would start rounding them.
void AppendNumber(std::string& out, uint64_t value) {
  char buffer[24];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, ec == std::errc() ? end : buffer);
}

// `help` is written unescaped, so it must hold no line feed or backslash.
void AppendHeader(std::string& out, std::string_view name, std::string_view type,
                  std::string_view help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

}  // namespace

MetricsAddress ParseMetricsAddress(const std::string& text, const char* option) {
  // Throws on every call, so the code after each use can rely on its check having passed.
  const auto bad = [&text, option](const char* why) {
    throw SetupError(std::string("bad value for ") + option + ": '" + text + "' (" + why + ")");
  };
  std::string host = "127.0.0.1";
  std::string port = text;
  // Splits at the last colon, since an IPv6 address has its own. A bare "::1" becomes port "1" and
  // address ":", which the bracket check then refuses.
  const size_t colon = text.rfind(':');
  if (colon != std::string::npos) {
    port = text.substr(colon + 1);
    std::string given = text.substr(0, colon);
    if (given.size() >= 2 && given.front() == '[' && given.back() == ']') {
      given = given.substr(1, given.size() - 2);  // [::1]:9464
    } else if (given.find(':') != std::string::npos) {
      bad("an IPv6 address goes in brackets: [::1]:PORT");
    }
    // Replaced by hand because QHostAddress parses numeric addresses only and looks up no names.
    if (given == "localhost") given = "127.0.0.1";
    if (!given.empty()) {
      QHostAddress address;
      // An IPv4 address in full, as it reads back: "1.2.3" is no shorthand for 1.2.0.3 here.
      if (!address.setAddress(QString::fromStdString(given)) ||
          (address.protocol() == QAbstractSocket::IPv4Protocol &&
           address.toString().toStdString() != given))
        bad("ADDR:PORT, :PORT or PORT, ADDR a numeric IP address");
      host = address.toString().toStdString();
    }
  }
  // Five digits at most keep std::stoi from overflowing or throwing. Signs, spaces and empty text
  // become 0, which the range check refuses along with values such as 70000.
  const bool digits = !port.empty() && port.size() <= 5 &&
                      port.find_first_not_of("0123456789") == std::string::npos;
  const int number = digits ? std::stoi(port) : 0;
  if (number < 1 || number > 65535) bad("a port from 1 to 65535");
  return {host, static_cast<uint16_t>(number)};
}

const char* SlotActivityWord(SlotActivity activity) {
  switch (activity) {
    case SlotActivity::kIdle:
      return "idle";
    case SlotActivity::kWorking:
      return "working";
    case SlotActivity::kWaiting:
      return "waiting";
    case SlotActivity::kNoPort:
      return "no_port";
    case SlotActivity::kDone:
      // From here on the words come from RunEndWord, so a slot's state label and its result label
      // read the same for the same ending.
      return RunEndWord(RunEnd::kDone);
    case SlotActivity::kError:
      return RunEndWord(RunEnd::kError);
    case SlotActivity::kRemoved:
      return RunEndWord(RunEnd::kRemoved);
    case SlotActivity::kInterrupted:
      return RunEndWord(RunEnd::kInterrupted);
    case SlotActivity::kBench:
      return RunEndWord(RunEnd::kBench);
  }
  return "idle";
}

// The order of the checks sets the priority: a missing port hides everything else, a phase under
// way hides the last result, and `last` counts only when the port is idle or ended. A slot whose
// last run was done thus shows kNoPort once its port disappears.
SlotActivity ActivityOf(const PortRun& run, const RunEnd* last) {
  if (run.PortMissing()) return SlotActivity::kNoPort;
  switch (run.CurrentPhase()) {
    case PortRun::Phase::kRunning:
      return SlotActivity::kWorking;
    case PortRun::Phase::kAwaitRemoval:
    case PortRun::Phase::kAwaitBoard:
      return SlotActivity::kWaiting;
    case PortRun::Phase::kIdle:
    case PortRun::Phase::kEnded:
      break;
  }
  if (last == nullptr) return SlotActivity::kIdle;
  switch (*last) {
    case RunEnd::kDone:
      return SlotActivity::kDone;
    case RunEnd::kError:
      return SlotActivity::kError;
    case RunEnd::kRemoved:
      return SlotActivity::kRemoved;
    case RunEnd::kInterrupted:
      return SlotActivity::kInterrupted;
    case RunEnd::kBench:
      return SlotActivity::kBench;
  }
  return SlotActivity::kIdle;
}

// Goes through the input once, so the backslashes it adds are not escaped again.
std::string EscapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out;
}

Metrics::Metrics(std::string version) : version_(std::move(version)) {}

void Metrics::SetBench(const std::string& bench) {
  // Setting the same name again must not wipe the counts.
  if (bench == bench_) return;
  bench_ = bench;
  // Slots are zeroed but not removed, so their series stay on the page under the new bench name.
  for (auto& [number, slot] : slots_) slot = Slot{};
}

void Metrics::SetImage(const std::string& name, const std::string& sha256) {
  image_name_ = name;
  image_sha256_ = sha256;
}

void Metrics::AddSlot(int slot) {
  SlotNamed(slot);
}

void Metrics::ClearSlots() {
  slots_.clear();
}

Metrics::Slot& Metrics::SlotNamed(int slot) {
  // Creates a zeroed, idle slot on first use and leaves a known one as it is, so counting a result
  // on an unannounced slot adds it.
  return slots_[slot];
}

void Metrics::CountResult(int number, const PortResult& result) {
  Slot& slot = SlotNamed(number);
  const RunEnd end = result.Ending();
  // The ending's numeric value is the index, so RunEnd must run from 0 to kRunEndCount - 1;
  // Exposition casts the index back.
  ++slot.results[static_cast<size_t>(end)];
  // A negative count would turn into a huge number when cast to unsigned, hence the floor of 0.
  slot.resyncs += static_cast<uint64_t>(std::max(result.resyncs, 0));
  slot.retries += static_cast<uint64_t>(std::max(result.retries, 0));
  if (!CountsForBoard(end)) return;
  ++slot.cycles;
  slot.cycle_seconds += result.seconds;
  // Only the first bucket whose bound is not below the time is raised: 7.5 s lands in 7.5, 8 s in
  // 10. A run of 130 s fits none and shows only in `cycles`.
  for (size_t i = 0; i < kCycleBuckets.size(); ++i) {
    if (result.seconds <= kCycleBuckets[i]) {
      ++slot.buckets[i];
      break;
    }
  }
}

void Metrics::SetSlotActivity(int slot, SlotActivity activity) {
  SlotNamed(slot).activity = activity;
}

void Metrics::SetRefresh(const void* owner, std::function<void()> refresh) {
  refresh_owner_ = owner;
  refresh_ = std::move(refresh);
}

void Metrics::DropRefresh(const void* owner) {
  // The pointer is only compared, never dereferenced, so the owner may already be partly
  // destroyed.
  if (owner != refresh_owner_) return;
  refresh_owner_ = nullptr;
  refresh_ = nullptr;
}

void Metrics::SetSpoolRows(uint64_t rows) {
  spool_rows_ = rows;
}

std::string Metrics::Exposition() {
  // Must come before the labels are built, as the callback may change the bench or the slots they
  // are made from.
  if (refresh_) refresh_();
  const std::string bench = "bench=\"" + EscapeLabelValue(bench_) + "\"";
  // The labels every series of a slot starts with, once per slot.
  std::map<int, std::string> labels;
  for (const auto& [number, slot] : slots_) {
    labels[number] = bench + ",slot=\"" + std::to_string(number) + "\"";
  }
  std::string out;
  // An estimate that spares reallocations, not a limit: 4 slots reserve 12288 bytes.
  out.reserve(4096 + slots_.size() * 2048);

  AppendHeader(out, "velta_boards_total", "counter",
               "Runs ended on a slot, by result (done, error, removed, interrupted, bench).");
  for (const auto& [number, slot] : slots_) {
    // Results that never occurred are written too, as 0.
    for (size_t end = 0; end < kRunEndCount; ++end) {
      out.append("velta_boards_total{").append(labels[number]).append(",result=\"");
      out.append(RunEndWord(static_cast<RunEnd>(end))).append("\"} ");
      AppendNumber(out, slot.results[end]);
      out += '\n';
    }
  }

  AppendHeader(out, "velta_slot_state", "gauge",
               "1 for what a slot is doing now (or how its last run ended), 0 for the others.");
  for (const auto& [number, slot] : slots_) {
    for (size_t state = 0; state < kSlotActivityCount; ++state) {
      const auto activity = static_cast<SlotActivity>(state);
      out.append("velta_slot_state{").append(labels[number]).append(",state=\"");
      out.append(SlotActivityWord(activity)).append("\"} ");
      out += slot.activity == activity ? '1' : '0';
      out += '\n';
    }
  }

  AppendHeader(out, "velta_cycle_seconds", "histogram",
               "Time of each run that ended done or in error, in seconds.");
  for (const auto& [number, slot] : slots_) {
    // The format wants each bucket to include the smaller ones. Runs of 4, 7.5 and 130 s give 1 at
    // le="5", 2 from le="7.5" up to le="120", and 3 at +Inf.
    uint64_t cumulative = 0;
    for (size_t i = 0; i < kCycleBuckets.size(); ++i) {
      cumulative += slot.buckets[i];
      out.append("velta_cycle_seconds_bucket{").append(labels[number]).append(",le=\"");
      AppendNumber(out, kCycleBuckets[i]);
      out.append("\"} ");
      AppendNumber(out, cumulative);
      out += '\n';
    }
    out.append("velta_cycle_seconds_bucket{").append(labels[number]).append(",le=\"+Inf\"} ");
    // Uses `cycles` rather than the running sum, so runs beyond the last bound are included and
    // +Inf equals the _count line below.
    AppendNumber(out, slot.cycles);
    out.append("\nvelta_cycle_seconds_sum{").append(labels[number]).append("} ");
    AppendNumber(out, slot.cycle_seconds);
    out.append("\nvelta_cycle_seconds_count{").append(labels[number]).append("} ");
    AppendNumber(out, slot.cycles);
    out += '\n';
  }

  // A counter with one series per slot.
  const auto per_slot = [&](const char* name, const char* help, uint64_t Slot::*count) {
    AppendHeader(out, name, "counter", help);
    for (const auto& [number, slot] : slots_) {
      out.append(name).append("{").append(labels[number]).append("} ");
      AppendNumber(out, slot.*count);
      out += '\n';
    }
  };
  per_slot("velta_resyncs_total",
           "Resynchronisations of the line with the bootloader, in every run of a slot.",
           &Slot::resyncs);
  per_slot("velta_retries_total",
           "Frames sent again without a resynchronisation, in every run of a slot.",
           &Slot::retries);

  AppendHeader(out, "velta_spool_rows", "gauge",
               "Rows waiting in the production log's local spool for the log to take them.");
  out.append("velta_spool_rows{").append(bench).append("} ");
  AppendNumber(out, spool_rows_);
  out += '\n';

  // The facts sit in the labels and the value stays 1; another image therefore appears as a new
  // series.
  AppendHeader(out, "velta_image_info", "gauge", "The image the bench programs: 1.");
  out.append("velta_image_info{").append(bench).append(",name=\"");
  out.append(EscapeLabelValue(image_name_)).append("\",sha256=\"");
  out.append(EscapeLabelValue(image_sha256_)).append("\"} 1\n");

  AppendHeader(out, "velta_build_info", "gauge", "The program's version: 1.");
  out.append("velta_build_info{version=\"").append(EscapeLabelValue(version_)).append("\"} 1\n");
  return out;
}

}  // namespace velta::production
