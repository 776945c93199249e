// The bench target simulator as a child process on a virtual port, for tests that drive a real
// program against it: its port, its unique ID and its flash, and the event-loop wait those
// tests share. Header only, Qt Core.
#pragma once

#include <signal.h>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTimer>
#include <QtTest/QTest>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "convert.h"

namespace velta::test {

// Runs the event loop until done() holds or the time is up; true when it holds. (QTest's waits
// sleep between passes of the loop, which would add a pause to every turn of the protocol.)
inline bool RunEventsUntil(const std::function<bool()>& done, int timeout_ms) {
  QEventLoop loop;
  QTimer poll;
  QElapsedTimer clock;
  clock.start();
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (done() || clock.elapsed() > timeout_ms) loop.quit();
  });
  poll.start(20);
  if (!done()) loop.exec();
  return done();
}

class SimProcess {
 public:
  // `program` is velta-target-sim; `folder` keeps its dump and counters; `extra` adds options
  // (the chip, the line model, faults).
  SimProcess(const QString& program, const QString& folder, int port_index,
             const QStringList& extra) {
    const QString tag = QString::number(port_index);
    dump_ = folder + QStringLiteral("/flash") + tag + QStringLiteral(".bin");
    stats_ = folder + QStringLiteral("/stats") + tag + QStringLiteral(".txt");
    process_.start(program,
                   QStringList{"--port-index", tag, "--dump", dump_, "--stats", stats_} + extra);
    process_.waitForReadyRead(10000);
    const QStringList first = QString(process_.readLine()).trimmed().split(QLatin1Char(' '));
    if (first.size() == 3 && first[0] == QLatin1String("COM")) {
      port_ = QStringLiteral("COM ") + first[1];
      com_ = first[1].toInt();
      tty_ = first[2];
    }
  }
  ~SimProcess() {
    process_.kill();
    process_.waitForFinished(5000);
  }
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  // "COM 1003", empty when the simulator did not start; its number, 0 then.
  const QString& Port() const { return port_; }
  int Com() const { return com_; }
  void Signal(int sig) const { kill(static_cast<pid_t>(process_.processId()), sig); }

  // The flash from its base, written on request (SIGUSR1).
  std::string Flash() {
    QFile::remove(dump_);
    Signal(SIGUSR1);
    std::string flash;
    for (int i = 0; i < 500 && flash.empty(); ++i) {
      QTest::qSleep(10);
      QFile file(dump_);
      if (file.open(QIODevice::ReadOnly)) flash = file.readAll().toStdString();
    }
    return flash;
  }

  // Ends the simulator (it writes its flash as it ends) and gives that flash, from its base.
  std::string StopAndDump() {
    if (process_.state() != QProcess::NotRunning) {
      process_.terminate();
      if (!process_.waitForFinished(10000)) process_.kill();
    }
    QFile file(dump_);
    return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string();
  }

  // Its counters, key=value a line (complete once it has ended).
  QString Stats() const {
    QFile file(stats_);
    return file.open(QIODevice::ReadOnly) ? QString(file.readAll()) : QString();
  }

  // The unique ID it serves (24 hex digits), from its counters.
  std::string Uid() {
    if (!uid_.empty()) return uid_;
    Signal(SIGUSR1);
    for (int i = 0; i < 500 && uid_.empty(); ++i) {
      QTest::qSleep(10);
      QFile file(stats_);
      if (!file.open(QIODevice::ReadOnly)) continue;
      const std::string stats = file.readAll().toStdString();
      const size_t at = stats.find("uid=");
      if (at != std::string::npos && stats.size() >= at + 4 + 24) uid_ = stats.substr(at + 4, 24);
    }
    return uid_;
  }

 private:
  QProcess process_;
  QString dump_, stats_, port_, tty_;
  int com_ = 0;
  std::string uid_;
};

// The first flash offset (from `base`) where `flash` differs from what the S3 records put
// there, erased bytes elsewhere; nullopt when they agree.
inline std::optional<size_t> FlashMismatch(const std::string& flash,
                                           const std::vector<std::string>& records,
                                           uint32_t base = 0x08000000) {
  std::string expected(flash.size(), '\xFF');
  for (const std::string& line : records) {
    const auto count = static_cast<uint32_t>(HexToIntDef(line.substr(2, 2), 0));
    const auto address = static_cast<uint32_t>(HexToIntDef(line.substr(4, 8), 0));
    const std::string data = HexToBytes(line.substr(12, (count - 5) * 2), false);
    if (address < base || address - base + data.size() > expected.size()) return address - base;
    expected.replace(address - base, data.size(), data);
  }
  if (flash.empty()) return 0;
  for (size_t at = 0; at < flash.size(); ++at) {
    if (flash[at] != expected[at]) return at;
  }
  return std::nullopt;
}

}  // namespace velta::test
