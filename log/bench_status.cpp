/*
 * Validates a bench's status and converts its slot list to JSON text and back. CheckBenchStatus is
 * strict and throws at the first bad field, while ParseSlotsJson is lenient and skips or defaults
 * what does not fit.
 */
#include "bench_status.h"

#include <stdexcept>

#include "json_text.h"
#include "production_log.h"

namespace velta {

void CheckBenchStatus(const BenchStatus& status) {
  auto refuse = [](const std::string& field) {
    throw std::invalid_argument("bench status: bad " + field);
  };
  if (status.bench.empty()) refuse("bench (a name)");
  if (!NormaliseUtc(status.updated_at)) refuse("updated_at");
  if (status.last_board && !NormaliseUtc(*status.last_board)) refuse("last_board");
  if (status.spool_rows < 0) refuse("spool_rows");
  for (const SlotStatus& s : status.slot_states) {
    if (s.slot < 1) refuse("slot (from 1)");
    if (s.state.empty()) refuse("slot state");
  }
}

std::string SlotsJson(const std::vector<SlotStatus>& slots) {
  Json list = Json::array();
  for (const SlotStatus& s : slots) {
    Json o = Json::object();
    o["slot"] = s.slot;
    o["port"] = s.port;
    o["state"] = s.state;
    o["step"] = s.step;
    list.push_back(std::move(o));
  }
  return JsonLineText(list);
}

std::vector<SlotStatus> ParseSlotsJson(const std::string& text) {
  std::vector<SlotStatus> slots;
  // With exceptions turned off, malformed text yields a discarded value, which is not an array and
  // so ends in the empty list.
  const Json list = Json::parse(text, nullptr, false);
  if (!list.is_array()) return slots;
  for (const Json& o : list) {
    if (!o.is_object()) continue;
    SlotStatus s;
    // A missing or non-integer slot keeps the default 1.
    if (const auto it = o.find("slot"); it != o.end() && it->is_number_integer())
      s.slot = it->get<int64_t>();
    auto text_of = [&o](const char* key) {
      // Uses find because o is const, where operator[] requires the key to exist.
      const auto it = o.find(key);
      return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    s.port = text_of("port");
    s.state = text_of("state");
    s.step = text_of("step");
    slots.push_back(std::move(s));
  }
  return slots;
}

}  // namespace velta
