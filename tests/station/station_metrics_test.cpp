// The station's live figures as the factory's tools read them: a station window programming
// simulated boards serves an exposition that promtool accepts, a real Prometheus server scrapes
// it and its query API gives the board count the station shows; a bad or taken --metrics value
// stops the program at start.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "metrics_probe.h"
#include "sim_process.h"
#include "station_metrics.h"
#include "station_profile.h"
#include "station_run.h"
#include "station_window.h"

namespace velta::station {
namespace {

using test::RunEventsUntil;
using test::SimProcess;

// Limit in milliseconds for programming the simulated boards. The HTTP requests, the wait for a
// scrape and the child processes have limits of their own where they are used.
constexpr int kRunTimeoutMs = 120000;

// One request from another thread while this one runs the window's event loop, which serves it.
test::HttpAnswer Ask(int port, const std::string& path) {
  // Set as the asking thread's last step, so the event loop below can stop as soon as the answer
  // is complete. The join must come before answer is returned, because the thread writes to it by
  // reference.
  std::atomic<bool> over = false;
  test::HttpAnswer answer;
  std::thread asker([&] {
    answer = test::HttpRequest(port, "GET", path);
    over = true;
  });
  RunEventsUntil([&] { return over.load(); }, 30000);
  asker.join();
  return answer;
}

// The value of the one sample of a Prometheus instant-query answer, if it has one.
std::optional<double> QueryValue(const std::string& json) {
  // Finds the sample by text search, without a JSON parser: in "value":[12.5,"2"] it skips the
  // time up to the comma and quote, steps over these two characters, and strtod reads 2 and stops
  // at the closing quote. An empty answer or an empty result list has no such text and gives
  // nullopt.
  const size_t value = json.find("\"value\":[");
  if (value == std::string::npos) return std::nullopt;
  const size_t text = json.find(",\"", value);
  if (text == std::string::npos) return std::nullopt;
  return std::strtod(json.c_str() + text + 2, nullptr);
}

// Members are destroyed in reverse order, so the simulators are gone before the temporary
// directory they were given is removed.
class StationMetricsTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.isValid()); }

  // Each call overwrites the same station.ini. The station argument holds whole lines, each with
  // its newline, because the [slots] header follows it directly. The file is flushed when the
  // local QFile is destroyed on return, so callers can read the path at once.
  QString WriteProfile(const QByteArray& station, const std::vector<QString>& ports) {
    const QString path = dir_.filePath("station.ini");
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write("[station]\nlog=sqlite:" + dir_.filePath("production.db").toUtf8() + "\n" + station +
               "[slots]\n");
    for (size_t i = 0; i < ports.size(); ++i)
      file.write(QByteArray::number(static_cast<int>(i) + 1) + "=" + ports[i].toUtf8() + "\n");
    return path;
  }

  // velta-station itself on a profile, offscreen: its exit status and what it wrote on stderr.
  std::pair<int, QString> RunProgram(const QString& profile) {
    QProcess station;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    station.setProcessEnvironment(env);
    station.start(VELTA_STATION_PATH, {"--profile", profile});
    // A program that accepted its profile would keep running. It is killed and reported as -1,
    // which cannot be mistaken for the exit status 2 that the callers expect.
    if (!station.waitForFinished(30000)) {
      station.kill();
      station.waitForFinished();
      return {-1, "still running"};
    }
    return {station.exitCode(), QString::fromUtf8(station.readAllStandardError())};
  }

  QTemporaryDir dir_;
  std::vector<std::unique_ptr<SimProcess>> sims_;
};

