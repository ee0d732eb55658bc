// The search lock: exclusion between lockers, the time limit, and a lock file that stays.
#include "filelocker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "hidenv.h"
#include "installation.h"

namespace hidlink {
namespace {

using hidlinktest::Installation;
using hidlinktest::WaitUntil;

TEST(FileLocker, LockFileLivesInTheLockDirectoryAndStays) {
  Installation inst;
  FileLocker locker;
  EXPECT_EQ(locker.getTmpFilename(), inst.OwnLockFile());
  ASSERT_TRUE(locker.lock(1000));
  EXPECT_TRUE(locker.HoldsFile());
  locker.unLock();
  struct stat st;
  EXPECT_EQ(::stat(inst.OwnLockFile().c_str(), &st), 0)
      << "removing the file could let two holders lock two different files";
}

TEST(FileLocker, RootUsesNoLockFileAnotherUserCouldHold) {
  // Whatever is found in root's place that another user could open or replace is not
  // waited for; the search goes on with the in-process lock only. A file of root's that
  // was left open to others is closed to them again and used.
  if (::geteuid() != 0) GTEST_SKIP() << "root's lock is taken by root's processes only";
  struct Case {
    const char* what;
    void (*prepare)(const Installation& inst, const std::string& file);
    bool usedWithMode0600;
  } cases[] = {
      {"a directory others may write",
       [](const Installation& inst, const std::string&) {
         ASSERT_EQ(::chmod(inst.rootLockDir.c_str(), 01777), 0);
       },
       false},
      {"a file of another user",
       [](const Installation&, const std::string& file) {
         korinst::WriteFile(file, "");
         ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
       },
       false},
      {"root's file open to every user",
       [](const Installation&, const std::string& file) {
         korinst::WriteFile(file, "");
         ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Installation inst;
    const std::string file = inst.rootLockDir + "hidlink.lock";
    c.prepare(inst, file);
    FileLocker locker;
    EXPECT_TRUE(locker.lock(5000));
    EXPECT_EQ(locker.HoldsFile(), c.usedWithMode0600);
    struct stat st {};
    if (c.usedWithMode0600 && ::stat(file.c_str(), &st) == 0) {
      EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
    EXPECT_NE(::lstat((inst.lockDir + "hidlink.lock").c_str(), &st), 0)
        << "root fell back on the shared lock";
  }
}

TEST(FileLocker, SecondLockerWaitsUntilTheFirstReleases) {
  Installation inst;
  FileLocker first;
  ASSERT_TRUE(first.lock(1000));
  std::atomic<bool> done{false}, result{false};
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
}

TEST(FileLocker, GivesUpAfterTheTimeLimitAndHoldsNothing) {
  Installation inst;
  FileLocker first;
  ASSERT_TRUE(first.lock(1000));
  // A locker that gave up before its limit fails the test above, which waits under a
  // two-minute limit; this one shows that the limit ends the wait.
  auto second = std::async(std::launch::async, [] {
    FileLocker locker;
    return locker.lock(500);
  });
  ASSERT_EQ(second.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "a locker without a limit would wait for ever";
  EXPECT_FALSE(second.get());
  first.unLock();
  FileLocker third;
  EXPECT_TRUE(third.lock(1000)) << "a locker that gave up must not keep anything";
}

TEST(FileLocker, DoesNotFollowALinkAtTheLockName) {
  Installation inst;
  const std::string target = inst.Path("elsewhere");
  ASSERT_EQ(::symlink(target.c_str(), inst.OwnLockFile().c_str()), 0);
  FileLocker locker;
  EXPECT_TRUE(locker.lock(1000)) << "a lock file that cannot be used does not stop the search";
  EXPECT_FALSE(locker.HoldsFile());
  struct stat st;
  EXPECT_NE(::stat(target.c_str(), &st), 0) << "the link was followed";
}

TEST(FileLocker, ANewLockFileHasItsModeWhateverTheUmask) {
  // A read-only descriptor is enough for the lock: every ordinary user shares theirs,
  // root's is root's alone, and root's search leaves the shared directory alone.
  const bool root = ::geteuid() == 0;
  for (const mode_t mask : {mode_t{077}, mode_t{0}}) {
    SCOPED_TRACE(mask);
    Installation inst;
    const mode_t old = ::umask(mask);
    FileLocker locker;
    const bool locked = locker.lock(1000);
    ::umask(old);
    ASSERT_TRUE(locked);
    EXPECT_TRUE(locker.HoldsFile());
    struct stat st {};
    ASSERT_EQ(::lstat(inst.OwnLockFile().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, root ? 0600u : 0644u);
    if (root) {
      EXPECT_NE(::lstat((inst.lockDir + "hidlink.lock").c_str(), &st), 0);
    }
  }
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
         korinst::WriteFile(e, "keep");
         ASSERT_EQ(::link(e.c_str(), p.c_str()), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Installation inst;
    const std::string elsewhere = inst.Path("elsewhere");
    c.plant(inst.OwnLockFile(), elsewhere);
    FileLocker locker;
    // Waiting for the planted name to go would use up the ten minutes.
    auto lock = std::async(std::launch::async, [&] { return locker.lock(600000); });
    ASSERT_EQ(lock.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_TRUE(lock.get());
    EXPECT_FALSE(locker.HoldsFile());
    locker.unLock();
    EXPECT_EQ(korinst::TryReadFile(elsewhere).value_or("<none>"),
              std::string(c.what).find("second name") != std::string::npos ? "keep" : "<none>");
  }
}

TEST(FileLocker, TheDefaultPlacesAreASharedStickyDirectoryAndOneOnlyRootWrites) {
  korinst::ScopedEnv noSeam("KOR_HIDLINK_LOCKDIR", nullptr);
  korinst::ScopedEnv noRootSeam("KOR_HIDLINK_ROOTLOCKDIR", nullptr);
  const std::string shared = LockDir(), root = RootLockDir();
  ASSERT_TRUE(shared == "/var/lock/" || shared == "/tmp/") << shared;
  ASSERT_TRUE(root == "/run/" || root == "/var/run/") << root;
  struct stat st {};
  ASSERT_EQ(::stat(shared.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & (S_ISVTX | S_IWOTH), static_cast<mode_t>(S_ISVTX | S_IWOTH));
  ASSERT_EQ(::stat(root.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & (S_IWGRP | S_IWOTH), 0u);
  FileLocker locker;
  EXPECT_EQ(locker.getTmpFilename(), (::geteuid() == 0 ? root : shared) + "hidlink.lock");
}

}  // namespace
}  // namespace hidlink
