// The shared link without a window: a real sequencer on a pseudo-terminal, moved by the link's
// pump and timer, with errors going to the owner's runner.
#include "sequencer_link.h"

#include <gtest/gtest.h>

#include <QTest>
#include <stdexcept>

#include "pty.h"
#include "recorders.h"
#include "sequencer.h"

namespace velta {
namespace {

struct LinkOnPty : testing::Test {
  test::Pty pty;
  ComPort port;
  QTimer timer;
  SequencerLink link{port, timer};
  test::RecordingView view;
  std::vector<std::string> records;
  TSrecFile srec;
  Sequencer seq{link, view, link, records, srec};
  std::vector<std::string> errors;
  int receipts = 0;

  void SetUp() override {
    port.SetDevicePath(pty.Slave());
    link.SetSequencer(&seq);
    link.SetRunner([this](const std::function<void()>& handler) {
      try {
        handler();
      } catch (const std::exception& e) {
        errors.push_back(e.what());
      }
    });
    link.SetReceiveHook([this] { ++receipts; });
  }
};

TEST_F(LinkOnPty, StartSyncsAndAnswersMoveTheSequencerThroughThePump) {
  link.Start(115200);
  ASSERT_TRUE(port.IsOpen());
  EXPECT_EQ(seq.State, stConnect);
  EXPECT_EQ(pty.Read(1), "\x7F");
  EXPECT_TRUE(timer.isActive());

  pty.Write("\x79");  // ACK of the sync: the sequencer asks for the command set
  QTRY_COMPARE_WITH_TIMEOUT(seq.State, uint8_t{stGetVersion}, 5000);
  EXPECT_EQ(pty.Read(2), std::string("\x00\xFF", 2));
  EXPECT_GE(receipts, 1);

  // No answer: within its period the timer starts the resynchronisation (filler bytes), and
  // once a probe is refused the step goes out again.
  std::string again;
  QTRY_VERIFY_WITH_TIMEOUT(
      (again += pty.Read(1 + kResyncBurst - again.size(), 10), again.size() == 1 + kResyncBurst),
      3000);
  std::string burst(1 + kResyncBurst, '\x7F');  // the burst, then one probe
  burst[kResyncChecksumIndex] = static_cast<char>(kResyncChecksumBreaker);
  EXPECT_EQ(again, burst);
  pty.Write("\x1F");
  std::string step;
  QTRY_VERIFY_WITH_TIMEOUT((step += pty.Read(2 - step.size(), 10), step.size() == 2), 2500);
  EXPECT_EQ(step, std::string("\x00\xFF", 2));
  EXPECT_TRUE(errors.empty());
}

TEST_F(LinkOnPty, ErrorsOfATickGoToTheRunnerAndTheTimerKeepsGoing) {
  link.Start(115200);
  EXPECT_EQ(pty.Read(1), "\x7F");
  link.Close();  // the next retry writes to a closed port
  QTRY_VERIFY_WITH_TIMEOUT(errors.size() >= 2, 5000);
  EXPECT_EQ(errors[0], "Write data error [requested: 1, free: 0] - cCom ");
  EXPECT_EQ(seq.State, stConnect);
}

TEST_F(LinkOnPty, OpenFailureLeavesTheSequencerIdle) {
  port.SetDevicePath("/dev/null");  // a character device, but no terminal
  EXPECT_THROW(link.Start(115200), std::runtime_error);
  EXPECT_EQ(seq.State, stIdle);
  EXPECT_FALSE(timer.isActive());
}

}  // namespace
}  // namespace velta
