// The real station window against simulator processes on virtual ports, driven with its keys:
// four chips of different families programmed with one F5, a slot with nothing behind its port
// beside good ones, continuous mode across a board swap, and a bad profile refused by the
// program itself.
#include <gtest/gtest.h>

#include <csignal>

#include <QApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <memory>
#include <optional>
#include <vector>

#include "production_log.h"
#include "pty.h"
#include "sim_process.h"
#include "station_profile.h"
#include "station_run.h"
#include "station_window.h"

namespace velta::station {
namespace {

using test::RunEventsUntil;
using test::SimProcess;

constexpr int kRunTimeoutMs = 120000;

class StationEndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    log_path_ = dir_.filePath("production.db");
  }

  SimProcess& StartSim(const QString& chip, QStringList extra = {}) {
    // Without wire time: the test is about the slots, not their speed.
    extra << "--chip" << chip << "--baud"
          << "0"
          << "--busy-scale"
          << "0";
    const int index = static_cast<int>(sims_.size());
    sims_.push_back(std::make_unique<SimProcess>(VELTA_SIM_PATH, dir_.path(), index, extra));
    EXPECT_FALSE(sims_.back()->Port().isEmpty()) << "simulator did not start";
    return *sims_.back();
  }

  // Writes a profile with these slots and extra [station] lines, and opens the window on it
  // as velta-station does.
  void Open(const std::vector<QString>& ports, const QByteArray& station = {}) {
    const QString path = dir_.filePath("station.ini");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("[station]\nlog=sqlite:" + log_path_.toUtf8() + "\n" + station + "[slots]\n");
    for (size_t i = 0; i < ports.size(); ++i) {
      file.write(QByteArray::number(static_cast<int>(i) + 1) + "=" + ports[i].toUtf8() + "\n");
    }
    file.close();
    window_ = std::make_unique<StationWindow>(OpenStation(path, {}), path);
    window_->SetConfirm([this](const QString& question) {
      questions_ << question;
      return answer_;
    });
    window_->resize(1024, 700);
    window_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
    // F5 and F6 are window shortcuts: they fire only in the active window. Without a window
    // manager the activation asked for by activateWindow can come after the first key.
    QApplication::setActiveWindow(window_.get());
  }

  void Press(Qt::Key key) { QTest::keyClick(window_.get(), key); }

  const SlotView& Slot(int i) {
    window_->Refresh();
    return window_->Model().Slot(i);
  }

  bool AllSettled() {
    window_->Refresh();
    for (const SlotView& slot : window_->Model().Slots()) {
      if (slot.state == SlotState::kIdle || slot.state == SlotState::kWorking) return false;
    }
    return true;
  }

  std::vector<RunRecord> LogRows() {
    ProductionLog log(ParseLogTarget("sqlite:" + log_path_.toStdString()));
    return log.Runs();
  }

  QTemporaryDir dir_;
  QString log_path_;
  std::vector<std::unique_ptr<SimProcess>> sims_;
  std::unique_ptr<StationWindow> window_;
  QStringList questions_;  // what the window asked before cutting a run short
  bool answer_ = false;
};

