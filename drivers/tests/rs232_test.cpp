// The serial library against pseudo-terminals standing in for /dev/ttyS*.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "commportlib.h"
#include "pty.h"

namespace {

using Clock = std::chrono::steady_clock;

// The staged serial library, bound as a driver binds it.
struct Rs232 : korinst::CommPortLib {
  Rs232() : CommPortLib(KOR_STAGE_DIR "/rs232.so") {}
};

class Rs232Test : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rs.ok()) << dlerror();
    ASSERT_TRUE(pty.ok()) << pty.error();
    char tmpl[] = "/tmp/kor-rs232-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    dir = tmpl;
    setenv("KOR_RS232_DEVICE", (dir + "/ttyS%d").c_str(), 1);
    ASSERT_TRUE(pty.Link(dir + "/ttyS0"));  // port 1
  }
  void TearDown() override {
    if (handle != -1) rs.ClosePort(&handle);
    unsetenv("KOR_RS232_DEVICE");
    unlink((dir + "/ttyS0").c_str());
    rmdir(dir.c_str());
  }
  // Bytes the library wrote, read from the master side within `ms`.
  std::string ReadMaster(size_t want, int ms = 30000) {
    std::string got;
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (got.size() < want && Clock::now() < end) {
      struct pollfd p = {pty.master(), POLLIN, 0};
      if (poll(&p, 1, 10) > 0) {
        char buf[256];
        ssize_t n = read(pty.master(), buf, sizeof buf);
        if (n > 0) got.append(buf, static_cast<size_t>(n));
      }
    }
    return got;
  }
  void WriteMaster(const std::string& s) {
    ASSERT_EQ(write(pty.master(), s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }
  void Open() {
    ASSERT_EQ(rs.OpenPort(&handle, 1), 1);
    ASSERT_EQ(rs.ConfigPort(handle, 2400, 8, 0, 'N', 50), 1);
  }
  // Reads 30 bytes with `timeout` while a thread writes `pieces` to the line `gapUs` apart;
  // the count read. An attempt counts only when the line was the one the test describes:
  // a loaded machine can stall the writer for maxGapMs or more between two pieces (or
  // before the first), or stretch the whole trickle to totalMs or more; then it is tried
  // again, up to ten times, and -1 means that no attempt kept the pace. A steady writer
  // does not make a steady line either: the terminal hands the bytes on in a kernel worker
  // that a loaded machine delays as well. So a short read is tried again too, and its count
  // is the answer only when no attempt read everything: a read that ends too early ends so
  // every time.
  int ReadWhileTrickling(const std::vector<std::string>& pieces, int gapUs, int maxGapMs, int totalMs,
                         int32_t timeout) {
    int written = 0;
    for (const std::string& piece : pieces) written += static_cast<int>(piece.size());
    int shortRead = -1;
    for (int attempt = 0; attempt < 10; ++attempt) {
      rs.PurgePort(handle);
      const auto t0 = Clock::now();
      bool steady = true;
      std::thread writer([&] {
        auto last = t0;
        for (const std::string& piece : pieces) {
          (void)!write(pty.master(), piece.data(), piece.size());
          const auto now = Clock::now();
          if (now - last >= std::chrono::milliseconds(maxGapMs)) steady = false;
          last = now;
          usleep(static_cast<useconds_t>(gapUs));
        }
        if (Clock::now() - t0 >= std::chrono::milliseconds(totalMs)) steady = false;
      });
      char buf[64] = {};
      const int got = rs.ReadPort(handle, buf, 30, timeout);
      writer.join();
      if (steady && got >= written) return got;
      if (steady) shortRead = got;
      // What the read left is dropped once it all reached the terminal, so that none of it
      // leaks into the next attempt.
      const auto end = Clock::now() + std::chrono::seconds(2);
      while (pty.SlavePending() < written - got && Clock::now() < end) usleep(1000);
    }
    return shortRead;
  }

  Rs232 rs;
  upssim::Pty pty;
  std::string dir;
  int handle = -1;
};

TEST_F(Rs232Test, PortNumberPSelectsDevicePMinusOne) {
  EXPECT_EQ(rs.OpenPort(&handle, 1), 1);
  EXPECT_GT(handle, 0);
  int other = 7;
  EXPECT_EQ(rs.OpenPort(&other, 2), 0);  // ttyS1 does not exist
  EXPECT_EQ(other, -1);
  for (int bad : {0, -1, 101}) {
    other = 7;
    EXPECT_EQ(rs.OpenPort(&other, bad), 0) << bad;
    EXPECT_EQ(other, -1);
  }
  EXPECT_EQ(rs.OpenPort(nullptr, 1), 0);
}

TEST_F(Rs232Test, PatternWithoutNumberNamesTheDeviceForEveryPort) {
  setenv("KOR_RS232_DEVICE", pty.slavePath().c_str(), 1);
  EXPECT_EQ(rs.OpenPort(&handle, 42), 1);
}

TEST_F(Rs232Test, ConfiguresStandardAndCustomRates) {
  ASSERT_EQ(rs.OpenPort(&handle, 1), 1);
  for (int32_t rate : {2400, 2560, 2048, 9600, 1200}) {
    EXPECT_EQ(rs.ConfigPort(handle, rate, 8, 0, 'N', 50), 1) << rate;
    EXPECT_EQ(pty.SlaveBaud(), rate);
  }
}

TEST_F(Rs232Test, RefusesImpossibleLineSettings) {
  ASSERT_EQ(rs.OpenPort(&handle, 1), 1);
  // A rate beyond 32 bits fails rather than run at its low half (4294976896 would be 9600).
  struct Case {
    long baud;
    int data, stop;
    char parity;
    long timeout;
  } cases[] = {{0, 8, 0, 'N', 50}, {-9600, 8, 0, 'N', 50}, {9600, 9, 0, 'N', 50},
               {9600, 4, 0, 'N', 50}, {9600, 8, 3, 'N', 50}, {9600, 8, 0, 'X', 50},
               {9600, 8, 0, 'N', -1}, {4294976896L, 8, 0, 'N', 50}};
  for (const auto& c : cases)
    EXPECT_EQ(rs.ConfigPort(handle, c.baud, c.data, c.stop, c.parity, c.timeout), 0)
        << c.baud << " " << c.data << " " << c.stop << " " << c.parity;
  EXPECT_EQ(rs.ConfigPort(handle, 9600, 7, 2, 'E', 50), 1);
}

TEST_F(Rs232Test, ReadsAFrameThatTricklesInAt2400BaudWhole) {
  Open();
  // One character time at 2400 baud apart: 126 ms in all, beyond the 50 ms time-out but
  // within the overall cap of 310 ms.
  EXPECT_EQ(ReadWhileTrickling(std::vector<std::string>(30, "Z"), 4200, 35, 250, 50), 30);
}

TEST_F(Rs232Test, GapsShorterThanTheTimeOutDoNotEndTheRead) {
  Open();
  EXPECT_EQ(ReadWhileTrickling(std::vector<std::string>(3, "0123456789"), 25000, 60, 300, 80), 30);
}

TEST_F(Rs232Test, AReplyLateInItsTimeOutIsStillRead) {
  // A slow unit: nothing is there when the read starts, and the reply comes well into the
  // time-out; the read must wait for it rather than give up after its first look.
  Open();
  const std::string frame("\xA1\x10\x20\x30\x40\x50", 6);
  bool kept = false;
  // The reply comes at 60% of the time-out. A writer that a loaded machine held past 90% of
  // it proves nothing: again, with a time-out ten times as long.
  for (int timeOut : {200, 2000, 20000}) {
    if (kept) break;
    rs.PurgePort(handle);
    const auto t0 = Clock::now();
    std::chrono::milliseconds wroteAt{0};
    std::thread unit([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(timeOut * 6 / 10));
      wroteAt = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
      (void)!write(pty.master(), frame.data(), frame.size());
    });
    char buf[8] = {};
    const int got = rs.ReadPort(handle, buf, 6, timeOut);
    unit.join();
    if (wroteAt.count() >= timeOut * 9 / 10) continue;
    kept = true;
    EXPECT_EQ(got, 6);
    EXPECT_EQ(std::string(buf, 6), frame);
  }
  EXPECT_TRUE(kept) << "the writer never kept its pace";
}

