/*
 * Checks the operating system queries against answers the test controls or reads itself. The
 * distribution text comes from a stub lsb_release on a replaced PATH or from release files under a
 * temporary root, and the kernel text from uname. The root check switches user ids in a forked
 * child, which reports through its exit status.
 */
#include "osinfo.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testfiles.h"

using korinst::ScopedEnv;
using korinst::TempDir;
using korinst::WriteFile;

namespace {

std::string KernelPart() {
  struct utsname uts;
  if (::uname(&uts) != 0) return std::string();
  return std::string(uts.sysname) + " " + uts.release + " in " + uts.machine;
}

TEST(GetOSVersion, TakesTheFirstLineOfLsbReleaseWithoutQuotes) {
  TempDir bin;
  // The stub exits 1 unless its first argument is -drcs, so a match also proves how it was called.
  // The quotes, the trailing blanks and the two further lines must all be gone from the result.
  WriteFile(bin / "lsb_release",
            "#!/bin/sh\n"
            "[ \"$1\" = -drcs ] || exit 1\n"
            "printf '\"Debian GNU/Linux 12 (bookworm)\"  \\n12\\nbookworm\\n'\n");
  ASSERT_EQ(::chmod((bin / "lsb_release").c_str(), 0755), 0);
  ScopedEnv path("PATH", bin.dir().c_str());
  EXPECT_EQ(GetOSVersion(), "Debian GNU/Linux 12 (bookworm) - " + KernelPart());
}

TEST(GetOSVersion, FallsBackToTheFirstReadableReleaseFile) {
  TempDir bin;  // no lsb_release on PATH
  ScopedEnv path("PATH", bin.dir().c_str());
  struct Case {
    std::vector<std::pair<const char*, const char*>> files;
    std::string distribution;
  };
  // Where two files exist, the distribution's own wins over lsb-release. Only the first line
  // counts, trimmed: " 9.1 \nsecond line" gives 9.1. With no file, the " - " goes too.
  const Case cases[] = {
      {{{"debian_version", "12.5\n"}, {"lsb-release", "DISTRIB_ID=Other\n"}},
       "Debian GNU/Linux 12.5 - "},
      {{{"redhat_version", " 9.1 \nsecond line\n"}}, "RedHat Linux 9.1 - "},
      {{{"gentoo-release", "Gentoo Base System release 2.14\n"},
        {"lsb-release", "DISTRIB_ID=Gentoo\n"}},
       "Gentoo Base System release 2.14 - "},
      {{{"lsb-release", "DISTRIB_ID=Some\nDISTRIB_RELEASE=1\n"}}, "DISTRIB_ID=Some - "},
      {{}, ""},
  };
  for (const Case& c : cases) {
    TempDir root;
    ASSERT_EQ(::mkdir((root / "etc").c_str(), 0755), 0);
    for (auto& [name, content] : c.files) WriteFile(root / "etc/" + name, content);
    EXPECT_EQ(GetOSVersionAt(root.dir()),
              c.distribution + KernelPart());
  }
}

TEST(KernelRelease, ReadsMajorAndMinor) {
  struct Case {
    const char* release;
    float version;
  };
  // Major and minor are read as one decimal number, so 3.10 equals 3.1 and compares below 3.2,
  // while 5.15 stays 5.15.
  const Case cases[] = {
      {"4.4.0-210-generic", 4.4f}, {"3.10.0", 3.1f},  {"6", 6.0f},    {"5.15", 5.15f},
      {"2.6.32-754.el6", 2.6f},    {"4.100.1", 4.1f}, {"", 0.0f},     {"6.1.0-18-amd64", 6.1f},
      {nullptr, 0.0f},
  };
  for (const Case& c : cases) {
    EXPECT_FLOAT_EQ(KernelReleaseToVersion(c.release), c.version) << (c.release ? c.release : "null");
  }
}

TEST(GetOSVerInfo, FillsTheRecordFromTheKernel) {
  EXPECT_FALSE(GetOSVerInfo(nullptr));
  OSTypeInfo info{};
  ASSERT_TRUE(GetOSVerInfo(&info));
  struct utsname uts;
  ASSERT_EQ(::uname(&uts), 0);
  EXPECT_EQ(info.type, 12);
  EXPECT_EQ(info.family, 3);
  EXPECT_TRUE(info.unixLike);
  EXPECT_FLOAT_EQ(info.version, KernelReleaseToVersion(uts.release));
  // Rules out a release parsed as 0, which the comparison above would accept on both sides.
  EXPECT_GE(info.version, 2.0f);
  EXPECT_EQ(info.buildNumber, 0.0f);
}

TEST(CurUserIsAdmin, EitherRealOrEffectiveRootCounts) {
  EXPECT_EQ(CurUserIsAdmin(), ::getuid() == 0 || ::geteuid() == 0);
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch user ids";
  // A normal user running a set-user-id root program, then the plain normal user.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // Giving up root cannot be undone, so a child does it. Codes 10 and 12 mean a failed switch, 11
  // and 13 a wrong answer.
  if (pid == 0) {
    if (::setresuid(65534, 0, 0) != 0) ::_exit(10);
    if (!CurUserIsAdmin()) ::_exit(11);
    if (::setresuid(65534, 65534, 65534) != 0) ::_exit(12);
    ::_exit(CurUserIsAdmin() ? 13 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(GetOSLastError, IsTheThreadsErrno) {
  errno = ENOENT;
  EXPECT_EQ(GetOSLastError(), ENOENT);
}

}  // namespace
