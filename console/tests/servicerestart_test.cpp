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

}  // namespace
