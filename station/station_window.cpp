/*
 * Shows a StationRun as a window of slot tiles and passes the operator's keys, clicks and toolbar
 * actions on to it. State is pulled: the timer, the start actions and a queued callback from the
 * run all lead to Refresh, which takes a snapshot into the model and brings the details, totals,
 * statistics and probe output up to date. SetRun puts a run in, at construction and after Setup
 * has saved a profile. Without a run the tiles are empty, a banner gives the reason and the start
 * actions are disabled.
 */
#include "station_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QFileInfo>
#include <QKeySequence>
#include <QMessageBox>
#include <QPushButton>
#include <QShortcut>
#include <QStatusBar>
#include <QToolBar>
#include <QVBoxLayout>
#include <cstdio>

#include "error_box.h"
#include "setup_dialog.h"

namespace velta::station {

StationWindow::StationWindow(std::unique_ptr<StationRun> run, QString profile_path, QString problem,
                             QWidget* parent)
    : QMainWindow(parent), profile_path_(std::move(profile_path)) {
  // The widgets have to exist before SetRun, which fills them and does the first Refresh; the
  // timer keeps them current from then on.
  Build();
  SetRun(std::move(run), problem);
  connect(&refresh_, &QTimer::timeout, this, &StationWindow::Refresh);
  refresh_.start(kRefreshMs);
  if (!qEnvironmentVariableIsEmpty("VELTA_STATION_STALL")) stall_meter_.Start();
  Probe("shown", "");
}

StationWindow::~StationWindow() {
  // run_ is destroyed only after this body, so its callback into the window is taken away first.
  if (run_) run_->SetOnChange(nullptr);
  if (stall_meter_.Running()) {
    std::fprintf(stderr, "velta-station: longest event-loop stall: %lld ms\n",
                 static_cast<long long>(stall_meter_.LongestMs()));
    std::fprintf(stderr, "velta-station: statistics view painted %d times\n", stats_->Paints());
  }
}

void StationWindow::Build() {
  setWindowTitle(QStringLiteral("Velta Station"));
  auto* central = new QWidget(this);
  auto* layout = new QVBoxLayout(central);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  banner_ = new QLabel(central);
  banner_->setWordWrap(true);
  banner_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  banner_->setStyleSheet(
      QStringLiteral("background: #fde7e9; color: #8a1020; padding: 8px; font-weight: bold;"));
  banner_->hide();
  layout->addWidget(banner_);
  grid_ = new SlotGrid(central);
  grid_->SetModel(&model_);
  layout->addWidget(grid_, 1);
  details_ = new QLabel(central);
  details_->setWordWrap(true);
  details_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  details_->setStyleSheet(
      QStringLiteral("background: #eef2f7; color: #101418; padding: 8px; border-top: 2px solid "
                     "#101418;"));
  details_->hide();
  layout->addWidget(details_);
  totals_ = new TotalsBar(central);
  layout->addWidget(totals_);
  setCentralWidget(central);

  auto* bar = addToolBar(QStringLiteral("Station"));
  bar->setMovable(false);
  bar->setToolButtonStyle(Qt::ToolButtonTextOnly);
  QFont big = bar->font();
  big.setPointSizeF(big.pointSizeF() * 1.4);
  bar->setFont(big);
  start_all_ = bar->addAction(QStringLiteral("Start all (F5)"));
  start_all_->setShortcut(QKeySequence(Qt::Key_F5));
  start_all_->setToolTip(QStringLiteral("Start every slot that is not working"));
  connect(start_all_, &QAction::triggered, this, [this] {
    if (!run_) return;
    // A done slot may still hold its board: programming it again gives that board a second run
    // and a new serial number, so F5 asks first; "No" leaves the done slots as they are.
    bool again = false;
    const std::vector<int> done = run_->DoneSlots();
    if (!done.empty()) {
      QStringList numbers;
      for (int slot : done) numbers << QString::number(slot);
      // For slot 2 alone this reads "Slot 2 is done. Program the board in it again?"; for slots 2
      // and 5, "Slots 2, 5 are done. Program the boards in them again?"
      const QString question =
          QStringLiteral(
              "%1 %2 done. Program the %3 in %4 again? A board still in place is programmed a "
              "second time, with a new serial number. No starts only the other slots.")
              .arg(done.size() == 1 ? QStringLiteral("Slot") : QStringLiteral("Slots"),
                   numbers.join(QStringLiteral(", ")) +
                       (done.size() == 1 ? QStringLiteral(" is") : QStringLiteral(" are")),
                   done.size() == 1 ? QStringLiteral("board") : QStringLiteral("boards"),
                   done.size() == 1 ? QStringLiteral("it") : QStringLiteral("them"));
      again = Confirmed(question, QStringLiteral("Yes, program again"),
                        QStringLiteral("No, leave them"));
    }
    run_->StartAll(again);
    Refresh();
  });
  continuous_ = bar->addAction(QStringLiteral("Continuous (F6)"));
  continuous_->setCheckable(true);
  continuous_->setShortcut(QKeySequence(Qt::Key_F6));
  continuous_->setToolTip(QStringLiteral(
      "A slot that finished waits for its board to be removed and programs the next one"));
  // The mode is set before StartIdleAndDone, so that the ports started there begin by waiting for
  // a board. Switching it off starts nothing.
  connect(continuous_, &QAction::toggled, this, [this](bool on) {
    totals_->SetContinuous(on);
    if (!run_) return;
    run_->SetContinuous(on);
    if (on) run_->StartIdleAndDone();
    Refresh();
  });
  bar->addSeparator();
  statistics_ = bar->addAction(QStringLiteral("Statistics (F7)"));
  statistics_->setCheckable(true);
  statistics_->setShortcut(QKeySequence(Qt::Key_F7));
  // F7 has to work while the statistics window is the active one too, where a shortcut bound to
  // the main window would not fire.
  statistics_->setShortcutContext(Qt::ApplicationShortcut);
  stats_ = new StatsView(this);
  stats_->setWindowFlag(Qt::Window);
  stats_->setWindowTitle(QStringLiteral("Velta Station statistics"));
  stats_->resize(720, 520);
  // Closing the statistics window unchecks the action, whose toggled handler hides the view, so
  // the button and the window stay in step.
  connect(stats_, &StatsView::Closed, statistics_, [this] { statistics_->setChecked(false); });
  connect(statistics_, &QAction::toggled, this, [this](bool on) {
    stats_->setVisible(on);
    Probe("statistics", on ? "shown" : "hidden");
    if (on) Refresh();
  });
  setup_ = bar->addAction(QStringLiteral("Setup..."));
  setup_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
  connect(setup_, &QAction::triggered, this, &StationWindow::OpenSetup);
  full_screen_ = new QAction(QStringLiteral("Full screen"), this);
  full_screen_->setShortcut(QKeySequence(Qt::Key_F11));
  connect(full_screen_, &QAction::triggered, this, &StationWindow::ToggleFullScreen);
  addAction(full_screen_);
  auto* hide_details = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  connect(hide_details, &QShortcut::activated, this, [this] {
    details_->hide();
    details_row_ = -1;
  });
  auto* quit = new QAction(QStringLiteral("Quit"), this);
  quit->setShortcut(QKeySequence::Quit);
  // Quitting goes through close(), so closeEvent asks its question here as it does for the
  // window's own close button.
  connect(quit, &QAction::triggered, this, &QWidget::close);
  addAction(quit);

  for (int key = 1; key <= 9; ++key) {
    // Qt's digit keys have consecutive codes, so key 1 starts row 0 and key 9 row 8. Slots from 10
    // on have no key.
    auto* shortcut = new QShortcut(QKeySequence(Qt::Key_0 + key), this);
    connect(shortcut, &QShortcut::activated, this, [this, key] { StartSlot(key - 1); });
  }
  connect(grid_, &SlotGrid::Activated, this, &StationWindow::StartSlot);
  connect(grid_, &SlotGrid::DetailsRequested, this, &StationWindow::ToggleDetails);
  // Open details follow the selection: they never name a slot other than the selected one.
  connect(grid_, &SlotGrid::SelectionChanged, this, [this](int row) {
    if (!details_->isVisible() || row < 0 || row >= model_.rowCount()) return;
    details_row_ = row;
    details_->setText(SlotDetails(model_.Slot(row)));
  });
  grid_->setFocus();
}

bool StationWindow::Confirmed(const QString& question, const QString& yes_text,
                              const QString& no_text) {
  if (confirm_) return confirm_(question);
  QMessageBox box(QMessageBox::Warning, QStringLiteral("Velta Station"), question,
                  QMessageBox::NoButton, this);
  QPushButton* yes = box.addButton(yes_text, QMessageBox::YesRole);
  QPushButton* no = box.addButton(no_text, QMessageBox::NoRole);
  // Enter and Escape both answer no, so a stray key press never confirms.
  box.setDefaultButton(no);
  box.setEscapeButton(no);
  // exec() runs its own event loop: the refresh timer goes on, and slots can change state before
  // the answer comes.
  box.exec();
  return box.clickedButton() == yes;
}

void StationWindow::closeEvent(QCloseEvent* event) {
  if (run_ && run_->AnyWorking()) {
    const QString question = QStringLiteral(
        "Slots are programming boards. Quit anyway? Their runs end as interrupted and those "
        "boards are half written.");
    if (!Confirmed(question)) {
      event->ignore();
      return;
    }
  }
  event->accept();
}

void StationWindow::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  // The bar's text grows with the window, as the tiles' does.
  totals_->ScaleTo(height());
  QFont font = details_->font();
  // Takes the size that ScaleTo has just worked out, so this has to follow it.
  font.setPixelSize(totals_->TextPixels());
  details_->setFont(font);
}

