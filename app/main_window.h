// The programmer's one window: image state, port and baud choice, Start, chip and version,
// counter, status, progress and two traffic lamps. It owns the image, the serial port and the
// sequencer, implements the sequencer's line and view, and drives it from its event handlers.
#pragma once

#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "com_port.h"
#include "led_panel.h"
#include "port_combo_box.h"
#include "sequencer.h"
#include "sequencer_io.h"
#include "srec_file.h"

namespace velta {

// The retry timer of the sequencer on a QTimer.
class TRetryTimer : public RetryTimer {
 public:
  explicit TRetryTimer(QTimer& timer) : timer_(timer) {}
  void Arm(uint32_t ms) override { timer_.start(static_cast<int>(ms)); }
  void Stop() override { timer_.stop(); }

 private:
  QTimer& timer_;
};

class TFSTProg : public QWidget, public SequencerView, public SequencerLine {
  Q_OBJECT

 public:
  static constexpr const char* kCaption = "Velta programmer 5.44";
  static constexpr int kChunk = 512;

  // Builds the window and runs FormCreate (loading the built-in image).
  explicit TFSTProg(QWidget* parent = nullptr);
  ~TFSTProg() override;

  // Event handlers.
  void FormCreate();
  void aStartExecute();
  void aOpenExecute();
  void cComNumberChange();
  void cBaudChange();
  void cComDataRecived(int count);
  // The retry timer's tick: reopens the run's port when it was lost, then ticks the sequencer.
  void tTimerTimer();

  // The serial link.
  void OpenLink();
  void CloseLink();
  void WriteByte(uint8_t b) override;

  void UpdateStartEnabled();
  void LoadEmbeddedImage();

  // View operations.
  void ShowTitle(const std::string& text) override;
  void ShowStatus(const std::string& text) override;
  void ShowDevice(const std::string& name, const std::string& hint) override;
  void ShowVersion(const std::string& text) override;
  void SetProgressMax(int32_t n) override;
  void SetProgressPosition(int32_t n) override;
  int32_t ProgressPosition() const override;
  int32_t ProgressMax() const override;
  void IncrementCounter() override;
  void ClearCounter();
  void PulseTxLamp() override;
  void PulseRxLamp();
  void ShowImageState(const std::string& text);
  void SetStartEnabled(bool enabled);

  // Controls, in keyboard order; public so that tests and scripts can look at them.
  QLabel* pHexFile;
  QPushButton* bConnect;
  TPortComboBox* cComNumber;
  QComboBox* cBaud;
  TLedPanel* lTx;
  TLedPanel* lRx;
  QLabel* pExtra;
  QLabel* pDevID;
  QLabel* vDevID;
  QProgressBar* pProgress;
  QLabel* pStatus;
  QLabel* pCounter;
  QLabel* pBootloaderVer;

  ComPort cCom;
  QAction* aStart;
  QAction* aOpen;
  QTimer tTimer;

  std::vector<std::string> ImageRecords;
  TSrecFile SrecFile;

 private:
  void showEvent(QShowEvent* event) override;

  TRetryTimer retry_timer_{tTimer};

 public:
  // Declared after everything it refers to.
  Sequencer Seq{*this, *this, retry_timer_, ImageRecords, SrecFile};

 private:
  std::array<char, kChunk> chunk_{};  // the receive pump's buffer
  std::string discarded_;             // input thrown away when more than a chunk waits
  int run_com_ = 0;                   // the port the last Start opened
};

}  // namespace velta
