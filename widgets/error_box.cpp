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

// The box on screen, if any. The box is modal and runs its own event loop, in which the retry
// timer keeps firing; a failure from there must not open a box inside the box.
struct OpenBox {
  QMessageBox* box = nullptr;
  std::string message;
  int repeats = 0;
};

OpenBox& Open() {
  static OpenBox open;
  return open;
}

void ShowErrorBox(const std::string& message) {
  OpenBox& open = Open();
  if (open.box != nullptr) {
    if (message == open.message) {
      // The same failure again (a retry failing once a second): counted in the box's text.
      ++open.repeats;
      open.box->setText(QString::fromStdString(ErrorBoxText(message)) + QStringLiteral("\n\n") +
                        QString::fromStdString(RepeatNote(open.repeats)));
    } else {
      std::fprintf(stderr, "velta-programmer: %s\n", ErrorBoxText(message).c_str());
    }
    return;
  }
  QMessageBox box(QMessageBox::Critical, QGuiApplication::applicationDisplayName(),
                  QString::fromStdString(ErrorBoxText(message)), QMessageBox::Ok,
                  QApplication::activeWindow());
  open = {&box, message, 0};
  box.exec();
  if (open.repeats > 0) {
    std::fprintf(stderr, "velta-programmer: %s (%s)\n", ErrorBoxText(message).c_str(),
                 RepeatNote(open.repeats).c_str());
  }
  open = {};
}

}  // namespace

std::string RepeatNote(int repeats) {
  return "The same error occurred " + std::to_string(repeats) +
         (repeats == 1 ? " more time." : " more times.");
}

std::string ErrorBoxText(const std::string& message) {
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
