// The production layer: the rules front-ends share, the log row of a result, the totals of a
// session, the log's worker thread, and ports against simulators (a run that waits for its
// serial number while the event loop keeps turning, a restart during programming).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QProcess>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>

#include "../serial/pty.h"
#include "image_source.h"
#include "log_row.h"
#include "log_worker.h"
#include "port_run.h"
#include "run_rules.h"
#include "session.h"
#include "text.h"

namespace velta::production {
namespace {

namespace fs = std::filesystem;

Image BuiltInImage() {
  Image image;
  LoadImage(ImageSpec{}, image);
  return image;
}

// The first address after the image's last data byte, rounded up to a word.
uint32_t EndOfImage(const Image& image) {
  const std::string& last = image.records.back();
  const auto address = static_cast<uint32_t>(std::stoul(last.substr(4, 8), nullptr, 16));
  const auto bytes = static_cast<uint32_t>(std::stoul(last.substr(2, 2), nullptr, 16) - 5);
  return (address + bytes + 3) & ~3u;
}

// The address of the first record of `image` whose data `flash` (from 0x08000000) does not
// hold, or "".
std::string ImageMismatch(const Image& image, const std::string& flash) {
  for (const std::string& record : image.records) {
    const auto address = static_cast<uint32_t>(std::stoul(record.substr(4, 8), nullptr, 16));
    const size_t count = std::stoul(record.substr(2, 2), nullptr, 16) - 5;
    for (size_t i = 0; i < count; ++i) {
      const auto byte = static_cast<char>(std::stoul(record.substr(12 + 2 * i, 2), nullptr, 16));
      const size_t at = address - 0x08000000 + i;
      if (at >= flash.size() || flash[at] != byte) return record.substr(4, 8);
    }
  }
  return "";
}

TEST(ProductionRules, RecordSizesSerialBytesPlacesAndDuplicatePorts) {
  const struct {
    uint32_t size, cut, write;
  } plans[] = {{64, 64, 0}, {128, 64, 128}, {256, 64, 256}};
  for (const auto& p : plans) {
    const RecordPlan plan = PlanRecords(p.size);
    EXPECT_EQ(plan.record_cut, p.cut) << p.size;
    EXPECT_EQ(plan.max_write_bytes, p.write) << p.size;
  }

  EXPECT_EQ(SerialBytes(0x01020304, {}), std::string("\x04\x03\x02\x01", 4));
  EXPECT_EQ(SerialBytes(0xFFFFFFFF, {}), std::string(4, '\xFF'));
  EXPECT_EQ(SerialBytes(42, {SerialFormat::Kind::kAscii, 6}), "000042");
  EXPECT_EQ(SerialBytes(999, {SerialFormat::Kind::kAscii, 3}), "999");
  // A number that does not fit is refused: cut short it would repeat another board's number,
  // longer it would overwrite the bytes after the field.
  for (const auto& [serial, format] :
       std::vector<std::pair<int64_t, SerialFormat>>{{int64_t{0x100000000}, {}},
                                                     {-1, {}},
                                                     {1234567, {SerialFormat::Kind::kAscii, 3}},
                                                     {-1, {SerialFormat::Kind::kAscii, 3}}}) {
    EXPECT_THROW(SerialBytes(serial, format), std::out_of_range) << serial;
  }

  Image image;
  image.srec.LoadFromText("S30D080001000001020304050607CD\r\n");  // 0x08000100..0x08000107
  const SerialFormat u32;
  EXPECT_FALSE(SerialLandsOnErased(image, 0x08000104, u32));
  EXPECT_FALSE(SerialLandsOnErased(image, 0x080000FE, u32)) << "its last bytes on the data";
  EXPECT_TRUE(SerialLandsOnErased(image, 0x08000108, u32));
  EXPECT_FALSE(SerialLandsOnErased(image, 0x080000F8, {SerialFormat::Kind::kAscii, 9}));
  EXPECT_TRUE(SerialLandsOnErased(image, 0x080000F8, {SerialFormat::Kind::kAscii, 8}));

  EXPECT_EQ(FirstDuplicatePort({"/dev/ttyUSB0", "/dev/ttyUSB1"}), std::nullopt);
  EXPECT_EQ(FirstDuplicatePort({"/dev/ttyUSB0", "/dev/ttyUSB1", "/dev/ttyUSB0"}), "/dev/ttyUSB0");
  // A COM name and its device are one port, plugged in or not.
  EXPECT_EQ(FirstDuplicatePort({"COM 40", "/dev/ttyUSB7"}), "/dev/ttyUSB7");
}

TEST(ProductionLogRow, ResultsBecomeRowsWithTheContext) {
  LogContext context{"fw.hex", std::string(64, 'a'), 256, 921600, "bench-3", ""};
  PortResult done;
  done.done = true;
  done.error = "ignored";
  done.chip = "STM32F10x MD 128k";
  done.chip_hex = "0410";
  done.bootloader = "2.2";
  done.uid = std::string(24, '1');
  done.serial = 17;
  done.run_id = "id-1";
  done.seconds = 2.5;
  const RunRecord row = MakeRunRecord(done, context, "/dev/ttyUSB0");
  EXPECT_EQ(row.result, "done");
  EXPECT_EQ(row.error, "");
  EXPECT_EQ(row.chip_id, "0410");
  EXPECT_EQ(row.chip_name, "STM32F10x MD 128k");
  EXPECT_EQ(row.uid, done.uid);
  EXPECT_EQ(row.serial, 17);
  EXPECT_EQ(row.port, "/dev/ttyUSB0");
  EXPECT_EQ(row.host, "bench-3");
  EXPECT_EQ(row.image_name, "fw.hex");
  EXPECT_EQ(row.baud, 921600);
  EXPECT_EQ(row.record_size, 256);

  PortResult failed;  // no answer: nothing about the chip is known
  failed.error = "no progress for 10 s at Connecting (no answer)";
  const RunRecord error_row = MakeRunRecord(failed, context, "/dev/ttyUSB1");
  EXPECT_EQ(error_row.result, "error");
  EXPECT_EQ(error_row.error, failed.error);
  EXPECT_EQ(error_row.chip_id, "");
  EXPECT_EQ(error_row.bootloader, "");
  EXPECT_EQ(error_row.uid, std::nullopt);
}

class RecordingObserver : public SessionObserver {
 public:
  void OnProgress(PortRun& run) override {
    if (on_progress) on_progress(run);
  }
  void OnResult(PortRun&, const PortResult& result) override {
    results.push_back(result);
    if (on_result) on_result(result);
  }
  void OnWaiting(PortRun&) override {}
  void OnNotice(PortRun&, const std::string& text) override { notices.push_back(text); }
  void OnAllEnded() override { ++all_ended; }

