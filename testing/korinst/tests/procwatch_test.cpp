// ProcWatch keeps the peaks between its first and last sample and the processor
// time of every thread, ended ones included.
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "korinst.h"
#include "procwatch.h"

namespace {

using namespace korinst;

double ThreadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

TEST(ProcWatch, KeepsThePeakBetweenFirstAndLastSample) {
  // A child holds 64 MiB for a while, then gives it back; the watch sees both.
  int toChild[2], fromChild[2];
  ASSERT_EQ(pipe(toChild), 0);
  ASSERT_EQ(pipe(fromChild), 0);
  const size_t size = 64u << 20;
  const pid_t child = fork();
  if (child == 0) {
    char c;
    void* block = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    std::memset(block, 1, size);
    (void)!write(fromChild[1], "h", 1);
    (void)!read(toChild[0], &c, 1);
    munmap(block, size);
    (void)!write(fromChild[1], "f", 1);
    (void)!read(toChild[0], &c, 1);
    _exit(0);
  }
  ASSERT_GT(child, 0);
  char c;
  ASSERT_EQ(read(fromChild[0], &c, 1), 1);
  ProcWatch watch(child, 10);
  ASSERT_TRUE(WaitUntil([&] { return watch.Samples() >= 3; }, 10000));
  ASSERT_EQ(write(toChild[1], "g", 1), 1);
  ASSERT_EQ(read(fromChild[0], &c, 1), 1);
  const ProcWatch::Summary summary = watch.Stop();
  ASSERT_EQ(write(toChild[1], "e", 1), 1);
  waitpid(child, nullptr, 0);
  for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1]}) close(fd);

  ASSERT_TRUE(summary.first.ok());
  ASSERT_TRUE(summary.last.ok());
  EXPECT_GE(summary.peakRssKb, static_cast<long>(size >> 10) - 1024);
  EXPECT_LT(summary.last.rssKb + (32l << 10), summary.peakRssKb);
  EXPECT_GE(summary.samples, 4);
  EXPECT_EQ(watch.Stop().samples, summary.samples);
}

TEST(ProcWatch, CountsTheCpuOfAThreadThatEndedMeanwhile) {
  ProcWatch watch(getpid(), 1000);
  // A thread that burns 300 ms of its own processor time and ends before Stop.
  std::thread([] {
    const double start = ThreadCpuMs();
    volatile unsigned sink = 0;
    while (ThreadCpuMs() - start < 300) sink = sink + 1;
  }).join();
  const ProcWatch::Summary summary = watch.Stop();
  EXPECT_GE(summary.CpuSeconds(), 0.25);
  EXPECT_GT(summary.CpuShare(), 0.0);
}

TEST(ProcWatch, KeepsTheLastLiveSampleOfAProcessThatEnded) {
  const pid_t child = fork();
  if (child == 0) {
    pause();
    _exit(0);
  }
  ASSERT_GT(child, 0);
  ProcWatch watch(child, 10);
  ASSERT_TRUE(WaitUntil([&] { return watch.Samples() >= 2; }, 10000));
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  const ProcWatch::Summary summary = watch.Stop();
  EXPECT_TRUE(summary.last.ok());
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer may run a thread of its own in the forked child.
  EXPECT_GE(summary.peakThreads, 1);
  EXPECT_LE(summary.peakThreads, 2);
#else
  EXPECT_EQ(summary.peakThreads, 1);
#endif
}

}  // namespace
