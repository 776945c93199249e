// Parses arbitrary text as a production log URL. The parser either refuses it with
// std::invalid_argument whose message never repeats the URL's user part (it may hold a
// password), or returns a target whose canonical URL parses back to the same URL (the spool
// keys rows by it, and `log flush --log URL` must find them).
#include <cstdint>
#include <stdexcept>
#include <string>

#include "fuzz_check.h"
#include "log_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const std::string url(reinterpret_cast<const char*>(data), size);
  velta::LogTarget target;
  try {
    target = velta::ParseLogTarget(url);
  } catch (const std::invalid_argument& e) {
    const std::string what = e.what();
    // A password between "://user:" and "@": its text never appears in the message.
    const size_t scheme = url.find("://");
    const size_t at = url.rfind('@');
    if (scheme != std::string::npos && at != std::string::npos && at > scheme) {
      const std::string userinfo = url.substr(scheme + 3, at - scheme - 3);
      const size_t colon = userinfo.find(':');
      const std::string password = colon == std::string::npos ? "" : userinfo.substr(colon + 1);
      FUZZ_CHECK(password.size() < 4 || what.find(password) == std::string::npos,
                 "message '%s' shows the password", what.c_str());
    }
    return 0;
  }
  if (target.kind == velta::LogTarget::Kind::kPostgres) {
    FUZZ_CHECK(!target.host.empty() && !target.database.empty() && target.port >= 1,
               "incomplete target from '%s'", url.c_str());
  } else {
    FUZZ_CHECK(!target.path.empty(), "empty path from '%s'", url.c_str());
  }
  const std::string canonical = target.Url();
  velta::LogTarget again;
  try {
    again = velta::ParseLogTarget(canonical);
  } catch (const std::invalid_argument& e) {
    FUZZ_CHECK(false, "canonical URL '%s' refused: %s", canonical.c_str(), e.what());
  }
  FUZZ_CHECK(again.Url() == canonical, "'%s' reads back as '%s'", canonical.c_str(),
             again.Url().c_str());
  FUZZ_CHECK(again.kind == target.kind && again.host == target.host && again.user == target.user &&
                 again.port == target.port && again.database == target.database &&
                 again.path == target.path,
             "'%s' reads back as another target", canonical.c_str());
  return 0;
}
