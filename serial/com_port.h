// The serial port behind the programmer's link: a QSerialPort opened exclusively at 8E1 with no
// flow control, a 2048-byte send queue that refuses bytes when full or closed, and a receive
// notification on the UI thread that follows arrival at once and repeats every 200 ms while
// bytes wait, one at a time. Errors are thrown as std::runtime_error with the port's messages.
#pragma once

#include <QObject>
#include <QSerialPort>
#include <QTimer>
#include <cstdint>
#include <string>

namespace velta {

class ComPort : public QObject {
  Q_OBJECT

 public:
  static constexpr int kOutBufSize = 2048;
  static constexpr int kRepeatMs = 200;

  // `name` is the component name that ends the write and read error messages.
  explicit ComPort(const QString& name = QStringLiteral("cCom"), QObject* parent = nullptr);
  ~ComPort() override;

  int ComNumber() const { return com_number_; }
  void SetComNumber(int com) { com_number_ = com; }
  // Line speed in bit/s used by the next Open.
  int32_t UserBaudRate() const { return user_baud_rate_; }
  void SetUserBaudRate(int32_t baud) { user_baud_rate_ = baud; }

  bool IsOpen() const { return open_ && !lost_; }
  // Opens ComNumber exclusively with the line settings; throws with the open failure texts.
  // A node the user may not open gets a text that names the group to join.
  // The wait cursor shows while it runs. Does nothing when the port is open already.
  void Open();
  // Drops queued output and unread input, cancels notifications on their way, closes.
  void Close();

  // Appends one byte to the send queue and returns at once. Throws when the port is closed or
  // the queue is full; a byte written while the port closes is dropped without a word.
  void WriteByte(uint8_t b);
  int BytesWaiting() const;
  // Removes the next n waiting bytes into buffer; throws if fewer than n are waiting.
  void ReadBytes(char* buffer, int n);
  void ReadAll(std::string& text);

  // Bytes queued but not yet handed to the driver.
  int BytesQueued() const;

  // What the last Open found out about low-latency mode: empty when the driver took the
  // request (or had it set already), else why not ("low-latency mode not available on
  // /dev/pts/3: Inappropriate ioctl for device"). The port works either way.
  const std::string& LowLatencyNote() const { return low_latency_note_; }
  // The adapter's latency timer in ms as the driver reports it after the request, or -1 where
  // the adapter has none.
  int LatencyTimerMs() const { return latency_timer_ms_; }

 signals:
  // Raised on the UI thread when bytes arrived and every 200 ms while bytes wait; count is the
  // number waiting at delivery. The next one comes only after the handler of this one returned.
  void DataRecived(int count);

 private:
  void Deliver();
  // Asks the driver for low-latency mode; the previous flags come back at Close.
  void RequestLowLatency(int fd, const std::string& path);
  void RestoreLatency(int fd);
  void OnError(QSerialPort::SerialPortError error);
  [[noreturn]] void Fail(const std::string& message);

  QString name_;
  QSerialPort port_;
  QTimer repeat_;
  int com_number_ = 0;
  int32_t user_baud_rate_ = 0;
  bool open_ = false;
  bool lost_ = false;  // the device went away; acts as closed until Close runs
  bool closing_ = false;
  bool delivering_ = false;  // inside a DataRecived handler
  bool redeliver_ = false;   // an arrival was seen while delivering
  uint64_t generation_ = 0;  // bumped by Close so that queued deliveries die with the port
  std::string low_latency_note_;
  int latency_timer_ms_ = -1;
  bool restore_flags_ = false;  // low-latency mode was switched on by Open
  int saved_serial_flags_ = 0;
};

}  // namespace velta