  std::vector<PortResult> results;
  std::vector<std::string> notices;
  int all_ended = 0;
  std::function<void(PortRun&)> on_progress;
  std::function<void(const PortResult&)> on_result;
};

// A board's first run decides its first pass; boards without a unique ID are not counted in
// the yield but in the totals.
TEST(ProductionSession, TotalsAndFirstPassYieldPerUniqueId) {
  const Image image = BuiltInImage();
  RecordingObserver observer;
  Session session(image, RunSettings{}, nullptr, LogContext{}, observer);
  PortRun& port = session.AddPort("/dev/null");
  EXPECT_EQ(FirstPassYield(session.CurrentTotals()), std::nullopt);
  const struct {
    const char* uid;
    bool done;
  } runs[] = {{"a", false}, {"a", true}, {"b", true}, {"", true}, {"c", false}};
  for (const auto& r : runs) {
    PortResult result;
    result.done = r.done;
    if (*r.uid) result.uid = r.uid;
    session.OnResult(port, result);
  }
  const Totals totals = session.CurrentTotals();
  EXPECT_EQ(totals.done, 3);
  EXPECT_EQ(totals.errors, 2);
  EXPECT_EQ(totals.boards_with_uid, 3);
  EXPECT_EQ(totals.first_pass_done, 1);
  EXPECT_DOUBLE_EQ(*FirstPassYield(totals), 1.0 / 3);
  EXPECT_EQ(observer.results.size(), 5u);
  // A run that reached no chip is the bench's: not an error, no board, no first pass.
  PortResult empty_port;
  empty_port.end = RunEnd::kBench;
  session.OnResult(port, empty_port);
  const Totals with_bench = session.CurrentTotals();
  EXPECT_EQ(with_bench.bench, 1);
  EXPECT_EQ(with_bench.errors, 2);
  EXPECT_EQ(with_bench.boards_with_uid, 3);
  EXPECT_DOUBLE_EQ(BoardsPerHour({3, 2, 1800}), 10);
  EXPECT_EQ(BoardsPerHour({3, 2, 0}), 0);
}

// A log that holds serial numbers back until the test lets them go, writes rows into a list,
// and passes on what it is told to.
struct FakeLog {
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  std::atomic<bool> asked{false};
  std::atomic<int> allocations{0};    // serial numbers asked for
  std::optional<std::string> refuse;  // AllocateSerial throws this
  bool hold_rows = false;             // Write waits for Release too
  int64_t serial = 4242;              // what AllocateSerial hands out once released
  std::vector<RunRecord> rows;
  std::vector<BenchStatus> statuses;
  std::atomic<Qt::HANDLE> thread{nullptr};

  void Release() {
    const std::lock_guard<std::mutex> lock(mutex);
    released = true;
    changed.notify_all();
  }

