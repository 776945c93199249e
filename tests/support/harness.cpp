/*
 * Drives a sequencer from tests by feeding it bytes and firing its timer by hand, and builds the
 * replies, S-record lines and page entries those tests need. Input reaches seq one byte at a time,
 * while timeouts run only through Tick or AdvanceMs.
 */
#include "harness.h"

#include "convert.h"

namespace velta::test {

void SequencerHarness::Start() {
  seq.Start(0);
}

void SequencerHarness::Feed(const std::string& bytes) {
  for (char c : bytes) seq.DispatchByte(static_cast<uint8_t>(c));
}

void SequencerHarness::FeedHex(const std::string& spaced_hex) {
  Feed(Bytes(spaced_hex));
}

bool SequencerHarness::Tick() {
  if (!timer.armed) return false;
  timer.Fire();
  seq.tTimerTimer();
  return true;
}

void SequencerHarness::AdvanceMs(uint64_t ms) {
  const uint64_t end = clock.now_us + ms * 1000;
  // The deadline is checked again on each pass, so a timer rearmed by the handler also runs if it
  // falls due by end.
  while (timer.DueBy(end)) {
    timer.Fire();
    seq.tTimerTimer();
  }
  clock.now_us = end;
}

std::string Bytes(const std::string& spaced_hex) {
  return HexToBytes(spaced_hex, true);
}

std::string GetReply(uint8_t version, const std::vector<uint8_t>& commands) {
  // The count is one less than the bytes between it and the closing 0x79, because version is not
  // counted.
  std::string r = {'\x79', static_cast<char>(commands.size()), static_cast<char>(version)};
  for (uint8_t c : commands) r.push_back(static_cast<char>(c));
  r.push_back('\x79');
  return r;
}

std::string GetIdReply(const std::string& id_hex) {
  const std::string id = HexToBytes(id_hex, false);
  std::string reply = "\x79";
  // An empty id would wrap the count to 0xFF.
  reply.push_back(static_cast<char>(id.size() - 1));
  reply.append(id).append("\x79");
  return reply;
}

std::string S3Line(uint32_t address, const std::string& data) {
  const std::string body =
      IntToBytesBE(static_cast<uint32_t>(data.size() + 5), 1) + IntToBytesBE(address, 4) + data;
  const auto checksum = static_cast<uint8_t>(0xFF - ByteSum(body, true));
  return "S3" + BytesToHex(body, false) +
         BytesToHex(std::string(1, static_cast<char>(checksum)), false);
}

std::string PageEntry(uint32_t page_base, uint8_t fill) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string key;
  // Six digits are kept and the low 8 bits dropped: 0x08000100 gives "080001".
  for (int shift = 28; shift >= 8; shift -= 4) key.push_back(kDigits[(page_base >> shift) & 0xF]);
  return key + std::string(256, static_cast<char>(fill));
}

}  // namespace velta::test
