#include "sim_rig.h"

#include "convert.h"

#include <algorithm>
#include <exception>
#include <limits>

namespace velta::test {

SimRig::SimRig(const sim::ChipModel& chip, const sim::LineModel& line_model,
               const sim::FaultPlan& faults) {
  target.emplace(chip, line_model, faults);
  // As the serial link tells it: the sequencer knows the speed of the line it drives.
  baud = line_model.baud;
  Wire();
}

SimRig::SimRig() {
  Wire();
}

void SimRig::Wire() {
  line.forward = [this](uint8_t b) {
    if (target) target->HostWrite(b, clock.now_us);
  };
}

void SimRig::LoadImage(const std::string& srec_text) {
  srec.Clear();
  srec.LoadFromText(srec_text);
  records.clear();
  srec.SaveToLines(records, 64);
}

template <typename F>
bool SimRig::Guarded(F&& handler) {
  try {
    handler();
    return true;
  } catch (const std::exception& e) {
    errors.push_back(e.what());
    return false;
  }
}

void SimRig::Start() {
  Guarded([this] { seq.Start(baud); });
}

uint64_t SimRig::NextStallUs() {
  if (stalls.chance <= 0) return 0;
  if (!stall_seeded_) {
    stall_state_ = stalls.seed;
    stall_seeded_ = true;
  }
  if (sim::Uniform01(stall_state_) >= stalls.chance) return 0;
  const double ms = stalls.min_ms + (stalls.max_ms - stalls.min_ms) * sim::Uniform01(stall_state_);
  return static_cast<uint64_t>(ms * 1000);
}

bool SimRig::RunUntil(const std::function<bool()>& done, uint64_t limit_us) {
  constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();
  const uint64_t end = clock.now_us + limit_us;
  uint8_t batch[512];
  bool after_stall = false;
  while (!done()) {
    uint64_t byte_at = kNever;
    if (target) {
      if (const auto t = target->NextHostByteTime()) byte_at = std::max(*t, clock.now_us);
    }
    // A tick that is overdue is handled now, after the bytes that have arrived by now.
    const uint64_t tick_at = timer.armed ? std::max(timer.next_tick_us, clock.now_us) : kNever;
    if (std::min(byte_at, tick_at) > end) {
      clock.now_us = end;
      return false;
    }
    if (!after_stall) {
      if (const uint64_t stall = NextStallUs()) {
        // The program is busy when this event falls due: it sees it, and whatever else fell
        // due meanwhile, only once the stall is over.
        clock.now_us = std::min(end, std::min(byte_at, tick_at) + stall);
        ++stalled;
        after_stall = true;
        continue;
      }
    }
    after_stall = false;
    ++events;
    if (byte_at <= tick_at) {
      clock.now_us = byte_at;
      const size_t n = target->HostRead(clock.now_us, batch, sizeof batch);
      size_t i = 0;
      Guarded([&] {
        for (; i < n; ++i) {
          ++bytes_received;
          received.push_back(static_cast<char>(batch[i]));
          seq.DispatchByte(batch[i]);
        }
      });
    } else {
      timer.Fire();
      Guarded([this] { seq.tTimerTimer(); });
    }
  }
  return true;
}

bool SimRig::RunToEnd(uint64_t limit_us) {
  return RunUntil([this] { return seq.State == stIdle; }, limit_us);
}

void SimRig::RunFor(uint64_t us) {
  RunUntil([] { return false; }, us);
}

bool SimRig::FlashHoldsImage() const {
  if (!target) return false;
  const std::string& flash = target->Flash();
  const uint32_t base = target->Chip().flash_base;
  for (const std::string& page : srec.Pages()) {
    // Bytes of the page that no record wrote are 0xFF in the store, and erased flash there.
    const uint32_t page_base = HexToIntDef(page.substr(0, 6), 0) << 8;
    if (page_base < base || page_base - base + 256 > flash.size()) return false;
    if (flash.compare(page_base - base, 256, page, 6, 256) != 0) return false;
  }
  return true;
}

}  // namespace velta::test