void StationWindow::ToggleFullScreen() {
  if (isFullScreen()) {
    showMaximized();
  } else {
    showFullScreen();
  }
}

// Asking for the open row again closes the panel; asking for another row keeps it open with new
// text. With row 2 shown, a request for 2 hides it and one for 4 switches to slot 5.
void StationWindow::ToggleDetails(int row) {
  if (row < 0 || row >= model_.rowCount()) return;
  if (details_->isVisible() && details_row_ == row) {
    details_->hide();
    details_row_ = -1;
    return;
  }
  details_row_ = row;
  details_->setText(SlotDetails(model_.Slot(row)));
  details_->show();
}

void StationWindow::SetRun(std::unique_ptr<StationRun> run, const QString& problem) {
  run_ = std::move(run);
  // With the probed states forgotten, the next ProbeChanges reports every slot of the new run,
  // even one whose state is the same as before.
  probed_.clear();
  all_ended_probed_ = false;
  // The program's name is added to the title by the desktop; the title names the profile the
  // slots come from, when there is one.
  setWindowTitle(QFileInfo::exists(profile_path_) ? QDir::toNativeSeparators(profile_path_)
                                                  : QStringLiteral("no profile"));
  details_->hide();
  details_row_ = -1;
  if (!run_) {
    model_.Update({});
    ShowBanner(problem.isEmpty() ? QStringLiteral("No slots: open Setup (Ctrl+,) to make a profile")
                                 : problem);
    start_all_->setEnabled(false);
    continuous_->setEnabled(false);
    return;
  }
  QString shown = problem;
  if (!run_->Problem().empty()) {
    if (!shown.isEmpty()) shown += QLatin1Char('\n');
    shown += QString::fromStdString(run_->Problem());
  }
  ShowBanner(shown);
  // The callback comes from inside the session's report of a result, and Refresh polls and may
  // start ports, so the call is queued and runs later from the event loop. Qt drops it if the
  // window is gone by then.
  run_->SetOnChange(
      [this] { QMetaObject::invokeMethod(this, &StationWindow::Refresh, Qt::QueuedConnection); });
  start_all_->setEnabled(true);
  continuous_->setEnabled(true);
  {
    // Without the blocker, checking the action here would fire toggled, whose handler calls
    // StartIdleAndDone: loading a profile alone would start ports.
    const QSignalBlocker block(continuous_);
    continuous_->setChecked(run_->Continuous());
  }
  totals_->SetContinuous(run_->Continuous());
  const production::Image& image = run_->Image();
  totals_->SetImage(QString::fromStdString(image.name),
                    image.bytes_before.empty() ? 0 : image.bytes_before.back(),
                    QString::fromStdString(run_->ImageSha256()));
  Refresh();
}

