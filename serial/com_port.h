// The serial port behind the programmer's link: a QSerialPort opened exclusively at 8E1 with no
// flow control, a 2048-byte send queue that refuses bytes when full or closed, and a receive
// notification on the UI thread that follows arrival at once and repeats every 200 ms while
// bytes wait, one at a time. Errors are thrown as std::runtime_error with the port's messages.
#pragma once

#include <QObject>
#include <QSerialPort>
#include <QSocketNotifier>
#include <QTimer>
#include <cstdint>
#include <functional>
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
  // A device node (or a link to one) to open instead of ComNumber's table entry; empty goes
  // back to the table.
  const std::string& DevicePath() const { return device_path_; }
  void SetDevicePath(const std::string& path) { device_path_ = path; }
  // Names the port as the user gave it: a COM name sets ComNumber, anything else DevicePath.
  void SetPort(const std::string& port);
  // The port as a name: DevicePath when set, else the COM name of ComNumber ("COM33").
  std::string PortName() const;

  // Called around every Open that has work to do, the end one also when Open throws (the
  // window shows its wait cursor in between).
  struct OpenHooks {
    std::function<void()> begin;
    std::function<void()> end;
  };
  void SetOpenHooks(OpenHooks hooks) { open_hooks_ = std::move(hooks); }
  // Line speed in bit/s used by the next Open.
  int32_t UserBaudRate() const { return user_baud_rate_; }
  void SetUserBaudRate(int32_t baud) { user_baud_rate_ = baud; }

  bool IsOpen() const { return open_ && !lost_; }
  // Opens ComNumber (or DevicePath) exclusively with the line settings; throws with the open
  // failure texts. A node the user may not open gets a text that names the group to join.
  // Does nothing when the port is open already.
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

  // Sets a modem control line of the open port (true: asserted). Throws when the port is
  // closed or has no such lines (a pseudo-terminal).
  void SetDtr(bool on) { SetControlLine(true, on); }
  void SetRts(bool on) { SetControlLine(false, on); }

  // What the last Open found out about low-latency mode: empty when the driver took the
  // request (or had it set already), else why not ("low-latency mode not available on
  // /dev/pts/3: Inappropriate ioctl for device"). The port works either way.
  const std::string& LowLatencyNote() const { return low_latency_note_; }
  // The adapter's latency timer in ms as the driver reports it after the request, or -1 where
  // the adapter has none.
  int LatencyTimerMs() const { return latency_timer_ms_; }

  // Takes what the driver holds for the port now, announcing it as any arrival (DataRecived,
  // handled before this returns) when the arrival notice has not come yet: a program that was
  // busy may see a timer fall due before the bytes that came meanwhile. True when bytes came.
  bool TakeDriverInput();

  // Stops taking bytes from the driver for `ms` milliseconds: what arrives meanwhile waits in
  // the driver and comes in one notification afterwards. Each arrival otherwise wakes the
  // program, and a reply arriving at line speed would wake it once for every byte or two.
  void PauseReading(int ms);

  // While a hold lives, bytes written collect in the port and go to the driver in one write
  // when the last hold ends (the rest queued when the driver takes less). A handler answering
  // the line this way costs one system call, not a send notification per byte. The receive
  // notification holds the port while its handler runs.
  class Hold {
   public:
    explicit Hold(ComPort& port) : port_(port) { ++port_.holds_; }
    ~Hold() {
      if (--port_.holds_ == 0) port_.FlushHeld();
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    ComPort& port_;
  };

 signals:
  // Raised on the UI thread when bytes arrived and every 200 ms while bytes wait; count is the
  // number waiting at delivery. The next one comes only after the handler of this one returned.
  void DataRecived(int count);

 private:
  void Deliver();
  void SetControlLine(bool dtr, bool on);
  // Asks the driver for low-latency mode; the previous flags come back at Close.
  void RequestLowLatency(int fd, const std::string& path);
  void RestoreLatency(int fd);
  void FlushHeld();
  QSocketNotifier* ReadNotifier();
  void OnError(QSerialPort::SerialPortError error);
  [[noreturn]] void Fail(const std::string& message);

  QString name_;
  QSerialPort port_;
  QTimer repeat_;
  QTimer resume_;  // ends a PauseReading
  std::string device_path_;
  std::string held_;  // bytes written under a hold, not yet given to the driver
  int holds_ = 0;
  OpenHooks open_hooks_;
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
