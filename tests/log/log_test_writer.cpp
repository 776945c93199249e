// Test helper, not a product program: one bench writing to a production log, so that tests can
// run several as separate processes at once.
//   log_test_writer URL SPOOL write K N   writes runs K*1000+0 .. K*1000+N-1, then sends the
//                                         first half again (a spool delivered twice)
//   log_test_writer URL SPOOL serial K N  takes N serial numbers and prints them, one a line
// Exits 0 when every row reached the target (none spooled or lost) and every number came.
#include <cstdio>
#include <string>

#include "log_target.h"
#include "production_log.h"
#include "test_runs.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: log_test_writer URL SPOOL write|serial K N\n");
    return 2;
  }
  const velta::LogTarget target = velta::ParseLogTarget(argv[1]);
  velta::ProductionLog::Options options;
  options.spool_path = argv[2];
  options.notice = [](const std::string& m) { std::fprintf(stderr, "%s\n", m.c_str()); };
  options.retry_after_s = 0;
  velta::ProductionLog log(target, options);
  const std::string mode = argv[3];
  const int k = std::stoi(argv[4]);
  const int n = std::stoi(argv[5]);
  int failures = 0;
  if (mode == "write") {
    for (int pass = 0; pass < 2; ++pass) {
      for (int i = 0; i < (pass == 0 ? n : n / 2); ++i) {
        if (log.Write(velta::testing::SampleRun(k * 1000 + i)) !=
            velta::ProductionLog::WriteResult::kDelivered)
          ++failures;
      }
    }
  } else if (mode == "serial") {
    for (int i = 0; i < n; ++i) {
      try {
        std::printf("%lld\n", static_cast<long long>(
                                  log.AllocateSerial(velta::testing::SampleRun(k * 1000 + i).id)));
      } catch (const velta::LogError& e) {
        std::fprintf(stderr, "%s\n", e.what());
        ++failures;
      }
    }
  } else {
    return 2;
  }
  return failures == 0 ? 0 : 1;
}
