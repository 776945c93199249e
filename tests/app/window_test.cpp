/*
 * Builds a fresh TFSTProg in each Window test and checks it through its public widgets, with key
 * presses and direct calls standing in for the operator. The ErrorBox tests need no window: they
 * cover the text rule of the box and the way RunHandler turns an exception into a report. Both
 * groups share one global, the error reporter. While a Recorder lives, errors land in its list;
 * without one, RunHandler opens a real modal box, which the last test relies on.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QFontInfo>
#include <QMessageBox>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include "error_box.h"
#include "main_window.h"
#include "pty.h"

namespace velta {
namespace {

// Errors are recorded instead of shown in a modal box.
struct Recorder {
  std::vector<std::string> messages;
  Recorder() {
    // The reporter keeps this object's address, so a Recorder has to stay where it was built until
    // its destructor clears the reporter.
    SetErrorReporter([this](const std::string& m) { messages.push_back(m); });
  }
  ~Recorder() { SetErrorReporter(nullptr); }
};

TEST(Window, StartUpState) {
  Recorder errors;
  // Declared after the recorder, so the window is destroyed first and the reporter is still valid
  // while it goes.
  TFSTProg w;
  w.show();
  EXPECT_EQ(w.pHexFile->text(), "File loaded");
  EXPECT_EQ(w.pStatus->text(), "Idle");
  EXPECT_EQ(w.pCounter->text(), "");
  EXPECT_FALSE(w.ImageRecords.empty());
  EXPECT_FALSE(w.aStart->isEnabled());
  EXPECT_FALSE(w.bConnect->isEnabled());
  EXPECT_EQ(w.cBaud->currentText(), "115200");
  // 0 stands for no port picked, the state in which Start is disabled.
  EXPECT_EQ(w.cComNumber->SelectedPort(), 0);
  EXPECT_EQ(w.windowTitle(), "Velta programmer 5.44");
  EXPECT_EQ(w.size(), QSize(273, 177));
  EXPECT_EQ(w.minimumSize(), w.maximumSize());
  EXPECT_FALSE(w.windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
  EXPECT_EQ(w.pProgress->maximum(), 100);
  EXPECT_EQ(w.pProgress->value(), 0);

  // F5 on a disabled Start does nothing.
  QTest::keyClick(&w, Qt::Key_F5);
  EXPECT_EQ(w.Seq.State, stIdle);
  EXPECT_EQ(w.pStatus->text(), "Idle");
  EXPECT_TRUE(errors.messages.empty());
}

TEST(Window, ControlsSitWhereTheLayoutPutsThem) {
  TFSTProg w;
  const struct {
    QWidget* control;
    QRect rect;
    QString text;
  } cases[] = {
      {w.pHexFile, {8, 8, 257, 25}, "File loaded"},
      {w.bConnect, {8, 40, 75, 25}, "Start"},
      {w.cComNumber, {88, 42, 97, 22}, ""},
      {w.cBaud, {192, 42, 65, 21}, ""},
      {w.lTx, {257, 39, 9, 13}, ""},
      {w.lRx, {257, 52, 9, 13}, ""},
      {w.pExtra, {8, 72, 73, 25}, "Counter"},
      {w.pCounter, {88, 72, 177, 25}, ""},
      {w.pDevID, {8, 104, 73, 25}, "Device ID"},
      {w.vDevID, {88, 104, 145, 25}, ""},
      {w.pBootloaderVer, {240, 104, 25, 25}, ""},
      {w.pStatus, {8, 136, 257, 25}, "Idle"},
      {w.pProgress, {8, 162, 257, 9}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.control->geometry(), c.rect) << c.control->objectName().toStdString();
    // The cast gives null for a control that is not a QLabel, so for those only the geometry is
    // compared.
    if (auto* label = qobject_cast<QLabel*>(c.control)) {
      EXPECT_EQ(label->text(), c.text);
    }
  }
  // pixelSize() returns -1 for a font set in points, so these checks also hold the fonts to pixel
  // sizes, matching the fixed pixel layout.
  EXPECT_EQ(w.pCounter->font().pixelSize(), 19);
  EXPECT_TRUE(w.pCounter->font().bold());
  EXPECT_EQ(w.pStatus->font().pixelSize(), 11);
  // The status line is in a typewriter face, unlike the rest of the window.
  EXPECT_NE(QFontInfo(w.pStatus->font()).family(), QFontInfo(w.pHexFile->font()).family());
  EXPECT_EQ(w.lTx->ColorOn(), QColor(0xFF, 0, 0));
  EXPECT_EQ(w.lRx->ColorOn(), QColor(0, 0xFF, 0));
  EXPECT_EQ(w.lTx->Interval(), 250u);
  EXPECT_EQ(w.aStart->shortcut(), QKeySequence(Qt::Key_F5));
  EXPECT_EQ(w.aOpen->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_O));
  // Keyboard order among the controls that take the focus.
  EXPECT_EQ(w.bConnect->nextInFocusChain(), w.cComNumber);
  EXPECT_EQ(w.cComNumber->nextInFocusChain(), w.cBaud);
}

// Every baud rate fits the text field of the list at its fixed width.
TEST(Window, BaudRatesShowInFull) {
  TFSTProg w;
  w.show();
  // QComboBox keeps its own initStyleOption() protected, so the option is filled by hand; editable
  // and frame affect the width the style leaves for the text.
  QStyleOptionComboBox option;
  option.initFrom(w.cBaud);
  option.editable = false;
  option.frame = true;
  const QRect field = w.cBaud->style()->subControlRect(QStyle::CC_ComboBox, &option,
                                                       QStyle::SC_ComboBoxEditField, w.cBaud);
  for (int i = 0; i < w.cBaud->count(); ++i) {
    const int width = w.cBaud->fontMetrics().horizontalAdvance(w.cBaud->itemText(i));
    EXPECT_LE(width, field.width())
        << w.cBaud->itemText(i).toStdString() << " in " << field.width() << " px";
  }
}

TEST(Window, PickingAPortEnablesStartAndOpenHexEmptiesTheCounter) {
  test::Pty pty;
  // Slot 0 appears in the port list as COM 1001. It is linked before the window is built so that
  // the list can offer it.
  test::LinkVirtual(0, pty.Slave());
  TFSTProg w;
  w.show();
  // A shortcut fires only in the active window, and Ctrl+O below reaches aOpen that way.
  QApplication::setActiveWindow(&w);

  w.pCounter->setText("7");
  QTest::keyClick(&w, Qt::Key_O, Qt::ControlModifier);
  EXPECT_EQ(w.pCounter->text(), "");
  EXPECT_FALSE(w.aStart->isEnabled()) << "still no port";

  const int index = w.cComNumber->findText("COM 1001");
  ASSERT_GE(index, 0);
  w.cComNumber->Pick(index);
  EXPECT_EQ(w.cComNumber->SelectedPort(), 1001);
  EXPECT_TRUE(w.aStart->isEnabled());
  EXPECT_TRUE(w.bConnect->isEnabled());

  w.pCounter->setText("3");
  QTest::keyClick(&w, Qt::Key_O, Qt::ControlModifier);
  EXPECT_EQ(w.pCounter->text(), "");
  EXPECT_EQ(w.pHexFile->text(), "File loaded");
  EXPECT_TRUE(w.aStart->isEnabled());
  test::UnlinkVirtual(0);
}

TEST(Window, CounterCountsFromWhatItShows) {
  TFSTProg w;
  const struct {
    QString before, after;
  } cases[] = {{"", "1"}, {"41", "42"}, {"abc", "1"}, {"12x", "1"}};
  // Text that is not a number as a whole counts as 0: "12x" gives 1, not 13, and an empty counter
  // also starts at 1.
  for (const auto& c : cases) {
    w.pCounter->setText(c.before);
    w.IncrementCounter();
    EXPECT_EQ(w.pCounter->text(), c.after) << c.before.toStdString();
  }
}

TEST(Window, TitleChangesWhileTheCaptionStays) {
  TFSTProg w;
  // windowHandle() is null until the native window exists, so the window has to be shown before
  // its title is read there.
  w.show();
  w.ShowTitle("42%");
  EXPECT_EQ(QGuiApplication::applicationDisplayName(), "42%");
  EXPECT_EQ(w.windowTitle(), "Velta programmer 5.44");
  EXPECT_EQ(w.windowHandle()->title(), "Velta programmer 5.44");
  w.ShowTitle(kAppTitle);
  EXPECT_EQ(QGuiApplication::applicationDisplayName(), "Velta Programmer");
  EXPECT_EQ(w.windowTitle(), "Velta programmer 5.44");
}

TEST(Window, ProgressBarKeepsItsPositionInRange) {
  TFSTProg w;
  w.SetProgressPosition(80);
  // Lowering the maximum pulls the position along: 80 becomes 15. Later positions are clamped to
  // 0..15, so 16 gives 15 and -1 gives 0.
  w.SetProgressMax(15);
  EXPECT_EQ(w.ProgressPosition(), 15);
  EXPECT_EQ(w.ProgressMax(), 15);
  w.SetProgressPosition(16);
  EXPECT_EQ(w.ProgressPosition(), 15);
  w.SetProgressPosition(-1);
  EXPECT_EQ(w.ProgressPosition(), 0);
  // The maximum is raised first; with 15 still in force, 400 would be cut to 15.
  w.SetProgressMax(816);
  w.SetProgressPosition(400);
  EXPECT_EQ(w.ProgressPosition(), 400);
}

// Only the last character decides. "3" (0x33) is above "." (0x2E) and gets a full stop; a space
// (0x20), ")" (0x29) and "-" (0x2D) are below it, and "." itself is not above. Empty text has no
// last character and stays empty.
TEST(ErrorBox, AddsAFullStopAfterCharactersAboveIt) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"Can't open device COM3", "Can't open device COM3."},
      {"Invalid port number (COM0)", "Invalid port number (COM0)"},  // ")" sorts below "."
      {"Write data error [requested: 1, free: 0] - cCom ",
       "Write data error [requested: 1, free: 0] - cCom "},
      {"ends.", "ends."},
      {"ends-", "ends-"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorBoxText(c.in), c.out);
}

TEST(ErrorBox, HandlerErrorsAreReportedAndTheProgramGoesOn) {
  Recorder errors;
  RunHandler([] { throw std::runtime_error("Resource progkz_dat not found"); });
  bool ran = false;
  RunHandler([&] { ran = true; });
  EXPECT_TRUE(ran);
  // The reporter gets the exception's text as thrown, without the full stop that the box would add
  // after "found".
  EXPECT_EQ(errors.messages, std::vector<std::string>{"Resource progkz_dat not found"});
}

// The box is modal and runs its own event loop, in which the retry timer goes on failing: those
// failures open no box inside the box. A repeat is counted in the open box's text.
TEST(ErrorBox, FailuresWhileTheBoxIsOpenOpenNoFurtherBox) {
  int boxes_seen = 0;
  QString text_seen;
  // These fire at 20, 40 and 60 ms, inside the event loop of the box that the RunHandler call
  // further down opens. They must be queued before that call, as it blocks until the box is
  // closed.
  for (int i = 1; i <= 3; ++i) {
    QTimer::singleShot(
        20 * i, [] { RunHandler([] { throw std::runtime_error("Write data error - cCom "); }); });
  }
  // A different message is not counted as a repeat, so the note below still says 3.
  QTimer::singleShot(80, [] { RunHandler([] { throw std::runtime_error("another failure"); }); });
  // Runs after all four failures. It counts every visible box before closing one, so a nested box
  // would show up as a count above 1.
  QTimer::singleShot(200, [&] {
    QMessageBox* open = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) {
        ++boxes_seen;
        open = box;
      }
    }
    if (open != nullptr) {
      text_seen = open->text();
      open->accept();
    }
  });
  RunHandler([] { throw std::runtime_error("Write data error - cCom "); });
  EXPECT_EQ(boxes_seen, 1);
  // The message ends in a space, so no full stop comes between it and the repeat note.
  EXPECT_TRUE(text_seen.startsWith("Write data error - cCom ")) << text_seen.toStdString();
  EXPECT_TRUE(text_seen.endsWith(QString::fromStdString(RepeatNote(3)))) << text_seen.toStdString();
  // Closed: the next failure opens a box again.
  QTimer::singleShot(50, [&] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) {
        text_seen = box->text();
        box->accept();
      }
    }
  });
  RunHandler([] { throw std::runtime_error("Can't open device COM3"); });
  // An exact match: the repeat count did not carry over from the first box. Had no box opened,
  // text_seen would still hold the earlier text.
  EXPECT_EQ(text_seen, "Can't open device COM3.");
}

}  // namespace
}  // namespace velta
