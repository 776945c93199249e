#include "main_window.h"

#include <QApplication>
#include <QCursor>
#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QProxyStyle>
#include <QScreen>
#include <QWindow>
#include <algorithm>
#include <cstdio>

#include "com_table.h"
#include "convert.h"
#include "embedded_image.h"
#include "error_box.h"
#include "image_source.h"
#include "log_row.h"
#include "log_worker.h"

namespace velta {

namespace {

// The named family when installed, else a common family of the same kind, at the same pixel
// size. (The platform's own fixed font may only be the alias "monospace", which Qt does not
// resolve to a typewriter face, so the usual installed ones are looked for by name.)
QFont PixelFont(const QString& family, QFont::StyleHint hint, int pixels, bool bold = false) {
  QStringList candidates{family};
  if (hint == QFont::TypeWriter) {
    candidates << "Liberation Mono"
               << "Nimbus Mono PS"
               << "DejaVu Sans Mono"
               << "Noto Sans Mono";
  }
  QFont font = QFontDatabase::systemFont(hint == QFont::TypeWriter ? QFontDatabase::FixedFont
                                                                   : QFontDatabase::GeneralFont);
  for (const QString& name : candidates) {
    if (QFontDatabase::hasFamily(name)) {
      font = QFont(name);
      break;
    }
  }
  font.setStyleHint(hint);
  font.setPixelSize(pixels);
  font.setBold(bold);
  return font;
}

// The baud list is 65 px wide; with the usual fallback for "MS Sans Serif" its six-digit rates
// need a few pixels more than the style leaves beside the arrow. The text field starts closer
// to the frame instead, so that "115200" shows in full.
class TBaudListStyle : public QProxyStyle {
 public:
  QRect subControlRect(ComplexControl control, const QStyleOptionComplex* option, SubControl sub,
                       const QWidget* widget) const override {
    QRect rect = QProxyStyle::subControlRect(control, option, sub, widget);
    if (control == CC_ComboBox && sub == SC_ComboBoxEditField) rect.setLeft(rect.left() - 3);
    return rect;
  }
};

}  // namespace

TFSTProg::TFSTProg(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint) {
  setObjectName("FSTProg");
  setWindowTitle(kCaption);
  setFixedSize(273, 177);
  setFont(PixelFont("MS Sans Serif", QFont::SansSerif, 11));
  setAutoFillBackground(true);
  QPalette face = palette();
  face.setColor(QPalette::Window, QApplication::palette().color(QPalette::Button));
  setPalette(face);

  auto panel = [this](const char* name, int x, int y, int w, int h, const char* text) {
    auto* label = new QLabel(text, this);
    label->setObjectName(name);
    label->setFrameStyle(QFrame::Panel | QFrame::Raised);
    label->setAlignment(Qt::AlignCenter);
    label->setGeometry(x, y, w, h);
    return label;
  };

  pHexFile = panel("pHexFile", 8, 8, 257, 25, "HEX not loaded");

  aStart = new QAction("Start", this);
  aStart->setObjectName("aStart");
  aStart->setShortcut(QKeySequence(Qt::Key_F5));
  aStart->setEnabled(false);
  addAction(aStart);
  aOpen = new QAction("Open Hex", this);
  aOpen->setObjectName("aOpen");
  aOpen->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_O));
  addAction(aOpen);

  bConnect = new QPushButton(aStart->text(), this);
  bConnect->setObjectName("bConnect");
  bConnect->setGeometry(8, 40, 75, 25);
  bConnect->setEnabled(aStart->isEnabled());
  connect(aStart, &QAction::changed, bConnect, [this] {
    bConnect->setText(aStart->text());
    bConnect->setEnabled(aStart->isEnabled());
  });
  connect(bConnect, &QPushButton::clicked, aStart, &QAction::trigger);

  cComNumber = new TPortComboBox(this);
  cComNumber->setObjectName("cComNumber");
  cComNumber->setGeometry(88, 42, 97, 22);
  cComNumber->SetComPort(&cCom);

  cBaud = new QComboBox(this);
  cBaud->setObjectName("cBaud");
  cBaud->setGeometry(192, 42, 65, 21);
  auto* baud_style = new TBaudListStyle;
  baud_style->setParent(cBaud);
  cBaud->setStyle(baud_style);
  cBaud->addItems({"9600", "19200", "57600", "115200", "230400", "460800", "921600"});
  cBaud->setCurrentText("115200");

  lTx = new TLedPanel(this);
  lTx->setObjectName("lTx");
  lTx->setGeometry(257, 39, 9, 13);
  lTx->SetColorOn(QColor(0xFF, 0x00, 0x00));
  lTx->SetInterval(250);
  lRx = new TLedPanel(this);
  lRx->setObjectName("lRx");
  lRx->setGeometry(257, 52, 9, 13);
  lRx->SetColorOn(QColor(0x00, 0xFF, 0x00));
  lRx->SetInterval(250);

  pExtra = panel("pExtra", 8, 72, 73, 25, "Counter");
  pCounter = panel("pCounter", 88, 72, 177, 25, "");
  pCounter->setFont(PixelFont("MS Sans Serif", QFont::SansSerif, 19, true));
  QPalette green = pCounter->palette();
  green.setColor(QPalette::WindowText, QColor(0x00, 0x80, 0x00));
  pCounter->setPalette(green);
  pDevID = panel("pDevID", 8, 104, 73, 25, "Device ID");
  vDevID = panel("vDevID", 88, 104, 145, 25, "");
  pBootloaderVer = panel("pBootloaderVer", 240, 104, 25, 25, "");
  pStatus = panel("pStatus", 8, 136, 257, 25, "Idle");
  pStatus->setFont(PixelFont("Courier New", QFont::TypeWriter, 11));

  pProgress = new QProgressBar(this);
  pProgress->setObjectName("pProgress");
  pProgress->setGeometry(8, 162, 257, 9);
  pProgress->setRange(0, 100);
  pProgress->setValue(0);
  pProgress->setTextVisible(false);

  // Keyboard order: only the button and the two lists take the focus.
  for (QWidget* w : std::initializer_list<QWidget*>{pHexFile, lTx, lRx, pExtra, pDevID, vDevID,
                                                    pProgress, pStatus, pCounter, pBootloaderVer}) {
    w->setFocusPolicy(Qt::NoFocus);
  }
  setTabOrder(bConnect, cComNumber);
  setTabOrder(cComNumber, cBaud);

  tTimer.setObjectName("tTimer");
  link_.SetSequencer(&Seq);
  link_.SetRunner(RunHandler);
  link_.SetReceiveHook([this] { PulseRxLamp(); });
  // Nothing new on screen: a port without low-latency mode works, only slower per turn.
  link_.SetNoticeHook([](const std::string& note) {
    std::fprintf(stderr, "velta-programmer: %s\n", note.c_str());
  });
  // The rest of a read-back reply comes in a few notifications, not one per byte or two.
  link_.SetReplyPacing(true);
  // The wait cursor shows while a port opens.
  cCom.SetOpenHooks({[] { QGuiApplication::setOverrideCursor(QCursor(Qt::WaitCursor)); },
                     [] { QGuiApplication::restoreOverrideCursor(); }});

  // Every handler runs through RunHandler, the one place where errors are caught.
  connect(aStart, &QAction::triggered, this, [this] { RunHandler([this] { aStartExecute(); }); });
  connect(aOpen, &QAction::triggered, this, [this] { RunHandler([this] { aOpenExecute(); }); });
  connect(cComNumber, &TPortComboBox::Change, this,
          [this] { RunHandler([this] { cComNumberChange(); }); });
  connect(cBaud, qOverload<int>(&QComboBox::activated), this,
          [this] { RunHandler([this] { cBaudChange(); }); });
  // The link runs the receive pump and the retry timer's ticks through RunHandler.

  // What scripts driving the window want to see.
  connect(cComNumber, &QComboBox::currentTextChanged, this,
          [](const QString& t) { Probe("port", t.toStdString()); });
  connect(cBaud, &QComboBox::currentTextChanged, this,
          [](const QString& t) { Probe("baud", t.toStdString()); });
  connect(qApp, &QApplication::focusChanged, this, [](QWidget*, QWidget* now) {
    if (now != nullptr) Probe("focus", now->objectName().toStdString());
  });

  RunHandler([this] { FormCreate(); });
}

