// The real window, the real serial link and the simulator executable on a virtual port, with
// its line model at 115200 baud: pick the port, press F5, wait for the end of the run.
#include <signal.h>

#include <cstdio>

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <functional>

#include "convert.h"
#include "error_box.h"
#include "image_source.h"
#include "log_target.h"
#include "log_worker.h"
#include "main_window.h"
#include "production_log.h"
#include "silent_server.h"
#include "sim_process.h"

namespace velta {
namespace {

constexpr uint32_t kFlashBase = 0x08000000;
constexpr int kRunTimeoutMs = 120000;

struct Record {
  uint32_t address;
  std::string data;
};

// Address and data bytes of an S3 line: "S3", count, 8 address digits, data, checksum.
Record ParseS3(const std::string& line) {
  const int count = HexToIntDef(line.substr(2, 2), 0);
  return {static_cast<uint32_t>(HexToIntDef(line.substr(4, 8), 0)),
          HexToBytes(line.substr(12, static_cast<size_t>(count - 5) * 2), false)};
}

// velta-target-sim serving one chip on virtual port 5, at 115200 baud unless `extra` says
// otherwise; its files in a folder of its own.
class Simulator {
 public:
  explicit Simulator(const QStringList& extra)
      : process_(VELTA_SIM_PATH, dir_.path(), 5, QStringList{"--baud", "115200"} + extra) {}
  int Com() const { return process_.Com(); }
  std::string StopAndDump() { return process_.StopAndDump(); }
  QString Stats() const { return process_.Stats(); }

 private:
  QTemporaryDir dir_;
  test::SimProcess process_;
};

struct EndToEnd : testing::Test {
  std::vector<std::string> messages;
  std::unique_ptr<TFSTProg> w;
  qint64 last_run_ms = 0;