  class Backend : public LogBackend {
   public:
    Backend(FakeLog& log, LogWorker::Notice notice) : log_(log), notice_(std::move(notice)) {}
    ProductionLog::WriteResult Write(const RunRecord& row) override {
      log_.thread = QThread::currentThreadId();
      if (row.error == "bad") throw std::invalid_argument("bad row");
      std::unique_lock<std::mutex> lock(log_.mutex);
      if (log_.hold_rows)
        log_.changed.wait_for(lock, std::chrono::seconds(60), [this] { return log_.released; });
      log_.rows.push_back(row);
      if (row.error == "spool") {
        notice_("spooled");
        return ProductionLog::WriteResult::kSpooled;
      }
      return ProductionLog::WriteResult::kDelivered;
    }
    ProductionLog::WriteResult WriteStatus(const BenchStatus& status) override {
      const std::lock_guard<std::mutex> lock(log_.mutex);
      log_.statuses.push_back(status);
      return ProductionLog::WriteResult::kDelivered;
    }
    int64_t AllocateSerial(const std::string&) override {
      log_.asked = true;
      ++log_.allocations;
      std::unique_lock<std::mutex> lock(log_.mutex);
      if (log_.refuse) throw LogError(*log_.refuse);
      // A guard against a test that never releases.
      log_.changed.wait_for(lock, std::chrono::seconds(60), [this] { return log_.released; });
      if (!log_.released) throw LogError("never released");
      return log_.serial;
    }

   private:
    FakeLog& log_;
    LogWorker::Notice notice_;
  };