TEST_F(Rs232Test, ReturnsWhatArrivedWhenTheLineFallsSilent) {
  Open();
  WriteMaster("\xA2\x01\x02");
  char buf[64] = {};
  EXPECT_EQ(rs.ReadPort(handle, buf, 30, 50), 3);
  EXPECT_EQ(std::string(buf, 3), "\xA2\x01\x02");
}

TEST_F(Rs232Test, ReadOnASilentLineTimesOut) {
  Open();
  char buf[8];
  auto read = std::async(std::launch::async, [&] { return rs.ReadPort(handle, buf, 8, 60); });
  ASSERT_EQ(read.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "a read that waited for data would never end";
  EXPECT_EQ(read.get(), 0);
}

TEST_F(Rs232Test, ANeverEndingTrickleIsCutAtTheOverallCap) {
  Open();
  std::atomic<bool> stop{false};
  WriteMaster("x");  // the first byte is there before the first wait can end
  std::thread writer([&] {
    while (!stop) {
      (void)!write(pty.master(), "x", 1);
      usleep(20000);  // slower than the line allows for, faster than the gap
    }
  });
  char buf[64];
  int got = rs.ReadPort(handle, buf, 60, 50);
  stop = true;
  writer.join();
  // Cut at the cap (50 ms + twice the line time of 60 characters, ~500 ms), before the
  // 1.2 s the writer takes for 60 characters: an uncut read would fill the buffer.
  EXPECT_GT(got, 0);
  EXPECT_LT(got, 60);
}

TEST_F(Rs232Test, WritesReachTheLineAndFlushCompletes) {
  Open();
  const std::string frame("\xFF\xFE\x00\x85\x01\x83", 6);
  EXPECT_EQ(rs.WritePort(handle, frame.data(), 6), 1);
  EXPECT_EQ(rs.FlushPort(handle), 1);
  EXPECT_EQ(ReadMaster(6), frame);
}

TEST_F(Rs232Test, PurgeDiscardsPendingInput) {
  Open();
  WriteMaster("stale");
  // The kernel hands the bytes over to the terminal's input asynchronously.
  const auto end = Clock::now() + std::chrono::seconds(5);
  while (pty.SlavePending() < 5 && Clock::now() < end) usleep(1000);
  ASSERT_EQ(pty.SlavePending(), 5);
  EXPECT_EQ(rs.PurgePort(handle), 1);
  WriteMaster("new");
  char buf[16] = {};
  EXPECT_EQ(rs.ReadPort(handle, buf, 16, 50), 3);
  EXPECT_EQ(std::string(buf, 3), "new");
}

TEST_F(Rs232Test, APortInUseCannotBeOpenedTwice) {
  ASSERT_EQ(rs.OpenPort(&handle, 1), 1);
  int second = 0;
  EXPECT_EQ(rs.OpenPort(&second, 1), 0);
  EXPECT_EQ(second, -1);
  ASSERT_EQ(rs.ClosePort(&handle), 1);
  EXPECT_EQ(handle, -1);
  EXPECT_EQ(rs.OpenPort(&second, 1), 1);
  rs.ClosePort(&second);
}

// A port that does not open is told apart by its device and the system's reason;
// a port whose last open succeeded (or that was never opened) tells nothing.
TEST_F(Rs232Test, TellsWhyAPortDidNotOpen) {
  ASSERT_TRUE(rs.GetPortOpenError);
  const std::string plain = dir + "/ttyS2";  // port 3: a file, not a terminal
  close(open(plain.c_str(), O_CREAT | O_WRONLY, 0600));
  ASSERT_EQ(rs.OpenPort(&handle, 1), 1);
  struct Case {
    int port;
    std::string why;
  };
  const Case cases[] = {
      {2, dir + "/ttyS1: No such file or directory"},
      {3, dir + "/ttyS2: Inappropriate ioctl for device"},
      {1, dir + "/ttyS0: Device or resource busy"},  // held by the first handle
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    int h = 0;
    EXPECT_EQ(rs.OpenPort(&h, c.port), 0);
    char text[256] = {};
    EXPECT_EQ(rs.GetPortOpenError(c.port, text, sizeof text), 1);
    EXPECT_EQ(std::string(text), c.why);
    char shortText[8] = {};
    EXPECT_EQ(rs.GetPortOpenError(c.port, shortText, sizeof shortText), 1);
    EXPECT_EQ(std::string(shortText), c.why.substr(0, 7));
  }
  ASSERT_EQ(rs.ClosePort(&handle), 1);
  ASSERT_EQ(rs.OpenPort(&handle, 1), 1);
  char text[256] = {};
  EXPECT_EQ(rs.GetPortOpenError(1, text, sizeof text), 0);
  EXPECT_EQ(rs.GetPortOpenError(4, text, sizeof text), 0);  // never opened
  EXPECT_EQ(rs.GetPortOpenError(0, text, sizeof text), 0);
  EXPECT_EQ(rs.GetPortOpenError(2, nullptr, 10), 0);
  unlink(plain.c_str());
}

TEST_F(Rs232Test, CallsOnHandlesThatAreNotOpenFailCleanly) {
  char buf[4] = {};
  for (int h : {0, -1, 77, 100000}) {
    EXPECT_EQ(rs.ConfigPort(h, 2400, 8, 0, 'N', 50), 0);
    EXPECT_EQ(rs.WritePort(h, "a", 1), 0);
    EXPECT_EQ(rs.ReadPort(h, buf, 1, 1), 0);
    EXPECT_EQ(rs.FlushPort(h), 0);
    EXPECT_EQ(rs.PurgePort(h), 0);
    EXPECT_EQ(rs.GetPortCTS(h), 0);
    rs.SetPortDTR(h, 1);
    int copy = h;
    EXPECT_EQ(rs.ClosePort(&copy), 0);
  }
  EXPECT_EQ(rs.ClosePort(nullptr), 0);
  ASSERT_EQ(rs.OpenPort(&handle, 1), 1);
  int h = handle;
  EXPECT_EQ(rs.ClosePort(&handle), 1);
  EXPECT_EQ(rs.ClosePort(&h), 0);  // the same handle again: already closed
}

TEST_F(Rs232Test, OpenByNameTakesTerminalsOnly) {
  EXPECT_EQ(rs.OpenPortByName(&handle, pty.slavePath().c_str()), 1);
  rs.ClosePort(&handle);
  std::string file = dir + "/plain";
  int fd = open(file.c_str(), O_CREAT | O_WRONLY, 0600);
  close(fd);
  int h = 5;
  EXPECT_EQ(rs.OpenPortByName(&h, file.c_str()), 0);
  EXPECT_EQ(h, -1);
  EXPECT_EQ(rs.OpenPortByName(&h, ""), 0);
  EXPECT_EQ(rs.OpenPortByName(&h, nullptr), 0);
  unlink(file.c_str());
}

TEST_F(Rs232Test, ModemLinesOfATerminalWithoutThemReadInactive) {
  Open();
  rs.SetPortDTR(handle, 0);
  EXPECT_EQ(rs.GetPortCTS(handle), 0);
}

}  // namespace
