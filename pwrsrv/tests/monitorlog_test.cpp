// MonitorLog: which files the monitor writes its record logs to, and the
// history samples it gathers and writes out together.
#include "monitorlog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "testfiles.h"

using korinst::TryReadFile;
using korinst::TempDir;
using korinst::WriteFile;

namespace {

log_struct Sample(int16_t event) {
  log_struct r{};
  r.marker = LOG_STRUCT_MARKER;
  r.version = LOG_STRUCT_VERSION;
  r.event = event;
  return r;
}

// Runs check in a child under an unprivileged user id (root opens and replaces any
// file); its result, or -1 when the child did not end normally.
int AsNobody(const std::function<int()>& check) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(10);
    ::_exit(check());
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(MonitorLog, RefusesWhatIsNoPlainFileOfItsOwn) {
  TempDir dir;
  WriteFile(dir / "plain.rgt", "");
  WriteFile(dir / "target.rgt", "elsewhere");
  ASSERT_EQ(::symlink((dir / "target.rgt").c_str(), (dir / "link.rgt").c_str()), 0);
  ASSERT_EQ(::mkdir((dir / "dir.rgt").c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo.rgt").c_str(), 0644), 0);
  struct Case {
    const char* name;
    const char* refusal;
  } cases[] = {{"missing.rgt", ""},
               {"plain.rgt", ""},
               {"link.rgt", "link simbolico"},
               {"dir.rgt", "diretorio"},
               {"fifo.rgt", "nao e' um arquivo comum"},
               {"nodir/x.rgt", "inacessivel"}};
  WriteFile(dir / "nodir", "a file, so nothing lies below it");
  for (const Case& c : cases) EXPECT_EQ(MonitorLog::Refusal(dir / c.name), c.refusal) << c.name;
}

TEST(MonitorLog, GathersSamplesAndWritesThemOutTogether) {
  TempDir dir;
  std::vector<std::string> reports;
  MonitorLog log(dir / "loghora.rgt", 3, [&](const std::string& text) { reports.push_back(text); });
  log.WriteOut();  // nothing gathered: no file
  EXPECT_FALSE(TryReadFile(dir / "loghora.rgt"));
  for (int16_t e = 1; e <= 4; ++e) log.Gather(100 + e, Sample(e));
  EXPECT_TRUE(log.Pending());
  EXPECT_FALSE(TryReadFile(dir / "loghora.rgt"));
  log.WriteOut();
  EXPECT_FALSE(log.Pending());
  ASSERT_EQ(log.GetFileRegCount(68), 3);
  int32_t t = 0;
  log_struct r;
  ASSERT_TRUE(log.ReadFileReg(0, &t, &r, 68));
  EXPECT_EQ(t, 102);
  EXPECT_EQ(r.event, 2);
  EXPECT_TRUE(reports.empty());
}

// A log that turned into a link is left alone, reported once until it is a
// plain file again; the samples of that time are dropped.
TEST(MonitorLog, ReportsARefusalOnce) {
  TempDir dir;
  std::vector<std::string> reports;
  const std::string path = dir / "logdia.rgt";
  MonitorLog log(path, 3600, [&](const std::string& text) { reports.push_back(text); });
  WriteFile(dir / "target", "elsewhere");
  ASSERT_EQ(::symlink((dir / "target").c_str(), path.c_str()), 0);
  for (int i = 0; i < 3; ++i) {
    log.Gather(100 + i, Sample(1));
    log.WriteOut();
  }
  EXPECT_EQ(*TryReadFile(dir / "target"), "elsewhere");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], "Erro: log ignorado (link simbolico), o monitor segue sem ele: " + path);
  ASSERT_EQ(::unlink(path.c_str()), 0);
  log.Gather(200, Sample(2));
  log.WriteOut();
  EXPECT_EQ(log.GetFileRegCount(68), 1);
  // Usable in between: a link again is reported again.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::symlink((dir / "target").c_str(), path.c_str()), 0);
  log.Gather(300, Sample(3));
  log.WriteOut();
  EXPECT_EQ(reports.size(), 2u);
  EXPECT_EQ(*TryReadFile(dir / "target"), "elsewhere");
}

// The cases of a log that an ordinary user's monitor cannot use, run as such a user: root
// opens and replaces any file, so as root the case runs in a child under an unprivileged
// user id.
class MonitorLogAsUser : public ::testing::Test {
 protected:
  // A log with the given text and mode, in a directory that everyone may enter and only
  // this test's user may write.
  std::string MakeLog(const std::string& name, const std::string& text, mode_t mode) {
    EXPECT_EQ(::chmod(dir_.dir().c_str(), 0755), 0);
    const std::string path = dir_ / name;
    WriteFile(path, text);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }
  // check's result, run as an ordinary user.
  static int AsUser(const std::function<int()>& check) { return ::geteuid() != 0 ? check() : AsNobody(check); }

  TempDir dir_;
};

// A log the monitor cannot open is left as it is.
TEST_F(MonitorLogAsUser, LeavesAFileItCannotOpenAlone) {
  const std::string path = MakeLog("logmes.rgt", "locked", 0);
  auto check = [&]() -> int {
    std::vector<std::string> reports;
    MonitorLog log(path, 3600, [&](const std::string& text) { reports.push_back(text); });
    log.Gather(100, Sample(1));
    log.WriteOut();
    if (reports.size() != 1 ||
        reports[0] != "Erro: log ignorado (sem acesso de leitura e escrita), o monitor segue sem ele: " + path) {
      return 1;
    }
    return log.Usable() ? 2 : 0;
  };
  EXPECT_EQ(AsUser(check), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  EXPECT_EQ(*TryReadFile(path), "locked");
}

// A write-out that fails (here: the directory takes no replacement file) is one line,
// however often it goes on failing.
TEST_F(MonitorLogAsUser, ReportsAFailingWriteOutOnce) {
  const std::string path = MakeLog("loghora.rgt", "", 0666);
  auto check = [&]() -> int {
    std::vector<std::string> reports;
    MonitorLog log(path, 3600, [&](const std::string& text) { reports.push_back(text); });
    for (int16_t i = 0; i < 3; ++i) {
      log.Gather(100 + i, Sample(i));
      log.WriteOut();
    }
    if (reports.size() != 1 || reports[0] != "Erro ao gravar o log (amostras perdidas): " + path) return 1;
    return log.Pending() ? 2 : 0;
  };
  if (::geteuid() != 0 && ::access(dir_.dir().c_str(), W_OK) == 0) GTEST_SKIP() << "the directory stays writable";
  EXPECT_EQ(AsUser(check), 0);
  EXPECT_EQ(*TryReadFile(path), "") << "the log stays as it was";
}

}  // namespace
