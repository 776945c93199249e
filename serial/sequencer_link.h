// The wiring between one serial port and one sequencer, shared by the window and velta-cli:
// the receive pump (waiting bytes in chunks of 512, each byte handed to the sequencer in
// arrival order), the sequencer's line (bytes to the port's send queue) and its retry timer on
// a QTimer. Every event it handles (an arrival, a timer tick) runs through the owner's runner,
// the place where the owner deals with errors that leave the sequencer.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "com_port.h"
#include "sequencer_io.h"

namespace velta {

class Sequencer;

class SequencerLink : public QObject, public SequencerLine, public RetryTimer {
  Q_OBJECT

 public:
  static constexpr int kChunk = 512;

  // Runs one event handler of the link; the default calls it as it is.
  using Runner = std::function<void(const std::function<void()>& handler)>;

  // Port and timer must outlive the link. The timer is made precise: the sequencer arms periods
  // from a frame's answer time (a few milliseconds) up to the protocol's retry time.
  SequencerLink(ComPort& port, QTimer& timer, QObject* parent = nullptr);
  ~SequencerLink() override;

  // The sequencer fed by the pump and the timer; set once, before the first event.
  void SetSequencer(Sequencer* sequencer) { sequencer_ = sequencer; }
  void SetRunner(Runner runner) { runner_ = std::move(runner); }
  // Called at each arrival notice before the pump runs (the window flashes its lamp there).
  void SetReceiveHook(std::function<void()> hook) { receive_hook_ = std::move(hook); }
  // Called after an open with what the port noted about it (low-latency mode not available).
  void SetNoticeHook(std::function<void(const std::string&)> hook) {
    notice_hook_ = std::move(hook);
  }

  // Reply pacing. A reply arriving at line speed would wake the program once for every byte
  // or two. With pacing on, an arrival the sequencer did not answer while it still waits for
  // the data bytes of a read makes the port stop reading until about a millisecond before
  // the rest of those bytes is due at the open line speed; the last of them are taken as they
  // come, so the turn ends no later than without pacing. Off by default.
  void SetReplyPacing(bool on) { pacing_ = on; }

  ComPort& Port() { return port_; }
  QTimer& Timer() { return timer_; }

  // Opens the port at `baud` unless it is open already (then its speed stays as it is).
  void Open(int32_t baud);
  void Close();
  // A run from the start: the sequencer goes idle, the port opens, the sync step begins.
  // An open failure throws before the sequencer is touched any further.
  void Start(int32_t baud);

  // The receive pump: dispatches every waiting byte, at most a chunk at a time. More than a
  // chunk waiting at once is not what the sequencer asked for: all of it is dropped.
  void Pump();

  // SequencerLine and RetryTimer.
  void WriteByte(uint8_t b) override;
  void Arm(uint32_t ms) override;
  void Stop() override;
  uint64_t NowUs() const override;

 private:
  void Run(const std::function<void()>& handler);

  ComPort& port_;
  QTimer& timer_;
  Sequencer* sequencer_ = nullptr;
  Runner runner_;
  std::function<void()> receive_hook_;
  std::function<void(const std::string&)> notice_hook_;
  // The port the last Start opened: a run whose port went away (an adapter pulled and put
  // back) reopens it at its next tick; a port changed to meanwhile waits for the next Start.
  int run_com_ = 0;
  std::string run_path_;
  int PacingPauseMs() const;

  QElapsedTimer clock_;  // started with the link; the sequencer's answer times
  bool pacing_ = false;
  int32_t baud_ = 0;     // line speed of the last open
  uint64_t writes_ = 0;  // bytes the sequencer wrote, to see whether a handler answered
  uint64_t arms_ = 0;    // times the sequencer armed its timer, to see whether bytes moved it
  std::array<char, kChunk> chunk_{};  // the pump's buffer
  std::string discarded_;             // input thrown away when more than a chunk waits
};

}  // namespace velta
