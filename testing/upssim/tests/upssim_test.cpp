// The simulator as a driver sees it: frames written to the slave side of its terminal.
#include <asm/termbits.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "upssim.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// The driver's end of the line, opened directly on the slave path.
class Host {
 public:
  // Opened non-blocking, so a read never hangs a test, and with O_NOCTTY, so the terminal cannot
  // become the test's controlling terminal.
  explicit Host(const std::string& path) { fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK); }
  ~Host() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  void Send(const Bytes& b) { ASSERT_EQ(write(fd_, b.data(), b.size()), static_cast<ssize_t>(b.size())); }
  // Everything that arrives until `want` bytes came or `ms` passed.
  Bytes Receive(size_t want, int ms = 30000) {
    Bytes got;
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    // Polls in slices of 10 ms so that the deadline is checked often. On timeout it returns what
    // has arrived, possibly nothing, which is how tests check that no reply came. It may also
    // return more than `want` bytes.
    while (got.size() < want && Clock::now() < end) {
      struct pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, 10) > 0) {
        uint8_t buf[512];
        ssize_t n = read(fd_, buf, sizeof buf);
        if (n > 0) got.insert(got.end(), buf, buf + n);
      }
    }
    return got;
  }
  Bytes Ask(const Bytes& request, size_t replyLen, int ms = 30000) {
    Send(request);
    return Receive(replyLen, ms);
  }
  // Sets an arbitrary line rate. BOTHER tells the kernel to take the numeric speed fields, which
  // is needed for a rate such as 2560 that has no Bxxx constant.
  void SetBaud(int32_t baud) {
    struct termios2 t;
    ASSERT_EQ(ioctl(fd_, TCGETS2, &t), 0);
    t.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
    t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    t.c_ispeed = t.c_ospeed = static_cast<speed_t>(baud);
    ASSERT_EQ(ioctl(fd_, TCSETS2, &t), 0);
  }

 private:
  int fd_ = -1;
};

// Builds a request with its address high byte first and its checksum last. With addrSum the
// checksum covers only bytes 2 to 4.
Bytes Frame(uint8_t b0, uint8_t cmd, uint16_t addr, uint8_t data, bool addrSum = false) {
  Bytes f = {b0, cmd, static_cast<uint8_t>(addr >> 8), static_cast<uint8_t>(addr), data, 0};
  f[5] = upssim::RegisterMode::Checksum(f.data(), addrSum);
  return f;
}

class UpsSimTest : public ::testing::Test {
 protected:
  // Not run by the fixture itself: each test that needs a terminal calls it first, with the family
  // and mode parameters it wants.
  void Start(int family = 2, std::map<std::string, std::string> params = {}) {
    upssim::ModeOptions o;
    o.family = family;
    o.params = params;
    std::string error;
    auto mode = upssim::MakeMode("register", o, &error);
    ASSERT_TRUE(mode) << error;
    sim = std::make_unique<upssim::Sim>(std::move(mode));
    ASSERT_TRUE(sim->Start(&error)) << error;
    host = std::make_unique<Host>(sim->SlavePath());
    ASSERT_TRUE(host->ok());
  }
  // Declared before host, so it is destroyed after it: the driver's end closes while the simulator
  // still exists.
  std::unique_ptr<upssim::Sim> sim;
  std::unique_ptr<Host> host;
};

TEST_F(UpsSimTest, RegisterFramesCarryTheGoldenBytes) {
  EXPECT_EQ(Frame(0xFF, 0xFE, 0x0085, 1), (Bytes{0xFF, 0xFE, 0x00, 0x85, 0x01, 0x83}));
  // A2 + 04 + 01 + 00 + 10 is 0xB7, which fits a byte without wrapping.
  EXPECT_EQ(Frame(0xA2, 0x04, 0x0100, 0x10), (Bytes{0xA2, 0x04, 0x01, 0x00, 0x10, 0xB7}));
}

