// What one slot of the station shows: its state, as a word and a colour taken from tables, and
// the facts of its board. The window's model holds one SlotView per slot; the tiles only paint
// them.
#pragma once

#include <QColor>
#include <QString>
#include <array>
#include <cstdint>

namespace velta::station {

// kRemoved: the slot's board was taken away mid-run (its run has a row of its own); shown
// until the next board starts. kBench: the slot's last run reached no chip (nothing answered,
// the port went away, no serial number): a fault of the bench, not of a board.
enum class SlotState { kIdle, kWorking, kDone, kError, kWaiting, kNoPort, kRemoved, kBench };
inline constexpr int kSlotStateCount = 8;

// The word a tile shows for a state: colour is never the only signal.
QString StateWord(SlotState state);
// The tile's large state area, and the text colour that reads on it.
QColor StateColour(SlotState state);
QColor StateTextColour(SlotState state);

struct SlotView {
  int number = 0;  // 1-based, as the operator counts
  QString port;    // as given: "COM 1001", "/dev/ttyUSB0"
  QString device;  // the node the port opens, as the production log stores it; empty when none
  SlotState state = SlotState::kIdle;
  QString chip;       // catalogue name, empty before the chip answered
  QString uid;        // 24 hex digits, empty when the chip has none
  QString serial;     // the serial number written in the last run, if any
  QString step;       // "Program + Verify 0x08003C40"
  int percent = 0;    // 0-100
  int elapsed_s = 0;  // of the run under way, or of the last run
  int boards = 0;     // runs this slot's port has begun in this session
  int done = 0;       // of them, boards programmed and verified
  int failed = 0;     // and boards whose run ended in error
  QString error;      // the whole reason of the last error (or of a removal), empty when none

  bool operator==(const SlotView&) const = default;
};

// The last 8 digits of a unique ID, the part that differs between boards of one lot.
QString UidTail(const QString& uid);

}  // namespace velta::station
