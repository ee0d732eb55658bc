// The configurator's restart runner: the script's words are kept, nothing waits
// for what the script left running, and a restart counts only once the monitor
// answers.
#include "servicerestart.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "console_helper.h"
#include "korinst.h"

namespace {

// Runs the restart runner against small shell scripts and checks the captured lines, the exit
// status and the verdict on the restart; ReasonRows is tested apart, without files. Each fixture
// test gets its own temporary directory, where Script writes an executable korsrv.sh. A script
// that leaves a process behind must write its id to left.pid, from which TearDown ends it before
// deleting the directory.
class ServiceRestartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/kor-restart-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    dir_ = std::string(dir) + "/";
  }
  void TearDown() override {
    // The background process the script left, started by this test.
    const pid_t left = std::atoi(contest::ReadFile(dir_ + "left.pid").c_str());
    // atoi gives 0 for text without a number, and kill with process id 0 would signal the test's
    // own process group.
    if (left > 0) kill(left, SIGTERM);
    std::system(("rm -rf " + dir_).c_str());
  }

  std::string Script(const std::string& body) {
    const std::string path = dir_ + "korsrv.sh";
    contest::WriteFile(path, "#!/bin/sh\n" + body);
    chmod(path.c_str(), 0755);
    return path;
  }

  std::string dir_;
};

TEST_F(ServiceRestartTest, KeepsTheWordsWithoutWaitingForWhatTheProgramLeftRunning) {
  // Like a daemon, the background process keeps the script's output open.
  const std::string script =
      Script("echo \"restart: $1\"\necho 'pwrsrv: the reason.' >&2\nsleep 300 &\necho $! > " + dir_ +
             "left.pid\nexit 3\n");
  std::vector<std::string> lines;
  // The sleep inherits the script's output, so a runner reading until end of file would hang for
  // up to 300 s. It must return on the script's own end, with its status 3 and the lines of both
  // output streams.
  EXPECT_EQ(servicerestart::RunCaptured({script, "restart"}, &lines), 3);
  EXPECT_EQ(lines, (std::vector<std::string>{"restart: restart", "pwrsrv: the reason."}));
  const pid_t left = std::atoi(contest::ReadFile(dir_ + "left.pid").c_str());
  ASSERT_GT(left, 0);
  EXPECT_EQ(kill(left, 0), 0) << "still running when the runner returned";
}

TEST_F(ServiceRestartTest, ARestartCountsOnlyWhenTheMonitorAnswers) {
  const int port = korinst::FreePort();
  ASSERT_GT(port, 0);
  struct Case {
    const char* body;
    std::vector<std::string> lines;
  };
  // A failing script leaves only its own words. After status 0 the port is tried as well, and
  // since nothing answers there, a line naming it is added and the restart still does not count.
  const Case cases[] = {
      {"echo 'korsrv did not start (exit status 1).' >&2\nexit 1\n", {"korsrv did not start (exit status 1)."}},
      {"echo 'korsrv started.'\nexit 0\n",
       {"korsrv started.", "O monitor nao responde na porta TCP " + std::to_string(port) + "."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const servicerestart::Outcome outcome = servicerestart::Restart(Script(c.body), port, 300);
    EXPECT_FALSE(outcome.restarted);
    EXPECT_EQ(outcome.lines, c.lines);
  }
  const servicerestart::Outcome missing = servicerestart::Restart(dir_ + "none.sh", port, 300);
  EXPECT_FALSE(missing.restarted);
  EXPECT_EQ(missing.lines, (std::vector<std::string>{dir_ + "none.sh nao pode ser executado."}));
}

// The reason on the configurator's screen: whole lines, wrapped, the last ones that fit.
TEST(ReasonRows, WrapsEachLineWholeAndKeepsTheLastLinesThatFit) {
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    size_t width, maxRows;
    std::vector<std::string> rows;
    size_t first;
  };
  const std::string reason =
      "pwrsrv: the request port 4375 of /tmp/korconsAbCdEf/inst/000/ cannot be opened (Address already in use).";
  // The reason breaks after "be" at 71 characters, because "opened" would make 78, over the width
  // of 76. The accented word has 6 bytes but 4 characters, so it fills a row of 4. With three
  // rows, "third" takes one and "second line" two; "first" no longer fits, so the index of the
  // first line kept is 1.
  const Case cases[] = {
      {"short lines as they are", {"one", "two"}, 10, 8, {"one", "two"}, 0},
      {"the port's reason, whole in two rows",
       {reason},
       76,
       8,
       {"pwrsrv: the request port 4375 of /tmp/korconsAbCdEf/inst/000/ cannot be", "opened (Address already in use)."},
       0},
      {"at the last blank of the row", {"aaa bbb ccc"}, 8, 8, {"aaa bbb", "ccc"}, 0},
      {"a blank right after a full row", {"aaa bbb ccc"}, 7, 8, {"aaa bbb", "ccc"}, 0},
      {"a word longer than the row is cut at the width", {"abcdefghij k"}, 4, 8, {"abcd", "efgh", "ij k"}, 0},
      {"characters, not bytes", {"a\xC3\xA7\xC3\xA3o n\xC3\xA3o"}, 4, 8, {"a\xC3\xA7\xC3\xA3o", "n\xC3\xA3o"}, 0},
      {"the last lines whose rows fit", {"first", "second line", "third"}, 6, 3, {"second", "line", "third"}, 1},
      {"one line longer than the rows keeps its beginning", {"aa bb cc dd"}, 2, 3, {"aa", "bb", "cc"}, 0},
      {"nothing", {}, 10, 8, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A value no case expects, so ReasonRows must set the index itself, even for an empty list.
    size_t first = 99;
    EXPECT_EQ(servicerestart::ReasonRows(c.lines, c.width, c.maxRows, &first), c.rows);
    EXPECT_EQ(first, c.first);
  }
}

}  // namespace
