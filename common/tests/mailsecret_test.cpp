// The mail password file as root stores it in an installation that another user owns
// (the owner's agent must go on reading it).
#include "mailsecret.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "testfiles.h"

namespace {

using korinst::TempDir;
using korinst::WriteFile;

constexpr uid_t kOwner = 65534;

// Whether user uid reads the stored text from the file.
bool ReadsAs(uid_t uid, const std::string& path, const std::string& expected) {
  const pid_t child = fork();
  if (child == 0) {
    if (setgid(uid) != 0 || setuid(uid) != 0) _exit(2);
    std::string stored;
    _exit(mailsecret::ReadFile(path, &stored) == mailsecret::Found::kRead && stored == expected ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(MailSecret, RootsStoreInAnOwnersInstallationKeepsTheFileTheOwners) {
  if (geteuid() != 0) GTEST_SKIP() << "storing as root for another user needs root";
  const struct {
    const char* what;
    uid_t oldOwner;  // 0: no file before
    bool hasOld;
    uid_t expected;
  } cases[] = {
      {"the owner's file replaced", kOwner, true, kOwner},
      {"no file yet", 0, false, kOwner},
      {"root's file replaced", 0, true, 0},
      {"a third user's file replaced", kOwner - 1, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ASSERT_EQ(chmod(dir.dir().c_str(), 0755), 0);
    ASSERT_EQ(chown(dir.dir().c_str(), kOwner, kOwner), 0);
    const std::string path = dir / mailsecret::kFileName;
    if (c.hasOld) {
      WriteFile(path, "b2xk\n");
      ASSERT_EQ(chown(path.c_str(), c.oldOwner, c.oldOwner), 0);
      ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    }
    ASSERT_TRUE(mailsecret::WriteFile(path, "bmV3"));
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, c.expected);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(ReadsAs(kOwner, path, "bmV3"), c.expected == kOwner);
  }
}

}  // namespace