TFSTProg::~TFSTProg() {
  tTimer.stop();
  CloseLink();
}

void TFSTProg::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (QScreen* screen = this->screen()) {
    const QRect area = screen->availableGeometry();
    const QRect frame = frameGeometry();
    move(area.center() - QPoint(frame.width() / 2, frame.height() / 2));
  }
  Probe("baud", cBaud->currentText().toStdString());
  Probe("port", cComNumber->currentText().toStdString());
  Probe("shown", "");
}

void TFSTProg::FormCreate() {
  ImageRecords.clear();
  SrecFile.Clear();
  LoadEmbeddedImage();
}

void TFSTProg::LoadEmbeddedImage() {
  // The same loader as every production front-end. A missing resource throws here, before the
  // store and the list are touched.
  production::Image image;
  production::LoadBuiltInImage(image);
  image_sha256_ = production::ImageSha256(image);
  SrecFile = std::move(image.srec);
  ImageRecords = std::move(image.records);
  ShowImageState(ImageStateText(SrecFile));
}

void TFSTProg::SetProductionLog(production::LogWorker* log) {
  log_ = log;
  Seq.ReadUniqueId = log != nullptr;
}

void TFSTProg::RunEnded(const RunOutcome& outcome) {
  if (outcome.kind == RunOutcome::kFailed) {
    std::fprintf(stderr, "velta-programmer: %s\n", outcome.reason.c_str());
  }
  LogRun(outcome);
}