  LogWorker::MakeBackend Maker() {
    return [this](const LogWorker::Notice& notice) {
      return std::make_unique<Backend>(*this, notice);
    };
  }
};

// A result reaches the observer only once its row is stored, in order; Ctrl+C waits for the
// rows and reports what was held back before the front-end ends.
TEST(ProductionSession, ResultsAreReportedOnceTheirRowsAreStored) {
  const Image image = BuiltInImage();
  FakeLog fake;
  {
    const std::lock_guard<std::mutex> lock(fake.mutex);
    fake.hold_rows = true;
  }
  LogWorker log("fake:", fake.Maker());
  RecordingObserver observer;
  Session session(image, RunSettings{}, &log, LogContext{}, observer);
  PortRun& port = session.AddPort("/dev/null");
  auto result = [](const char* error) {
    PortResult r;
    r.run_id = NewRunId();
    r.error = error;
    return r;
  };
  session.OnResult(port, result("first"));
  session.OnResult(port, result("second"));
  QCoreApplication::processEvents();
  EXPECT_TRUE(observer.results.empty()) << "shown before the log has the row";

  fake.Release();
  QEventLoop loop;
  observer.on_result = [&](const PortResult&) {
    if (observer.results.size() == 2) loop.quit();
  };
  QTimer::singleShot(60000, &loop, &QEventLoop::quit);
  loop.exec();
  ASSERT_EQ(observer.results.size(), 2u);
  EXPECT_EQ(observer.results[0].error, "first");
  EXPECT_EQ(observer.results[1].error, "second");

  observer.on_result = nullptr;
  session.OnResult(port, result("third"));
  session.Interrupt();
  ASSERT_EQ(observer.results.size(), 3u) << "held results are reported before Ctrl+C ends";
  EXPECT_EQ(observer.results[2].error, "third");
  const std::lock_guard<std::mutex> lock(fake.mutex);
  EXPECT_EQ(fake.rows.size(), 3u);
}

TEST(ProductionLogWorker, RowsInOrderOnItsThreadWithStateAndNoticesOnTheOwners) {
  FakeLog fake;
  std::vector<std::string> notices;
  Qt::HANDLE notice_thread = nullptr;
  {
    LogWorker log("fake:", fake.Maker());
    log.SetNoticeHandler([&](const std::string& text) {
      notices.push_back(text);
      notice_thread = QThread::currentThreadId();
    });
    for (const char* error : {"", "spool", "bad", "x"}) {
      RunRecord row;
      row.error = error;
      log.Write(row);
    }
    log.WaitIdle();
    const LogState state = log.State();
    EXPECT_EQ(state.target, "fake:");
    EXPECT_EQ(state.rows_written, 2u);
    EXPECT_EQ(state.rows_spooled, 1u);
    EXPECT_EQ(state.rows_lost, 1u);
    EXPECT_EQ(state.rows_queued, 0u);
    EXPECT_EQ(state.last_notice, "production log: bad row");
    QCoreApplication::processEvents();
  }
  ASSERT_EQ(fake.rows.size(), 3u);
  EXPECT_EQ(fake.rows[1].error, "spool");
  EXPECT_EQ(fake.rows[2].error, "x");
  EXPECT_NE(fake.thread.load(), QThread::currentThreadId());
  EXPECT_EQ(notices, (std::vector<std::string>{"spooled", "production log: bad row"}));
  EXPECT_EQ(notice_thread, QThread::currentThreadId());
}

// Statuses queued behind a slow row never pile up: each bench's newest replaces the one still
// queued, and is written after the rows queued before it.
TEST(ProductionLogWorker, AQueuedStatusIsReplacedByItsBenchsNewer) {
  FakeLog fake;
  {
    const std::lock_guard<std::mutex> lock(fake.mutex);
    fake.hold_rows = true;
  }
  LogWorker log("fake:", fake.Maker());
  log.Write(RunRecord{});
  auto status = [](const char* bench, const char* time) {
    BenchStatus s;
    s.bench = bench;
    s.updated_at = time;
    return s;
  };
  for (const BenchStatus& s :
       {status("a", "2026-12-16T10:00:00.000Z"), status("a", "2026-12-16T10:00:05.000Z"),
        status("b", "2026-12-16T10:00:06.000Z"), status("a", "2026-12-16T10:00:10.000Z")})
    log.WriteStatus(s);
  fake.Release();
  log.WaitIdle();
  const std::lock_guard<std::mutex> lock(fake.mutex);
  EXPECT_EQ(fake.rows.size(), 1u);
  EXPECT_EQ(fake.statuses, (std::vector<BenchStatus>{status("a", "2026-12-16T10:00:10.000Z"),
                                                     status("b", "2026-12-16T10:00:06.000Z")}));
}

// A window that closes while the log holds rows hands its worker over and goes on at once; the
// rows are stored all the same, whether the event loop deletes the worker once it is done or the
// program waits for it at its end.
TEST(ProductionLogWorker, ARetiredWorkerStoresItsRowsWithoutHoldingItsOwner) {
  for (const bool wait_at_end : {false, true}) {
    SCOPED_TRACE(wait_at_end ? "waited for at the end" : "deleted by the event loop");
    FakeLog fake;
    {
      const std::lock_guard<std::mutex> lock(fake.mutex);
      fake.hold_rows = true;
    }
    bool noticed = false;
    auto log = std::make_unique<LogWorker>("fake:", fake.Maker());
    log->SetNoticeHandler([&](const std::string&) { noticed = true; });
    for (const char* error : {"first", "spool", "third"}) {
      RunRecord row;
      row.id = NewRunId();
      row.error = error;
      log->Write(row);
    }
    // The backend holds every row until released: returning here means nothing waited for it.
    LogWorker::Retire(std::move(log));
    {
      const std::lock_guard<std::mutex> lock(fake.mutex);
      EXPECT_TRUE(fake.rows.empty());
    }
    fake.Release();
    if (wait_at_end) {
      LogWorker::WaitRetired();
    } else {
      QEventLoop loop;
      QTimer poll;
      QObject::connect(&poll, &QTimer::timeout, [&] {
        const std::lock_guard<std::mutex> lock(fake.mutex);
        if (fake.rows.size() == 3) loop.quit();
      });
      poll.start(5);
      QTimer::singleShot(60000, &loop, &QEventLoop::quit);
      loop.exec();
      // The worker's thread ends after its last row; the event loop then deletes it.
      QTimer::singleShot(100, &loop, &QEventLoop::quit);
      loop.exec();
    }
    const std::lock_guard<std::mutex> lock(fake.mutex);
    ASSERT_EQ(fake.rows.size(), 3u);
    EXPECT_EQ(fake.rows[2].error, "third");
    EXPECT_FALSE(noticed) << "the owner that went away hears nothing";
  }
}

// A simulated chip on a pseudo-terminal, without wire time.
class Simulator {
 public:
  explicit Simulator(const fs::path& dump, const QStringList& extra = {}) : dump_(dump) {
    process_.start(VELTA_SIM_PATH, QStringList{"--chip", "0410", "--baud", "0", "--busy-scale", "0",
                                               "--dump", QString::fromStdString(dump.string())} +
                                       extra);
    // "COM <n> <terminal>" names the port.
    std::string first;
    while (first.find('\n') == std::string::npos && process_.waitForReadyRead(10000)) {
      first += process_.readAllStandardOutput().toStdString();
    }
    const size_t end = first.find('\n');
    if (end != std::string::npos) {
      const std::string line = first.substr(0, end);
      tty_ = line.substr(line.rfind(' ') + 1);
    }
  }
  ~Simulator() { Flash(); }
  const std::string& Tty() const { return tty_; }
  // SIGUSR2: the operator takes the board off; with --swap-ms another one comes.
  void Swap() { ::kill(static_cast<pid_t>(process_.processId()), SIGUSR2); }
  // Ends the simulator; its flash from the base.
  std::string Flash() {
    if (process_.state() != QProcess::NotRunning) {
      process_.terminate();
      process_.waitForFinished(10000);
    }
    std::ifstream in(dump_, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

 private:
  fs::path dump_;
  QProcess process_;
  std::string tty_;
};

class ProductionPorts : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_);
    image_ = BuiltInImage();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the event loop until `observer` has `n` results (or a minute has passed).
  static void RunUntilResults(RecordingObserver& observer, size_t n) {
    QEventLoop loop;
    observer.on_result = [&](const PortResult&) {
      if (observer.results.size() >= n) loop.quit();
    };
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    loop.exec();
    observer.on_result = nullptr;
  }

