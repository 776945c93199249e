// Test entry point for groups that need a QApplication (widgets, timers, serial notifiers).
// Virtual ports live in a private runtime folder, so tests never see or touch the user's own.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QDir>

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  char runtime[] = "/tmp/velta-test-XXXXXX";
  if (mkdtemp(runtime) == nullptr) return 2;
  qputenv("XDG_RUNTIME_DIR", runtime);
  int result;
  {
    QApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    result = RUN_ALL_TESTS();
  }
  QDir(runtime).removeRecursively();
  return result;
}
