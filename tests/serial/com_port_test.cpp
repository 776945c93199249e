#include "com_port.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QTest>
#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "com_table.h"
#include "pty.h"

namespace velta {
namespace {

using test::Pty;

std::string OpenError(ComPort& port) {
  try {
    port.Open();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

std::string WriteError(ComPort& port) {
  try {
    port.WriteByte(0x7F);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

// A pty offered as virtual port 1 (COM 1002) and a port opened on it at 115200.
struct OpenPort : testing::Test {
  Pty pty;
  ComPort port;
  void SetUp() override {
    test::LinkVirtual(1, pty.Slave());
    port.SetComNumber(1002);
    port.SetUserBaudRate(115200);
    port.Open();
    ASSERT_TRUE(port.IsOpen());
  }
  void TearDown() override { test::UnlinkVirtual(1); }
};

TEST(ComTable, NumbersMapToDeviceNodes) {
  const struct {
    int com;
    std::string path;
  } cases[] = {
      {1, "/dev/ttyS0"},
      {32, "/dev/ttyS31"},
      {33, "/dev/ttyUSB0"},
      {288, "/dev/ttyUSB255"},
      {289, "/dev/ttyACM0"},
      {544, "/dev/ttyACM255"},
      {545, "/dev/ttyAMA0"},
      {800, "/dev/ttyAMA255"},
      {801, "/dev/rfcomm0"},
      {1000, "/dev/rfcomm199"},
      {1001, test::VirtualLink(0)},
      {1024, test::VirtualLink(23)},
      {0, ""},
      {1025, ""},
      {-5, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ComDevicePath(c.com), c.path) << c.com;
}

// A name the user gave stands for one device however the port is later used: a COM name for its
// table entry, a path as given; the port takes the same name and gives it back.
TEST(ComTable, PortNamesMapToDevicesAndOpenNodes) {
  Pty pty;
  test::LinkVirtual(5, pty.Slave());
  const struct {
    std::string port;
    std::string device;
    std::string open;
  } cases[] = {
      {"COM 33", "/dev/ttyUSB0", ComOpenPath(33)},
      {"com1006", test::VirtualLink(5), pty.Slave()},
      {pty.Slave(), pty.Slave(), pty.Slave()},
      {"/dev/velta-none", "/dev/velta-none", ""},
      {"/dev/null", "/dev/null", ""},
      {"COM 0", "COM 0", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PortDevicePath(c.port), c.device) << c.port;
    EXPECT_EQ(PortOpenPath(c.port), c.open) << c.port;
  }
  test::UnlinkVirtual(5);
  ComPort port;
  port.SetPort("/dev/ttyUSB3");
  EXPECT_EQ(port.PortName(), "/dev/ttyUSB3");
  port.SetPort("com 34");  // a COM name after a path opens the table's entry again
  EXPECT_EQ(port.PortName(), "COM34");
  EXPECT_EQ(port.DevicePath(), "");
}

TEST(ComPort, OpenFailuresNameThePortAndLeaveItClosed) {
  Pty held_pty;
  test::LinkVirtual(2, held_pty.Slave());
  test::Holder holder(held_pty.Slave());
  test::LinkVirtual(3, "/dev/pts/does-not-exist");
  test::LinkVirtual(4, "/dev/null");  // a character device, but no terminal
  const struct {
    int com;
    std::string message;
  } cases[] = {
      {0, "Invalid port number (COM0)"},
      {-3, "Invalid port number (COM-3)"},
      {1010, "Invalid port number (COM1010)"},  // no link at all
      {1004, "Invalid port number (COM1004)"},  // link to nothing
      {1005, "Invalid port number (COM1005)"},  // link to a device that is no terminal
      // another program holds it
      {1003, "Can't open device COM1003: busy, held by another program (" + held_pty.Slave() + ")"},
  };
  for (const auto& c : cases) {
    ComPort port;
    port.SetComNumber(c.com);
    port.SetUserBaudRate(115200);
    EXPECT_EQ(OpenError(port), c.message);
    EXPECT_FALSE(port.IsOpen());
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr) << "wait cursor restored";
  }
  for (int k : {2, 3, 4}) test::UnlinkVirtual(k);
}

// A port named by the user with nothing to open says what the name stands for.
TEST(ComTable, NoPortTextSaysWhatTheNameIs) {
  test::LinkVirtual(4, "/dev/null");
  const std::string file = testing::TempDir() + "velta-not-a-port";
  { std::ofstream(file) << "x"; }
  const struct {
    std::string port;
    std::string text;
  } cases[] = {
      {"/dev/velta-none", "no such port: /dev/velta-none does not exist"},
      {"COM 40", "no such port: COM 40 (/dev/ttyUSB7) does not exist"},
      {"/dev/null",
       "not a serial port: /dev/null is a character device, not a serial port or "
       "pseudo-terminal"},
      {"COM1005", "not a serial port: COM1005 (" + test::VirtualLink(4) +
                      ") is a character device, not a serial port or pseudo-terminal"},
      {file, "not a serial port: " + file + " is a regular file"},
      {"/dev", "not a serial port: /dev is a folder"},
  };
  for (const auto& c : cases) EXPECT_EQ(NoPortText(c.port), c.text);
  std::remove(file.c_str());
  test::UnlinkVirtual(4);
}

// Root opens a node whatever its mode. While this lives, the calling thread (the one that opens
// the port) lacks the capabilities that allow that, so the mode decides as it does for an
// operator's account. Capabilities belong to a thread; the others keep theirs.
class WithoutFileOverride {
 public:
  WithoutFileOverride() {
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    if (syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    active_ = syscall(SYS_capset, &header_, lowered) == 0;
  }
  ~WithoutFileOverride() {
    if (active_) syscall(SYS_capset, &header_, saved_);
  }
  WithoutFileOverride(const WithoutFileOverride&) = delete;
  WithoutFileOverride& operator=(const WithoutFileOverride&) = delete;

 private:
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
  bool active_ = false;
};

TEST(ComPort, NodeTheUserMayNotOpenNamesTheGroupToJoin) {
  Pty pty;
  test::LinkVirtual(7, pty.Slave());
  struct stat st {};
  ASSERT_EQ(stat(pty.Slave().c_str(), &st), 0);
  const group* own = getgrgid(st.st_gid);
  const std::string node_group = (st.st_gid != 0 && own) ? own->gr_name : "dialout";
  const std::string cant_open = "Can't open device COM1008: permission denied on " + pty.Slave();
  const struct {
    mode_t mode;
    std::string group;
  } cases[] = {
      {0000, "dialout"},   // nobody may: the group serial adapters usually have
      {0060, node_group},  // the node's own group may read and write it
  };
  {
    WithoutFileOverride as_operator;
    for (const auto& c : cases) {
      ASSERT_EQ(chmod(pty.Slave().c_str(), c.mode), 0);
      ComPort port;
      port.SetComNumber(1008);
      port.SetUserBaudRate(115200);
      EXPECT_EQ(OpenError(port), cant_open + ". Add yourself to the " + c.group +
                                     " group (sudo usermod -aG " + c.group +
                                     " $USER) and log in again")
          << std::oct << c.mode;
      EXPECT_FALSE(port.IsOpen());
      EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr) << "wait cursor restored";
    }
    // The same node opens once its mode allows it: the mode alone made the difference.
    ASSERT_EQ(chmod(pty.Slave().c_str(), 0620), 0);
    ComPort port;
    port.SetComNumber(1008);
    port.SetUserBaudRate(115200);
    EXPECT_EQ(OpenError(port), "");
  }
  test::UnlinkVirtual(7);
}

TEST(ComPort, SecondPortOnTheSameDeviceIsRefused) {
  Pty pty;
  test::LinkVirtual(5, pty.Slave());
  ComPort first, second;
  for (ComPort* p : {&first, &second}) {
    p->SetComNumber(1006);
    p->SetUserBaudRate(115200);
  }
  first.Open();
  EXPECT_EQ(OpenError(second),
            "Can't open device COM1006: busy, held by another program (" + pty.Slave() + ")");
  first.Close();
  EXPECT_EQ(OpenError(second), "");
  test::UnlinkVirtual(5);
}

TEST(ComPort, RefusedBaudRateClosesAgain) {
  Pty pty;
  test::LinkVirtual(6, pty.Slave());
  ComPort port;
  port.SetComNumber(1007);
  port.SetUserBaudRate(0);
  EXPECT_EQ(OpenError(port), "Error setting parameters from DCB");
  EXPECT_FALSE(port.IsOpen());
  port.SetUserBaudRate(9600);
  EXPECT_EQ(OpenError(port), "") << "the device was released";
  test::UnlinkVirtual(6);
}

TEST(ComPort, WriteFailsWhenClosedOrFull) {
  ComPort port;
  EXPECT_EQ(WriteError(port), "Write data error [requested: 1, free: 0] - cCom ");

  Pty pty;
  test::LinkVirtual(1, pty.Slave());
  port.SetComNumber(1002);
  port.SetUserBaudRate(115200);
  port.Open();
  // Without a pass of the event loop nothing leaves the queue: 2048 bytes fit, the next fails.
  for (int i = 0; i < ComPort::kOutBufSize; ++i) port.WriteByte(static_cast<uint8_t>(i));
  EXPECT_EQ(WriteError(port), "Write data error [requested: 1, free: 0] - cCom ");
  port.Close();
  EXPECT_EQ(WriteError(port), "Write data error [requested: 1, free: 0] - cCom ");
  test::UnlinkVirtual(1);
}

// Open asks the driver for low-latency mode. A pseudo-terminal has no such setting: the port
// opens and works all the same, and the note says why the request did not take.
TEST_F(OpenPort, LowLatencyRequestThatFailsLeavesANoteAndAWorkingPort) {
  EXPECT_TRUE(port.IsOpen());
  EXPECT_EQ(port.LowLatencyNote().rfind("low-latency mode not available on ", 0), 0u)
      << port.LowLatencyNote();
  EXPECT_NE(port.LowLatencyNote().find(pty.Slave()), std::string::npos);
  EXPECT_EQ(port.LatencyTimerMs(), -1);
  port.WriteByte(0x7F);
  std::string sent;
  QTRY_VERIFY_WITH_TIMEOUT((sent += pty.Read(1, 10), sent.size() == 1), 5000);
  EXPECT_EQ(sent, "\x7F");
}

TEST_F(OpenPort, EveryByteValuePassesBothWaysInOrder) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  const std::string both = all + all;  // 0x00, 0x11, 0x13 and friends, twice

  for (char c : both) port.WriteByte(static_cast<uint8_t>(c));
  EXPECT_EQ(port.BytesQueued(), 512);  // queued: the call did not wait for the line
  std::string sent;
  QTRY_VERIFY_WITH_TIMEOUT((sent += pty.Read(512 - sent.size(), 10), sent.size() == 512), 5000);
  EXPECT_EQ(sent, both);

  std::string received;
  QObject::connect(&port, &ComPort::DataRecived, [&](int) {
    std::string chunk;
    port.ReadAll(chunk);
    received += chunk;
  });
  pty.Write(both);
  QTRY_COMPARE_WITH_TIMEOUT(received.size(), both.size(), 5000);
  EXPECT_EQ(received, both);
}

TEST_F(OpenPort, NotificationsFollowArrivalAndRepeatWhileBytesWait) {
  std::vector<int> counts;
  QObject::connect(&port, &ComPort::DataRecived, [&](int count) { counts.push_back(count); });
  pty.Write("abc");
  QTRY_VERIFY_WITH_TIMEOUT(!counts.empty(), 5000);
  EXPECT_EQ(counts[0], 3);
  // Nobody reads: the notification comes again while the bytes wait.
  QTRY_VERIFY_WITH_TIMEOUT(counts.size() >= 3, 5000);
  for (int c : counts) EXPECT_EQ(c, 3);

  std::string bytes;
  port.ReadAll(bytes);
  EXPECT_EQ(bytes, "abc");
  const size_t seen = counts.size();
  QTest::qWait(3 * ComPort::kRepeatMs);
  EXPECT_EQ(counts.size(), seen) << "no repeats once the input is read";

  char two[2];
  pty.Write("xy");
  QTRY_VERIFY_WITH_TIMEOUT(port.BytesWaiting() == 2, 5000);
  port.ReadBytes(two, 2);
  EXPECT_EQ(std::string(two, 2), "xy");
  EXPECT_THROW(port.ReadBytes(two, 1), std::runtime_error);
}

TEST_F(OpenPort, NotificationsNeverOverlap) {
  int depth = 0, max_depth = 0, calls = 0;
  std::string received;
  QObject::connect(&port, &ComPort::DataRecived, [&](int) {
    ++calls;
    max_depth = std::max(max_depth, ++depth);
    if (calls == 1) {
      // The handler runs an event loop of its own (as a modal error box does) while more
      // bytes arrive: nothing is delivered into it.
      pty.Write("2");
      QTest::qWait(2 * ComPort::kRepeatMs + 100);
    }
    std::string chunk;
    port.ReadAll(chunk);
    received += chunk;
    --depth;
  });
  pty.Write("1");
  QTRY_COMPARE_WITH_TIMEOUT(received, std::string("12"), 5000);
  EXPECT_EQ(max_depth, 1);
}

TEST_F(OpenPort, CloseDropsInputAndNotificationsOnTheirWay) {
  int calls = 0;
  QObject::connect(&port, &ComPort::DataRecived, [&](int) { ++calls; });
  pty.Write("late");
  QTRY_VERIFY_WITH_TIMEOUT(port.BytesWaiting() > 0 || calls > 0, 5000);
  calls = 0;
  port.Close();
  EXPECT_EQ(port.BytesWaiting(), 0);
  QTest::qWait(3 * ComPort::kRepeatMs);
  EXPECT_EQ(calls, 0);

  // Reopened, the port starts clean: what the close dropped is gone.
  port.Open();
  pty.Write("new");
  std::string got;
  QObject::connect(&port, &ComPort::DataRecived, [&](int) { port.ReadAll(got); });
  QTRY_COMPARE_WITH_TIMEOUT(got, std::string("new"), 5000);
}

TEST_F(OpenPort, DeviceThatVanishesActsAsClosed) {
  pty.CloseMaster();
  QTRY_VERIFY_WITH_TIMEOUT(!port.IsOpen(), 5000);
  EXPECT_EQ(WriteError(port), "Write data error [requested: 1, free: 0] - cCom ");
}

}  // namespace
}  // namespace velta