  // Runs the event loop until `done` holds or `ms` have passed; whether it holds.
  static bool WaitFor(const std::function<bool()>& done, int ms) {
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
      if (done()) loop.quit();
    });
    poll.start(20);
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    if (!done()) loop.exec();
    return done();
  }

  fs::path dir_ =
      fs::temp_directory_path() / Cat({"velta-production-", std::to_string(::getpid())});
  Image image_;
};

// The log's server takes its time with the serial number: the port waits for it, programming
// held, while the event loop goes on turning; once the number comes the run programs it.
TEST_F(ProductionPorts, ARunWaitsForItsSerialNumberWithoutStallingTheEventLoop) {
  Simulator sim(dir_ / "flash.bin");
  ASSERT_FALSE(sim.Tty().empty());
  const uint32_t serial_at = EndOfImage(image_) + 0x100;
  ASSERT_TRUE(SerialLandsOnErased(image_, serial_at, {}));

  FakeLog fake;
  LogWorker log("fake:", fake.Maker());
  RecordingObserver observer;
  RunSettings settings;
  settings.serial_at = serial_at;
  Session session(image_, settings, &log, LogContext{}, observer);
  PortRun& port = session.AddPort(sim.Tty());

  // A timer of the event loop counts its ticks; once the port has waited for its number over
  // twenty of them, the log answers.
  int ticks_waiting = 0;
  bool programmed_early = false;
  QTimer ticker;
  ticker.setInterval(5);
  QObject::connect(&ticker, &QTimer::timeout, [&] {
    if (!fake.asked || !port.WaitingForSerial()) return;
    if (port.StepPhase() == "Program + Verify") programmed_early = true;
    if (++ticks_waiting == 20) fake.Release();
  });
  ticker.start();
  session.StartAll();
  RunUntilResults(observer, 1);
  ticker.stop();

  ASSERT_EQ(observer.results.size(), 1u);
  const PortResult& result = observer.results[0];
  EXPECT_TRUE(result.done) << result.error;
  EXPECT_EQ(result.serial, 4242);
  EXPECT_GE(ticks_waiting, 20);
  EXPECT_FALSE(programmed_early) << "programming waits for the number";
  log.WaitIdle();
  {
    const std::lock_guard<std::mutex> lock(fake.mutex);
    ASSERT_EQ(fake.rows.size(), 1u);
    EXPECT_EQ(fake.rows[0].serial, 4242);
    EXPECT_EQ(fake.rows[0].result, "done");
    EXPECT_TRUE(fake.rows[0].uid.has_value());
  }
  const std::string flash = sim.Flash();
  ASSERT_GE(flash.size(), serial_at - 0x08000000 + 4);
  EXPECT_EQ(flash.substr(serial_at - 0x08000000, 4), SerialBytes(4242, {}));
  EXPECT_EQ(ImageMismatch(image_, flash), "") << "the image around the number is intact";
}

TEST_F(ProductionPorts, ARefusedSerialNumberEndsThatRunInError) {
  Simulator sim(dir_ / "flash.bin");
  ASSERT_FALSE(sim.Tty().empty());
  FakeLog fake;
  fake.refuse = "the server is away";
  LogWorker log("fake:", fake.Maker());
  RecordingObserver observer;
  RunSettings settings;
  settings.serial_at = EndOfImage(image_) + 0x100;
  Session session(image_, settings, &log, LogContext{}, observer);
  session.AddPort(sim.Tty());
  session.StartAll();
  RunUntilResults(observer, 1);
  ASSERT_EQ(observer.results.size(), 1u);
  EXPECT_FALSE(observer.results[0].done);
  EXPECT_EQ(observer.results[0].error, "no serial number from the log: the server is away");
  // Not the board's fault: nothing was written to it.
  EXPECT_EQ(observer.results[0].Ending(), RunEnd::kBench);
  EXPECT_EQ(observer.results[0].advice, "no serial number: check the log's server");
  EXPECT_EQ(observer.all_ended, 1);
}

// A number too wide for its format ends the run in error before anything is written with it.
TEST_F(ProductionPorts, ASerialNumberThatDoesNotFitEndsThatRunInError) {
  Simulator sim(dir_ / "flash.bin");
  ASSERT_FALSE(sim.Tty().empty());
  FakeLog fake;
  fake.serial = int64_t{1} << 32;
  fake.Release();
  LogWorker log("fake:", fake.Maker());
  RecordingObserver observer;
  RunSettings settings;
  settings.serial_at = EndOfImage(image_) + 0x100;
  Session session(image_, settings, &log, LogContext{}, observer);
  session.AddPort(sim.Tty());
  session.StartAll();
  RunUntilResults(observer, 1);
  ASSERT_EQ(observer.results.size(), 1u);
  EXPECT_FALSE(observer.results[0].done);
  EXPECT_EQ(observer.results[0].error, "serial number 4294967296 does not fit u32le");
  EXPECT_EQ(observer.results[0].Ending(), RunEnd::kError);
  EXPECT_EQ(observer.results[0].serial, int64_t{1} << 32) << "the number stays with its run";
}

