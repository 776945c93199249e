#include "com_port.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include <QSocketNotifier>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "com_table.h"

namespace velta {

namespace {

// Runs the open hooks around an open, the closing one also when the open throws.
class OpenScope {
 public:
  explicit OpenScope(const ComPort::OpenHooks& hooks) : hooks_(hooks) {
    if (hooks_.begin) hooks_.begin();
  }
  ~OpenScope() {
    if (hooks_.end) hooks_.end();
  }
  OpenScope(const OpenScope&) = delete;
  OpenScope& operator=(const OpenScope&) = delete;

 private:
  const ComPort::OpenHooks& hooks_;
};

// QSerialPort reports a node this user may not open with the same error as a port another
// program holds; only the first has a remedy worth telling. Asked with the effective IDs, as the
// open itself was.
bool AccessDenied(const std::string& path) {
  return faccessat(AT_FDCWD, path.c_str(), R_OK | W_OK, AT_EACCESS) != 0 && errno == EACCES;
}

// The group whose members may open the node: dialout for serial adapters on Debian and Ubuntu,
// uucp and others elsewhere. When the node's group may not open it either, the usual one.
std::string DeviceGroup(const std::string& path) {
  struct stat st {};
  constexpr mode_t kGroupReadWrite = S_IRGRP | S_IWGRP;
  if (stat(path.c_str(), &st) == 0 && st.st_gid != 0 &&
      (st.st_mode & kGroupReadWrite) == kGroupReadWrite) {
    group entry{};
    group* found = nullptr;
    std::vector<char> buffer(16384);
    if (getgrgid_r(st.st_gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
      return found->gr_name;
    }
  }
  return "dialout";
}

std::string PermissionDeniedText(const std::string& cant_open, const std::string& path) {
  const std::string group = DeviceGroup(path);
  std::string text = cant_open;
  text.append(": permission denied on ").append(path);
  text.append(". Add yourself to the ").append(group).append(" group (sudo usermod -aG ");
  text.append(group).append(" $USER) and log in again");
  return text;
}

// "Can't open device COM1001: busy, held by another program (/dev/pts/3)"; the node is named
// where the port's name does not say it.
std::string BusyText(const std::string& cant_open, const std::string& path) {
  std::string text = cant_open + ": busy, held by another program";
  if (!cant_open.ends_with(path)) text += " (" + path + ")";
  return text;
}

}  // namespace

ComPort::ComPort(const QString& name, QObject* parent) : QObject(parent), name_(name) {
  setObjectName(name);
  repeat_.setInterval(kRepeatMs);
  connect(&repeat_, &QTimer::timeout, this, [this] {
    if (BytesWaiting() > 0) Deliver();
  });
  connect(&port_, &QSerialPort::readyRead, this, &ComPort::Deliver);
  resume_.setSingleShot(true);
  resume_.setTimerType(Qt::PreciseTimer);
  connect(&resume_, &QTimer::timeout, this, [this] {
    if (QSocketNotifier* notifier = ReadNotifier()) notifier->setEnabled(true);
  });
  connect(&port_, &QSerialPort::errorOccurred, this, &ComPort::OnError);
}

ComPort::~ComPort() {
  Close();
}

void ComPort::Fail(const std::string& message) {
  throw std::runtime_error(message);
}

void ComPort::SetPort(const std::string& port) {
  if (const int com = ParseComName(port)) {
    com_number_ = com;
    device_path_.clear();
  } else {
    device_path_ = port;
  }
}

std::string ComPort::PortName() const {
  return device_path_.empty() ? "COM" + std::to_string(com_number_) : device_path_;
}

void ComPort::Open() {
  if (open_) return;
  OpenScope scope(open_hooks_);
  std::string path;
  std::string invalid;
  std::string cant_open;
  if (!device_path_.empty()) {
    // A node named directly: the same checks as a table entry, messages naming the node.
    invalid = "Invalid port " + device_path_;
    cant_open = "Can't open device " + device_path_;
    path = DeviceOpenPath(device_path_);
  } else {
    const int com = com_number_;
    invalid = "Invalid port number (COM" + std::to_string(com) + ")";
    cant_open = "Can't open device COM" + std::to_string(com);
    if (com <= 0) Fail(invalid);
    path = ComOpenPath(com);
  }
  if (path.empty()) Fail(invalid);

  port_.setPortName(QString::fromStdString(path));
  if (!port_.open(QIODevice::ReadWrite)) {
    const QSerialPort::SerialPortError error = port_.error();
    port_.clearError();
    if (error == QSerialPort::DeviceNotFoundError) Fail(invalid);
    if (error == QSerialPort::PermissionError && AccessDenied(path)) {
      Fail(PermissionDeniedText(cant_open, path));
    }
    // Allowed, yet refused: another program's lock file or exclusive open (EBUSY).
    if (error == QSerialPort::PermissionError) Fail(BusyText(cant_open, path));
    Fail(cant_open);
  }
  // QSerialPort already keeps a lock file and asks for TIOCEXCL; an advisory lock on the node
  // also keeps out programs that only use flock, and works for root, whom TIOCEXCL lets in.
  if (flock(static_cast<int>(port_.handle()), LOCK_EX | LOCK_NB) != 0) {
    port_.close();
    Fail(BusyText(cant_open, path));
  }
  const bool settings_ok = user_baud_rate_ > 0 && port_.setBaudRate(user_baud_rate_) &&
                           port_.setDataBits(QSerialPort::Data8) &&
                           port_.setStopBits(QSerialPort::OneStop) &&
                           port_.setFlowControl(QSerialPort::NoFlowControl);
  // Even parity goes out on every character, but received parity is not tested: bytes come in
  // as the driver got them, without marking or replacement. Set here rather than through
  // QSerialPort, which reports a failure when the driver ignores parity, as a
  // pseudo-terminal does.
  termios tio{};
  const int fd = static_cast<int>(port_.handle());
  bool raw_ok = settings_ok && tcgetattr(fd, &tio) == 0;
  if (raw_ok) {
    tio.c_iflag &= ~static_cast<tcflag_t>(INPCK | PARMRK | ISTRIP | IXON | IXOFF | IXANY);
    tio.c_iflag |= IGNBRK;
    tio.c_cflag &= ~static_cast<tcflag_t>(PARODD);
    tio.c_cflag |= PARENB;
    raw_ok = tcsetattr(fd, TCSANOW, &tio) == 0;
  }
  if (!raw_ok) {
    port_.close();
    port_.clearError();
    Fail("Error setting parameters from DCB");
  }
  // A pseudo-terminal has no modem lines; their refusal there is harmless.
  port_.setDataTerminalReady(true);
  port_.setRequestToSend(true);
  port_.clearError();
  RequestLowLatency(fd, path);
  lost_ = false;
  open_ = true;
  repeat_.start();
  // Bytes may already be waiting from before the open; they are announced like any arrival.
  if (port_.bytesAvailable() > 0) Deliver();
}

void ComPort::RequestLowLatency(int fd, const std::string& path) {
  // Every answer of the bootloader is a turn of the protocol; an FTDI adapter holds received
  // bytes for its latency timer (16 ms unless told otherwise) before it passes them on. The
  // low-latency flag makes the ftdi_sio driver use 1 ms (other drivers take it as a hint).
  low_latency_note_.clear();
  latency_timer_ms_ = -1;
  restore_flags_ = false;
  serial_struct serial{};
  if (ioctl(fd, TIOCGSERIAL, &serial) != 0) {
    low_latency_note_ = "low-latency mode not available on " + path + ": " + std::strerror(errno);
    return;
  }
  const int before = serial.flags;
  if ((before & ASYNC_LOW_LATENCY) == 0) {
    serial.flags |= ASYNC_LOW_LATENCY;
    if (ioctl(fd, TIOCSSERIAL, &serial) != 0) {
      low_latency_note_ = "low-latency mode refused on " + path + ": " + std::strerror(errno);
      return;
    }
    saved_serial_flags_ = before;
    restore_flags_ = true;
  }
  // Where the adapter has a latency timer, say what it is now.
  std::error_code ec;
  const std::filesystem::path node = std::filesystem::canonical(path, ec);
  if (ec) return;
  std::ifstream timer("/sys/class/tty/" + node.filename().string() + "/device/latency_timer");
  int ms = 0;
  if (timer >> ms) latency_timer_ms_ = ms;
}

void ComPort::RestoreLatency(int fd) {
  if (!restore_flags_) return;
  serial_struct serial{};
  if (ioctl(fd, TIOCGSERIAL, &serial) == 0) {
    serial.flags = saved_serial_flags_;
    ioctl(fd, TIOCSSERIAL, &serial);
  }
  restore_flags_ = false;
}

void ComPort::SetControlLine(bool dtr, bool on) {
  if (!IsOpen()) throw std::runtime_error("port not open");
  if (!(dtr ? port_.setDataTerminalReady(on) : port_.setRequestToSend(on))) {
    port_.clearError();
    throw std::runtime_error("the port has no DTR/RTS control lines: " +
                             port_.portName().toStdString());
  }
}

void ComPort::Close() {
  if (!open_) return;
  closing_ = true;
  ++generation_;
  repeat_.stop();
  resume_.stop();
  held_.clear();
  port_.clear(QSerialPort::AllDirections);
  if (port_.isOpen()) {
    RestoreLatency(static_cast<int>(port_.handle()));
    flock(static_cast<int>(port_.handle()), LOCK_UN);
    port_.close();
  }
  port_.clearError();
  open_ = false;
  lost_ = false;
  redeliver_ = false;
  closing_ = false;
}

void ComPort::WriteByte(uint8_t b) {
  if (closing_) return;
  const int free = IsOpen() ? std::max(0, kOutBufSize - BytesQueued()) : 0;
  if (free < 1) {
    throw std::runtime_error("Write data error [requested: 1, free: " + std::to_string(free) +
                             "] - " + name_.toStdString() + " ");
  }
  if (holds_ > 0) {
    held_.push_back(static_cast<char>(b));
    return;
  }
  const char c = static_cast<char>(b);
  port_.write(&c, 1);
}

QSocketNotifier* ComPort::ReadNotifier() {
  // QSerialPort reads the device through a read notifier of its own, a child it creates on
  // open and deletes on close.
  for (QSocketNotifier* notifier : port_.findChildren<QSocketNotifier*>()) {
    if (notifier->type() == QSocketNotifier::Read) return notifier;
  }
  return nullptr;
}

bool ComPort::TakeDriverInput() {
  if (!IsOpen() || closing_ || delivering_) return false;
  pollfd pfd{static_cast<int>(port_.handle()), POLLIN, 0};
  if (pfd.fd < 0 || ::poll(&pfd, 1, 0) <= 0 || (pfd.revents & POLLIN) == 0) return false;
  // Reads what the driver holds and raises readyRead, which delivers it.
  const bool came = port_.waitForReadyRead(0);
  port_.clearError();
  return came;
}

void ComPort::PauseReading(int ms) {
  if (ms <= 0 || !IsOpen() || resume_.isActive()) return;
  QSocketNotifier* notifier = ReadNotifier();
  if (notifier == nullptr || !notifier->isEnabled()) return;
  notifier->setEnabled(false);
  resume_.start(ms);
}

void ComPort::FlushHeld() {
  if (held_.empty()) return;
  if (!IsOpen() || closing_) {
    held_.clear();
    return;
  }
  size_t done = 0;
  // Straight to the driver when nothing is queued ahead; order is kept otherwise.
  if (port_.bytesToWrite() == 0) {
    const int fd = static_cast<int>(port_.handle());
    while (done < held_.size()) {
      const ssize_t n = ::write(fd, held_.data() + done, held_.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;  // the driver is full (or failing): QSerialPort queues and reports
      }
    }
  }
  if (done < held_.size()) {
    port_.write(held_.data() + done, static_cast<qint64>(held_.size() - done));
  }
  held_.clear();
}

int ComPort::BytesQueued() const {
  return IsOpen() ? static_cast<int>(port_.bytesToWrite() + static_cast<qint64>(held_.size())) : 0;
}

int ComPort::BytesWaiting() const {
  return IsOpen() ? static_cast<int>(port_.bytesAvailable()) : 0;
}

void ComPort::ReadBytes(char* buffer, int n) {
  if (n <= 0) return;
  const qint64 got = IsOpen() ? port_.read(buffer, n) : 0;
  if (got < n) throw std::runtime_error("Read data error - " + name_.toStdString() + " ");
}

void ComPort::ReadAll(std::string& text) {
  const QByteArray all = IsOpen() ? port_.readAll() : QByteArray();
  text.assign(all.constData(), static_cast<size_t>(all.size()));
}

void ComPort::Deliver() {
  if (!IsOpen() || closing_) return;
  if (delivering_) {
    // The handler is still running (it may have a modal box up): deliver once it returns.
    redeliver_ = true;
    return;
  }
  const uint64_t generation = generation_;
  delivering_ = true;
  struct Reset {
    bool& flag;
    ~Reset() { flag = false; }
  } reset{delivering_};
  {
    const Hold hold(*this);
    emit DataRecived(BytesWaiting());
  }
  // Whatever the handler queued in answer goes to the line now, not after the repaints and
  // other posted events of this loop pass: every turn of the protocol waits on it.
  if (IsOpen() && port_.bytesToWrite() > 0) port_.flush();
  if (redeliver_ && generation == generation_) {
    redeliver_ = false;
    QTimer::singleShot(0, this, [this, generation] {
      if (generation == generation_ && BytesWaiting() > 0) Deliver();
    });
  }
}

void ComPort::OnError(QSerialPort::SerialPortError error) {
  if (error != QSerialPort::ResourceError || !open_) return;
  // The device went away (adapter unplugged, pseudo-terminal closed): from now on the port
  // behaves as closed; the close itself runs once QSerialPort has left its handler.
  lost_ = true;
  const uint64_t generation = generation_;
  QTimer::singleShot(0, this, [this, generation] {
    if (generation == generation_) Close();
  });
}

}  // namespace velta