TEST_F(StationEndToEnd, FourFamiliesWithOneF5) {
  StartSim("0410");
  StartSim("0413");
  StartSim("0466", {"--option-word", "FFFFFEAA"});
  StartSim("0442");
  std::vector<QString> ports;
  for (const auto& sim : sims_) ports.push_back(sim->Port());
  Open(ports);
  EXPECT_EQ(window_->windowTitle(), dir_.filePath("station.ini"));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Slot(i).state, SlotState::kIdle);

  Press(Qt::Key_F5);
  ASSERT_TRUE(RunEventsUntil([&] { return AllSettled(); }, kRunTimeoutMs));
  const production::Image& image = window_->Run()->Image();
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(ports[i].toStdString());
    const SlotView& slot = Slot(i);
    EXPECT_EQ(slot.state, SlotState::kDone) << slot.error.toStdString();
    EXPECT_EQ(slot.boards, 1);
    EXPECT_EQ(CountText(slot), "done 1 · failed 0");
    EXPECT_FALSE(slot.chip.isEmpty());
    EXPECT_EQ(slot.uid.toStdString(), sims_[i]->Uid());
    EXPECT_EQ(test::FlashMismatch(sims_[i]->Flash(), image.records), std::nullopt);
  }
  EXPECT_TRUE(window_->Totals()->Text().contains("done 4   failed 0   first-pass yield 100.0 %"))
      << window_->Totals()->Text().toStdString();
  EXPECT_TRUE(window_->Totals()->Text().contains(
      "SHA-256 " + QString::fromStdString(window_->Run()->ImageSha256().substr(0, 12))));
  // F7 opens the statistics with the same session's figures; F7 again closes them.
  Press(Qt::Key_F7);
  ASSERT_TRUE(window_->Statistics()->isVisible());
  window_->Refresh();
  const StatsSnapshot& stats = window_->Statistics()->Stats();
  EXPECT_EQ(stats.total.done, 4);
  EXPECT_EQ(stats.last_hour.done, 4);
  ASSERT_EQ(stats.per_slot.size(), 4u);
  for (const BoardTally& slot : stats.per_slot) EXPECT_EQ(slot.done, 1);
  EXPECT_EQ(stats.cycle_boards, 4);
  Press(Qt::Key_F7);
  EXPECT_FALSE(window_->Statistics()->isVisible());
  // The bench tells the log what its slots show: within a status interval, four done slots.
  const auto bench_status = [&]() -> std::optional<BenchStatus> {
    ProductionLog log(ParseLogTarget("sqlite:" + log_path_.toStdString()));
    const std::vector<BenchStatus> statuses = log.BenchStatuses();
    if (statuses.size() != 1) return std::nullopt;
    return statuses[0];
  };
  ASSERT_TRUE(RunEventsUntil(
      [&] {
        const auto status = bench_status();
        if (!status || status->slot_states.size() != 4) return false;
        for (const SlotStatus& slot : status->slot_states)
          if (slot.state != "done") return false;
        return true;
      },
      kRunTimeoutMs));
  const BenchStatus status = *bench_status();
  EXPECT_TRUE(status.last_board.has_value());
  window_.reset();  // the log writes every queued row before it closes

  const std::vector<RunRecord> rows = LogRows();
  ASSERT_EQ(rows.size(), 4u);
  // The status names each slot's port as its run's row does.
  for (const RunRecord& row : rows) {
    ASSERT_TRUE(row.slot.has_value());
    EXPECT_EQ(status.slot_states[static_cast<size_t>(*row.slot - 1)].slot, *row.slot);
    EXPECT_EQ(status.slot_states[static_cast<size_t>(*row.slot - 1)].port, row.port);
  }
  for (const auto& sim : sims_) {
    ProductionLog log(ParseLogTarget("sqlite:" + log_path_.toStdString()));
    const std::vector<RunRecord> of_chip = log.RunsOfUid(sim->Uid());
    ASSERT_EQ(of_chip.size(), 1u);
    EXPECT_EQ(of_chip[0].result, "done");
    EXPECT_EQ(of_chip[0].record_size, 256);
  }
}

