// The facts a run record takes from the machine: the forms the log's checks accept.
#include "host.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

namespace velta {
namespace {

TEST(Host, RunIdsAreFreshLowerCaseVersion4Uuids) {
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = NewRunId();
    ASSERT_TRUE(std::regex_match(id, uuid)) << id;
    EXPECT_TRUE(seen.insert(id).second) << "repeated: " << id;
  }
}

TEST(Host, UtcNowHasMillisecondsAndAZone) {
  const std::regex utc(R"(20\d\d-[01]\d-[0-3]\dT[0-2]\d:[0-5]\d:[0-6]\d\.\d{3}Z)");
  const std::string now = UtcNow();
  EXPECT_TRUE(std::regex_match(now, utc)) << now;
  EXPECT_FALSE(HostName().empty());
}

}  // namespace
}  // namespace velta
