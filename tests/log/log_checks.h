// Checks the SQLite and the PostgreSQL tests share: many benches at once on one log.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>

#include "processes.h"
#include "production_log.h"
#include "test_runs.h"

namespace velta::testing {

// 8 writer processes start together on one log (a new database: they also race to create the
// schema); each writes its own runs and then sends half of them again. Every run must be there
// exactly once, with its fields.
inline void ExpectConcurrentWritersLoseAndDoubleNothing(const std::string& url,
                                                        const std::string& folder) {
  constexpr int kWriters = 8;
  constexpr int kRuns = 30;
  std::vector<pid_t> pids;
  for (int k = 1; k <= kWriters; ++k)
    pids.push_back(Spawn({VELTA_LOG_TEST_WRITER, url, folder + "/spool.db", "write",
                          std::to_string(k), std::to_string(kRuns)},
                         folder + "/writer" + std::to_string(k) + ".out"));
  for (int k = 1; k <= kWriters; ++k)
    EXPECT_EQ(Wait(pids[k - 1]), 0)
        << "writer " << k << ": " << ReadFile(folder + "/writer" + std::to_string(k) + ".out");

  ProductionLog log(ParseLogTarget(url));
  const std::vector<RunRecord> runs = log.Runs();
  EXPECT_EQ(runs.size(), size_t{kWriters * kRuns});
  std::set<std::string> ids;
  for (const RunRecord& r : runs) ids.insert(r.id);
  EXPECT_EQ(ids.size(), runs.size()) << "a run stored twice";
  for (int k = 1; k <= kWriters; ++k) {
    for (int i = 0; i < kRuns; ++i) {
      const RunRecord expected = SampleRun(k * 1000 + i);
      const auto found = std::find_if(runs.begin(), runs.end(),
                                      [&](const RunRecord& r) { return r.id == expected.id; });
      ASSERT_NE(found, runs.end()) << "lost: writer " << k << " run " << i;
      EXPECT_EQ(*found, expected);
    }
  }
  EXPECT_EQ(log.SpooledCount(), 0u);
}

// Two benches take serial numbers at the same time: every number once, none shared.
inline void ExpectDisjointSerials(const std::string& url, const std::string& folder) {
  constexpr int kEach = 60;
  pid_t a = Spawn(
      {VELTA_LOG_TEST_WRITER, url, folder + "/spool.db", "serial", "1", std::to_string(kEach)},
      folder + "/bench1.out");
  pid_t b = Spawn(
      {VELTA_LOG_TEST_WRITER, url, folder + "/spool.db", "serial", "2", std::to_string(kEach)},
      folder + "/bench2.out");
  ASSERT_EQ(Wait(a), 0) << ReadFile(folder + "/bench1.out");
  ASSERT_EQ(Wait(b), 0) << ReadFile(folder + "/bench2.out");
  std::set<long long> first, all;
  for (const char* name : {"/bench1.out", "/bench2.out"}) {
    std::istringstream in(ReadFile(folder + name));
    long long n;
    int count = 0;
    while (in >> n) {
      EXPECT_TRUE(all.insert(n).second) << "serial " << n << " handed out twice";
      ++count;
    }
    EXPECT_EQ(count, kEach) << name;
  }
  EXPECT_EQ(all.size(), size_t{2 * kEach});
}

}  // namespace velta::testing