void StationWindow::ShowBanner(const QString& text) {
  banner_->setText(text);
  banner_->setVisible(!text.isEmpty());
}

// Only a run under way needs a confirmation here; a done slot is programmed again at once, unlike
// with F5.
void StationWindow::StartSlot(int row) {
  if (!run_ || row < 0 || static_cast<size_t>(row) >= run_->SlotCount()) return;
  if (run_->SlotWorking(static_cast<size_t>(row))) {
    const QString question =
        QStringLiteral(
            "Slot %1 is programming a board. Restart it? The run under way ends as interrupted.")
            .arg(row + 1);
    if (!Confirmed(question)) return;
  }
  run_->StartSlot(static_cast<size_t>(row));
  Refresh();
}

void StationWindow::Refresh() {
  if (!run_) return;
  // Poll comes first, so that a slot whose port has just appeared is in this snapshot already. The
  // details and the probe output read the model, so they follow its update.
  run_->Poll();
  model_.Update(run_->Snapshot());
  if (details_row_ >= 0 && details_row_ < model_.rowCount()) {
    details_->setText(SlotDetails(model_.Slot(details_row_)));
  }
  totals_->SetTotals(run_->Totals());
  totals_->SetLog(run_->Log());
  if (stats_->isVisible())
    stats_->Show(TakeStats(run_->Figures(), run_->SessionSeconds(), run_->SlotCount()));
  ProbeChanges();
}

