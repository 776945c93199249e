// The programmer's one window: image state, port and baud choice, Start, chip and version,
// counter, status, progress and two traffic lamps. It owns the image, the serial port and the
// sequencer, implements the sequencer's view, and drives it from its event handlers through
// the shared sequencer link (receive pump, line and retry timer).
#pragma once

#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "com_port.h"
#include "led_panel.h"
#include "port_combo_box.h"
#include "sequencer.h"
#include "sequencer_io.h"
#include "sequencer_link.h"
#include "srec_file.h"
#include "velta_version.h"

namespace velta {

namespace production {
class LogWorker;
}

class TFSTProg : public QWidget, public SequencerView {
  Q_OBJECT

 public:
  static constexpr const char* kCaption = kWindowCaption;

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

  // The serial link.
  void CloseLink();

  // Logs every finished run (done or error) to `log`, which must outlive the window: the row is
  // made from the sequencer's outcome and handed to the log's thread, so that a slow or absent
  // database never stalls the window. The chip's unique ID is read for it. nullptr (the
  // default): nothing is logged or read.
  void SetProductionLog(production::LogWorker* log);

  void UpdateStartEnabled();
  void LoadEmbeddedImage();

  // View operations.
  void ShowTitle(const std::string& text) override;
  void ShowStatus(RunPhase phase, const std::string& text) override;
  void ShowDevice(const std::string& name, const std::string& hint) override;
  void ShowVersion(const std::string& text) override;
  void SetProgressMax(int32_t n) override;
  void SetProgressPosition(int32_t n) override;
  // What the bar shows.
  int32_t ProgressPosition() const;
  int32_t ProgressMax() const;
  void IncrementCounter() override;
  // The run ended: its log row, and for a run that failed for a reason of its own (an image
  // larger than the chip's flash) the reason on standard error; the status keeps "Error".
  void RunEnded(const RunOutcome& outcome) override;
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
  // One row for the run that just ended, when a log is set.
  void LogRun(const RunOutcome& outcome);

  production::LogWorker* log_ = nullptr;
  std::string run_id_;
  std::string run_started_at_;
  std::chrono::steady_clock::time_point run_start_{};
  std::string image_sha256_;               // of the image loaded last, for the log
  std::optional<std::string> bootloader_;  // as the sequencer showed it in this run

  SequencerLink link_{cCom, tTimer};

 public:
  // Declared after everything it refers to.
  Sequencer Seq{link_, *this, link_, ImageRecords, SrecFile};
};

}  // namespace velta
