// The programmer: one window that programs the built-in firmware image through a serial port.
#include <QApplication>

#include "main_window.h"
#include "sequencer.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QGuiApplication::setApplicationDisplayName(velta::kAppTitle);
  velta::TFSTProg window;
  window.show();
  return app.exec();
}
