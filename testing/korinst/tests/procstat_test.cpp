// The /proc figures follow what the process does, and the record-log reader
// finds each kind of damage.
#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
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

TEST(ProcStat, DescribesEachThreadByIdNameAndState) {
  std::atomic<bool> stop{false};
  std::atomic<pid_t> tid{0};
  std::thread worker([&] {
    pthread_setname_np(pthread_self(), "busy (worker)");
    tid = static_cast<pid_t>(syscall(SYS_gettid));
    while (!stop) std::this_thread::yield();
  });
  while (tid == 0) std::this_thread::yield();
  const std::string text = DescribeThreads(getpid());
  stop = true;
  worker.join();
  // The name keeps its blank and brackets; the state and the processor time follow it.
  EXPECT_NE(text.find(std::to_string(tid.load()) + " busy (worker) "), std::string::npos) << text;
  EXPECT_NE(text.find(std::to_string(getpid()) + " "), std::string::npos) << text;
  EXPECT_NE(text.find(" s wchan "), std::string::npos) << text;
  EXPECT_EQ(DescribeThreads(-1), "");
}

TEST(ProcStat, CpuMeterSeesABusyThread) {
  // The thread spins until it has had 300 ms of processor time, however long a
  // loaded machine takes to lend it that; the meter must account for all of it.
  using Clock = std::chrono::steady_clock;
  CpuMeter meter(getpid());
  const auto begin = Clock::now();
  ASSERT_TRUE(meter.Start());
  timespec start{}, now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
  const auto giveUp = begin + std::chrono::minutes(2);
  double spun = 0;
  while (spun < 0.3 && Clock::now() < giveUp) {
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    spun = static_cast<double>(now.tv_sec - start.tv_sec) + (now.tv_nsec - start.tv_nsec) / 1e9;
  }
  ASSERT_GE(spun, 0.3) << "the thread got no processor time";
  const double share = meter.Sample();
  const double wall = std::chrono::duration<double>(Clock::now() - begin).count();
  ASSERT_GT(share, 0);
  // The meter's interval lies inside [begin, now]: share x wall is at least the time
  // the meter saw used, less a clock tick or two of /proc's rounding.
  EXPECT_GE(share * wall, 0.27) << "share " << share << " over " << wall << " s";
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
