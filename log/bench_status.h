// What a bench is doing now, as it tells the production log every few seconds: its slots and
// their states, its newest board, the rows waiting in its spool, its program's version and
// image. The log keeps one status per bench, the newest; the live page of the line shows a
// bench from it even while it has no runs (idle, stuck, or its rows stuck in its spool), and
// shows it offline once its status is older than a few intervals.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velta {

// How often a front-end with a log tells its status, and how old a status may be before the
// bench counts as offline (a few intervals: one late status is no outage).
inline constexpr int kBenchStatusIntervalSeconds = 5;
inline constexpr int kBenchOnlineSeconds = 3 * kBenchStatusIntervalSeconds;

struct SlotStatus {
  int64_t slot = 1;   // from 1
  std::string port;   // the port as the run rows store it, e.g. "/dev/ttyUSB0"
  std::string state;  // a word of velta_slot_state: "idle", "working", "waiting", "no_port", ...
  std::string step;   // what the slot shows now, e.g. "Program + Verify 0x08001200"

  bool operator==(const SlotStatus&) const = default;
};

struct BenchStatus {
  std::string bench;                      // the name the bench's run rows carry
  std::string host;                       // the machine
  std::string updated_at;                 // UTC, NormaliseUtc form: when the bench said this
  std::vector<SlotStatus> slot_states;    // by slot (not "slots": Qt defines that as a macro)
  std::optional<std::string> last_board;  // UTC finish of its newest done or failed run
  int64_t spool_rows = 0;                 // rows waiting in the bench's spool
  std::string version;                    // the program's
  std::string image_name;

  bool operator==(const BenchStatus&) const = default;
};

// Throws std::invalid_argument naming the first field that breaks the contract above.
void CheckBenchStatus(const BenchStatus& status);

// The slots as the log stores them: a JSON array of {"slot", "port", "state", "step"}.
std::string SlotsJson(const std::vector<SlotStatus>& slots);
// Reads SlotsJson's text; what is not such an array gives no slots, a field missing its
// default.
std::vector<SlotStatus> ParseSlotsJson(const std::string& text);

}  // namespace velta
