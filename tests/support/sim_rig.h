// SimRig: the Sequencer against the in-process bench target simulator on virtual time.
//
// What it wires together
//   - Sequencer, with a RecordingLine, a RecordingView and a FakeTimer (recorders.h);
//   - sim::TargetSim, the chip at the other end of the line (sim/target_sim.h), built from a
//     ChipModel, a LineModel (baud rate, latency per turn) and a FaultPlan (dropped, corrupted
//     or NACKed bytes, silence, resets, stuck flash cells);
//   - one VirtualClock (microseconds) shared by the timer and the simulator.
//   The rig owns the image as the window does: `records` (ImageRecords) and `srec` (SrecFile).
//
// How time moves (RunUntil)
//   Nothing happens between events, so the rig jumps from one event to the next:
//   - the next byte reaching the host (TargetSim::NextHostByteTime), or
//   - the next tick of the retry timer (FakeTimer::next_tick_us, while armed).
//   A byte event reads every byte that has arrived by then and hands them to DispatchByte one
//   by one, in order, as the window's receive pump does; a tick event calls tTimerTimer. When
//   bytes have arrived by the time a tick is handled, the bytes go first, as the serial link
//   takes waiting bytes before it delivers a tick.
//   With `stalls` set, the program itself is busy now and then (an event loop held up for
//   20-200 ms): what falls due meanwhile is handled when the stall ends, late. Every byte the
//   sequencer writes goes to the simulator at the current virtual time (RecordingLine::forward), so
//   the wire times, latency and chip busy times of the LineModel and ChipModel decide when answers
//   come.
//
// Errors
//   An exception thrown while handling an event (for example WriteByte throwing because the
//   test closed the line with `line.writes_before_failure = 0`) ends that event only, as the
//   window's error box does: its message is appended to `errors`, bytes of the same batch not
//   yet dispatched are lost, and the rig carries on with the next event.
//
// Typical use
//   SimRig rig(sim::ModelForId("0410"), {.baud = 115200, .latency_ms = 1});
//   rig.LoadImage(srec_text);          // fills srec and records like the window's loader
//   rig.Start();                       // seq.Start(the line's baud)
//   ASSERT_TRUE(rig.RunToEnd(60'000'000));
//   EXPECT_EQ(rig.view.Status(), "Done");
//   EXPECT_TRUE(rig.FlashHoldsImage());
//
// A rig built without a ChipModel has nothing on the line: bytes written vanish and nothing
// ever answers (a fixture with no chip, or a chip without its bootloader running).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fault_plan.h"
#include "recorders.h"
#include "sequencer.h"
#include "srec_file.h"
#include "target_sim.h"

namespace velta::test {

class SimRig {
 public:
  // A chip on the line.
  explicit SimRig(const sim::ChipModel& chip, const sim::LineModel& line_model = {},
                  const sim::FaultPlan& faults = {});
  // Nothing on the line.
  SimRig();

  SimRig(const SimRig&) = delete;
  SimRig& operator=(const SimRig&) = delete;

  // Loads S-record text into `srec` and cuts it into `records` of 64 data bytes, as the
  // window's image loader does.
  void LoadImage(const std::string& srec_text);

  // The window's Start: the sequencer starts a run at the line's speed (as the serial link
  // tells it). An exception from the line is recorded in `errors`, as for any event.
  void Start();

  // Runs events until `done()` holds (checked before every event) or `limit_us` of virtual
  // time have passed from now. Gives whether `done()` held.
  bool RunUntil(const std::function<bool()>& done, uint64_t limit_us);
  // Runs until the run ends (State back to 0 after Start) or the limit passes.
  bool RunToEnd(uint64_t limit_us);
  // Runs for exactly `us` of virtual time.
  void RunFor(uint64_t us);

  // True when the simulator's flash holds every data byte of `srec`'s pages.
  bool FlashHoldsImage() const;
  // Virtual time now, in seconds.
  double Seconds() const { return static_cast<double>(clock.now_us) / 1e6; }

  RecordingLine line;
  RecordingView view;
  VirtualClock clock;
  FakeTimer timer{clock};
  std::vector<std::string> records;      // ImageRecords
  TSrecFile srec;                        // SrecFile
  std::optional<sim::TargetSim> target;  // empty: nothing on the line
  Sequencer seq{line, view, timer, records, srec};

  // Stalls of the program: before an event, with probability `chance`, the program is busy for
  // a random `min_ms` to `max_ms` first. Drawn from `seed`; off while `chance` is 0.
  struct Stalls {
    double chance = 0;
    double min_ms = 20;
    double max_ms = 200;
    uint64_t seed = 1;
  };
  Stalls stalls;
  uint64_t stalled = 0;  // stalls so far

  uint32_t baud = 0;                // the line model's speed; 0 with nothing on the line
  std::vector<std::string> errors;  // messages of exceptions that ended an event
  uint64_t events = 0;              // byte batches and ticks handled
  uint64_t bytes_received = 0;      // bytes handed to DispatchByte
  std::string received;             // those bytes, in order

 private:
  void Wire();
  // Runs one event handler; an exception ends it and is recorded.
  template <typename F>
  bool Guarded(F&& handler);
  // Draws whether the program stalls before the next event, and for how long (us; 0: none).
  uint64_t NextStallUs();
  uint64_t stall_state_ = 0;
  bool stall_seeded_ = false;
};

}  // namespace velta::test
