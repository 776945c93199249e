// What a scrape of the live figures costs the event loop of a 16-slot station: a registry with
// 16 slots and a shift's counts behind it, served by the MetricsServer on this thread's event
// loop, scraped over the loopback by a client thread. For each scrape, the event loop's thread
// CPU time from the request to the answer is what the scrape took from the loop (nothing else
// runs on it meanwhile). Prints a Markdown table with --table.
#include <pthread.h>
#include <time.h>

#include <CLI/CLI.hpp>
#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "metrics.h"
#include "metrics_probe.h"
#include "metrics_server.h"

namespace {

using velta::production::Metrics;
using velta::production::MetricsServer;
using velta::production::PortResult;
using velta::production::RunEnd;
using velta::production::SlotActivity;

constexpr int kSlots = 16;

double ThreadCpuMs(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double Percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const size_t at = std::min(values.size() - 1, static_cast<size_t>(p * (values.size() - 1)));
  return values[at];
}

// A registry as after a shift: every slot with a thousand results of every kind.
void Fill(Metrics& metrics) {
  metrics.SetBench("bench-7");
  metrics.SetImage("firmware-2.4.1.hex",
                   "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08");
  for (int slot = 1; slot <= kSlots; ++slot) {
    metrics.AddSlot(slot);
    for (int i = 0; i < 1000; ++i) {
      PortResult result;
      result.end = static_cast<RunEnd>(i % 5);
      result.done = result.end == RunEnd::kDone;
      result.seconds = 2 + (i % 29);
      result.resyncs = i % 3;
      result.retries = i % 2;
      metrics.CountResult(slot, result);
    }
  }
  // The station's refresh: each slot's state and the spool, before every scrape.
  metrics.SetRefresh(&metrics, [&metrics] {
    for (int slot = 1; slot <= kSlots; ++slot)
      metrics.SetSlotActivity(slot, static_cast<SlotActivity>(slot % 9));
    metrics.SetSpoolRows(3);
  });
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  CLI::App line("Cost of a /metrics scrape of a 16-slot station on its event loop",
                "velta-bench-metrics");
  int scrapes = 2000;
  bool table = false;
  line.add_option("--scrapes", scrapes, "scrapes to time (default 2000)");
  line.add_flag("--table", table, "print a Markdown table");
  CLI11_PARSE(line, argc, argv);

  Metrics metrics("bench");
  Fill(metrics);

  clockid_t loop_clock{};
  pthread_getcpuclockid(pthread_self(), &loop_clock);

  // The text alone, on the thread's CPU clock too: a machine busy with other work does not
  // count.
  std::vector<double> build_ms;
  size_t bytes = 0;
  for (int i = 0; i < scrapes; ++i) {
    const double before = ThreadCpuMs(loop_clock);
    bytes = metrics.Exposition().size();
    build_ms.push_back(ThreadCpuMs(loop_clock) - before);
  }

  // Whole scrapes through the server, timed on the loop's thread CPU clock.
  MetricsServer server(metrics);
  const int port = velta::test::FreePort();
  server.Listen({"127.0.0.1", static_cast<uint16_t>(port)});
  std::vector<double> scrape_ms;
  std::atomic<bool> over = false;
  int failed = 0;
  std::thread client([&] {
    for (int i = 0; i < scrapes; ++i) {
      const double before = ThreadCpuMs(loop_clock);
      const velta::test::HttpAnswer answer = velta::test::HttpRequest(port, "GET", "/metrics");
      scrape_ms.push_back(ThreadCpuMs(loop_clock) - before);
      if (answer.status != 200) ++failed;
    }
    over = true;
  });
  // The loop sleeps between events; a check every 50 ms ends it (a few microseconds a time).
  QEventLoop loop;
  QTimer check;
  QObject::connect(&check, &QTimer::timeout, [&] {
    if (over) loop.quit();
  });
  check.start(50);
  loop.exec();
  client.join();

  const auto row = [](const char* what, const std::vector<double>& ms) {
    std::printf("| %s | %.3f | %.3f | %.3f |\n", what, Percentile(ms, 0.5), Percentile(ms, 0.99),
                *std::max_element(ms.begin(), ms.end()));
  };
  if (table) {
    std::printf("%d slots, %zu bytes of text, %d scrapes, %d failed.\n\n", kSlots, bytes, scrapes,
                failed);
    std::printf("| Event-loop time per scrape | median ms | p99 ms | max ms |\n");
    std::printf("|---|---:|---:|---:|\n");
    row("building the text", build_ms);
    row("whole scrape (request, text, answer)", scrape_ms);
  } else {
    std::printf("slots=%d bytes=%zu scrapes=%d failed=%d\n", kSlots, bytes, scrapes, failed);
    std::printf("text_ms median=%.3f max=%.3f\n", Percentile(build_ms, 0.5),
                *std::max_element(build_ms.begin(), build_ms.end()));
    std::printf("scrape_ms median=%.3f p99=%.3f max=%.3f\n", Percentile(scrape_ms, 0.5),
                Percentile(scrape_ms, 0.99), *std::max_element(scrape_ms.begin(), scrape_ms.end()));
  }
  return failed == 0 ? 0 : 1;
}