TEST_F(StationEndToEnd, ASlotWithNothingOnItsPortBesideGoodOnes) {
  StartSim("0410");
  StartSim("0410");
  test::Pty silent;  // a port that exists, with no chip behind it
  Open({sims_[0]->Port(), QString::fromStdString(silent.Slave()), sims_[1]->Port(),
        QStringLiteral("/dev/velta-no-such-port")},
       "timeout=3\n");
  EXPECT_EQ(Slot(3).state, SlotState::kNoPort);

  Press(Qt::Key_F5);
  ASSERT_TRUE(RunEventsUntil([&] { return AllSettled(); }, kRunTimeoutMs));
  EXPECT_EQ(Slot(0).state, SlotState::kDone);
  EXPECT_EQ(Slot(2).state, SlotState::kDone);
  // Nothing answered on slot 2: the bench's problem, with what to check, not a failed board.
  EXPECT_EQ(Slot(1).state, SlotState::kBench);
  EXPECT_TRUE(Slot(1).error.startsWith("no board answers: check BOOT0, reset, the cable"))
      << Slot(1).error.toStdString();
  EXPECT_EQ(Slot(3).state, SlotState::kNoPort);
  EXPECT_TRUE(window_->Totals()->Text().contains(
      "done 2   failed 0   bench faults 1   first-pass yield 100.0 %"))
      << window_->Totals()->Text().toStdString();
  // The log says the same, slot by slot.
  std::vector<RunRecord> rows = LogRows();
  ASSERT_EQ(rows.size(), 3u);
  std::sort(rows.begin(), rows.end(),
            [](const RunRecord& a, const RunRecord& b) { return a.slot < b.slot; });
  EXPECT_EQ(rows[0].result, "done");
  EXPECT_EQ(rows[1].result, "bench");
  EXPECT_EQ(rows[1].slot, 2);
  EXPECT_EQ(rows[1].port, silent.Slave());
  EXPECT_EQ(rows[2].slot, 3);
  // No box opened: the error is on the tile and in its details.
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

TEST_F(StationEndToEnd, ContinuousModeProgramsTheNextBoardWithNoKey) {
  SimProcess& sim = StartSim("0410", {"--swap-ms", "1500"});
  Open({sim.Port()});
  Press(Qt::Key_F6);  // starts the idle slot: no other key
  EXPECT_TRUE(window_->ContinuousAction()->isChecked());
  EXPECT_TRUE(window_->Totals()->Text().startsWith("Continuous"));
  ASSERT_TRUE(RunEventsUntil([&] { return Slot(0).boards == 1; }, kRunTimeoutMs));
  const std::string first_uid = sim.Uid();

  // The operator takes the board out and puts the next one in.
  sim.Signal(SIGUSR2);
  ASSERT_TRUE(RunEventsUntil([&] { return Slot(0).state == SlotState::kWaiting; }, kRunTimeoutMs));
  ASSERT_TRUE(RunEventsUntil([&] { return Slot(0).boards == 2; }, kRunTimeoutMs));
  ASSERT_TRUE(RunEventsUntil([&] { return Slot(0).state == SlotState::kDone; }, kRunTimeoutMs));
  window_.reset();
  const std::vector<RunRecord> rows = LogRows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].uid, first_uid);
  EXPECT_NE(rows[1].uid, rows[0].uid);  // a new board, a new chip
}

// Slots whose lines answer late: in one piece 10 ms after the frame, or 0 to 30 ms later by
// chance. Both boards end done with one F5. (A line that holds answers up to 200 ms is run by
// velta-cli's late-line test; on a loaded machine it can keep a station slot at one step for
// more than the default 10 s, so the profile allows 60.)
TEST_F(StationEndToEnd, LateLinesEndDone) {
  StartSim("0410", {"--one-piece-ms", "10"});
  StartSim("0431", {"--jitter-ms", "30", "--seed", "3"});
  Open({sims_[0]->Port(), sims_[1]->Port()}, "timeout=60\n");
  Press(Qt::Key_F5);
  ASSERT_TRUE(RunEventsUntil([&] { return AllSettled(); }, kRunTimeoutMs));
  const production::Image& image = window_->Run()->Image();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(Slot(i).state, SlotState::kDone) << i << ": " << Slot(i).error.toStdString();
    EXPECT_EQ(test::FlashMismatch(sims_[i]->Flash(), image.records), std::nullopt) << i;
  }
}

