// The monitor's hold of its UPS directory: one holder at a time, named to the others,
// also where the directory takes no write (a read-only or full file system), where the
// directory's own lock holds it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "brokenmedium.h"
#include "korinst.h"
#include "upsdirhold.h"
#include "userdirlock.h"

namespace {

// Two holds in turn on dir, as two monitors would take it: "<taken>|<note>|<taken>|<error>".
std::string TwoHolds(const std::string& dir) {
  UpsDirHold first;
  UpsDirHold second;
  std::string error;
  std::string note;
  std::string text = first.Take(dir, &error, &note) ? "1|" + note + "|" : "0|" + error + "|";
  text += second.Take(dir, &error, &note) ? "1|" + note : "0|" + error;
  return text + "|pid " + std::to_string(getpid());
}

TEST(UpsDirHold, OneHolderNamedToTheOthersWhetherOrNotTheDirectoryTakesWrites) {
  korinst::TempDir temp;
  const std::string dir = temp.dir() + "000/";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  const std::string refused = "0|the UPS directory " + dir + " is in use by another monitor (process ";
  const std::string pid = "|pid " + std::to_string(getpid());
  EXPECT_EQ(TwoHolds(dir), "1||" + refused + std::to_string(getpid()) + " holds pwrsrv.lck): it is left to that one" + pid);
  UpsDirHold again;
  std::string error, note;
  EXPECT_TRUE(again.Take(dir, &error, &note)) << "a hold let go is free";

  struct Case {
    korinst::Medium medium;
    const char* held;  // what the second finds held
  } cases[] = {{korinst::Medium::kReadOnly, "a lock of the directory itself"}, {korinst::Medium::kFull, "pwrsrv.lck"}};
  again.Release();
  // A first start there: no pwrsrv.lck yet (one written before keeps its page of a full
  // file system, so its process id can be written again).
  ASSERT_EQ(unlink((dir + "pwrsrv.lck").c_str()), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(korinst::MediumName(c.medium));
    const std::string text = korinst::InMedium(c.medium, temp.dir() + "000", [&] { return TwoHolds(dir); });
    if (text.rfind("SKIP: ", 0) == 0) GTEST_SKIP() << text;
    const std::string child = text.substr(text.rfind("|pid ") + 5);
    EXPECT_EQ(text.rfind("1|the UPS directory " + dir + " is held by a lock of the directory itself (", 0), 0u) << text;
    EXPECT_NE(text.find("); still one monitor writes it|" + refused + child + " holds " + c.held + "): it is left to that one|pid "),
              std::string::npos)
        << text;
  }
}

// Anyone who may read a UPS directory may lock it: an ordinary user's lock of the
// directory keeps no monitor out, held by the user's process or handed down by one that
// has ended (the system's list of locks then names a process that is gone). The hold
// says what it found; the file's lock still keeps a second monitor out.
TEST(UpsDirHold, AnotherUsersLockOfTheDirectoryKeepsNoMonitorOut) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  for (const bool orphaned : {false, true}) {
    SCOPED_TRACE(orphaned ? "handed down by a process that has ended" : "held by the user's process");
    korinst::TempDir temp;
    const std::string dir = temp.dir() + "000/";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    korinst::UserDirLock user(dir, orphaned);
    ASSERT_TRUE(user.Locked()) << "the ordinary user locks the directory";
    const std::string taker = "process " + std::to_string(user.Taker());
    const std::string found = orphaned ? "a process that cannot be named (" + taker + ", which took the lock, has ended)"
                                       : taker + " of user 65534";
    UpsDirHold hold;
    UpsDirHold second;
    std::string error, note;
    EXPECT_TRUE(hold.Take(dir, &error, &note)) << error;
    EXPECT_EQ(note, "the UPS directory " + dir + " is also locked by " + found +
                        ", which no monitor is shown to hold: it is monitored all the same");
    EXPECT_FALSE(second.Take(dir, &error, &note));
    EXPECT_NE(error.find(" is in use by another monitor (process " + std::to_string(getpid()) +
                         " holds pwrsrv.lck): it is left to that one"),
              std::string::npos)
        << error;
  }
}

}  // namespace
