// Services and processes through KorCfgDL: fake init scripts in directories
// that KOR_INIT_DIRS names, renamed child processes, and copies of a probe
// program for AlreadyRunning.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "lockholder.h"
#include "testfiles.h"
#include "bound_helper.h"
#include "svcmanager.h"

namespace kortest {
namespace {

using namespace std::chrono_literals;

// Daemons of the fake scripts outlive the script's shell; this process adopts
// and reaps them, so none lingers as a zombie that a process snapshot lists.
class ReapOrphans : public ::testing::Environment {
 public:
  void SetUp() override { ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); }
};
const auto* const kReaper = ::testing::AddGlobalTestEnvironment(new ReapOrphans);

bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    if (cond()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
}

bool ProcessNamed(const std::string& name) {
  ProcManager procs;
  return procs.IsRunning(name.c_str());
}

class Services : public KorCfgBoundTest {
 protected:
  void SetUp() override {
    KorCfgBoundTest::SetUp();
    // Command names are cut to 15 characters; unique per test process.
    name_ = "ksv" + std::to_string(::getpid());
    initDir_ = inst() + "init.d/";
    std::filesystem::create_directories(initDir_);
    ::setenv("KOR_INIT_DIRS", initDir_.c_str(), 1);
  }
  void TearDown() override {
    // Whatever a failed test left running: the daemon its script started, by the pid the
    // script wrote, and only while that process still carries the daemon's name.
    std::ifstream pidFile(inst() + "pid");
    pid_t pid = 0;
    if (pidFile >> pid && pid > 1) {
      std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
      std::string name;
      if (std::getline(comm, name) && name == name_.substr(0, 15)) ::kill(pid, SIGKILL);
    }
    ::unsetenv("KOR_INIT_DIRS");
    KorCfgBoundTest::TearDown();
  }

  // A script whose "start" and "restart" leave a daemon of the service's name
  // (sleep behind a link of that name) and whose "stop" ends it.
  void AddScript(bool stopWorks = true) {
    const std::string daemon = "'" + inst() + name_ + "'";
    const std::string pid = "'" + inst() + "pid'";
    std::string s = "#!/bin/sh\ncase \"$1\" in\n";
    s += "  start|restart)\n    [ -f " + pid + " ] && kill $(cat " + pid + ") 2>/dev/null\n";
    s += "    ln -sf /bin/sleep " + daemon + "\n";
    s += "    " + daemon + " 100000 </dev/null >/dev/null 2>&1 &\n    echo $! > " + pid + " ;;\n";
    s += stopWorks ? "  stop)\n    kill $(cat " + pid + ") ;;\nesac\n" : "  stop)\n    : ;;\nesac\n";
    WriteFile(Script(), s);
    ::chmod(Script().c_str(), 0755);
  }
  std::string Script() const { return initDir_ + name_; }

