/*
 * Keeps a std::exception from leaving a handler: RunHandler catches it, probes the punctuated
 * text, then gives the raw text to the stored reporter, or to a modal box when none is set. Other
 * exception types pass through. Probe looks at its environment variable once, at the first call.
 */
#include "error_box.h"

#include <QApplication>
#include <QDateTime>
#include <QMessageBox>
#include <cstdio>
#include <exception>

namespace velta {

namespace {

ErrorReporter& Reporter() {
  static ErrorReporter reporter;
  return reporter;
}

void ShowErrorBox(const std::string& message) {
  QMessageBox::critical(QApplication::activeWindow(), QGuiApplication::applicationDisplayName(),
                        QString::fromStdString(ErrorBoxText(message)));
}

}  // namespace

std::string ErrorBoxText(const std::string& message) {
  // "Port busy" gains a full stop; "Failed!" does not, since '!' sorts below '.'. The cast keeps
  // UTF-8 bytes above 0x7F from comparing as negative.
  if (!message.empty() && static_cast<unsigned char>(message.back()) > '.') return message + ".";
  return message;
}

void SetErrorReporter(ErrorReporter reporter) {
  Reporter() = std::move(reporter);
}

void RunHandler(const std::function<void()>& handler) {
  std::string message;
  try {
    handler();
    return;
  } catch (const std::exception& e) {
    message = e.what();
  }
  Probe("message", ErrorBoxText(message));
  if (Reporter()) {
    Reporter()(message);
  } else {
    ShowErrorBox(message);
  }
}

void Probe(const char* kind, const std::string& value) {
  static const bool enabled = !qEnvironmentVariableIsEmpty("VELTA_SCRIPT_PROBE");
  if (!enabled) return;
  std::printf("probe %lld %s%s%s\n", static_cast<long long>(QDateTime::currentMSecsSinceEpoch()),
              kind, value.empty() ? "" : " ", value.c_str());
  std::fflush(stdout);
}

}  // namespace velta