// A restart during programming (a station tile clicked) ends the run under way in error and
// programs the board from the start.
TEST_F(ProductionPorts, ARestartDuringProgrammingEndsThatRunAndStartsAFreshOne) {
  Simulator sim(dir_ / "flash.bin");
  ASSERT_FALSE(sim.Tty().empty());
  RecordingObserver observer;
  Session session(image_, RunSettings{}, nullptr, LogContext{}, observer);
  PortRun& port = session.AddPort(sim.Tty());
  bool restarted = false;
  observer.on_progress = [&](PortRun& run) {
    if (!restarted && run.StepPhase() == "Program + Verify" && run.Position() > 2) {
      restarted = true;
      QTimer::singleShot(0, [&] { session.StartPort(0); });
    }
  };
  session.StartAll();
  RunUntilResults(observer, 2);
  ASSERT_EQ(observer.results.size(), 2u);
  EXPECT_EQ(observer.results[0].error, "interrupted");
  EXPECT_EQ(observer.results[0].Ending(), RunEnd::kInterrupted);
  EXPECT_TRUE(observer.results[1].done) << observer.results[1].error;
  EXPECT_NE(observer.results[0].run_id, observer.results[1].run_id);
  EXPECT_EQ(port.Boards(), 2);
  EXPECT_EQ(port.CurrentPhase(), PortRun::Phase::kEnded);
  EXPECT_EQ(observer.all_ended, 1);
  // The cut-short run is neither a failure nor the board's first pass: the board's next run is.
  const Totals totals = session.CurrentTotals();
  EXPECT_EQ(totals.done, 1);
  EXPECT_EQ(totals.errors, 0);
  EXPECT_EQ(totals.interrupted, 1);
  EXPECT_EQ(totals.boards_with_uid, 1);
  EXPECT_EQ(totals.first_pass_done, 1);
  EXPECT_EQ(MakeRunRecord(observer.results[0], LogContext{}, "/dev/x").result, "interrupted");
}

// A board taken off the fixture during programming and replaced by another: the run ends
// "removed" with the first board's unique ID, and the new board gets a run of its own, with its
// own start, in the production loop.
TEST_F(ProductionPorts, ABoardSwappedMidRunIsRemovedAndTheNextHasItsOwnRun) {
  Simulator sim(dir_ / "flash.bin", {"--swap-ms", "2500"});
  ASSERT_FALSE(sim.Tty().empty());
  RecordingObserver observer;
  RunSettings settings;
  settings.repeat = true;
  Session session(image_, settings, nullptr, LogContext{}, observer);
  PortRun& port = session.AddPort(sim.Tty());
  std::optional<std::string> first_uid;
  observer.on_progress = [&](PortRun& run) {
    if (!first_uid && run.StepPhase() == "Program + Verify" && run.Position() > 2) {
      first_uid = run.Uid();
      sim.Swap();
    }
  };
  session.StartAll();
  RunUntilResults(observer, 2);
  session.Interrupt();
  ASSERT_EQ(observer.results.size(), 2u);
  const PortResult& removed = observer.results[0];
  const PortResult& next = observer.results[1];
  EXPECT_EQ(removed.Ending(), RunEnd::kRemoved) << removed.error;
  ASSERT_TRUE(first_uid && removed.uid);
  EXPECT_EQ(*removed.uid, *first_uid);
  EXPECT_NE(removed.error.find("another board"), std::string::npos) << removed.error;
  EXPECT_TRUE(next.done) << next.error;
  ASSERT_TRUE(next.uid);
  EXPECT_NE(*next.uid, *first_uid);
  EXPECT_NE(next.run_id, removed.run_id);
  EXPECT_GT(next.started_at, removed.started_at);
  EXPECT_EQ(port.Ended(RunEnd::kRemoved), 1);
  const Totals totals = session.CurrentTotals();
  EXPECT_EQ(totals.errors, 0);
  EXPECT_EQ(totals.removed, 1);
  EXPECT_EQ(totals.boards_with_uid, 1);
  EXPECT_EQ(totals.first_pass_done, 1);
  const RunRecord row = MakeRunRecord(removed, LogContext{}, "/dev/x");
  EXPECT_EQ(row.result, "removed");
  EXPECT_EQ(row.uid, first_uid);
  EXPECT_EQ(ImageMismatch(image_, sim.Flash()), "") << "the new board holds the image";
}

