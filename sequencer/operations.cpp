// The operations of a run other than programming: info, read, verify, erase and unprotect.
// They share the connect, identify, retry and resynchronisation of the programming run; the
// reads go through one state (stMemoryRead) that walks a list of Read Memory blocks.
#include <algorithm>

#include "address_text.h"
#include "chip_catalogue.h"
#include "convert.h"
#include "sequencer.h"
#include "unique_id.h"

namespace velta {
namespace {

// Where the flash starts on a chip the catalogue has no geometry for.
constexpr uint32_t kDefaultFlashBase = 0x08000000;

// A refusal is believed on its second NACK in a row: one NACK may be a command byte damaged
// on the line, which the bootloader refuses the same way.
constexpr int32_t kRefusalsBelieved = 2;

}  // namespace

bool Sequencer::FitsFlash(const std::string& what, uint32_t first, uint64_t end) {
  const FlashGeometryEntry* flash = FindFlashGeometry(ChipIdHex);
  if (flash == nullptr || end <= first) return true;
  const std::string problem = FlashRangeProblem(*flash, what, first, end);
  if (problem.empty()) return true;
  Fail(problem);
  return false;
}

bool Sequencer::ImageFitsFlash() {
  uint32_t first = 0;
  uint64_t end = 0;
  bool any = false;
  for (const std::string& line : ImageRecords) {
    if (line.size() <= 12 || line.compare(0, 2, "S3") != 0) continue;
    const uint32_t count = HexToIntDef(line.substr(2, 2), 0);
    if (count <= 5) continue;
    const uint32_t address = HexToIntDef(line.substr(4, 8), 0);
    const uint64_t record_end = uint64_t{address} + (count - 5);
    first = any ? std::min(first, address) : address;
    end = any ? std::max(end, record_end) : record_end;
    any = true;
  }
  return !any || FitsFlash("image", first, end);
}

void Sequencer::StartOperation() {
  FailureText.clear();
  switch (Mode) {
    case Operation::kProgram:
      return;
    case Operation::kErase:
      if (!SupportedCommands.test(kCmdExtendedErase) && !SupportedCommands.test(kCmdErase)) {
        Fail("the bootloader offers no erase command");
      } else {
        StartErase();
      }
      return;
    case Operation::kUnprotect:
      if (!SupportedCommands.test(kCmdReadoutUnprotect)) {
        Fail("the bootloader offers no Readout Unprotect");
      } else {
        StartUnprotect();
      }
      return;
    case Operation::kInfo:
    case Operation::kRead:
    case Operation::kVerify:
      break;
  }
  if (!PlanReads()) return;
  state_ = stMemoryRead;
  block_index_ = 0;
  refusals_ = 0;
  sub_step_ = ReadStep::kCommand;
  SetProgressMax(static_cast<int32_t>(blocks_.size()));
  SetProgressPosition(0);
  MemoryReadStep();
}

bool Sequencer::PlanReads() {
  blocks_.clear();
  ReadData.clear();
  ReadoutProtected = false;
  OptionWordRead.reset();
  VerifiedBytes = 0;
  DifferingBytes = 0;
  FirstDifference = 0;
  unique_id_bytes_.clear();
  UniqueIdHex.clear();

  const FlashGeometryEntry* flash = FindFlashGeometry(ChipIdHex);
  const uint32_t base = flash != nullptr ? flash->base : kDefaultFlashBase;
  if (!SupportedCommands.test(kCmdReadMemory)) {
    if (Mode == Operation::kInfo) return true;  // nothing to read; the rest is known
    Fail("the bootloader offers no Read Memory");
    return false;
  }
  auto add_unique_id = [&] {
    if (const UniqueIdLayout* layout = FindUniqueIdLayout(ChipIdHex)) {
      for (const UniqueIdRead& r : UniqueIdReads(*layout))
        blocks_.push_back({r.address, r.length, MemoryBlock::Use::kUniqueId, {}});
    }
  };

  switch (Mode) {
    case Operation::kInfo:
      // A refused first read says the chip is protected; nothing after it is asked for then.
      blocks_.push_back({base, 1, MemoryBlock::Use::kProbe, {}});
      add_unique_id();
      if (const OptionTargetEntry* option = FindOptionTarget(ChipIdHex))
        blocks_.push_back({option->address, 4, MemoryBlock::Use::kOptionWord, {}});
      break;
    case Operation::kRead: {
      ReadAddress = ReadStart.value_or(base);
      uint64_t length = 0;
      if (ReadLength) {
        length = *ReadLength;
      } else if (flash != nullptr && ReadAddress >= flash->base &&
                 ReadAddress - flash->base < flash->size) {
        length = flash->size - (ReadAddress - flash->base);
      } else {
        Fail(flash == nullptr ? "the flash size of chip " + ChipIdHex + " is unknown: give a length"
                              : HexText(ReadAddress) + " is outside the flash: give a length");
        return false;
      }
      if (length == 0 || ReadAddress + length - 1 > 0xFFFFFFFFull) {
        Fail("the range to read is empty or runs past 0xFFFFFFFF");
        return false;
      }
      // A range that reaches into the flash stays inside it; other memory (system memory,
      // option bytes) may still be read on its own.
      const bool touches_flash = flash != nullptr &&
                                 ReadAddress < uint64_t{flash->base} + flash->size &&
                                 ReadAddress + length > flash->base;
      if (touches_flash && !FitsFlash("range", ReadAddress, ReadAddress + length)) return false;
      blocks_.reserve(static_cast<size_t>((length + kReadBlockBytes - 1) / kReadBlockBytes));
      for (uint64_t offset = 0; offset < length; offset += kReadBlockBytes) {
        const uint64_t n = std::min<uint64_t>(kReadBlockBytes, length - offset);
        blocks_.push_back({static_cast<uint32_t>(ReadAddress + offset),
                           static_cast<uint32_t>(n),
                           MemoryBlock::Use::kData,
                           {}});
      }
      ReadData.reserve(static_cast<size_t>(length));
      break;
    }
    case Operation::kVerify: {
      add_unique_id();
      uint32_t address = 0;
      std::string data;
      step_ = 0;
      while (NextRecordJoined(address, data, kReadBlockBytes)) {
        blocks_.push_back(
            {address, BytesPending, MemoryBlock::Use::kVerify, HexToBytes(data, true)});
        step_ += records_in_hand_;
      }
      step_ = 0;
      bytes_pending_ = 0;
      uint32_t first = 0;
      uint64_t end = 0;
      for (const MemoryBlock& b : blocks_) {
        if (b.use != MemoryBlock::Use::kVerify) continue;
        if (end == 0 || b.address < first) first = b.address;
        end = std::max(end, uint64_t{b.address} + b.length);
      }
      if (end != 0 && !FitsFlash("image", first, end)) return false;
      break;
    }
    default:
      break;
  }
  return true;
}

void Sequencer::MemoryReadStep() {
  if (block_index_ >= blocks_.size()) {
    FinishOperation();
    return;
  }
  const MemoryBlock& block = blocks_[block_index_];
  timer_.Arm(kRetryMs);
  switch (sub_step_) {
    case ReadStep::kCommand:
      if (block.use == MemoryBlock::Use::kData) {
        ShowStep(RunPhase::kReading, block.address);
      } else if (block.use == MemoryBlock::Use::kVerify) {
        ShowStep(RunPhase::kVerifying, block.address);
      } else {
        ShowStep(RunPhase::kReadingChip);
      }
      block_bytes_.clear();
      SendReadFrame(block.address, block.length);
      ArmForAnswer(2);
      break;
    case ReadStep::kAddress:
      SendReadFrame(block.address, block.length);
      ArmForAnswer(5);
      break;
    case ReadStep::kCount:
      block_bytes_.clear();
      SendReadFrame(block.address, block.length);
      ArmForReadAnswer(block.length);
      break;
    default:
      break;
  }
}

void Sequencer::HandleMemoryReadReply(uint8_t b) {
  if (block_index_ >= blocks_.size()) return;  // no operation under way
  switch (TakeReadByte(b, block_bytes_)) {
    case ReadByte::kNextFrame:
      MemoryReadStep();
      return;
    case ReadByte::kDataFollows:
      // The block's bytes follow without a closing ACK; a byte of them lost on the line
      // leaves a gap, and the block is read again.
      timer_.Arm(LineBaud == 0 ? kRetryMs : ReadRestMs(BytesPending));
      return;
    case ReadByte::kRefused:
      BlockRefused();
      return;
    case ReadByte::kData:
      if (LineBaud != 0) timer_.Arm(ReadRestMs(BytesPending));
      return;
    case ReadByte::kComplete:
      MemoryBlockDone();
      return;
    case ReadByte::kIgnored:
      return;
  }
}

void Sequencer::BlockRefused() {
  if (++refusals_ < kRefusalsBelieved) {
    // Possibly a frame damaged on the line: ask once more from the command.
    sub_step_ = ReadStep::kCommand;
    MemoryReadStep();
    return;
  }
  refusals_ = 0;
  const MemoryBlock& block = blocks_[block_index_];
  if (Mode == Operation::kInfo) {
    if (sub_step_ == ReadStep::kCommand && block.use == MemoryBlock::Use::kProbe) {
      ReadoutProtected = true;
      block_index_ = blocks_.size();  // every further read would be refused too
    } else {
      ++block_index_;  // this one item is not readable; the others still are
    }
    sub_step_ = ReadStep::kCommand;
    MemoryReadStep();
    return;
  }
  if (sub_step_ == ReadStep::kCommand) {
    Fail("read-out protection is on: the chip refuses Read Memory");
  } else {
    Fail("the chip refuses to read " + std::to_string(block.length) + " bytes at " +
         HexText(block.address));
  }
}

void Sequencer::MemoryBlockDone() {
  const MemoryBlock& block = blocks_[block_index_];
  switch (block.use) {
    case MemoryBlock::Use::kProbe:
      break;
    case MemoryBlock::Use::kUniqueId:
      unique_id_bytes_ += block_bytes_;
      break;
    case MemoryBlock::Use::kOptionWord: {
      uint32_t word = 0;
      for (size_t i = block_bytes_.size(); i-- > 0;)
        word = word << 8 | static_cast<uint8_t>(block_bytes_[i]);
      OptionWordRead = word;
      break;
    }
    case MemoryBlock::Use::kData:
      ReadData += block_bytes_;
      break;
    case MemoryBlock::Use::kVerify:
      for (size_t i = 0; i < block_bytes_.size() && i < block.expected.size(); ++i) {
        if (block_bytes_[i] == block.expected[i]) continue;
        const uint32_t at = block.address + static_cast<uint32_t>(i);
        if (DifferingBytes == 0 || at < FirstDifference) FirstDifference = at;
        ++DifferingBytes;
      }
      VerifiedBytes += block.length;
      break;
  }
  ++block_index_;
  sub_step_ = ReadStep::kCommand;
  refusals_ = 0;
  SetProgressPosition(static_cast<int32_t>(block_index_));
  MemoryReadStep();
}

void Sequencer::FinishOperation() {
  UniqueIdHex = UniqueIdText(unique_id_bytes_);
  if (Mode == Operation::kVerify && DifferingBytes > 0) {
    Fail("differs from the image at " + HexText(FirstDifference) + " (" +
         std::to_string(DifferingBytes) +
         (DifferingBytes == 1 ? " byte differs)" : " bytes differ)"));
    return;
  }
  FinishRun();
}

}  // namespace velta