  std::string name_;
  std::string initDir_;
};

TEST_F(Services, StartStopAndRestartThroughTheScript) {
  AddScript();
  void* svc = dl.OpenSvcManager();
  ASSERT_NE(svc, nullptr);
  int running = -1, automatic = -1;
  ASSERT_EQ(dl.GetSvcStatus(svc, name_.c_str(), &running, &automatic), 1);
  EXPECT_EQ(running, 0);
  EXPECT_EQ(automatic, 0);

  EXPECT_EQ(dl.SvcStart(svc, name_.c_str()), 1);
  ASSERT_EQ(dl.GetSvcStatus(svc, name_.c_str(), &running, nullptr), 1);
  EXPECT_EQ(running, 1);
  EXPECT_EQ(dl.SvcRestart(svc, name_.c_str()), 1);
  EXPECT_EQ(dl.SvcStop(svc, name_.c_str()), 1);
  EXPECT_TRUE(WaitUntil([&] { return !ProcessNamed(name_); }));
  ASSERT_EQ(dl.GetSvcStatus(svc, name_.c_str(), &running, nullptr), 1);
  EXPECT_EQ(running, 0);
  // Restart is only for a service seen running.
  EXPECT_EQ(dl.SvcRestart(svc, name_.c_str()), 0);
  EXPECT_EQ(dl.CloseSvcManager(svc), 1);
}

TEST_F(Services, AStopThatLeavesTheServiceRunningFails) {
  // The script's stop ends nothing: the service still runs, so the stop did not work.
  AddScript(false);
  void* svc = dl.OpenSvcManager();
  ASSERT_NE(svc, nullptr);
  ASSERT_EQ(dl.SvcStart(svc, name_.c_str()), 1);
  EXPECT_EQ(dl.SvcStop(svc, name_.c_str()), 0);
  int running = 0;
  ASSERT_EQ(dl.GetSvcStatus(svc, name_.c_str(), &running, nullptr), 1);
  EXPECT_EQ(running, 1);
  EXPECT_TRUE(ProcessNamed(name_)) << "a process that only carries the name is not signalled";
  EXPECT_EQ(dl.CloseSvcManager(svc), 1);
}

TEST_F(Services, AutomaticFlagLivesInTheHandleUntilTheListIsRebuilt) {
  AddScript();
  void* svc = dl.OpenSvcManager();
  ASSERT_NE(svc, nullptr);
  EXPECT_EQ(dl.SetSvcAuto(svc, name_.c_str(), 1), 1);
  int automatic = -1;
  ASSERT_EQ(dl.GetSvcStatus(svc, name_.c_str(), nullptr, &automatic), 1);
  EXPECT_EQ(automatic, 0);  // rebuilt from disk: the script is not in the local rc directory
  EXPECT_EQ(dl.SetSvcAuto(svc, "unknown", 1), 0);
  dl.CloseSvcManager(svc);
}

TEST_F(Services, RemovedScriptAndUnknownNames) {
  AddScript();
  void* svc = dl.OpenSvcManager();
  ASSERT_NE(svc, nullptr);
  EXPECT_EQ(dl.SvcStart(svc, "unknown"), 0);
  EXPECT_EQ(dl.SvcStop(svc, nullptr), 0);
  EXPECT_EQ(dl.GetSvcStatus(svc, nullptr, nullptr, nullptr), 0);
  WriteFile(initDir_ + "other", "#!/bin/sh\n");
  std::filesystem::remove(Script());
  int running = 7;
  EXPECT_EQ(dl.GetSvcStatus(svc, name_.c_str(), &running, nullptr), 0);
  EXPECT_EQ(running, 7);
  EXPECT_EQ(dl.GetSvcStatus(nullptr, "other", nullptr, nullptr), 0);
  EXPECT_EQ(dl.CloseSvcManager(nullptr), 0);
  dl.CloseSvcManager(svc);
}

TEST_F(Services, NoScriptDirectoryGivesNoHandle) {
  for (const char* dirs : {":", "/nonexistent/a:/nonexistent/b:/nonexistent/c"}) {
    SCOPED_TRACE(dirs);
    ::setenv("KOR_INIT_DIRS", dirs, 1);
    EXPECT_EQ(dl.OpenSvcManager(), nullptr);
  }
  ::setenv("KOR_INIT_DIRS", initDir_.c_str(), 1);  // exists, but holds no script
  EXPECT_EQ(dl.OpenSvcManager(), nullptr);
}

class Processes : public KorCfgBoundTest {};

TEST_F(Processes, FindByNameButEndOnlyThisInstallationsDaemon) {
  const std::string name = "kpr" + std::to_string(::getpid());
  // The installation's program (a copy of sleep) holding its lock file, and a program of
  // the same name elsewhere (sleep behind a link), as another installation's would be.
  const std::string lockDir = Path("lock/");
  std::filesystem::create_directories(lockDir);
  std::filesystem::create_directories(Path("other"));
  std::filesystem::copy_file("/bin/sleep", Path(name));
  std::filesystem::create_symlink("/bin/sleep", Path("other/" + name));
  korinst::ScopedEnv lock("KOR_LOCK_DIR", lockDir.c_str());
  const pid_t impostor = korinst::StartLockHolder(Path("other/" + name), name, "");
  int running = -1;
  EXPECT_TRUE(WaitUntil([&] { return dl.GetProcStatus(name.c_str(), &running) == 1 && running == 1; }));
  EXPECT_EQ(dl.KillProc(name.c_str()), 0) << "no lock file: nothing ends";
  const pid_t ours = korinst::StartLockHolder(Path(name), name, lockDir + name);
  // A path of several parts names the program by its last part.
  EXPECT_EQ(dl.KillProc(("/usr/bin/" + name).c_str()), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(ours, &status, 0), ours);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(::waitpid(impostor, &status, WNOHANG), 0) << "the other program of the name lives";
  ASSERT_EQ(dl.GetProcStatus(name.c_str(), &running), 1);
  EXPECT_EQ(running, 1);
  // The lock file is read by its first line: an old line after the process id does not
  // hide the daemon.
  const pid_t again = korinst::StartLockHolder(Path(name), name, lockDir + name);
  std::ofstream(lockDir + name, std::ios::app) << "4\n";
  EXPECT_EQ(dl.KillProc(name.c_str()), 1);
  ASSERT_EQ(::waitpid(again, &status, 0), again);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(dl.KillProc(name.c_str()), 0);
  EXPECT_EQ(dl.KillProc(nullptr), 0);
  EXPECT_EQ(dl.GetProcStatus(nullptr, &running), 0);
  EXPECT_EQ(dl.GetProcStatus(name.c_str(), nullptr), 1);
  ::kill(impostor, SIGKILL);
  ::waitpid(impostor, nullptr, 0);
}

TEST_F(Processes, NewProcessesAreStartedAndNotWaitedFor) {
  const std::string mark = inst() + "started";
  EXPECT_EQ(dl.CreateNewProc(("touch '" + mark + "'").c_str(), 100000), 1);
  EXPECT_TRUE(WaitUntil([&] { return FileExists(mark); }));
  EXPECT_EQ(dl.CreateNewProc("/nonexistent/command --flag", 0), 1);
  EXPECT_EQ(dl.CreateNewProc(nullptr, 0), 0);
  EXPECT_EQ(dl.GetProcAuto("korsrv", nullptr), 0);
  EXPECT_EQ(dl.SetProcAuto("korsrv", 1), 0);
}

// Copies of the probe program under one unique name see each other.
class AlreadyRunning : public KorCfgTest {
 protected:
  void TearDown() override {
    // Probes of a failed test: none outlives it.
    for (pid_t pid : started_) {
      if (::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
    }
    KorCfgTest::TearDown();
  }

  struct Probe {
    pid_t pid;
    std::string result;
  };
  Probe Start(const std::string& program, int n) {
    Probe p{-1, inst() + "result" + std::to_string(n)};
    const std::string lib = inst() + "korcfg.so", go = inst() + "go", end = inst() + "end";
    p.pid = ::fork();
    if (p.pid > 0) started_.push_back(p.pid);
    if (p.pid == 0) {
      ::execl(program.c_str(), program.c_str(), lib.c_str(), go.c_str(), p.result.c_str(),
              end.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return p;
  }
  std::string Result(const Probe& p) {
    for (int i = 0; i < 1000 && !FileExists(p.result); ++i) std::this_thread::sleep_for(20ms);
    return ReadFile(p.result);
  }
  // Reaps the probe itself (WaitUntil would reap it unseen); true when it ended well.
  bool Ended(const Probe& p) {
    int status = 0;
    for (int i = 0; i < 1000; ++i) {  // 20 s at most
      if (::waitpid(p.pid, &status, WNOHANG) == p.pid) {
        started_.erase(std::find(started_.begin(), started_.end(), p.pid));
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  std::string Program() {
    const std::string program = inst() + "kar" + std::to_string(::getpid());
    std::filesystem::copy_file(KOR_ALREADYRUNNING_PROBE, program);
    ::chmod(program.c_str(), 0755);
    return program;
  }

  std::vector<pid_t> started_;
};

TEST_F(AlreadyRunning, OneInstanceIsAlone) {
  const std::string program = Program();
  WriteFile(inst() + "go", "");
  WriteFile(inst() + "end", "");
  Probe p = Start(program, 1);
  ASSERT_GT(p.pid, 0);
  EXPECT_EQ(Result(p), "0");
  EXPECT_TRUE(Ended(p));
}

TEST_F(AlreadyRunning, TwoInstancesSeeEachOther) {
  const std::string program = Program();
  Probe a = Start(program, 1);
  Probe b = Start(program, 2);
  ASSERT_GT(a.pid, 0);
  ASSERT_GT(b.pid, 0);
  WriteFile(inst() + "go", "");
  EXPECT_EQ(Result(a), "1");
  EXPECT_EQ(Result(b), "1");
  WriteFile(inst() + "end", "");
  EXPECT_TRUE(Ended(a));
  EXPECT_TRUE(Ended(b));
}

}  // namespace
}  // namespace kortest