// A board taken off and not replaced: the time-out ends the run "removed", naming the step.
TEST_F(ProductionPorts, ABoardThatStopsAnsweringMidRunIsRemovedAtTheTimeOut) {
  Simulator sim(dir_ / "flash.bin", {"--swap-ms", "1000000"});
  ASSERT_FALSE(sim.Tty().empty());
  RecordingObserver observer;
  RunSettings settings;
  settings.timeout_s = 3;
  Session session(image_, settings, nullptr, LogContext{}, observer);
  bool swapped = false;
  observer.on_progress = [&](PortRun& run) {
    if (!swapped && run.StepPhase() == "Program + Verify" && run.Position() > 2) {
      swapped = true;
      sim.Swap();
    }
  };
  session.AddPort(sim.Tty());
  session.StartAll();
  RunUntilResults(observer, 1);
  ASSERT_EQ(observer.results.size(), 1u);
  const PortResult& removed = observer.results[0];
  EXPECT_EQ(removed.Ending(), RunEnd::kRemoved) << removed.error;
  EXPECT_EQ(removed.error.rfind("the board stopped answering at Program + Verify 0x08", 0), 0u)
      << removed.error;
  EXPECT_TRUE(removed.uid.has_value());
  EXPECT_EQ(session.CurrentTotals().errors, 0);
  EXPECT_EQ(observer.all_ended, 1);
}

