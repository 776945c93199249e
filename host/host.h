// What this machine gives a run: the time in UTC, a fresh run id and its own name. Standard
// C++ and POSIX, no Qt, so that every layer that records runs (the log, the production layer,
// the window) takes them from one place.
#pragma once

#include <string>

namespace velta {

// A new random run id: a UUID of version 4, 36 lower-case characters, no braces.
std::string NewRunId();

// Now in UTC with milliseconds, "2026-12-16T03:22:49.123Z".
std::string UtcNow();

// The machine's host name (empty when it has none).
std::string HostName();

}  // namespace velta
