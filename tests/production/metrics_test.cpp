// The live figures: the exposition text line by line (escaping, cumulative buckets with +Inf,
// _sum and _count, a slot's state), promtool's verdict on it, --metrics' values, and the HTTP
// server's answers per method and path.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "log_row.h"
#include "log_target.h"
#include "log_worker.h"
#include "metrics.h"
#include "metrics_probe.h"
#include "metrics_server.h"

namespace velta::production {
namespace {

// The end alone decides `done`, so the two fields cannot disagree. All results carry the same
// unique ID, which lets the exposition test search the text for that one string.
PortResult Result(RunEnd end, double seconds, int resyncs = 0, int retries = 0) {
  PortResult result;
  result.done = end == RunEnd::kDone;
  result.end = end;
  result.seconds = seconds;
  result.resyncs = resyncs;
  result.retries = retries;
  result.uid = "0123456789abcdef01234567";  // never a label
  return result;
}

// A bench whose name and image need escaping, two slots, one of them with every kind of result.
Metrics Filled() {
  // The bench name holds real quotes, one backslash and a line feed, the characters a label value
  // must escape. Slot 2 gets no results, so its series show what a slot reports before its first
  // board.
  Metrics metrics("1.2.3");
  metrics.SetBench("line \"A\"\\2\nnorth");
  metrics.SetImage("blink \"v2\".hex", "ab01");
  metrics.AddSlot(1);
  metrics.AddSlot(2);
  metrics.CountResult(1, Result(RunEnd::kDone, 1.5, 3, 1));
  metrics.CountResult(1, Result(RunEnd::kDone, 12));
  metrics.CountResult(1, Result(RunEnd::kError, 40, 2));
  metrics.CountResult(1, Result(RunEnd::kRemoved, 4, 5));  // no cycle, but its resyncs count
  // These 10 s, like the 4 s of the removed board, must stay out of the cycle histogram: only done
  // and error runs are timed there.
  metrics.CountResult(1, Result(RunEnd::kBench, 10));
  metrics.SetSlotActivity(1, SlotActivity::kWorking);
  metrics.SetSpoolRows(7);
  return metrics;
}

TEST(Metrics, ExpositionSamples) {
  Metrics metrics = Filled();
  const std::string text = metrics.Exposition();
  // In a raw string the backslashes are literal: this is the escaped form as it stands in the
  // text, where the line feed has become a backslash and an n and the sample stays on one line.
  const std::string s1 = R"(bench="line \"A\"\\2\nnorth",slot="1")";
  const std::string s2 = R"(bench="line \"A\"\\2\nnorth",slot="2")";
  // Expected values follow from Filled(): the sum is 1.5 + 12 + 40 = 53.5 over 3 cycles, while the
  // resyncs are 3 + 2 + 5 = 10 because the removed run's 5 count as well.
  const struct {
    std::string series;
    double value;
  } cases[] = {
      {"velta_boards_total{" + s1 + ",result=\"done\"}", 2},
      {"velta_boards_total{" + s1 + ",result=\"error\"}", 1},
      {"velta_boards_total{" + s1 + ",result=\"removed\"}", 1},
      {"velta_boards_total{" + s1 + ",result=\"interrupted\"}", 0},
      {"velta_boards_total{" + s1 + ",result=\"bench\"}", 1},
      {"velta_boards_total{" + s2 + ",result=\"done\"}", 0},  // known before its first board
      {"velta_slot_state{" + s1 + ",state=\"working\"}", 1},
      {"velta_slot_state{" + s1 + ",state=\"idle\"}", 0},
      {"velta_slot_state{" + s2 + ",state=\"idle\"}", 1},
      {"velta_slot_state{" + s2 + ",state=\"no_port\"}", 0},
      // Cumulative: 1.5 s in le=2 and above, 12 s from le=15, 40 s from le=45.
      {"velta_cycle_seconds_bucket{" + s1 + ",le=\"1\"}", 0},
      {"velta_cycle_seconds_bucket{" + s1 + ",le=\"2\"}", 1},
      {"velta_cycle_seconds_bucket{" + s1 + ",le=\"7.5\"}", 1},
      {"velta_cycle_seconds_bucket{" + s1 + ",le=\"10\"}", 1},
      {"velta_cycle_seconds_bucket{" + s1 + ",le=\"15\"}", 2},
      {"velta_cycle_seconds_bucket{" + s1 + ",le=\"30\"}", 2},
      {"velta_cycle_seconds_bucket{" + s1 + ",le=\"45\"}", 3},
      {"velta_cycle_seconds_bucket{" + s1 + ",le=\"120\"}", 3},
      {"velta_cycle_seconds_bucket{" + s1 + ",le=\"+Inf\"}", 3},
      {"velta_cycle_seconds_sum{" + s1 + "}", 53.5},
      {"velta_cycle_seconds_count{" + s1 + "}", 3},
      {"velta_cycle_seconds_bucket{" + s2 + ",le=\"+Inf\"}", 0},
      {"velta_resyncs_total{" + s1 + "}", 10},
      {"velta_retries_total{" + s1 + "}", 1},
      {"velta_resyncs_total{" + s2 + "}", 0},
      {R"(velta_spool_rows{bench="line \"A\"\\2\nnorth"})", 7},
      {R"(velta_image_info{bench="line \"A\"\\2\nnorth",name="blink \"v2\".hex",sha256="ab01"})",
       1},
      {R"(velta_build_info{version="1.2.3"})", 1},
  };
  for (const auto& c : cases) {
    const std::optional<double> value = test::SampleValue(text, c.series);
    // A missing series has to stop the test here, since the next line dereferences the optional.
    ASSERT_TRUE(value) << c.series << " missing from\n" << text;
    EXPECT_EQ(*value, c.value) << c.series;
  }
  // No unique ID in any label, and every family's type line before its samples.
  EXPECT_EQ(text.find("0123456789abcdef"), std::string::npos);
  for (const char* family :
       {"velta_boards_total", "velta_slot_state", "velta_cycle_seconds", "velta_resyncs_total",
        "velta_retries_total", "velta_spool_rows", "velta_image_info", "velta_build_info"}) {
    // The space after the family name makes the whole name match. The sample search below starts
    // at a line feed instead, so it cannot hit the name inside the type line; for the histogram it
    // finds the first series that begins with the family name.
    const size_t type = text.find(std::string("# TYPE ") + family + " ");
    ASSERT_NE(type, std::string::npos) << family;
    EXPECT_LT(type, text.find(std::string("\n") + family)) << family;
  }
}