// A number key on a working slot and quitting with slots working ask first; "no" leaves the
// run alone, "yes" cuts it short without counting a failed board. F6 over a done slot whose
// board is still in place programs nothing until another board is put in.
TEST_F(StationEndToEnd, CuttingARunShortAsksFirst) {
  // A few milliseconds a turn, so that the run lasts long enough to be cut short.
  sims_.push_back(std::make_unique<SimProcess>(
      VELTA_SIM_PATH, dir_.path(), 0,
      QStringList{"--chip", "0410", "--baud", "0", "--latency-ms", "3"}));
  Open({sims_[0]->Port()});
  Press(Qt::Key_1);
  ASSERT_TRUE(RunEventsUntil([&] { return Slot(0).state == SlotState::kWorking; }, kRunTimeoutMs));
  Press(Qt::Key_1);
  ASSERT_EQ(questions_.size(), 1);
  EXPECT_TRUE(questions_[0].contains("Slot 1 is programming")) << questions_[0].toStdString();
  EXPECT_FALSE(window_->close());  // refused: the window stays
  ASSERT_EQ(questions_.size(), 2);
  EXPECT_EQ(Slot(0).state, SlotState::kWorking);
  EXPECT_EQ(Slot(0).boards, 0);  // no run has ended

  answer_ = true;
  Press(Qt::Key_1);
  ASSERT_TRUE(RunEventsUntil([&] { return Slot(0).state == SlotState::kDone; }, kRunTimeoutMs));
  EXPECT_EQ(Slot(0).boards, 2);
  EXPECT_EQ(CountText(Slot(0)), "done 1 · failed 0");  // the cut run is not a failed board

  Press(Qt::Key_F6);
  RunEventsUntil([] { return false; }, 3 * production::PortRun::kRemovedAfterMs);
  EXPECT_EQ(Slot(0).boards, 2) << "the done board in place is not programmed again";
  EXPECT_EQ(questions_.size(), 3);
  // The operator swaps the board (SIGUSR2: away for 2 s, then a blank one answers).
  sims_[0]->Signal(SIGUSR2);
  ASSERT_TRUE(RunEventsUntil(
      [&] { return Slot(0).boards == 3 && Slot(0).state == SlotState::kDone; }, kRunTimeoutMs));
  EXPECT_EQ(CountText(Slot(0)), "done 2 · failed 0");
}

// F5 over a done slot whose board may still be in place asks first: "No" leaves it done with
// no run and no row, "Yes" programs the board once more.
TEST_F(StationEndToEnd, F5OverADoneSlotAsksFirst) {
  StartSim("0410");
  Open({sims_[0]->Port()});
  Press(Qt::Key_F5);
  ASSERT_TRUE(RunEventsUntil([&] { return Slot(0).state == SlotState::kDone; }, kRunTimeoutMs));
  EXPECT_TRUE(questions_.isEmpty()) << "nothing was done yet";

  Press(Qt::Key_F5);
  ASSERT_EQ(questions_.size(), 1);
  EXPECT_TRUE(questions_[0].contains("Slot 1 is done")) << questions_[0].toStdString();
  RunEventsUntil([] { return false; }, 1000);
  EXPECT_EQ(Slot(0).state, SlotState::kDone);
  EXPECT_EQ(Slot(0).boards, 1);

  answer_ = true;
  Press(Qt::Key_F5);
  ASSERT_EQ(questions_.size(), 2);
  ASSERT_TRUE(RunEventsUntil(
      [&] { return Slot(0).boards == 2 && Slot(0).state == SlotState::kDone; }, kRunTimeoutMs));
  EXPECT_EQ(LogRows().size(), 2u);
}

TEST_F(StationEndToEnd, TheProgramRefusesABadProfileWithItsKey) {
  const QString path = dir_.filePath("bad.ini");
  const struct {
    QByteArray station;
    QString message;
  } cases[] = {
      {"baud=fast\n", path + ": baud: 'fast' is not a baud rate (1 to 20000000)"},
      // Another image than the approved one: the station does not start and names both.
      {"no-log=true\nexpect-sha256=" + QByteArray(64, 'a') + "\n",
       ", the approved one " + QString(64, 'a')},
  };
  for (const auto& c : cases) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QByteArray("[station]\n") + c.station + "[slots]\n1=COM 1001\n");
    file.close();
    QProcess station;
    station.setProcessEnvironment([] {
      QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
      env.insert("QT_QPA_PLATFORM", "offscreen");
      return env;
    }());
    station.start(VELTA_STATION_PATH, {"--profile", path});
    ASSERT_TRUE(station.waitForFinished(30000));
    EXPECT_EQ(station.exitCode(), 2);
    const QString errors = QString::fromUtf8(station.readAllStandardError());
    EXPECT_TRUE(errors.contains(c.message)) << errors.toStdString();
  }
}

}  // namespace
}  // namespace velta::station