TEST_F(UpsSimTest, AnswersIdentifyReadAndTheThreeWrites) {
  Start(2);
  sim->SetRegs(0x0100, {1, 2, 3, 4});
  EXPECT_EQ(host->Ask(Frame(0xFF, 0xFE, 0x0085, 1), 1), Bytes{0xA2});
  EXPECT_EQ(host->Ask(Frame(0xA2, 0x04, 0x0100, 4), 5), (Bytes{0xA2, 1, 2, 3, 4}));
  struct Case {
    // The cases are write, clear and set: 0x5A replaces 0xFF, 0x3C & 0xF0 is 0x30, and 0x3C | 0x81
    // is 0xBD.
    uint8_t cmd, data, before, after;
  } cases[] = {{1, 0x5A, 0xFF, 0x5A}, {2, 0xF0, 0x3C, 0x30}, {3, 0x81, 0x3C, 0xBD}};
  for (const auto& c : cases) {
    sim->SetReg(0x0020, c.before);
    EXPECT_EQ(host->Ask(Frame(0xA2, c.cmd, 0x0020, c.data), 1), Bytes{0xA2});
    EXPECT_EQ(sim->Reg(0x0020), c.after) << int(c.cmd);
  }
}

TEST_F(UpsSimTest, RefusesForeignFamiliesAndIgnoresBadChecksums) {
  Start(2);
  EXPECT_EQ(host->Ask(Frame(0xA3, 0x04, 0x0100, 1), 2), Bytes{0xC2});
  Bytes bad = Frame(0xA2, 0x04, 0x0100, 1);
  // Flipping one bit is enough to make the checksum wrong. Silence is the expected result, so the
  // wait is cut to 150 ms instead of the default 30 s.
  bad[5] ^= 1;
  EXPECT_TRUE(host->Ask(bad, 1, 150).empty());
  // The line resynchronises: noise followed by a good frame is answered.
  Bytes noisy = {0x13, 0x37};
  Bytes good = Frame(0xFF, 0xFE, 0x0085, 1);
  noisy.insert(noisy.end(), good.begin(), good.end());
  EXPECT_EQ(host->Ask(noisy, 1), Bytes{0xA2});
}

TEST_F(UpsSimTest, AddressOnlyChecksumVariant) {
  Start(10, {{"checksum", "addr"}});
  EXPECT_EQ(host->Ask(Frame(0xFF, 0xFE, 0x008E, 1, true), 1), Bytes{0xAA});
  // The full sum ends in 0x8C where this unit expects 0x8F, so the frame counts as noise.
  EXPECT_TRUE(host->Ask(Frame(0xFF, 0xFE, 0x008E, 1, false), 1, 150).empty());
}

TEST_F(UpsSimTest, SilentCorruptAndTruncateAffectReplies) {
  Start(2);
  const Bytes identify = Frame(0xFF, 0xFE, 0x0085, 1);
  ASSERT_TRUE(sim->Execute("silent 300"));
  EXPECT_TRUE(host->Ask(identify, 1, 100).empty());
  // Silence ends by itself.
  auto end = Clock::now() + std::chrono::seconds(3);
  Bytes reply;
  while (reply.empty() && Clock::now() < end) reply = host->Ask(identify, 1, 100);
  EXPECT_EQ(reply, Bytes{0xA2});
  ASSERT_TRUE(sim->Execute("corrupt 1"));
  // The corrupted byte is the complement of the normal reply: 0xA2 ^ 0xFF is 0x5D. The next
  // request shows that only one reply was affected.
  EXPECT_EQ(host->Ask(identify, 1), Bytes{0x5D});
  EXPECT_EQ(host->Ask(identify, 1), Bytes{0xA2});
  sim->SetRegs(0x10, {7, 8});
  ASSERT_TRUE(sim->Execute("truncate"));
  // The whole reply would be A2 07 08. Asking for three bytes with a short limit proves that the
  // last one is really missing.
  EXPECT_EQ(host->Ask(Frame(0xA2, 4, 0x10, 2), 3, 200), (Bytes{0xA2, 7}));
  // A muted unit acts on what it hears; only its replies are lost, until 'talk'.
  ASSERT_TRUE(sim->Execute("mute"));
  EXPECT_TRUE(host->Ask(Frame(0xA2, 1, 0x10, 9), 1, 150).empty());
  EXPECT_EQ(sim->Reg(0x10), 9);
  ASSERT_TRUE(sim->Execute("talk"));
  EXPECT_EQ(host->Ask(identify, 1), Bytes{0xA2});
}

