#include "sequencer_link.h"

#include <algorithm>

#include "sequencer.h"

namespace velta {

SequencerLink::SequencerLink(ComPort& port, QTimer& timer, QObject* parent)
    : QObject(parent), port_(port), timer_(timer) {
  timer_.setTimerType(Qt::PreciseTimer);
  clock_.start();
  connect(&port_, &ComPort::DataRecived, this, [this](int count) {
    const uint64_t writes = writes_;
    Run([this] {
      if (receive_hook_) receive_hook_();
      Pump();
    });
    if (pacing_ && count > 0 && writes_ == writes) port_.PauseReading(PacingPauseMs());
  });
  connect(&timer_, &QTimer::timeout, this, [this] {
    // Bytes that came while the program was busy are handled before the tick: the answer the
    // tick would give up on may be among them. When they moved the sequencer on (it armed its
    // timer again), the tick is stale.
    const uint64_t arms = arms_;
    port_.TakeDriverInput();
    if (port_.BytesWaiting() > 0) {
      const ComPort::Hold hold(port_);
      Run([this] { Pump(); });
    }
    if (arms_ != arms) return;
    const ComPort::Hold hold(port_);
    Run([this] {
      if (sequencer_ == nullptr) return;
      // The sequencer resynchronises before its step, and starts the run over if the chip
      // restarted while the port was away.
      if (sequencer_->State != stIdle && !port_.IsOpen() && (run_com_ != 0 || !run_path_.empty()) &&
          port_.ComNumber() == run_com_ && port_.DevicePath() == run_path_) {
        Open(baud_);
      }
      sequencer_->tTimerTimer();
    });
  });
}

SequencerLink::~SequencerLink() {
  timer_.stop();
}

void SequencerLink::Run(const std::function<void()>& handler) {
  if (runner_) {
    runner_(handler);
  } else {
    handler();
  }
}

int SequencerLink::PacingPauseMs() const {
  if (sequencer_ == nullptr || baud_ <= 0) return 0;
  const int64_t bytes = sequencer_->BytesAwaited();
  const int64_t due_us = bytes * 11 * 1000000 / baud_;  // 11 bit times a byte (8E1)
  // Timers of the event loop count whole milliseconds and may fire up to one late: the pause
  // ends at least a millisecond before the last byte is due.
  return static_cast<int>(std::clamp<int64_t>((due_us - 1000) / 1000, 0, 100));
}

void SequencerLink::Open(int32_t baud) {
  if (port_.IsOpen()) return;
  baud_ = baud;
  port_.SetUserBaudRate(baud);
  port_.Open();
  if (notice_hook_ && !port_.LowLatencyNote().empty()) notice_hook_(port_.LowLatencyNote());
}

void SequencerLink::Close() {
  port_.Close();
}

void SequencerLink::Start(int32_t baud) {
  if (sequencer_ == nullptr) return;
  sequencer_->Idle();
  run_com_ = port_.ComNumber();
  run_path_ = port_.DevicePath();
  Open(baud);
  const ComPort::Hold hold(port_);
  // The speed the port runs at (an open port keeps its own): the sequencer times answers by it.
  sequencer_->Start(baud_ > 0 ? static_cast<uint32_t>(baud_) : 0);
}

void SequencerLink::Pump() {
  while (port_.BytesWaiting() > 0) {
    if (port_.BytesWaiting() > kChunk) port_.ReadAll(discarded_);
    discarded_.clear();
    const int n = std::min(port_.BytesWaiting(), kChunk);
    port_.ReadBytes(chunk_.data(), n);
    if (sequencer_ == nullptr) continue;
    for (int i = 0; i < n; ++i) sequencer_->DispatchByte(static_cast<uint8_t>(chunk_[i]));
  }
}

void SequencerLink::WriteByte(uint8_t b) {
  port_.WriteByte(b);
  ++writes_;
}

void SequencerLink::Arm(uint32_t ms) {
  ++arms_;
  timer_.start(static_cast<int>(ms));
}

void SequencerLink::Stop() {
  timer_.stop();
}

uint64_t SequencerLink::NowUs() const {
  return static_cast<uint64_t>(clock_.nsecsElapsed() / 1000);
}

}  // namespace velta