// An empty string from the checker means no complaints. Both extremes are tried: a bench with
// every family filled and one with nothing registered, which must still give valid text.
TEST(Metrics, PromtoolAcceptsTheExposition) {
  if (!std::filesystem::exists(test::kPromtool)) GTEST_SKIP() << "no promtool (scripts/setup)";
  QTemporaryDir dir;
  Metrics metrics = Filled();
  EXPECT_EQ(test::PromtoolProblems(metrics.Exposition(), dir.path().toStdString()), "");
  Metrics empty("0.1");  // no slot, no bench name yet
  EXPECT_EQ(test::PromtoolProblems(empty.Exposition(), dir.path().toStdString()), "");
}

TEST(Metrics, ANewBenchStartsFromZeroAndTheRefreshRunsFirst) {
  Metrics metrics = Filled();
  int owner = 0, other = 0;
  // The callback runs within Exposition(), so its 3 replaces the 7 rows from Filled(). The two
  // ints serve only through their addresses, as the keys that tell one owner from another.
  metrics.SetRefresh(&owner, [&metrics] { metrics.SetSpoolRows(3); });
  metrics.DropRefresh(&other);  // not the owner: stays
  metrics.SetBench("south");
  const std::string text = metrics.Exposition();
  // The count was 2 under the old bench name. Slot 1 stays registered through the change, so its
  // series is present with 0 rather than missing.
  EXPECT_EQ(test::SampleValue(text, R"(velta_boards_total{bench="south",slot="1",result="done"})"),
            0);
  EXPECT_EQ(test::SampleValue(text, R"(velta_spool_rows{bench="south"})"), 3);
  metrics.DropRefresh(&owner);
  // With the callback dropped, the 4 survives; a callback still in place would set it back to 3
  // during the next Exposition().
  metrics.SetSpoolRows(4);
  EXPECT_EQ(test::SampleValue(metrics.Exposition(), R"(velta_spool_rows{bench="south"})"), 4);
}

TEST(Metrics, AddressValues) {
  // A port alone, with or without its colon, means loopback, and localhost becomes 127.0.0.1.
  // Ports run from 1 to 65535, so 0 and 65536 are the refused neighbours of the range. Brackets
  // around an IPv6 host are stripped.
  const struct {
    const char* text;
    const char* host;  // nullptr: refused
    uint16_t port;
  } cases[] = {
      {"9464", "127.0.0.1", 9464},
      {":9464", "127.0.0.1", 9464},
      {"0.0.0.0:80", "0.0.0.0", 80},
      {"192.168.1.20:65535", "192.168.1.20", 65535},
      {"localhost:1", "127.0.0.1", 1},
      {"[::1]:9464", "::1", 9464},
      {"", nullptr, 0},
      {"0", nullptr, 0},
      {"65536", nullptr, 0},
      {"99999999999", nullptr, 0},
      {"9464x", nullptr, 0},
      {"-1", nullptr, 0},
      {":", nullptr, 0},
      {"1.2.3:80", nullptr, 0},
      {"::1:80", nullptr, 0},  // IPv6 without brackets
      {"bench.example:80", nullptr, 0},
  };
  for (const auto& c : cases) {
    if (c.host == nullptr) {
      try {
        ParseMetricsAddress(c.text);
        ADD_FAILURE() << "'" << c.text << "' taken";
      } catch (const SetupError& e) {
        // The message must name the option, so that the user knows which argument to correct.
        EXPECT_NE(std::string(e.what()).find("--metrics"), std::string::npos) << e.what();
      }
      continue;
    }
    const MetricsAddress address = ParseMetricsAddress(c.text);
    EXPECT_EQ(address.host, c.host) << c.text;
    EXPECT_EQ(address.port, c.port) << c.text;
  }
}

