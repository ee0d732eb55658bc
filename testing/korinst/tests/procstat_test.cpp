// The /proc figures follow what the process does, and the record-log reader
// finds each kind of damage.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "procstat.h"
#include "rgtlog.h"

namespace {

using namespace korinst;

TEST(ProcStat, FollowsThreadsDescriptorsAndMemoryOfAProcess) {
  const ProcStat before = ReadProcStat(getpid());
  ASSERT_TRUE(before.ok()) << Describe(before);

  std::atomic<bool> stop{false};
  std::thread worker([&] {
    while (!stop) std::this_thread::yield();
  });
  const int fd = open("/dev/null", O_RDONLY);
  std::vector<char> block(32 << 20, 1);  // touched, so resident
  const ProcStat during = ReadProcStat(getpid());
  stop = true;
  worker.join();
  close(fd);

#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer starts a thread of its own beside the first one the program starts.
  EXPECT_GE(during.threads, before.threads + 1);
  EXPECT_LE(during.threads, before.threads + 2);
#else
  EXPECT_EQ(during.threads, before.threads + 1);
#endif
  EXPECT_EQ(during.fds, before.fds + 1);
  EXPECT_GE(during.rssKb, before.rssKb + 28 * 1024);
  EXPECT_GE(during.cpuSeconds, before.cpuSeconds);
  EXPECT_FALSE(ReadProcStat(-1).ok());
}

TEST(ProcStat, CpuMeterSeesABusyThread) {
  CpuMeter meter(getpid());
  ASSERT_TRUE(meter.Start());
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (std::chrono::steady_clock::now() < until) {
  }
  // A loaded machine may lend this thread less than a whole core.
  EXPECT_GT(meter.Sample(), 0.2);
}

TEST(RgtLog, FindsEachKindOfDamage) {
  const int32_t t = 1700000000;
  const std::string good = MakeRgtEntry(t, 0) + MakeRgtEntry(t, 10) + MakeRgtEntry(t + 5, 11);
  std::string noMarker = good;
  noMarker[72 + 4] = 0;
  struct Case {
    const char* name;
    std::string bytes;
    size_t limit;
    const char* fault;  // part of the expected text, "" for none
  } cases[] = {
      {"whole and in order", good, 3, ""},
      {"empty", "", 3, ""},
      {"torn last entry", good.substr(0, 200), 3, "not a multiple"},
      {"over the limit", good, 2, "more than 2"},
      {"no marker", noMarker, 3, "entry 1: marker 0"},
      {"too old", MakeRgtEntry(t - 100, 0) + good, 4, "outside"},
      {"from the future", good + MakeRgtEntry(t + 1000, 0), 4, "outside"},
      {"back in time", good + MakeRgtEntry(t + 1, 0), 4, "entry 3: date-time 1700000001 before"},
  };
  for (const Case& c : cases) {
    const std::string fault = RgtLogFault(ParseRgtLog(c.bytes), t - 10, t + 100, c.limit);
    if (*c.fault == '\0')
      EXPECT_EQ(fault, "") << c.name;
    else
      EXPECT_NE(fault.find(c.fault), std::string::npos) << c.name << ": " << fault;
  }
  const RgtLog log = ParseRgtLog(good);
  ASSERT_EQ(log.entries.size(), 3u);
  EXPECT_EQ(log.entries[1].event, 10);
  EXPECT_EQ(log.entries[2].time, t + 5);
}

}  // namespace
