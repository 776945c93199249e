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

bool SimRig::RunUntil(const std::function<bool()>& done, uint64_t limit_us) {
  constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();
  const uint64_t end = clock.now_us + limit_us;
  uint8_t batch[512];
  while (!done()) {
    uint64_t byte_at = kNever;
    if (target) {
      if (const auto t = target->NextHostByteTime()) byte_at = std::max(*t, clock.now_us);
    }
    const uint64_t tick_at = timer.armed ? timer.next_tick_us : kNever;
    if (std::min(byte_at, tick_at) > end) {
      clock.now_us = end;
      return false;
    }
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
