// The search lock: exclusion between lockers, the time limit, and a lock file that stays.
#include "filelocker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "installation.h"

namespace hidlink {
namespace {

using hidlinktest::Installation;
using hidlinktest::MsSince;
using hidlinktest::WaitUntil;
using Clock = std::chrono::steady_clock;

TEST(FileLocker, LockFileLivesInTheLockDirectoryAndStays) {
  Installation inst;
  FileLocker locker;
  EXPECT_EQ(locker.getTmpFilename(), inst.lockDir + "hidlink.lock");
  ASSERT_TRUE(locker.lock(1000));
  EXPECT_TRUE(locker.HoldsFile());
  locker.unLock();
  struct stat st;
  EXPECT_EQ(::stat((inst.lockDir + "hidlink.lock").c_str(), &st), 0)
      << "removing the file could let two holders lock two different files";
}

TEST(FileLocker, SecondLockerWaitsUntilTheFirstReleases) {
  Installation inst;
  FileLocker first;
  ASSERT_TRUE(first.lock(1000));
  std::atomic<bool> done{false}, result{false};
  const auto start = Clock::now();
  std::thread second([&] {
    FileLocker locker;
    result = locker.lock(10000);
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_FALSE(done) << "the second locker went ahead while the first held the lock";
  first.unLock();
  EXPECT_TRUE(WaitUntil([&] { return done.load(); }, 5000));
  second.join();
  EXPECT_TRUE(result);
  EXPECT_GE(MsSince(start), 400);
}

TEST(FileLocker, GivesUpAfterTheTimeLimitAndHoldsNothing) {
  Installation inst;
  FileLocker first;
  ASSERT_TRUE(first.lock(1000));
  std::atomic<bool> result{true};
  int64_t elapsed = 0;
  std::thread second([&] {
    FileLocker locker;
    const auto start = Clock::now();
    result = locker.lock(500);
    elapsed = MsSince(start);
  });
  second.join();
  EXPECT_FALSE(result);
  EXPECT_GE(elapsed, 500);
  EXPECT_LT(elapsed, 5000);
  first.unLock();
  FileLocker third;
  EXPECT_TRUE(third.lock(1000)) << "a locker that gave up must not keep anything";
}

TEST(FileLocker, DoesNotFollowALinkAtTheLockName) {
  Installation inst;
  const std::string target = inst.Path("elsewhere");
  ASSERT_EQ(::symlink(target.c_str(), (inst.lockDir + "hidlink.lock").c_str()), 0);
  FileLocker locker;
  EXPECT_TRUE(locker.lock(1000)) << "a lock file that cannot be used does not stop the search";
  EXPECT_FALSE(locker.HoldsFile());
  struct stat st;
  EXPECT_NE(::stat(target.c_str(), &st), 0) << "the link was followed";
}

}  // namespace
}  // namespace hidlink
