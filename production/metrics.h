// Live figures of one production front-end in the Prometheus text exposition format (0.0.4),
// for a scraper to read over HTTP (metrics_server.h): boards by result, each slot's state now,
// run times as a histogram, the line's resynchronisations and retries, rows waiting in the
// log's spool, the image and the version. A front-end counts each result here where it counts
// its own totals (Session) and sets the gauges just before each scrape. The labels are the
// bench, the slot and words from small fixed sets: never a board's unique ID or serial number,
// which would make a series per board.
//
// Building the text costs O(slots); everything runs on the front-end's event loop.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "port_run.h"
#include "program_options.h"

namespace velta::production {

// `--metrics`'s value: "ADDR:PORT", ":PORT" or "PORT" (127.0.0.1), ADDR a numeric IPv4
// address, an IPv6 address in brackets or "localhost". Throws SetupError naming `option`
// (`velta-cli log serve --listen` takes the same values).
MetricsAddress ParseMetricsAddress(const std::string& text, const char* option = "--metrics");

// What a slot is doing now, as velta_slot_state names it. The words after kNoPort are the
// last run's result, shown until the slot's next run starts.
enum class SlotActivity : uint8_t {
  kIdle,     // nothing started yet, or a run ended without a result
  kWorking,  // a run is under way
  kWaiting,  // continuous mode: waiting for the board to go or for the next one
  kNoPort,   // the slot's port is not there
  kDone,
  kError,
  kRemoved,
  kInterrupted,
  kBench,
};
inline constexpr size_t kSlotActivityCount = 9;
// "idle", "working", "waiting", "no_port", then the result words of RunEndWord.
const char* SlotActivityWord(SlotActivity activity);
// The activity of a port now, `last` being how its last run ended (none yet: nullptr).
SlotActivity ActivityOf(const PortRun& run, const RunEnd* last);

// Upper bounds of velta_cycle_seconds' buckets: a board takes from about 2 to 30 seconds.
inline constexpr std::array<double, 12> kCycleBuckets = {1,  2,  3,  5,  7.5, 10,
                                                         15, 20, 30, 45, 60,  120};

// A label value as the text format writes it: backslash, double quote and line feed escaped.
std::string EscapeLabelValue(std::string_view value);

class Metrics {
 public:
  // `version`: the program's, for velta_build_info.
  explicit Metrics(std::string version);

  // The bench whose slots these are (its name in the log) and the image it programs. A new
  // bench name (a station that reloads another profile) starts its series from zero.
  void SetBench(const std::string& bench);
  void SetImage(const std::string& name, const std::string& sha256);
  // Makes slot `slot` (from 1) known, so that its series read 0 before its first board.
  void AddSlot(int slot);
  // Forgets every slot: the front-end's set of slots changed.
  void ClearSlots();

  // One run's result on `slot`: counts it by how it ended, adds its resynchronisations and
  // retries, and its time to the histogram when it says something about a board (done or
  // error; a removed, interrupted or bench run is no cycle).
  void CountResult(int slot, const PortResult& result);
  void SetSlotActivity(int slot, SlotActivity activity);
  void SetSpoolRows(uint64_t rows);

  // Called at the start of every Exposition, to set the gauges from the front-end's state.
  // `owner` names who set it: DropRefresh by an owner replaced meanwhile (a station's old run,
  // gone after its successor took over) leaves the successor's in place.
  void SetRefresh(const void* owner, std::function<void()> refresh);
  void DropRefresh(const void* owner);

  // The whole exposition text.
  std::string Exposition();

 private:
  struct Slot {
    std::array<uint64_t, kRunEndCount> results{};
    std::array<uint64_t, kCycleBuckets.size()> buckets{};  // per bucket, not cumulative
    uint64_t cycles = 0;
    double cycle_seconds = 0;
    uint64_t resyncs = 0;
    uint64_t retries = 0;
    SlotActivity activity = SlotActivity::kIdle;
  };
  Slot& SlotNamed(int slot);

  std::string version_;
  std::string bench_;
  std::string image_name_;
  std::string image_sha256_;
  std::map<int, Slot> slots_;
  uint64_t spool_rows_ = 0;
  std::function<void()> refresh_;
  const void* refresh_owner_ = nullptr;
};

// The content type of Exposition's text.
inline constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace velta::production