// With VELTA_SCRIPT_PROBE set, scripts read the slots' states from standard output.
void StationWindow::ProbeChanges() {
  const auto& views = model_.Slots();
  // -1 marks a slot not reported so far, so the first pass prints each slot once; after that a
  // line comes only when a state changes.
  probed_.resize(views.size(), static_cast<SlotState>(-1));
  bool ended = !views.empty();
  for (size_t i = 0; i < views.size(); ++i) {
    const SlotState state = views[i].state;
    // Slots that wait, have no port or ended in any way count as ended. One working or idle slot,
    // or an empty list, makes the answer false.
    if (state == SlotState::kWorking || state == SlotState::kIdle) ended = false;
    if (probed_[i] == state) continue;
    probed_[i] = state;
    std::string value = std::to_string(i + 1) + " " + StateWord(state).toStdString();
    if (state == SlotState::kError || state == SlotState::kRemoved || state == SlotState::kBench)
      value += ": " + views[i].error.toStdString();
    Probe("slot", value);
  }
  // Reported once, on the change to ended. When a slot works or goes idle the flag falls back, so
  // the next batch is reported again.
  if (ended && !all_ended_probed_) {
    Probe("ended", LongestStallMs() < 0 ? "" : "stall " + std::to_string(LongestStallMs()));
  }
  all_ended_probed_ = ended;
}

void StationWindow::OpenSetup() {
  StationProfile profile;
  try {
    profile = LoadProfile(profile_path_);
  } catch (const ProfileError&) {
    // A missing or refused profile: the setup starts from what the window runs, or blank.
  }
  SetupDialog dialog(profile_path_, profile, this);
  if (dialog.exec() != QDialog::Accepted || !reload_) return;
  // Replacing the run destroys the old one, which abandons its session, so nothing is reloaded
  // while a board is being programmed.
  if (run_ && run_->AnyWorking()) {
    ShowBanner(
        QStringLiteral("Profile saved: it applies when no slot is working and Setup is "
                       "saved again, or at the next start"));
    return;
  }
  QString problem;
  // The new run is opened while the old one still exists, and the old one goes before SetRun. A
  // null result drops the old run as well, and the banner then shows the problem.
  std::unique_ptr<StationRun> run = reload_(problem);
  run_.reset();
  SetRun(std::move(run), problem);
}

}  // namespace velta::station
