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
// directory keeps no monitor out.
TEST(UpsDirHold, AnotherUsersLockOfTheDirectoryKeepsNoMonitorOut) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  korinst::TempDir temp;
  const std::string dir = temp.dir() + "000/";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  const pid_t user = fork();
  ASSERT_GE(user, 0);
  if (user == 0) {
    // Held until the test closes its end of `release`.
    close(release[1]);
    close(ready[0]);
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    char byte = 0;
    if (fd >= 0 && setgid(65534) == 0 && setuid(65534) == 0 && flock(fd, LOCK_EX | LOCK_NB) == 0) byte = 1;
    if (write(ready[1], &byte, 1) != 1 || read(release[0], &byte, 1) < 0) _exit(1);
    _exit(0);
  }
  close(release[0]);
  close(ready[1]);
  char locked = 0;
  const bool told = read(ready[0], &locked, 1) == 1;
  close(ready[0]);
  UpsDirHold hold;
  UpsDirHold second;
  std::string error, note;
  const bool taken = hold.Take(dir, &error, &note);
  const bool secondTaken = second.Take(dir, &error, &note);
  close(release[1]);
  waitpid(user, nullptr, 0);
  ASSERT_TRUE(told && locked == 1) << "the ordinary user locks the directory";
  EXPECT_TRUE(taken) << error;
  EXPECT_EQ(note, "");
  EXPECT_FALSE(secondTaken);
  EXPECT_NE(error.find(" holds pwrsrv.lck): it is left to that one"), std::string::npos) << error;
}

}  // namespace