TEST_F(UpsSimTest, RateGateAnswersOnlyAtTheUnitsRate) {
  Start(10);
  sim->SetRealBaud(2560);
  // The frame is valid for this unit, so the line rate alone decides between silence and an
  // answer.
  const Bytes identify = Frame(0xFF, 0xFE, 0x008E, 1);
  host->SetBaud(2400);
  EXPECT_TRUE(host->Ask(identify, 1, 150).empty());
  host->SetBaud(2560);
  EXPECT_EQ(host->Ask(identify, 1), Bytes{0xAA});
}

TEST_F(UpsSimTest, ScriptRunsStepsInTimeAndRampsDrainARegister) {
  Start(2);
  std::string error;
  ASSERT_TRUE(sim->LoadScript("# battery\n0 set 0x0100 100\n"
                              "50 setbits 0x0010 0x08\n"
                              "50 ramp 0x0100 -10 20 60\n",
                              &error))
      << error;
  // The ramp needs four steps of -10 to go from 100 to 60. Waiting on the register with a generous
  // deadline keeps the test independent of machine load.
  auto end = Clock::now() + std::chrono::seconds(3);
  while (sim->Reg(0x0100) != 60 && Clock::now() < end) usleep(5000);
  EXPECT_EQ(sim->Reg(0x0010), 0x08);
  EXPECT_EQ(sim->Reg(0x0100), 60);  // drained down to the limit, not below
  // Five more ramp intervals of 20 ms, long enough for a ramp that ignored its limit to show.
  usleep(100000);
  EXPECT_EQ(sim->Reg(0x0100), 60);
}

TEST_F(UpsSimTest, RefusesBadCommandsAndScripts) {
  Start(2);
  // Covers an empty line, an unknown verb, a missing value, a bad number, a zero ramp interval, a
  // bad switch word and an event the mode does not know.
  const char* bad[] = {"", "fly away", "set 0x10", "set zz 1", "ramp 1 2 0 3", "pace maybe",
                       "event no-such-event"};
  for (const char* line : bad) {
    std::string error;
    EXPECT_FALSE(sim->Execute(line, &error)) << line;
    EXPECT_FALSE(error.empty()) << line;
  }
  std::string error;
  EXPECT_FALSE(sim->LoadScript("0 set 1 2\nsoon set 1 2\n", &error));
  // Finding the text at position 0 is a prefix test: the message must name the second line, whose
  // time is not a number.
  EXPECT_EQ(error.rfind("line 2:", 0), 0u) << error;
}

TEST_F(UpsSimTest, LogsEveryFrameWithDirectionAndNote) {
  Start(2);
  char path[] = "/tmp/kor-upssim-log-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  ASSERT_TRUE(sim->OpenLog(path));
  host->Ask(Frame(0xFF, 0xFE, 0x0085, 1), 1);
  // Waits until the reply is in the simulator's own record, since receiving the byte on the host
  // does not by itself prove that.
  ASSERT_TRUE(sim->WaitForFrame([](const upssim::Frame& f) { return f.dir == '<'; }, 1000));
  auto frames = sim->Frames();
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(frames[0].dir, '>');
  EXPECT_EQ(frames[0].note, "identify");
  EXPECT_EQ(upssim::Sim::Hex(frames[0].bytes), "FF FE 00 85 01 83");
  FILE* f = fopen(path, "r");
  ASSERT_TRUE(f);
  char line[256] = {};
  ASSERT_TRUE(fgets(line, sizeof line, f));
  fclose(f);
  unlink(path);
  // Searched for inside the line, because a time stamp stands before the direction sign.
  EXPECT_NE(std::string(line).find("> FF FE 00 85 01 83 identify"), std::string::npos) << line;
}