// velta_spool_rows' source: rows a log that cannot be reached keeps in its spool, counted by the
// log's worker after each row, from the spool itself (rows an earlier run left count too).
TEST(Metrics, TheLogWorkerCountsTheRowsWaitingInItsSpool) {
  QTemporaryDir dir;
  ProductionLog::Options options;
  options.spool_path = dir.filePath("spool.db").toStdString();
  const LogTarget away = ParseLogTarget("postgresql://velta@127.0.0.1:1/none");
  LogContext context;
  context.image_name = "image";
  context.image_sha256 = std::string(64, 'a');
  context.host = "host";
  context.bench = "bench";
  // Each call makes a new run ID and time, so the rows are distinct runs and not repeats of one.
  const auto write = [&context](LogWorker& log) {
    PortResult result = Result(RunEnd::kDone, 2);
    result.run_id = NewRunId();
    result.started_at = result.finished_at = UtcNow();
    result.chip_id = "0x410";
    log.Write(MakeRunRecord(result, context, "/dev/ttyUSB0"));
  };
  {
    // The inner scope ends this worker before the next one opens the same spool file.
    LogWorker log(away, options);
    for (int i = 0; i < 3; ++i) write(log);
    log.WaitIdle();
    EXPECT_EQ(log.State().rows_spooled, 3u);
    EXPECT_EQ(log.State().rows_waiting, 3u);
  }
  LogWorker later(away, options);
  // Nothing has been written through this worker yet: its 3 can only come from the spool file, and
  // the row written next makes 4.
  later.WaitIdle();
  EXPECT_EQ(later.State().rows_waiting, 3u);
  write(later);
  later.WaitIdle();
  EXPECT_EQ(later.State().rows_waiting, 4u);
}

// One request from another thread while this one runs the event loop, as a scraper's would.
test::HttpAnswer Ask(int port, const char* method, const char* path) {
  // Set by the asking thread after it has stored the answer and polled by this one, hence atomic.
  // Joining straight away instead would block the event loop that the server needs to reply.
  std::atomic<bool> over = false;
  test::HttpAnswer answer;
  std::thread asker([&] {
    answer = test::HttpRequest(port, method, path);
    over = true;
  });
  while (!over) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  asker.join();
  return answer;
}

TEST(MetricsServer, OnlyGetOfMetricsAnswers) {
  Metrics metrics("1.2.3");
  metrics.AddSlot(1);
  MetricsServer server(metrics);
  const int port = test::FreePort();
  ASSERT_NE(port, 0);
  server.Listen({"127.0.0.1", static_cast<uint16_t>(port)});
  EXPECT_EQ(server.Url(), "http://127.0.0.1:" + std::to_string(port) + "/metrics");

  const test::HttpAnswer got = Ask(port, "GET", "/metrics");
  EXPECT_EQ(got.status, 200);
  EXPECT_NE(got.head.find("text/plain; version=0.0.4; charset=utf-8"), std::string::npos)
      << got.head;
  // The body is compared with a fresh rendering, which holds only while nothing changes the
  // metrics between the two.
  EXPECT_EQ(got.body, metrics.Exposition());
  // On the known path a wrong method gives 405. Any other path gives 404, also one that merely
  // begins with /metrics or holds an encoded zero byte.
  const struct {
    const char* method;
    const char* path;
    int status;
  } others[] = {{"POST", "/metrics", 405},  {"DELETE", "/metrics", 405}, {"GET", "/", 404},
                {"GET", "/metrics/x", 404}, {"GET", "/metricsx", 404},   {"GET", "/%00", 404}};
  for (const auto& c : others) {
    EXPECT_EQ(Ask(port, c.method, c.path).status, c.status) << c.method << " " << c.path;
  }
  // Still serving after them.
  EXPECT_EQ(Ask(port, "GET", "/metrics").status, 200);

  // A port taken already: refused at once, saying which and why.
  MetricsServer second(metrics);
  try {
    second.Listen({"127.0.0.1", static_cast<uint16_t>(port)});
    ADD_FAILURE() << "a port in use was taken";
  } catch (const SetupError& e) {
    EXPECT_NE(std::string(e.what()).find("--metrics 127.0.0.1:" + std::to_string(port)),
              std::string::npos)
        << e.what();
  }
}

}  // namespace
}  // namespace velta::production
