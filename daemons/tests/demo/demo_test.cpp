// scripts/demo.sh as a new user runs it, on the build that ctest tests: the
// story it tells (state on mains, mains failure, countdown, event 10), its time
// bound, and that it leaves nothing behind, also after Ctrl-C.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <regex>
#include <string>

#include "korinst.h"

namespace {

using korinst::Alive;
using korinst::ReadFile;
using korinst::WaitUntil;

// The demo in a process group of its own, as a terminal runs a command, with
// TMPDIR pointing into a directory of the test.
class Demo {
 public:
  Demo() {
    mkdir(tmp().c_str(), 0700);
    const std::string out = output();
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      setenv("TMPDIR", tmp().c_str(), 1);
      const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      const int in = open("/dev/null", O_RDONLY);
      dup2(in, 0);
      execl("/bin/bash", "bash", KOR_SOURCE_DIR "/scripts/demo.sh", "--no-build", "--build-dir",
            KOR_BUILD_DIR, static_cast<char*>(nullptr));
      _exit(127);
    }
    setpgid(pid_, pid_);
  }
  ~Demo() {
    if (pid_ > 0 && !ended_) {
      kill(-pid_, SIGKILL);
      korinst::Reap(pid_, 5000);
    }
  }

  std::string output() const { return base_.file("demo.out"); }
  std::string tmp() const { return base_.file("tmp"); }
  std::string text() const { return ReadFile(output()); }
  bool shows(const std::string& what, int ms) const {
    return WaitUntil([&] { return text().find(what) != std::string::npos; }, ms);
  }
  // Ctrl-C at the terminal: SIGINT to the whole foreground group.
  void interrupt() { kill(-pid_, SIGINT); }
  korinst::Outcome wait(int ms) {
    korinst::Outcome outcome = korinst::Reap(pid_, ms);
    ended_ = outcome.status >= 0 || outcome.signal != 0;
    return outcome;
  }
  // The process the demo names in "<what> runs as process N", 0 when none.
  pid_t named(const std::string& what) const {
    std::smatch m;
    const std::string all = text();
    if (!std::regex_search(all, m, std::regex(what + " runs as process ([0-9]+)"))) return 0;
    return std::atoi(m[1].str().c_str());
  }
  // Entries the demo left in its temporary directory base.
  int leftovers() const {
    int n = 0;
    if (DIR* dir = opendir(tmp().c_str())) {
      while (dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") ++n;
      }
      closedir(dir);
    }
    return n;
  }

 private:
  korinst::Installation base_;
  pid_t pid_ = -1;
  bool ended_ = false;
};

// Collects an ended process that was left to this test process as its reaper, so
// that no process of that name outlives the test, not even a zombie.
void Collect(pid_t pid) {
  WaitUntil([&] {
    waitpid(pid, nullptr, WNOHANG);
    return access(("/proc/" + std::to_string(pid)).c_str(), F_OK) != 0;
  }, 10000);
}

int CountOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(Demo, TellsTheStoryWithinItsBoundAndCleansUp) {
  Demo demo;
  const korinst::Outcome outcome = demo.wait(120000);
  const std::string text = demo.text();
  ASSERT_EQ(outcome.status, 0) << text;
  EXPECT_GE(CountOf(text, " on mains "), 2) << text;
  EXPECT_GE(CountOf(text, " on battery "), 3) << text;
  EXPECT_TRUE(std::regex_search(text, std::regex("countdown: OPBAT 29[0-9] s"))) << text;
  EXPECT_NE(text.find("event 10  mains failure"), std::string::npos) << text;
  EXPECT_NE(text.find("The monitor stopped in order and let the UPS go."), std::string::npos) << text;
  // What it shows of the monitor's log are the lines an administrator reads, not its steps.
  const size_t excerpt = text.find("Last lines of the monitor's log");
  ASSERT_NE(excerpt, std::string::npos) << text;
  const size_t removed = text.find("Removed ", excerpt);
  const std::string tail = text.substr(excerpt, removed == std::string::npos ? removed : removed - excerpt);
  for (const char* step : {"UpsDL::", "LogClass::", "MonTimer::", "LimitTimer::", "this::"})
    EXPECT_EQ(tail.find(step), std::string::npos) << step << " in\n" << tail;
  for (const char* what : {"korsrv", "upssim"}) {
    const pid_t pid = demo.named(what);
    EXPECT_NE(pid, 0) << what;
    EXPECT_FALSE(Alive(pid)) << what;
    Collect(pid);
  }
  EXPECT_EQ(demo.leftovers(), 0);
}

TEST(Demo, CtrlCStopsEverythingAndRemovesWhatItMade) {
  Demo demo;
  ASSERT_TRUE(demo.shows(" on mains ", 90000)) << demo.text();
  const pid_t korsrv = demo.named("korsrv");
  const pid_t upssim = demo.named("upssim");
  ASSERT_TRUE(Alive(korsrv));
  demo.interrupt();
  const korinst::Outcome outcome = demo.wait(30000);
  EXPECT_EQ(outcome.status, 130) << demo.text();
  EXPECT_TRUE(WaitUntil([&] { return !Alive(korsrv) && !Alive(upssim); }, 10000));
  Collect(korsrv);
  EXPECT_NE(demo.text().find("Interrupted."), std::string::npos) << demo.text();
  EXPECT_EQ(demo.leftovers(), 0) << demo.text();
}

// On a terminal the demo shows the text-mode monitor: run under tmux, the screen
// shows the UPS on battery with its countdown, ESC leaves it, and the demo ends.
TEST(Demo, OnATerminalTheTextModeMonitorShowsTheMainsFailure) {
  korinst::Installation base;
  const std::string tmp = base.file("tmp");
  mkdir(tmp.c_str(), 0700);
  const std::string socket = base.file("tmux.sock");
  const std::string status = base.file("status");
  const auto tmux = [&](const std::string& args, const std::string& out = "/dev/null") {
    return std::system(("tmux -S " + socket + " -f /dev/null " + args + " >" + out + " 2>/dev/null").c_str());
  };
  const auto screen = [&] {
    const std::string pane = base.file("pane");
    tmux("capture-pane -p -t demo", pane);
    return ReadFile(pane);
  };
  const std::string command = "env TMPDIR=" + tmp + " bash " KOR_SOURCE_DIR "/scripts/demo.sh --no-build --build-dir " KOR_BUILD_DIR "; echo $? > " + status + "; sleep 600";
  ASSERT_EQ(tmux("new-session -d -s demo -x 100 -y 30 '" + command + "'"), 0);
  struct Stop {
    std::function<void()> f;
    ~Stop() { f(); }
  } stop{[&] { tmux("kill-server"); }};
  EXPECT_TRUE(WaitUntil([&] {
    const std::string text = screen();
    return text.find("Modo Bateria") != std::string::npos && text.find("Cont.Regress: 00:0") != std::string::npos;
  }, 90000)) << screen();
  tmux("send-keys -t demo Escape");
  ASSERT_TRUE(WaitUntil([&] { return !ReadFile(status).empty(); }, 60000)) << screen();
  EXPECT_EQ(ReadFile(status), "0\n") << screen();
  EXPECT_NE(screen().find("event 10  mains failure"), std::string::npos) << screen();
}

}  // namespace
