// Parses arbitrary text as a production log URL. The parser either refuses it with
// std::invalid_argument whose message never depends on the user part (where a password would
// be), or returns a target whose canonical URL parses back to the same URL (the spool keys rows
// by it, and `log flush --log URL` must find them).
#include <cstdint>
#include <stdexcept>
#include <string>

#include "fuzz_check.h"
#include "log_target.h"

namespace {

// Another character of the same kind: 0-9, a-f, g-z, A-F, G-Z each turn round in themselves.
char Rotated(char c) {
  auto turn = [c](char first, char last) { return c == last ? first : static_cast<char>(c + 1); };
  if (c >= '0' && c <= '9') return turn('0', '9');
  if (c >= 'a' && c <= 'f') return turn('a', 'f');
  if (c >= 'g' && c <= 'z') return turn('g', 'z');
  if (c >= 'A' && c <= 'F') return turn('A', 'F');
  if (c >= 'G' && c <= 'Z') return turn('G', 'Z');
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const std::string url(reinterpret_cast<const char*>(data), size);
  velta::LogTarget target;
  try {
    target = velta::ParseLogTarget(url);
  } catch (const std::invalid_argument& e) {
    // The user part (to the first '@' before the first '/', as libpq reads it; a password is in
    // it), with each letter and digit changed to another of its kind, must give the same
    // message: the message never shows or depends on a password's text. %-escapes stay as they
    // are: a changed escape may decode to a control character, refused for what it is.
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos) return 0;
    const size_t start = scheme + 3;
    const size_t at = url.find('@', start);
    if (at == std::string::npos || url.find('/', start) < at) return 0;  // no user part
    std::string other = url;
    for (size_t i = start; i < at; ++i) {
      if (other[i] == '%') {
        i += 2;
        continue;
      }
      other[i] = Rotated(other[i]);
    }
    std::string other_what;
    try {
      velta::ParseLogTarget(other);
    } catch (const std::invalid_argument& e2) {
      other_what = e2.what();
    }
    FUZZ_CHECK(other_what == e.what(), "message '%s' depends on the password ('%s')", e.what(),
               other_what.c_str());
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
