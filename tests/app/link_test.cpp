// The window's serial link on pseudo-terminals the test opens itself.
#include <termios.h>

#include <gtest/gtest.h>

#include <QTest>
#include <QThread>

#include "error_box.h"
#include "main_window.h"
#include "pty.h"
#include "sequencer_access.h"

namespace velta {
namespace {

// Bytes the window sends reach the line in its event loop: read while letting it run.
std::string ReadSent(const test::Pty& pty, size_t n, int timeout_ms = 5000) {
  std::string got;
  for (int waited = 0; got.size() < n && waited < timeout_ms; waited += 10) {
    QTest::qWait(10);
    got += pty.Read(n - got.size(), 0);
  }
  return got;
}

struct LinkTest : testing::Test {
  std::vector<std::string> messages;
  test::Pty pty;
  std::unique_ptr<TFSTProg> w;

  void SetUp() override {
    SetErrorReporter([this](const std::string& m) { messages.push_back(m); });
    test::LinkVirtual(0, pty.Slave());
    w = std::make_unique<TFSTProg>();
    Pick(1001);
  }
  void TearDown() override {
    w.reset();
    SetErrorReporter(nullptr);
    test::UnlinkVirtual(0);
    test::UnlinkVirtual(1);
  }
  void Pick(int com) {
    const int index = w->cComNumber->findText(QString("COM %1").arg(com));
    ASSERT_GE(index, 0) << com;
    w->cComNumber->Pick(index);
  }
  void PickBaud(const QString& baud) {
    w->cBaud->setCurrentText(baud);
    emit w->cBaud->activated(w->cBaud->currentIndex());
  }
  speed_t LineSpeed() const {
    termios tio{};
    tcgetattr(pty.Terminal(), &tio);
    return cfgetospeed(&tio);
  }
};

TEST_F(LinkTest, OpenFailuresEndStartBeforeTheRun) {
  test::UnlinkVirtual(0);  // the adapter was unplugged after the pick
  w->aStart->trigger();
  EXPECT_EQ(messages, std::vector<std::string>{"Invalid port number (COM1001)"});
  EXPECT_EQ(w->Seq.State, stIdle);
  EXPECT_EQ(w->pStatus->text(), "Idle");
  EXPECT_FALSE(w->cCom.IsOpen());

  test::LinkVirtual(0, pty.Slave());
  {
    test::Holder holder(pty.Slave());
    w->aStart->trigger();
  }
  EXPECT_EQ(messages.back(),
            "Can't open device COM1001: busy, held by another program (" + pty.Slave() + ")");
  EXPECT_EQ(w->Seq.State, stIdle);
  EXPECT_FALSE(w->cCom.IsOpen());
  EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);

  w->aStart->trigger();  // the other program is gone: Start works again
  EXPECT_TRUE(w->cCom.IsOpen());
  EXPECT_EQ(w->Seq.State, stConnect);
  EXPECT_EQ(ReadSent(pty, 1), "\x7F");
}

TEST_F(LinkTest, OpenPortIsKeptUntilTheBaudRateChanges) {
  w->aStart->trigger();
  ASSERT_TRUE(w->cCom.IsOpen());
  EXPECT_EQ(LineSpeed(), static_cast<speed_t>(B115200));

  // Someone else changes the line speed under the open port; a second Start does not reopen,
  // so the speed stays as it is.
  termios tio{};
  tcgetattr(pty.Terminal(), &tio);
  cfsetspeed(&tio, B9600);
  tcsetattr(pty.Terminal(), TCSANOW, &tio);
  w->aStart->trigger();
  EXPECT_EQ(LineSpeed(), static_cast<speed_t>(B9600));

  PickBaud("57600");
  EXPECT_FALSE(w->cCom.IsOpen()) << "a baud change closes the port";
  w->aStart->trigger();
  EXPECT_TRUE(w->cCom.IsOpen());
  EXPECT_EQ(LineSpeed(), static_cast<speed_t>(B57600));
  EXPECT_TRUE(messages.empty());
}

TEST_F(LinkTest, PortChangeDuringARunGivesTheWriteErrorOnEveryRetry) {
  test::Pty other;
  test::LinkVirtual(1, other.Slave());
  w->cComNumber->Rebuild();
  w->aStart->trigger();
  ASSERT_EQ(w->Seq.State, stConnect);
  Pick(1002);
  EXPECT_FALSE(w->cCom.IsOpen());
  QTRY_VERIFY_WITH_TIMEOUT(messages.size() >= 2, 10000);
  for (const std::string& m : messages) {
    EXPECT_EQ(m, "Write data error [requested: 1, free: 0] - cCom ");
  }
  // Start again: the new port opens and the run goes on there.
  w->aStart->trigger();
  EXPECT_EQ(ReadSent(other, 1), "\x7F");
}

TEST_F(LinkTest, PumpDispatchesUpTo512WaitingBytesAndDropsMore) {
  w->aStart->trigger();
  EXPECT_EQ(ReadSent(pty, 1), "\x7F");
  SequencerTestAccess::StopTimer(w->Seq);

  // In the sync state only ACK acts: 511 zeros then ACK make the sequencer send Get (00 FF).
  for (size_t size : {513u, 512u}) {
    SCOPED_TRACE(size);
    SequencerTestAccess::SetState(w->Seq, stConnect);
    std::string bytes(size - 1, '\0');
    bytes += '\x79';
    pty.Write(bytes);
    QThread::msleep(100);  // everything is waiting before the window sees any of it
    QTest::qWait(300);
    EXPECT_EQ(w->cCom.BytesWaiting(), 0);
    if (size == 513) {
      EXPECT_EQ(w->Seq.State, stConnect) << "all 513 thrown away";
      EXPECT_EQ(ReadSent(pty, 2, 300), "");
    } else {
      EXPECT_EQ(w->Seq.State, stGetVersion);
      EXPECT_EQ(ReadSent(pty, 2), std::string("\x00\xFF", 2));
    }
  }
  // A notification with nothing waiting only flashes the receive lamp.
  SequencerTestAccess::SetState(w->Seq, stIdle);
  w->lRx->SetLedType(ltOff);
  w->cComDataRecived(0);
  EXPECT_EQ(w->lRx->LedType(), ltTrigger);
  EXPECT_TRUE(messages.empty());
}

}  // namespace
}  // namespace velta
