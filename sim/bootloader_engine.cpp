/*
 * Turns each received byte into actions appended to the caller's list, with state_ deciding what
 * the byte means. Receive pairs a command code with its complement and hands it to StartCommand,
 * which refuses it, answers it outright or opens an argument state. Argument bytes then gather in
 * frame_ until the matching Finish method checks them, works on memory_ and goes back to idle, or
 * on to the next argument. Read, Write and Go pass through FinishAddress first, which leaves
 * address_ for the step after it. Refusals go through Nack, which drops the frame and returns to
 * idle.
 */
#include "bootloader_engine.h"

#include <stdexcept>

namespace velta::sim {
namespace {

constexpr uint8_t kGet = 0x00;
constexpr uint8_t kGetVersion = 0x01;
constexpr uint8_t kGetId = 0x02;
constexpr uint8_t kReadMemory = 0x11;
constexpr uint8_t kGo = 0x21;
constexpr uint8_t kWriteMemory = 0x31;
constexpr uint8_t kErase = 0x43;
constexpr uint8_t kExtendedErase = 0x44;
constexpr uint8_t kWriteProtect = 0x63;
constexpr uint8_t kWriteUnprotect = 0x73;
constexpr uint8_t kReadoutProtect = 0x82;
constexpr uint8_t kReadoutUnprotect = 0x92;

// Covers from up to, but not including, to. A frame that ends in its own XOR checksum gives 0 over
// its full length, so callers compare with 0 instead of picking out the last byte.
uint8_t XorOf(const std::string& bytes, size_t from, size_t to) {
  uint8_t x = 0;
  for (size_t i = from; i < to; ++i) x ^= static_cast<uint8_t>(bytes[i]);
  return x;
}

// Where char is signed, 0xFF would widen to -1 and spoil the comparisons and shifts; the cast
// keeps it 255.
uint8_t At(const std::string& bytes, size_t i) {
  return static_cast<uint8_t>(bytes[i]);
}

}  // namespace

namespace {

// Hands back its argument so that it can run inside the constructor's initializer list; a model
// that breaks a rule throws std::invalid_argument.
const ChipModel& Checked(const ChipModel& chip) {
  auto refuse = [](const char* what) {
    throw std::invalid_argument(std::string("chip model: ") + what);
  };
  // Get ID sends the length less one in a single byte: 256 ID bytes go out as 0xFF, and an empty
  // ID would have no valid count.
  if (chip.id_bytes.empty() || chip.id_bytes.size() > 256) refuse("1 to 256 ID bytes needed");
  if (chip.commands.size() > 255) refuse("more than 255 commands");
  if (chip.flash_size == 0) refuse("no flash");
  if (!chip.f4_sectors && chip.page_size == 0) refuse("no page size");
  // write_align is a divisor in the address and length checks, so 0 must not get through.
  if (chip.write_align == 0) refuse("write alignment of 0");
  // The bank 2 erase subtracts bank1_size from flash_size, which would wrap round if bank 1 were
  // larger.
  if (chip.bank1_size > chip.flash_size) refuse("bank 1 larger than the flash");
  return chip;
}

}  // namespace

// chip_ is declared first and so initialised first: a bad model throws before memory_ is built
// from it.
BootloaderEngine::BootloaderEngine(const ChipModel& chip)
    : chip_(Checked(chip)), memory_(chip), rdp_(chip.rdp) {}

// The counters and the forced NACK number are kept too, so command numbers run on across resets.
void BootloaderEngine::Reset() {
  state_ = State::kWaitSync;
  frame_.clear();
}

void BootloaderEngine::Send(uint8_t byte, std::vector<EngineAction>& out) {
  out.push_back({EngineAction::kSend, byte, 0});
}
void BootloaderEngine::Ack(std::vector<EngineAction>& out) {
  Send(kAck, out);
}
// Leaves the engine idle but still synchronised, so the host can send its next command without a
// new 0x7F. Callers return right after it.
void BootloaderEngine::Nack(std::vector<EngineAction>& out) {
  Send(kNack, out);
  ++nack_count_;
  state_ = State::kIdle;
  frame_.clear();
}
void BootloaderEngine::Busy(double micros, std::vector<EngineAction>& out) {
  if (micros > 0) out.push_back({EngineAction::kBusy, 0, micros});
}
// The engine waits for sync as soon as this returns, while the kReset action still stands behind
// the earlier ones in the list.
void BootloaderEngine::ResetAfter(std::vector<EngineAction>& out) {
  out.push_back({EngineAction::kReset, 0, 0});
  Reset();
}

void BootloaderEngine::Receive(uint8_t byte, std::vector<EngineAction>& out) {
  switch (state_) {
    case State::kWaitSync:
      // The chip measures the baud rate on 0x7F; anything else before it is noise to it.
      if (byte == kSync) {
        Ack(out);
        state_ = State::kIdle;
      }
      return;
    case State::kRunning:
      return;
    case State::kIdle:
      code_ = byte;
      state_ = State::kComplement;
      return;
    case State::kComplement:
      // ~ works on a widened int, so the result is cut back to 8 bits before comparing: code 0x11
      // needs 0xEE.
      if (byte != static_cast<uint8_t>(~code_)) {
        Nack(out);
        return;
      }
      StartCommand(out);
      return;
    case State::kAddress:
      frame_.push_back(static_cast<char>(byte));
      if (frame_.size() == 5) FinishAddress(out);
      return;
    case State::kReadCount:
      frame_.push_back(static_cast<char>(byte));
      if (frame_.size() == 2) FinishReadCount(out);
      return;
    case State::kWriteData:
    case State::kEraseFrame:
    case State::kExtEraseFrame:
    case State::kProtectFrame:
      frame_.push_back(static_cast<char>(byte));
      // Asked after each byte, so a Finish method gets exactly one whole frame.
      if (!FrameComplete()) return;
      if (state_ == State::kWriteData) {
        FinishWrite(out);
      } else if (state_ == State::kEraseFrame) {
        FinishErase(out);
      } else if (state_ == State::kExtEraseFrame) {
        FinishExtendedErase(out);
      } else {
        // Write Protect: the sector list is taken (protection itself is not modelled), then
        // the chip resets to apply its option bytes.
        if (XorOf(frame_, 0, frame_.size()) != 0) return Nack(out);
        Ack(out);
        ResetAfter(out);
      }
      return;
  }
}

// Works out the expected length from the leading count as soon as that has arrived. With N = 3 a
// write frame is 1 + 4 + 1 = 6 bytes, which is N + 3.
bool BootloaderEngine::FrameComplete() const {
  const size_t n = frame_.size();
  switch (state_) {
    case State::kWriteData:
    case State::kProtectFrame:
      // N, N+1 bytes, checksum.
      return n >= 1 && n == size_t{At(frame_, 0)} + 3;
    case State::kEraseFrame:
      // 0xFF 0x00 (global), or N, N+1 page numbers, checksum.
      if (n >= 1 && At(frame_, 0) == 0xFF) return n == 2;
      return n >= 1 && n == size_t{At(frame_, 0)} + 3;
    case State::kExtEraseFrame: {
      if (n < 2) return false;
      const unsigned count = At(frame_, 0) << 8 | At(frame_, 1);
      if (count >= 0xFFF0) return n == 3;  // special erase + checksum
      // Two count bytes, two bytes per unit, one checksum: a count of 1 means two units and 7
      // bytes.
      return n == 2 + 2 * (size_t{count} + 1) + 1;
    }
    default:
      return false;
  }
}

// Counting comes before the refusals, so unsupported, protected and forced-NACK commands are
// counted as well.
void BootloaderEngine::StartCommand(std::vector<EngineAction>& out) {
  ++command_count_;
  ++commands_by_code_[code_];
  if (forced_nack_ != 0 && command_count_ == forced_nack_) return Nack(out);
  if (chip_.commands.find(static_cast<char>(code_)) == std::string::npos) return Nack(out);
  // Under readout protection just the three Get commands and the two readout protection commands
  // are served.
  if (rdp_ && code_ != kGet && code_ != kGetVersion && code_ != kGetId &&
      code_ != kReadoutProtect && code_ != kReadoutUnprotect)
    return Nack(out);

  frame_.clear();
  // Commands without an argument stay idle; the others set their collecting state below.
  state_ = State::kIdle;
  switch (code_) {
    case kGet:
      Ack(out);
      // The count is the number of bytes that follow less one. The version byte makes up for that
      // one, so 11 commands are announced as 11.
      Send(static_cast<uint8_t>(chip_.commands.size()), out);
      Send(chip_.bootloader_version, out);
      for (char c : chip_.commands) Send(static_cast<uint8_t>(c), out);
      Ack(out);
      return;
    case kGetVersion:
      Ack(out);
      Send(chip_.bootloader_version, out);
      Send(0x00, out);
      Send(0x00, out);
      Ack(out);
      return;
    case kGetId:
      Ack(out);
      Send(static_cast<uint8_t>(chip_.id_bytes.size() - 1), out);
      for (char c : chip_.id_bytes) Send(static_cast<uint8_t>(c), out);
      Ack(out);
      return;
    case kReadMemory:
    case kWriteMemory:
    case kGo:
      Ack(out);
      state_ = State::kAddress;
      return;
    case kErase:
      Ack(out);
      state_ = State::kEraseFrame;
      return;
    case kExtendedErase:
      Ack(out);
      state_ = State::kExtEraseFrame;
      return;
    case kWriteProtect:
      Ack(out);
      state_ = State::kProtectFrame;
      return;
    case kWriteUnprotect:
      Ack(out);
      // The first ACK accepts the command, the second reports it done.
      Ack(out);
      ResetAfter(out);
      return;
    case kReadoutProtect:
      Ack(out);
      rdp_ = true;
      Ack(out);
      ResetAfter(out);
      return;
    case kReadoutUnprotect:
      Ack(out);
      // Lifting the protection costs the whole flash. The busy time stands between the two ACKs,
      // so the host waits for the second one.
      memory_.EraseRange(0, chip_.flash_size);
      Busy(static_cast<double>(chip_.mass_erase_us), out);
      rdp_ = false;
      Ack(out);
      ResetAfter(out);
      return;
    default:
      // Listed but not served by this model.
      return Nack(out);
  }
}

void BootloaderEngine::FinishAddress(std::vector<EngineAction>& out) {
  // 08 00 00 00 08 XORs to 0 and gives address 0x08000000.
  if (XorOf(frame_, 0, 5) != 0) return Nack(out);
  address_ = static_cast<uint32_t>(At(frame_, 0)) << 24 |
             static_cast<uint32_t>(At(frame_, 1)) << 16 |
             static_cast<uint32_t>(At(frame_, 2)) << 8 | At(frame_, 3);
  // Just the first byte is looked up, as the length is not known yet; the read and write steps
  // check the full range later.
  const FlashModel::Region region = memory_.Find(address_, 1);
  if (region == FlashModel::Region::kNone) return Nack(out);
  frame_.clear();
  if (code_ == kReadMemory) {
    Ack(out);
    state_ = State::kReadCount;
  } else if (code_ == kWriteMemory) {
    if (region == FlashModel::Region::kUniqueId) return Nack(out);  // read-only
    if (region == FlashModel::Region::kFlash && address_ % chip_.write_align != 0) return Nack(out);
    Ack(out);
    state_ = State::kWriteData;
  } else {  // Go: only code in flash or SRAM can run.
    if (region == FlashModel::Region::kOption || region == FlashModel::Region::kUniqueId)
      return Nack(out);
    Ack(out);
    state_ = State::kRunning;
  }
}

void BootloaderEngine::FinishReadCount(std::vector<EngineAction>& out) {
  const uint8_t count_minus_1 = At(frame_, 0);
  if (At(frame_, 1) != static_cast<uint8_t>(~count_minus_1)) return Nack(out);
  const uint32_t count = count_minus_1 + 1u;
  // A valid start address may still have too few bytes behind it, so the whole range must lie in a
  // known region. Count byte 0xFF asks for 256 bytes.
  if (memory_.Find(address_, count) == FlashModel::Region::kNone) return Nack(out);
  Ack(out);
  for (char c : memory_.Read(address_, count)) Send(static_cast<uint8_t>(c), out);
  frame_.clear();
  state_ = State::kIdle;
}

void BootloaderEngine::FinishWrite(std::vector<EngineAction>& out) {
  if (XorOf(frame_, 0, frame_.size()) != 0) return Nack(out);
  const uint32_t count = At(frame_, 0) + 1u;
  // Holds for every region; flash adds its own granule below. With a granule of 8, 12 bytes pass
  // here and are refused there.
  if (count % 4 != 0) return Nack(out);
  const FlashModel::Region region = memory_.Find(address_, count);
  if (region == FlashModel::Region::kNone) return Nack(out);
  // Flash is programmed in whole units of the family's granule: a write that ends inside one
  // is refused as one that starts inside one is.
  if (region == FlashModel::Region::kFlash && count % chip_.write_align != 0) return Nack(out);
  // Skips the leading N and leaves out the checksum. The memory changes at once; the programming
  // time shows only as the busy action ahead of the ACK, 6400 us for 256 bytes at 25 us each.
  memory_.Write(address_, frame_.substr(1, count));
  frame_.clear();
  state_ = State::kIdle;
  if (region == FlashModel::Region::kFlash) Busy(chip_.program_us_per_byte * count, out);
  Ack(out);
  // New option bytes take effect by a reload, which resets the chip.
  if (region == FlashModel::Region::kOption) ResetAfter(out);
}

void BootloaderEngine::FinishErase(std::vector<EngineAction>& out) {
  if (At(frame_, 0) == 0xFF) {
    if (At(frame_, 1) != 0x00) return Nack(out);
    memory_.EraseRange(0, chip_.flash_size);
    Busy(static_cast<double>(chip_.mass_erase_us), out);
  } else {
    if (XorOf(frame_, 0, frame_.size()) != 0) return Nack(out);
    // The frame less N and the checksum: N = 2 makes 5 bytes and 3 pages.
    const size_t pages = frame_.size() - 2;
    // The full list is checked before the first erase, so one bad page number leaves the flash
    // untouched.
    for (size_t i = 1; i <= pages; ++i)
      if (At(frame_, i) >= memory_.EraseUnitCount()) return Nack(out);
    for (size_t i = 1; i <= pages; ++i) memory_.EraseUnit(At(frame_, i));
    Busy(static_cast<double>(chip_.page_erase_us) * static_cast<double>(pages), out);
  }
  frame_.clear();
  state_ = State::kIdle;
  Ack(out);
}

void BootloaderEngine::FinishExtendedErase(std::vector<EngineAction>& out) {
  if (XorOf(frame_, 0, frame_.size()) != 0) return Nack(out);
  // The count and the unit numbers come high byte first.
  const unsigned count = At(frame_, 0) << 8 | At(frame_, 1);
  if (count >= 0xFFF0) {
    if (count == 0xFFFF) {
      memory_.EraseRange(0, chip_.flash_size);
    } else if (count == 0xFFFE && chip_.bank1_size != 0) {
      // Bank erases need a chip with two banks; with bank1_size 0 they end in the NACK below.
      memory_.EraseRange(0, chip_.bank1_size);
    } else if (count == 0xFFFD && chip_.bank1_size != 0) {
      memory_.EraseRange(chip_.bank1_size, chip_.flash_size - chip_.bank1_size);
    } else {
      return Nack(out);
    }
    Busy(static_cast<double>(chip_.mass_erase_us), out);
  } else {
    std::vector<uint32_t> units;
    // Stops short of the checksum: in a 7-byte frame i takes 2 and 4.
    for (size_t i = 2; i + 1 < frame_.size(); i += 2) {
      const uint32_t unit = At(frame_, i) << 8 | At(frame_, i + 1);
      // Units are gathered first and erased afterwards, so a refusal here has changed nothing.
      if (unit >= memory_.EraseUnitCount()) return Nack(out);
      units.push_back(unit);
    }
    double busy = 0;
    for (uint32_t unit : units) {
      // page_erase_us stands for 16 KiB (0x4000) on sector chips, so a 64 KiB sector counts four
      // times. A unit listed twice is erased and timed twice.
      const uint32_t size = memory_.EraseUnit(unit);
      // Sectors take time in proportion to their size; pages all take the same.
      busy += static_cast<double>(chip_.page_erase_us) * (chip_.f4_sectors ? size / 0x4000 : 1);
    }
    Busy(busy, out);
  }
  frame_.clear();
  state_ = State::kIdle;
  Ack(out);
}

}  // namespace velta::sim