void TFSTProg::LogRun(const RunOutcome& outcome) {
  if (log_ == nullptr || run_id_.empty()) return;
  production::PortResult result;
  result.done = outcome.kind == RunOutcome::kDone;
  result.error = production::OutcomeError(outcome);
  // A run in which no chip told its bootloader version or ID tried no board: the bench's
  // result in the log, as the other front-ends write it. The window still says "Error".
  if (!result.done && !bootloader_ && Seq.ChipIdHex.empty())
    result.end = production::RunEnd::kBench;
  result.chip_hex = Seq.ChipIdHex;
  result.chip = Seq.ChipName;
  result.bootloader = bootloader_;
  if (!Seq.UniqueIdHex.empty()) result.uid = Seq.UniqueIdHex;
  result.run_id = run_id_;
  result.started_at = run_started_at_;
  result.finished_at = UtcNow();
  result.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - run_start_).count();
  production::LogContext context;
  context.image_name = "built-in";
  context.image_sha256 = image_sha256_;
  context.record_size = kImageRecordSize;
  context.baud = DecToIntDef(cBaud->currentText().toStdString(), 0);
  context.host = HostName();
  // The COM number stands for its device path (the one form every row stores), whatever
  // terminal a virtual port's link leads to today.
  const std::string port = cCom.PortName();
  run_id_.clear();  // one row per run
  // Stored on the log's thread; a server that is away gets the row later, from the spool.
  log_->Write(production::MakeRunRecord(result, context, port));
}

void TFSTProg::aStartExecute() {
  bootloader_.reset();
  if (log_ != nullptr) {
    run_id_ = NewRunId();
    run_started_at_ = UtcNow();
    run_start_ = std::chrono::steady_clock::now();
  }
  link_.Start(DecToIntDef(cBaud->currentText().toStdString(), 0));
}

void TFSTProg::aOpenExecute() {
  LoadEmbeddedImage();
  ClearCounter();
  UpdateStartEnabled();
}

void TFSTProg::cComNumberChange() {
  UpdateStartEnabled();
  CloseLink();
}

void TFSTProg::cBaudChange() {
  CloseLink();
}

void TFSTProg::cComDataRecived(int /*count*/) {
  PulseRxLamp();
  link_.Pump();
}

void TFSTProg::CloseLink() {
  link_.Close();
}

void TFSTProg::UpdateStartEnabled() {
  SetStartEnabled(cComNumber->SelectedPort() != 0 && !ImageRecords.empty());
}

void TFSTProg::ShowTitle(const std::string& text) {
  // The sequencer repeats the same title at every step of a record; the desktop's title only
  // needs the changes, and each refresh is a round of requests to the display server.
  const QString title = QString::fromStdString(text);
  if (title == QGuiApplication::applicationDisplayName()) return;
  QGuiApplication::setApplicationDisplayName(title);
  // Qt puts the application title into the desktop's title only when the platform title is
  // set; the caption itself stays, so the platform title is set again around it.
  if (QWindow* window = windowHandle()) {
    window->setTitle(QString());
    window->setTitle(windowTitle());
  }
  Probe("title", text);
}

void TFSTProg::ShowStatus(RunPhase /*phase*/, const std::string& text) {
  pStatus->setText(QString::fromStdString(text));
  Probe("status", text);
}

void TFSTProg::ShowDevice(const std::string& name, const std::string& hint) {
  vDevID->setText(QString::fromStdString(name));
  vDevID->setToolTip(QString::fromStdString(hint));
  Probe("device", name);
}

void TFSTProg::ShowVersion(const std::string& text) {
  pBootloaderVer->setText(QString::fromStdString(text));
  if (text.empty()) {
    bootloader_.reset();
  } else {
    bootloader_ = text;
  }
}

void TFSTProg::SetProgressMax(int32_t n) {
  // A progress bar keeps its position inside its range; QProgressBar would reset instead.
  const int position = pProgress->value();
  pProgress->setMaximum(n);
  pProgress->setValue(std::clamp(position, pProgress->minimum(), pProgress->maximum()));
}

void TFSTProg::SetProgressPosition(int32_t n) {
  pProgress->setValue(std::clamp(n, pProgress->minimum(), pProgress->maximum()));
}

int32_t TFSTProg::ProgressPosition() const {
  return pProgress->value();
}

int32_t TFSTProg::ProgressMax() const {
  return pProgress->maximum();
}

void TFSTProg::IncrementCounter() {
  const int32_t n = DecToIntDef(pCounter->text().toStdString(), 0) + 1;
  pCounter->setText(QString::number(n));
  Probe("counter", std::to_string(n));
}

void TFSTProg::ClearCounter() {
  pCounter->setText(QString());
  Probe("counter", "");
}

void TFSTProg::PulseTxLamp() {
  lTx->Trigger();
}

void TFSTProg::PulseRxLamp() {
  lRx->Trigger();
}

void TFSTProg::ShowImageState(const std::string& text) {
  pHexFile->setText(QString::fromStdString(text));
}

void TFSTProg::SetStartEnabled(bool enabled) {
  aStart->setEnabled(enabled);
}

}  // namespace velta