// Runs that never reached a chip are the bench's results, with what to do next; they are logged
// as such and count as no failed board. A board that answered and then failed stays a failure
// (the serial number that does not fit, above).
TEST_F(ProductionPorts, RunsThatReachNoChipAreBenchResults) {
  const struct {
    const char* name;
    const char* advice;
  } cases[] = {
      {"silent", "no board answers: check BOOT0, reset, the cable"},
      {"absent", "no port: check the adapter and its USB cable"},
      {"unplugged", "no port: check the adapter and its USB cable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.name;
    test::Pty silent;
    std::optional<Simulator> sim;
    std::string port = "/dev/velta-no-such-port";
    if (name == "silent") port = silent.Slave();
    if (name == "unplugged") {
      sim.emplace(dir_ / "flash.bin");
      ASSERT_FALSE(sim->Tty().empty());
      port = sim->Tty();
    }
    FakeLog fake;
    LogWorker log("fake:", fake.Maker());
    RecordingObserver observer;
    RunSettings settings;
    settings.timeout_s = 1;
    Session session(image_, settings, &log, LogContext{}, observer);
    // The adapter goes with its cable once the chip answers and programming has begun.
    observer.on_progress = [&](PortRun& run) {
      if (sim && run.StepPhase() == "Program + Verify") sim->Flash();
    };
    session.AddPort(port);
    session.StartAll();
    RunUntilResults(observer, 1);
    ASSERT_EQ(observer.results.size(), 1u);
    const PortResult& r = observer.results[0];
    EXPECT_EQ(r.Ending(), RunEnd::kBench) << r.error;
    EXPECT_EQ(r.advice, c.advice) << r.error;
    const Totals totals = session.CurrentTotals();
    EXPECT_EQ(totals.errors, 0);
    EXPECT_EQ(totals.bench, 1);
    log.WaitIdle();
    const std::lock_guard<std::mutex> lock(fake.mutex);
    ASSERT_EQ(fake.rows.size(), 1u);
    EXPECT_EQ(fake.rows[0].result, "bench");
    EXPECT_EQ(fake.rows[0].slot, 1);
  }
}

// A board done on a port that reaches a run again (it restarted in place) is programmed again
// rather than left erased; each run that programs draws a serial number of its own.
TEST_F(ProductionPorts, ABoardDoneOnThePortIsNeverLeftErased) {
  // The board is put back between the starts: the same chip (the same unique ID) behind the
  // same device, its bootloader freshly started.
  const fs::path link = dir_ / "port";
  std::unique_ptr<Simulator> sim;
  auto put_back = [&] {
    sim.reset();
    fs::remove(link);
    sim = std::make_unique<Simulator>(dir_ / "flash.bin", QStringList{"--uid-seed", "5"});
    fs::create_symlink(sim->Tty(), link);
  };
  put_back();
  ASSERT_FALSE(sim->Tty().empty());
  FakeLog fake;
  fake.Release();
  LogWorker log("fake:", fake.Maker());
  RecordingObserver observer;
  RunSettings settings;
  settings.serial_at = EndOfImage(image_) + 0x100;
  Session session(image_, settings, &log, LogContext{}, observer);
  session.AddPort(link.string());
  session.StartAll();
  RunUntilResults(observer, 1);
  ASSERT_EQ(observer.results.size(), 1u);
  ASSERT_TRUE(observer.results[0].done) << observer.results[0].error;
  ASSERT_TRUE(observer.results[0].uid);

  // Started again without the operator asking for it: the chip erased before it told its
  // unique ID, so the board is programmed again rather than left blank, and the operator is
  // told. Asked for (a slot's key), it is programmed without a word.
  for (const bool asked : {false, true}) {
    SCOPED_TRACE(asked ? "asked for" : "not asked for");
    put_back();
    observer.notices.clear();
    session.StartPort(0, asked);
    const size_t before = observer.results.size();
    RunUntilResults(observer, before + 1);
    ASSERT_EQ(observer.results.size(), before + 1);
    EXPECT_TRUE(observer.results.back().done) << observer.results.back().error;
    EXPECT_EQ(observer.results.back().uid, observer.results[0].uid);
    const bool told =
        std::any_of(observer.notices.begin(), observer.notices.end(), [](const std::string& n) {
          return n.find("so it is programmed again") != std::string::npos;
        });
    EXPECT_EQ(told, !asked);
  }
  EXPECT_EQ(fake.allocations, 3) << "a serial number for each run that programmed";
}

// Continuous mode switched on over a port whose board is done and still in place: the port
// waits for the board to go and programs nothing meanwhile.
TEST_F(ProductionPorts, ContinuousModeOverADoneBoardWaitsForItToGo) {
  Simulator sim(dir_ / "flash.bin");
  ASSERT_FALSE(sim.Tty().empty());
  RecordingObserver observer;
  Session session(image_, RunSettings{}, nullptr, LogContext{}, observer);
  PortRun& port = session.AddPort(sim.Tty());
  session.StartAll();
  RunUntilResults(observer, 1);
  ASSERT_EQ(observer.results.size(), 1u);
  ASSERT_TRUE(observer.results[0].done) << observer.results[0].error;
  session.SetRepeat(true);
  session.AwaitNextBoard(0);
  WaitFor([] { return false; }, 3 * PortRun::kRemovedAfterMs);
  EXPECT_EQ(port.CurrentPhase(), PortRun::Phase::kAwaitRemoval) << "the board is still there";
  EXPECT_EQ(observer.results.size(), 1u);
  session.Interrupt();
}

// Continuous mode never sticks: a slot whose run failed picks up the board put in its place at
// once, and one whose board went away is ready for the next.
TEST_F(ProductionPorts, AfterAFailedRunTheNextBoardIsProgrammed) {
  struct Case {
    const char* name;
    const char* swap_ms;  // how long the line is silent while the board is changed
  };
  for (const Case& c : {Case{"swapped at once", "100"}, Case{"swapped after a pause", "2500"}}) {
    SCOPED_TRACE(c.name);
    Simulator sim(dir_ / "flash.bin", {"--swap-ms", c.swap_ms});
    ASSERT_FALSE(sim.Tty().empty());
    FakeLog fake;
    // The first board's number does not fit its place: that run fails after the board was read.
    fake.serial = int64_t{1} << 32;
    fake.Release();
    LogWorker log("fake:", fake.Maker());
    RecordingObserver observer;
    RunSettings settings;
    settings.repeat = true;
    settings.serial_at = EndOfImage(image_) + 0x100;
    Session session(image_, settings, &log, LogContext{}, observer);
    session.AddPort(sim.Tty());
    session.StartAll();
    RunUntilResults(observer, 1);
    ASSERT_EQ(observer.results.size(), 1u);
    EXPECT_FALSE(observer.results[0].done);
    {
      const std::lock_guard<std::mutex> lock(fake.mutex);
      fake.serial = 77;
    }
    sim.Swap();
    RunUntilResults(observer, 2);
    session.Interrupt();
    ASSERT_EQ(observer.results.size(), 2u);
    const PortResult& next = observer.results[1];
    EXPECT_TRUE(next.done) << next.error;
    EXPECT_EQ(next.serial, 77);
    EXPECT_NE(next.uid, observer.results[0].uid);
  }
}

// A port whose device goes away in a production loop (an adapter pulled, here the simulator's
// terminal closed behind a link) is watched; once the device is back the next board runs.
TEST_F(ProductionPorts, APortThatGoesAwayInALoopRunsTheNextBoardOnceItIsBack) {
  const fs::path link = dir_ / "port";
  auto simulator = std::make_unique<Simulator>(dir_ / "flash1.bin");
  ASSERT_FALSE(simulator->Tty().empty());
  fs::create_symlink(simulator->Tty(), link);
  RecordingObserver observer;
  RunSettings settings;
  settings.repeat = true;
  Session session(image_, settings, nullptr, LogContext{}, observer);
  PortRun& port = session.AddPort(link.string());
  session.StartAll();
  RunUntilResults(observer, 1);
  ASSERT_EQ(observer.results.size(), 1u);
  EXPECT_TRUE(observer.results[0].done) << observer.results[0].error;

  simulator.reset();
  fs::remove(link);
  EXPECT_TRUE(WaitFor([&] { return port.PortMissing(); }, 30000));
  simulator = std::make_unique<Simulator>(dir_ / "flash2.bin", QStringList{"--uid-seed", "7"});
  ASSERT_FALSE(simulator->Tty().empty());
  fs::create_symlink(simulator->Tty(), link);
  RunUntilResults(observer, 2);
  session.Interrupt();
  EXPECT_EQ(observer.all_ended, 0) << "the port never ended";
  ASSERT_GE(observer.results.size(), 2u);
  const PortResult& next = observer.results.back();
  EXPECT_TRUE(next.done) << next.error;
  EXPECT_NE(next.uid, observer.results[0].uid);
  EXPECT_EQ(ImageMismatch(image_, simulator->Flash()), "");
}

}  // namespace
}  // namespace velta::production