  void SetUp() override {
    SetErrorReporter([this](const std::string& m) { messages.push_back(m); });
    QGuiApplication::setApplicationDisplayName(kAppTitle);
  }
  void TearDown() override {
    w.reset();
    SetErrorReporter(nullptr);
  }
  // The window opens after the simulator, so its port is in the list; the operator picks it.
  void OpenWindowOn(const Simulator& sim) {
    ASSERT_GT(sim.Com(), 1000);
    w = std::make_unique<TFSTProg>();
    w->show();
    QApplication::setActiveWindow(w.get());  // F5 is a window shortcut
    const int index = w->cComNumber->findText(QString("COM %1").arg(sim.Com()));
    ASSERT_GE(index, 0);
    w->cComNumber->Pick(index);
    ASSERT_TRUE(w->aStart->isEnabled());
  }
  void RunToEnd() {
    QTest::keyClick(w.get(), Qt::Key_F5);
    ASSERT_EQ(w->pStatus->text(), "Connecting");
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(test::RunEventsUntil([this] { return w->Seq.State == stIdle; }, kRunTimeoutMs));
    last_run_ms = clock.elapsed();
  }
};

TEST_F(EndToEnd, ProgramsTheImageAndCountsTwoRuns) {
  Simulator sim({"--chip", "0410", "--latency-ms", "1"});
  OpenWindowOn(sim);
  RunToEnd();
  EXPECT_EQ(w->pStatus->text(), "Done");
  EXPECT_EQ(w->pCounter->text(), "1");
  EXPECT_EQ(w->vDevID->text(), "STM32F10x MD 128k");
  EXPECT_EQ(w->vDevID->toolTip(), "0410");
  EXPECT_EQ(QGuiApplication::applicationDisplayName(), "Velta Programmer");

  const qint64 first_run_ms = last_run_ms;
  RunToEnd();  // the port is still open and is used as it is
  EXPECT_EQ(w->pStatus->text(), "Done");
  EXPECT_EQ(w->pCounter->text(), "2");
  EXPECT_TRUE(messages.empty()) << messages.front();

  const std::string flash = sim.StopAndDump();
  // For the record, not a check: the wall time of a run next to what the simulator counted.
  std::printf("first run %.2f s, second %.2f s; simulator counters (both runs):\n%s",
              first_run_ms / 1000.0, last_run_ms / 1000.0, qPrintable(sim.Stats()));
  for (const std::string& line : w->ImageRecords) {
    const Record r = ParseS3(line);
    ASSERT_LE(r.address - kFlashBase + r.data.size(), flash.size()) << line;
    ASSERT_EQ(flash.substr(r.address - kFlashBase, r.data.size()), r.data) << line;
  }
}

// A line that holds an answer for 20 to 200 ms now and then, longer than the margin the window
// learned from the quick answers before: the run waits for it or resynchronises, and the board
// ends "Done" with the image in its flash.
TEST_F(EndToEnd, ALineThatHoldsAnswersNowAndThenStillEndsDone) {
  Simulator sim({"--chip", "0460", "--baud", "921600", "--latency-ms", "1", "--busy-scale", "0",
                 "--stall-chance", "0.01", "--seed", "5"});
  OpenWindowOn(sim);
  RunToEnd();
  EXPECT_EQ(w->pStatus->text(), "Done");
  const std::string flash = sim.StopAndDump();
  for (const std::string& line : w->ImageRecords) {
    const Record r = ParseS3(line);
    ASSERT_LE(r.address - kFlashBase + r.data.size(), flash.size()) << line;
    ASSERT_EQ(flash.substr(r.address - kFlashBase, r.data.size()), r.data) << line;
  }
}

// Started with a production log, the window reads the chip's unique ID and leaves one row per
// run (done or error) with it.
TEST_F(EndToEnd, LoggedRunsLeaveARowWithTheChipsUniqueId) {
  const std::string uid = "0102030405060708090a0b0c";
  Simulator sim({"--chip", "0413", "--baud", "921600", "--busy-scale", "0", "--uid",
                 QString::fromStdString(uid)});
  QTemporaryDir dir;
  const LogTarget target = ParseLogTarget("sqlite:" + dir.filePath("production.db").toStdString());
  production::LogWorker worker(target);
  OpenWindowOn(sim);
  w->SetProductionLog(&worker);
  w->cBaud->setCurrentText("921600");
  RunToEnd();
  EXPECT_EQ(w->pStatus->text(), "Done");
  worker.WaitIdle();
  ProductionLog log(target);
  const std::vector<RunRecord> runs = log.Runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].result, "done");
  EXPECT_EQ(runs[0].uid, uid);
  EXPECT_EQ(runs[0].chip_id, "0413");
  EXPECT_EQ(runs[0].chip_name, "STM32F405");
  EXPECT_EQ(runs[0].image_sha256, production::RecordsSha256(w->ImageRecords));
  EXPECT_EQ(runs[0].record_size, 64);
  EXPECT_FALSE(runs[0].serial.has_value());
  EXPECT_EQ(log.RunsOfUid(uid).size(), 1u);
}

// The record of the image whose first byte is programmed, from the tenth on: a stuck cell
// there fails the read-back.
uint32_t StuckRecordAddress() {
  std::vector<Record> records;
  TFSTProg probe_window;
  for (const std::string& line : probe_window.ImageRecords) records.push_back(ParseS3(line));
  size_t failing = 10;
  while (failing < records.size() && records[failing].data[0] == '\xFF') ++failing;
  return failing < records.size() ? records[failing].address : 0;
}

