// The guard of the one-port window's event handlers: each runs through RunHandler, which shows
// an error that escapes the handler in the standard error box and returns to the event loop.
// Tests replace the box with a recorder. Probe reports what any window shows, for scripts.
#pragma once

#include <functional>
#include <string>

namespace velta {

// Runs one event handler; a std::exception leaving it is reported, and the program goes on.
void RunHandler(const std::function<void()>& handler);

// The text the error box shows: the message, with a full stop added when its last character
// sorts above ".".
std::string ErrorBoxText(const std::string& message);

// The line the open error box adds for failures that repeat while it is open.
std::string RepeatNote(int repeats);

// Replaces what is done with an error (default: a modal critical box titled with the
// application title; while it is open, further errors open no box of their own: a repeat of
// its message is counted in its text, another message goes to standard error). An empty
// function restores the default.
using ErrorReporter = std::function<void(const std::string& message)>;
void SetErrorReporter(ErrorReporter reporter);

// With VELTA_SCRIPT_PROBE set in the environment, the window reports what it shows as lines
// "probe <ms since epoch> <kind> <value>" on standard output, for scripts that drive it.
void Probe(const char* kind, const std::string& value);

}  // namespace velta
