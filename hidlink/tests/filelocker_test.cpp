// The search lock: exclusion between lockers, the time limit, and a lock file that stays.
#include "filelocker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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
    result = locker.lock(120000);
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_FALSE(done) << "the second locker went ahead while the first held the lock";
  first.unLock();
  EXPECT_TRUE(WaitUntil([&] { return done.load(); }, 60000));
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
  EXPECT_LT(elapsed, 60000) << "a locker without a limit would wait for ever";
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

TEST(FileLocker, ANewLockFileIsOpenToEveryUserWhateverTheUmask) {
  Installation inst;
  const mode_t old = ::umask(077);
  FileLocker locker;
  const bool locked = locker.lock(1000);
  ::umask(old);
  ASSERT_TRUE(locked);
  EXPECT_TRUE(locker.HoldsFile());
  struct stat st {};
  ASSERT_EQ(::lstat((inst.lockDir + "hidlink.lock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0644u) << "a read-only descriptor is enough for the lock";
}

TEST(FileLocker, AFileThatCannotBeUsedDoesNotHoldTheSearch) {
  // What another user could plant at the lock's name (a link: see above): none is waited
  // for or written; the search goes on with the in-process lock only.
  struct Case {
    const char* what;
    void (*plant)(const std::string& path, const std::string& elsewhere);
  } cases[] = {
      {"a FIFO", [](const std::string& p, const std::string&) { ASSERT_EQ(::mkfifo(p.c_str(), 0666), 0); }},
      {"a directory", [](const std::string& p, const std::string&) { ASSERT_EQ(::mkdir(p.c_str(), 0777), 0); }},
      {"a second name of another file",
       [](const std::string& p, const std::string& e) {
         testfiles::WriteFile(e, "keep");
         ASSERT_EQ(::link(e.c_str(), p.c_str()), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Installation inst;
    const std::string elsewhere = inst.Path("elsewhere");
    c.plant(inst.lockDir + "hidlink.lock", elsewhere);
    FileLocker locker;
    const auto start = Clock::now();
    // Waiting for the planted name to go would use up the ten minutes.
    EXPECT_TRUE(locker.lock(600000));
    EXPECT_LT(MsSince(start), 60000);
    EXPECT_FALSE(locker.HoldsFile());
    locker.unLock();
    EXPECT_EQ(testfiles::ReadFile(elsewhere).value_or("<none>"),
              std::string(c.what).find("second name") != std::string::npos ? "keep" : "<none>");
  }
}

TEST(FileLocker, TheDefaultPlaceIsASharedStickyDirectory) {
  testfiles::ScopedEnv noSeam("KOR_HIDLINK_LOCKDIR", nullptr);
  FileLocker locker;
  const std::string path = locker.getTmpFilename();
  ASSERT_TRUE(path == "/var/lock/hidlink.lock" || path == "/tmp/hidlink.lock") << path;
  struct stat st {};
  ASSERT_EQ(::stat(path.substr(0, path.size() - std::string("hidlink.lock").size()).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & (S_ISVTX | S_IWOTH), static_cast<mode_t>(S_ISVTX | S_IWOTH));
}

}  // namespace
}  // namespace hidlink