TEST_F(StationMetricsTest, PrometheusScrapesTheBoardCountTheStationShows) {
  for (int i = 0; i < 2; ++i) {
    sims_.push_back(std::make_unique<SimProcess>(
        VELTA_SIM_PATH, dir_.path(), i,
        QStringList{"--chip", "0410", "--baud", "0", "--busy-scale", "0"}));
    ASSERT_FALSE(sims_.back()->Port().isEmpty()) << "simulator did not start";
  }
  const int port = test::FreePort();
  ASSERT_NE(port, 0);
  // A third slot whose port is not there: it shows as such on the dashboard too.
  const QString profile =
      WriteProfile("bench=north\nmetrics=" + QByteArray::number(port) + "\n",
                   {sims_[0]->Port(), sims_[1]->Port(), QStringLiteral("/dev/velta-no-such-port")});
  std::unique_ptr<StationRun> run = OpenStation(profile, {});
  // This must come before the move into the window, which leaves run null. The move hands over
  // only the pointer, so the StationRun that the metrics were given stays at the same address.
  std::unique_ptr<StationMetrics> metrics = ServeStationMetrics(*run);
  ASSERT_TRUE(metrics);
  StationWindow window(std::move(run), profile);
  window.resize(1024, 700);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  QApplication::setActiveWindow(&window);  // F5 is a window shortcut

  QTest::keyClick(&window, Qt::Key_F5);
  ASSERT_TRUE(RunEventsUntil(
      [&] {
        window.Refresh();
        return window.Model().Slot(0).state == SlotState::kDone &&
               window.Model().Slot(1).state == SlotState::kDone;
      },
      kRunTimeoutMs));
  // The space after the 2 keeps a count such as 20 from matching.
  ASSERT_TRUE(window.Totals()->Text().contains("done 2 ")) << window.Totals()->Text().toStdString();

  const test::HttpAnswer scrape = Ask(port, "/metrics");
  ASSERT_EQ(scrape.status, 200);
  // Slot labels count from 1 while the model's rows count from 0: Slot(0) is slot="1" here, and
  // the port that does not exist is slot="3". The bench label comes from the profile's
  // bench=north.
  const std::string slot1 = R"(bench="north",slot="1")", slot3 = R"(bench="north",slot="3")";
  EXPECT_EQ(test::SampleValue(scrape.body, "velta_boards_total{" + slot1 + ",result=\"done\"}"), 1)
      << scrape.body;
  EXPECT_EQ(test::SampleValue(scrape.body, "velta_slot_state{" + slot1 + ",state=\"done\"}"), 1);
  EXPECT_EQ(test::SampleValue(scrape.body, "velta_slot_state{" + slot3 + ",state=\"no_port\"}"), 1);
  // A missing promtool fails the test but lets it go on. A missing Prometheus server ends it,
  // since the rest depends on that server.
  if (std::filesystem::exists(test::kPromtool)) {
    EXPECT_EQ(test::PromtoolProblems(scrape.body, dir_.path().toStdString()), "") << scrape.body;
  } else {
    ADD_FAILURE() << "no promtool: scripts/setup installs the prometheus package";
  }

  if (!std::filesystem::exists(test::kPrometheus))
    GTEST_FAIL() << "no prometheus: scripts/setup installs it";
  const int api = test::FreePort();
  QFile config(dir_.filePath("prometheus.yml"));
  ASSERT_TRUE(config.open(QIODevice::WriteOnly));
  config.write(
      "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\nscrape_configs:\n"
      "  - job_name: station\n    static_configs:\n      - targets: ['127.0.0.1:" +
      QByteArray::number(port) + "']\n");
  config.close();
  QProcess prometheus;
  prometheus.setProcessChannelMode(QProcess::MergedChannels);
  prometheus.start(test::kPrometheus, {"--config.file=" + config.fileName(),
                                       "--storage.tsdb.path=" + dir_.filePath("tsdb"),
                                       "--web.listen-address=127.0.0.1:" + QString::number(api)});
  ASSERT_TRUE(prometheus.waitForStarted(10000));
  // Asked every half second until a scrape has reached it; the station serves meanwhile.
  std::optional<double> scraped;
  QElapsedTimer since_ask;
  since_ask.start();
  // Hands answer back and forth between the threads: it is set before a request starts and cleared
  // after answer is written, so the predicate reads answer only while no request is running.
  std::atomic<bool> asking = false;
  std::string answer;
  std::thread asker;
  RunEventsUntil(
      [&] {
        if (asking || since_ask.elapsed() < 500) return false;
        // The finished thread must be joined before asker is assigned again, as assigning to a
        // joinable std::thread ends the program. On the first pass there is no thread and answer
        // is empty, so a request is started.
        if (asker.joinable()) asker.join();
        scraped = QueryValue(answer);
        if (scraped) return true;
        since_ask.restart();
        asking = true;
        asker = std::thread([&] {
          // The request runs on its own thread because this one must keep the event loop going to
          // serve the scrapes. The query decodes to sum(velta_boards_total{result="done"}); the
          // sum folds the slots into the single sample QueryValue reads, here 1 + 1 = 2.
          answer = test::HttpRequest(
                       api, "GET",
                       "/api/v1/query?query=sum(velta_boards_total%7Bresult%3D%22done%22%7D)")
                       .body;
          asking = false;
        });
        return false;
      },
      90000);
  // After a time-out a request may still be running. It has to end before answer is printed below
  // and before asker is destroyed.
  if (asker.joinable()) asker.join();
  prometheus.terminate();
  prometheus.waitForFinished(20000);
  ASSERT_TRUE(scraped) << "last answer: " << answer << "\n"
                       << prometheus.readAll().right(2000).toStdString();
  EXPECT_EQ(*scraped, 2);
}

TEST_F(StationMetricsTest, TheProgramRefusesABadOrTakenMetricsAddress) {
  // 99999 is above 65535, the highest TCP port.
  const std::pair<QByteArray, QString> bad = {"metrics=99999\n", "99999"};
  const auto [status, errors] = RunProgram(WriteProfile(bad.first, {"COM 1001"}));
  EXPECT_EQ(status, 2);
  EXPECT_TRUE(errors.contains(bad.second)) << errors.toStdString();

  const int taken = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // The port is still 0 from the zeroed address, so the system picks a free one, and getsockname
  // below reads back which.
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(taken, 1), 0);
  ASSERT_EQ(getsockname(taken, reinterpret_cast<sockaddr*>(&address), &size), 0);
  const QByteArray port = QByteArray::number(ntohs(address.sin_port));
  const auto [taken_status, taken_errors] =
      RunProgram(WriteProfile("metrics=" + port + "\n", {"COM 1001"}));
  // Closed only after the program has exited, so the port stays taken for its whole start.
  close(taken);
  EXPECT_EQ(taken_status, 2);
  // The profile gives a bare port number; the message shows it completed with the loopback address
  // and names the command-line option.
  EXPECT_TRUE(taken_errors.contains("--metrics 127.0.0.1:" + port + ": "))
      << taken_errors.toStdString();
}

}  // namespace
}  // namespace velta::station
