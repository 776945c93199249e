// The facts a run record takes from the machine: the forms the log's checks accept.
#include "host.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>

namespace velta {
namespace {

// Whether `text` has the shape of `form`: 'x' stands for a lower-case hex digit, '9' for a
// decimal digit, 'V' for one of 8, 9, a and b; any other character stands for itself. (No
// std::regex: GCC 12 warns inside it at -O2 with the sanitizers.)
bool HasForm(const std::string& text, const std::string& form) {
  if (text.size() != form.size()) return false;
  for (size_t i = 0; i < form.size(); ++i) {
    const char c = text[i];
    const bool ok = form[i] == 'x'   ? (std::isdigit(static_cast<unsigned char>(c)) != 0 ||
                                      (c >= 'a' && c <= 'f'))
                    : form[i] == '9' ? std::isdigit(static_cast<unsigned char>(c)) != 0
                    : form[i] == 'V' ? (c == '8' || c == '9' || c == 'a' || c == 'b')
                                     : c == form[i];
    if (!ok) return false;
  }
  return true;
}

TEST(Host, RunIdsAreFreshLowerCaseVersion4Uuids) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = NewRunId();
    ASSERT_TRUE(HasForm(id, "xxxxxxxx-xxxx-4xxx-Vxxx-xxxxxxxxxxxx")) << id;
    EXPECT_TRUE(seen.insert(id).second) << "repeated: " << id;
  }
}

TEST(Host, UtcNowHasMillisecondsAndAZone) {
  const std::string now = UtcNow();
  EXPECT_TRUE(HasForm(now, "2099-99-99T99:99:99.999Z")) << now;
  EXPECT_FALSE(HostName().empty());
}

}  // namespace
}  // namespace velta