// With its log on a PostgreSQL server that never answers, a failed run's row is stored off the
// window's thread (the event loop keeps turning through the connect time-out) and lands in the
// spool with the sequencer's reason and address.
TEST_F(EndToEnd, FailedRunIsLoggedOffTheWindowsThreadWithItsReason) {
  const uint32_t stuck = StuckRecordAddress();
  ASSERT_NE(stuck, 0u);
  test::SilentServer server;
  ASSERT_NE(server.Port(), 0);
  QTemporaryDir dir;
  ProductionLog::Options options;
  options.spool_path = dir.filePath("spool.db").toStdString();
  options.connect_timeout_s = 5;
  production::LogWorker worker(
      ParseLogTarget("postgresql://velta@127.0.0.1:" + std::to_string(server.Port()) + "/line"),
      options);
  Simulator sim(
      {"--stuck-cell", QString::number(stuck, 16), "--baud", "921600", "--busy-scale", "0"});
  OpenWindowOn(sim);
  w->SetProductionLog(&worker);
  w->cBaud->setCurrentText("921600");

  // A 5 ms timer of the window's event loop: the longest gap between its ticks is the longest
  // stall, measured from Start until the row is stored.
  QElapsedTimer gap;
  qint64 longest_ms = 0;
  QTimer ticker;
  ticker.setInterval(5);
  QObject::connect(&ticker, &QTimer::timeout,
                   [&] { longest_ms = std::max(longest_ms, gap.restart()); });
  gap.start();
  ticker.start();
  QTest::keyClick(w.get(), Qt::Key_F5);
  ASSERT_TRUE(test::RunEventsUntil(
      [&] {
        const production::LogState state = worker.State();
        return state.rows_spooled + state.rows_lost + state.rows_written >= 1;
      },
      kRunTimeoutMs));
  longest_ms = std::max(longest_ms, gap.elapsed());
  ticker.stop();
  EXPECT_EQ(w->pStatus->text(), "Error");
  std::printf("longest event-loop stall while the row was stored: %lld ms\n",
              static_cast<long long>(longest_ms));
  // Generous: a row written on the window's thread would hold it for the 5 s connect time-out.
  EXPECT_LT(longest_ms, 2500);

  const production::LogState state = worker.State();
  EXPECT_EQ(state.rows_spooled, 1u);
  EXPECT_EQ(state.rows_written, 0u);
  char expected[48];
  std::snprintf(expected, sizeof expected, "read-back differs at 0x%08X", stuck);
  {
    QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "spool");
    db.setDatabaseName(dir.filePath("spool.db"));
    ASSERT_TRUE(db.open());
    QSqlQuery q(db);
    ASSERT_TRUE(q.exec("SELECT result, error, chip_id FROM spooled_runs"));
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.value(0).toString(), "error");
    EXPECT_EQ(q.value(1).toString().toStdString(), expected);
    EXPECT_EQ(q.value(2).toString(), "0410");
    EXPECT_FALSE(q.next()) << "one row per run";
  }
  QSqlDatabase::removeDatabase("spool");
}

TEST_F(EndToEnd, G0OptionWordIsWrittenBeforeProgramming) {
  // nBOOT_SEL (bit 24) set: the programmer clears it, the chip restarts, programming follows.
  Simulator sim({"--chip", "0466", "--option-word", "FFFFFEAA"});
  OpenWindowOn(sim);
  RunToEnd();
  EXPECT_EQ(w->pStatus->text(), "Done");
  EXPECT_EQ(w->pCounter->text(), "1");
  EXPECT_EQ(w->Seq.OptionValue & 0x01000000u, 0u);
  EXPECT_TRUE(messages.empty());
}

TEST_F(EndToEnd, StuckFlashCellEndsInErrorWithNothingWrittenAfter) {
  // Pick a record well inside the image whose first byte is programmed (not FF).
  std::vector<Record> records;
  {
    TFSTProg probe_window;
    for (const std::string& line : probe_window.ImageRecords) records.push_back(ParseS3(line));
  }
  size_t failing = 10;
  while (failing < records.size() && records[failing].data[0] == '\xFF') ++failing;
  ASSERT_LT(failing, records.size());
  const QString stuck = QString::number(records[failing].address, 16);

  Simulator sim({"--stuck-cell", stuck});
  OpenWindowOn(sim);
  RunToEnd();
  EXPECT_EQ(w->pStatus->text(), "Error");
  EXPECT_EQ(w->pCounter->text(), "");

  const std::string flash = sim.StopAndDump();
  for (size_t i = 0; i < records.size(); ++i) {
    const Record& r = records[i];
    const std::string now = flash.substr(r.address - kFlashBase, r.data.size());
    if (i < failing) {
      ASSERT_EQ(now, r.data) << i;
    } else if (i > failing) {
      ASSERT_EQ(now, std::string(r.data.size(), '\xFF')) << "record " << i << " was written";
    }
  }
}

}  // namespace
}  // namespace velta
