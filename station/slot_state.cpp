#include "slot_state.h"

namespace velta::station {

namespace {

struct StateLook {
  const char* word;
  QRgb colour;
  QRgb text;
};

// One row per SlotState, in its order. Colours are chosen to stay apart for the common colour
// blindnesses as far as so many states allow; the word carries the meaning either way.
constexpr std::array<StateLook, kSlotStateCount> kLooks = {{
    {"idle", 0xFFB0B7BF, 0xFF101418},
    {"working", 0xFF2F6FD0, 0xFFFFFFFF},
    {"done", 0xFF1E9E4A, 0xFFFFFFFF},
    {"error", 0xFFC62828, 0xFFFFFFFF},
    {"waiting for the next board", 0xFFE0A800, 0xFF101418},
    {"no port", 0xFF5A5F66, 0xFFFFFFFF},
    {"removed", 0xFF7E57C2, 0xFFFFFFFF},
    {"bench problem", 0xFF8D5524, 0xFFFFFFFF},
}};

const StateLook& Look(SlotState state) {
  return kLooks[static_cast<size_t>(state)];
}

}  // namespace

QString StateWord(SlotState state) {
  return QString::fromLatin1(Look(state).word);
}

QColor StateColour(SlotState state) {
  return QColor::fromRgba(Look(state).colour);
}

QColor StateTextColour(SlotState state) {
  return QColor::fromRgba(Look(state).text);
}

QString UidTail(const QString& uid) {
  return uid.size() <= 8 ? uid : uid.right(8);
}

}  // namespace velta::station