// The program: help, the link it makes, commands on standard input, "quit".
TEST(UpsSimProgram, HelpExplainsRunningByHand) {
  FILE* p = popen(KOR_STAGE_DIR "/upssim --help", "r");
  ASSERT_TRUE(p);
  std::string text;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) text += buf;
  // The output is read to its end first, so the program can finish writing and its exit status
  // reflects its own result.
  EXPECT_EQ(pclose(p), 0);
  for (const char* word : {"--link", "KOR_RS232_DEVICE", "--script", "--log", "silent", "ramp"})
    EXPECT_NE(text.find(word), std::string::npos) << word;
}

TEST(UpsSimProgram, ServesTheLinkAndTakesCommandsOnStandardInput) {
  char dir[] = "/tmp/kor-upssim-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  const std::string link = std::string(dir) + "/ttyS0";
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    // If the child kept this write end, its standard input could never reach end-of-file.
    close(in[1]);
    close(out[0]);
    execl(KOR_STAGE_DIR "/upssim", "upssim", "--family", "5", "--link", link.c_str(), (char*)nullptr);
    // Reached only when execl fails. _exit leaves without flushing buffers or running exit
    // handlers copied from the test process.
    _exit(127);
  }
  close(in[0]);
  // With the parent's copy of the write end closed, fgets sees end-of-file if the program dies,
  // instead of blocking.
  close(out[1]);
  auto cleanup = [&] {
    kill(pid, SIGTERM);
    int status;
    waitpid(pid, &status, 0);
  };
  FILE* replies = fdopen(out[0], "r");
  char line[256] = {};
  ASSERT_TRUE(fgets(line, sizeof line, replies)) << "no PTY line";
  EXPECT_EQ(std::string(line).rfind("PTY /dev/", 0), 0u) << line;
  auto end = Clock::now() + std::chrono::seconds(5);
  while (access(link.c_str(), F_OK) != 0 && Clock::now() < end) usleep(10000);
  {
    Host host(link);
    ASSERT_TRUE(host.ok());
    EXPECT_EQ(host.Ask(Frame(0xFF, 0xFE, 0x0085, 1), 1), Bytes{0xA5});
    const char cmd[] = "set 0x30 0x42\n";
    // One less than the array size, so the terminating zero is not sent as part of the command.
    ASSERT_EQ(write(in[1], cmd, sizeof cmd - 1), static_cast<ssize_t>(sizeof cmd - 1));
    ASSERT_TRUE(fgets(line, sizeof line, replies));
    // Having read this answer, the test knows the register is set before it asks for it over the
    // line.
    EXPECT_STREQ(line, "ok\n");
    EXPECT_EQ(host.Ask(Frame(0xA5, 4, 0x30, 1), 2), (Bytes{0xA5, 0x42}));
  }
  ASSERT_EQ(write(in[1], "quit\n", 5), 5);
  int status = -1;
  end = Clock::now() + std::chrono::seconds(5);
  pid_t done = 0;
  // WNOHANG keeps a program that ignores quit from hanging the test. After five seconds cleanup
  // kills and reaps it, and done stays 0, so the next check fails.
  while (done == 0 && Clock::now() < end) {
    done = waitpid(pid, &status, WNOHANG);
    if (done == 0) usleep(10000);
  }
  if (done == 0) cleanup();
  EXPECT_EQ(done, pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(access(link.c_str(), F_OK), 0) << "link left behind";
  fclose(replies);
  close(in[1]);
  // Removes only an empty directory, so it relies on the program having taken its link away.
  rmdir(dir);
}

}  // namespace
