/*
 * Checks process snapshots, program launches and service control against real child processes.
 * Temporary directories, fake init scripts and a fake ps take the place of the system's own,
 * reached through environment variables such as PATH and KOR_LOCK_DIR. These belong to the whole
 * process, as do the children to be reaped, so the tests must run one after another. Most process
 * and service names carry this run's pid, because a service can be found by process name alone.
 * For a daemon of the installation the lock file decides instead, and the OwnDaemon tests set real
 * daemons against impostors of the same name.
 */
#include "svcmanager.h"

#include "lockfile.h"
#include "lockholder.h"
#include "strutils.h"
#include "testfiles.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Orphans (the daemons that fake init scripts leave behind, the commands CreateNew
// starts) are adopted and reaped by this process, so none lingers as a zombie that a
// later process snapshot would still list.
class ReapOrphans : public ::testing::Environment {
 public:
  // As a subreaper this process becomes the parent of orphaned descendants in place of init, so
  // waitpid can collect them here.
  void SetUp() override { prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); }
};
// Registered while statics are initialised, before the tests run. GoogleTest takes ownership of
// the object; the pointer only gives the call a place at namespace scope.
const auto* const kReaper = ::testing::AddGlobalTestEnvironment(new ReapOrphans);

// Collects any ended child, also one that a test forked itself, whose exit status is then gone.
// The loop stops at 0 (children remain, none has ended) and at -1 (no children).
void ReapEnded() {
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

// Polls cond (reaping ended children in between) until it holds or the limit passes.
bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
  // The condition is tested before the time, so it gets at least one try, and one more after the
  // last sleep. The steady clock keeps the limit right when the system time is changed.
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    ReapEnded();
    if (cond()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
}

using korinst::ReadFile;
using korinst::ScopedEnv;
using korinst::TempDir;
using korinst::WriteFile;

// The returned path ends in a slash, so callers append file names directly.
std::string MakeDir(const TempDir& dir, const std::string& name) {
  mkdir((dir / name).c_str(), 0755);
  return dir / name + "/";
}

// Takes a fresh snapshot on each call, because an existing one does not follow processes that
// start or end later.
bool ProcessNamed(const std::string& name) {
  ProcManager procs;
  return procs.IsRunning(name.c_str());
}

// A fake init script whose "start" leaves a daemon named like the service behind (a
// sleep started through a link of that name) and whose "stop" ends it through its pid
// file. Every call is logged.
std::string FakeInitScript(const std::string& stateDir, const std::string& name, bool stopWorks,
                           bool shebang = true) {
  // The single quotes keep the shell from splitting or expanding the paths, so a path must not
  // contain one itself.
  const std::string daemon = "'" + stateDir + "/" + name + "'";
  const std::string pidFile = "'" + stateDir + "/pid'";
  // Without the first line the kernel refuses to execute the file, and the caller has to hand it
  // to a shell.
  std::string s = shebang ? "#!/bin/sh\n" : "";
  s += "# Description: Fake service \\\n# for the tests\n";
  s += "echo \"$1\" >> '" + stateDir + "/calls'\n";
  s += "case \"$1\" in\n";
  s += "  start|restart)\n";
  // On a restart this ends the earlier daemon. On the first start there is no pid file, and the
  // test in brackets skips the kill.
  s += "    [ -f " + pidFile + " ] && kill $(cat " + pidFile + ") 2>/dev/null\n";
  // The kernel names a process after the last part of the path it was executed by, so sleep
  // started through this link shows up under the service's name.
  s += "    ln -sf /bin/sleep " + daemon + "\n";
  // The daemon lets go of the script's streams; otherwise anyone reading the script's output to
  // its end would wait for the sleep as well.
  s += "    " + daemon + " 100000 </dev/null >/dev/null 2>&1 &\n";
  s += "    echo $! > " + pidFile + " ;;\n";
  s += "  stop)\n";
  // The stop that does not work still exits with 0, so the script reports success while its daemon
  // runs on.
  s += stopWorks ? "    kill $(cat " + pidFile + ") ;;\n" : "    : ;;\n";
  s += "esac\n";
  return s;
}

// ---------------------------------------------------------------- processes

TEST(ProcManager, FindsARenamedChildAndEndsIt) {
  // Beyond 15 characters the system shortens command names; keep it unique and short.
  const std::string name = "kren" + std::to_string(getpid());
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Changes only the command name. The command line stays that of the test program, which is why
    // GetFileName is expected to hold svcmanager_test below.
    prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
    // The child must not return from here, or it would go on running the remaining tests as a
    // second copy of this process.
    for (;;) pause();
  }
  ProcManager procs;
  ProcClass* found = nullptr;
  EXPECT_TRUE(WaitUntil([&] {
    // The first snapshot may be older than the child's renaming. Clear drops it, so the next
    // lookup reads the process table again.
    procs.Clear();
    found = procs.GetProcByName(("/usr/sbin/" + name).c_str());
    return found != nullptr;
  })) << "the renamed child is found by its new name, also given as a path";
  if (found != nullptr) {
    EXPECT_EQ(found->GetPID(), static_cast<unsigned long>(child));
    EXPECT_EQ(found->GetPPID(), static_cast<unsigned long>(getpid()));
    EXPECT_EQ(found->GetName(), name);
    EXPECT_NE(found->GetFileName().find("svcmanager_test"), std::string::npos)
        << "the file name is the first word of the command line: " << found->GetFileName();
    // Both lookups lead to the same object, which belongs to the snapshot; it is not used after
    // the Update further down.
    EXPECT_EQ(procs.GetProcByPID(child), found);
    EXPECT_TRUE(procs.IsRunning(static_cast<unsigned long>(child)));
    EXPECT_TRUE(found->Kill());
  } else {
    // Without this the waitpid below would wait forever for a child that only pauses.
    kill(child, SIGKILL);
  }
  int status = 0;
  // The child is reaped before the next snapshot, since a zombie would still be listed under its
  // name.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));

  procs.Update();
  EXPECT_FALSE(procs.IsRunning(name.c_str()));
  ProcClass gone(static_cast<unsigned long>(child), 0, name, name, 1);
  EXPECT_FALSE(gone.Kill()) << "a vanished pid gets nothing";
}

// The byte sent through the pipe tells the parent that SIGTERM is ignored by now. A SIGTERM that
// came earlier would end the child at once, and the check for SIGKILL would fail.
TEST(ProcManager, KillEndsAProcessThatIgnoresSigterm) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGTERM, SIG_IGN);
    const char c = 1;
    // _exit leaves without running the exit handlers and buffer flushes inherited from the parent.
    if (write(ready[1], &c, 1) != 1) _exit(1);
    for (;;) pause();
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1) << "the child ignores SIGTERM from here on";
  close(ready[0]);
  close(ready[1]);
  ProcClass proc(static_cast<unsigned long>(child), static_cast<unsigned long>(getpid()), "x", "x", 1);
  EXPECT_TRUE(proc.Kill());
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

TEST(ProcManager, KillRefusesPidsThatNameProcessGroups) {
  // For kill(), pid 0 means the caller's own process group and a negative pid means other groups.
  // As a 32-bit pid_t, 0x80000000 turns negative and 0xFFFFFFFF becomes -1, which addresses every
  // process the caller may signal.
  for (unsigned long pid : {0UL, 0x80000000UL, 0xFFFFFFFFUL}) {
    ProcClass proc(pid, 0, "x", "x", 1);
    EXPECT_FALSE(proc.Kill()) << pid;
  }
}

// A fake `ps` first on PATH prints a fixture, so the parsing and the priority levels
// are checked on known lines, negative nice values included.
class FakePs : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory goes in front of the old PATH and does not replace it, because the fake script
    // itself still needs to find cat.
    const std::string bin = MakeDir(dir_, "bin");
    WriteFile(bin + "ps", "#!/bin/sh\ncat '" KOR_TEST_DATA "/svc_ps_output.txt'\n", 0755);
    const char* path = getenv("PATH");
    path_ = std::make_unique<ScopedEnv>("PATH", (bin + ":" + (path != nullptr ? path : "")).c_str());
  }

  // Declared before path_, so it is destroyed after it: PATH is restored before the directory it
  // names disappears.
  TempDir dir_;
  std::unique_ptr<ScopedEnv> path_;
};

// Priority levels rise as the nice value falls. Going by the process names, nice 19 gives level 0,
// nice 10 gives 1, -5 and -10 give 2, and -11 gives 3, so the border between 2 and 3 lies just
// below -10.
TEST_F(FakePs, ReadsTheProcessTable) {
  struct Case {
    unsigned long pid;
    unsigned long ppid;
    const char* name;
    const char* fileName;
    int priority;
  };
  const Case cases[] = {
      {1, 0, "init", "/sbin/init", 1},          {101, 1, "niced19", "/usr/bin/niced19", 0},
      {102, 1, "niced10", "/usr/bin/niced10", 1}, {103, 1, "niced-5", "/usr/bin/niced-5", 2},
      {104, 1, "niced-10", "niced-10", 2},        {105, 1, "niced-11", "/opt/x/niced-11", 3},
      {106, 1, "odd", "/usr/bin/odd", 1},         {107, 1, "korsrv", "/opt/korvalent/korsrv", 1},
  };
  ProcManager procs;
  // Asserted, not just expected, because the loop below takes an entry for every index.
  ASSERT_EQ(procs.GetProcCount(), std::size(cases)) << "header, blank and continuation lines are skipped";
  for (size_t i = 0; i < std::size(cases); ++i) {
    ProcClass* p = procs.GetProcByIndex(i);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->GetPID(), cases[i].pid) << i;
    EXPECT_EQ(p->GetPPID(), cases[i].ppid) << i;
    EXPECT_EQ(p->GetName(), cases[i].name) << i;
    EXPECT_EQ(p->GetFileName(), cases[i].fileName) << i;
    EXPECT_EQ(p->GetPriority(), cases[i].priority) << cases[i].name;
  }
  EXPECT_EQ(procs.GetProcByIndex(std::size(cases)), nullptr);
  // Only the last part of the given path counts: the process listed runs from /opt/korvalent, yet
  // it is found under /usr/sbin.
  EXPECT_EQ(procs.GetProcByName("/usr/sbin/korsrv")->GetPID(), 107u);
  EXPECT_EQ(procs.GetProcByName("KORSRV"), nullptr) << "names compare case-sensitively";
  EXPECT_EQ(procs.GetProcByName("korsr"), nullptr) << "names compare in full";
  EXPECT_EQ(procs.GetProcByName(nullptr), nullptr);
  EXPECT_EQ(procs.GetProcByPID(105)->GetName(), "niced-11");
}

TEST_F(FakePs, NoPsMeansAnEmptySnapshot) {
  // Replaces the fixture's PATH for this test alone. Being local, it is undone before the fixture
  // restores the original value.
  ScopedEnv emptyPath("PATH", MakeDir(dir_, "empty").c_str());
  ProcManager procs;
  EXPECT_FALSE(procs.Update());
  EXPECT_EQ(procs.GetProcCount(), 0u);
  EXPECT_FALSE(procs.IsRunning("init"));
}

// Whether one of the suite's daemons runs is told by its lock file alone: with none, a
// process named korsrv (anyone's) makes no running monitor. A service that is none of
// them and has no lock file is still found by its process name.
TEST_F(FakePs, WithoutALockFileNoProcessOfTheNameMakesOurDaemonRun) {
  const std::string initDir = MakeDir(dir_, "init.d");
  // Both names appear in the fake process table, so the two services differ only in the rule
  // applied to them. The scripts exit with 0 and start nothing.
  for (const char* name : {"korsrv", "odd"}) WriteFile(initDir + name, "#!/bin/sh\nexit 0\n", 0755);
  ScopedEnv lockDir("KOR_LOCK_DIR", MakeDir(dir_, "lock").c_str());
  SvcManager svcs(SvcScriptDirs{initDir, "", ""});
  ASSERT_NE(svcs.GetSvcByName("korsrv"), nullptr);
  EXPECT_FALSE(svcs.IsRunning("korsrv")) << "the fake process table lists a korsrv";
  // The script's exit status 0 is not enough for Start: it reports success only if the service
  // runs afterwards, and for this name the lock tells.
  EXPECT_FALSE(svcs.GetSvcByName("korsrv")->Start(0)) << "its start left no daemon holding the lock";
  EXPECT_TRUE(svcs.IsRunning("odd"));
}

TEST(ProcManager, SetPriorityChangesTheNiceValue) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (;;) pause();
  }
  ProcClass proc(static_cast<unsigned long>(child), static_cast<unsigned long>(getpid()), "x", "x", 1);
  // Level 0 raises the nice value, which needs no privilege, so the test also holds for an
  // ordinary user.
  EXPECT_TRUE(proc.SetPriority(0));
  EXPECT_EQ(proc.GetPriority(), 0);
  errno = 0;
  EXPECT_EQ(getpriority(PRIO_PROCESS, child), 19) << "nice 20 is clamped to the lowest priority";
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

TEST(ProcManager, CreateNewRunsTheCommandDetachedAndUnwaited) {
  // Here the command must be adopted by the system, not by this test process.
  prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
  TempDir dir;
  // The command writes to a temporary name and renames it at the end. A rename is atomic, so the
  // polling below sees no file or the whole line, but not an empty or half-written file. Field 6
  // of /proc/<pid>/stat is the session id.
  const std::string out = dir / "out";
  ProcManager procs;
  // The shell records its session and its parent, then finishes the file.
  const std::string cmd = "echo $(cut -d' ' -f6 /proc/$$/stat) $PPID > '" + out + ".tmp' && mv '" + out + ".tmp' '" +
                          out + "'";
  ASSERT_TRUE(procs.CreateNew(cmd.c_str()));
  ASSERT_TRUE(WaitUntil([&] { return !ReadFile(out).empty(); }));
  std::istringstream fields(ReadFile(out));
  long session = 0, parent = 0;
  fields >> session >> parent;
  EXPECT_NE(session, static_cast<long>(getsid(0))) << "the command runs in a session of its own";
  EXPECT_NE(parent, static_cast<long>(getpid())) << "the caller is not left to reap it";
  // With WNOHANG, 0 would mean that a child is still running; -1 means that there is none at all.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "no child of the caller is left over";

  EXPECT_TRUE(procs.CreateNew("/nonexistent/command --flag 2>/dev/null")) << "the shell reports that, not CreateNew";
  EXPECT_FALSE(procs.CreateNew(nullptr));
  EXPECT_FALSE(procs.CreateNewAndWait(nullptr, 100));

  // The command finishes only once this test lets it (or after two minutes): a
  // call that waited for it would not return here.
  const std::string gated = "i=0; while [ ! -e '" + (dir / "gate") +
                            "' ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i+1)); done; touch '" + (dir / "late") +
                            "' 2>/dev/null";
  // Runs in a thread of its own, so the test can notice after a minute that the call is still
  // blocked. The large second argument would make a call that honoured it last far longer than
  // that.
  auto call = std::async(std::launch::async, [&] { return procs.CreateNewAndWait(gated.c_str(), 600000, 1); });
  const bool returned = call.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
  // Looked up before the gate opens: "late" not being there proves that the call returned while
  // the command was still running.
  const bool early = access((dir / "late").c_str(), F_OK) != 0;
  // Must come before the assertion. A failed ASSERT leaves the test, and the destructor of the
  // future would then wait for a call that itself waits for the gate.
  std::ofstream(dir / "gate").put('\n');
  ASSERT_TRUE(returned) << "CreateNewAndWait does not wait";
  EXPECT_TRUE(call.get());
  EXPECT_TRUE(early);
  // Also keeps the temporary directory in place until the command is done with it.
  EXPECT_TRUE(WaitUntil([&] { return access((dir / "late").c_str(), F_OK) == 0; })) << "the command ran";
}

TEST(ProcManager, CreateNewWithoutDetachKeepsTheSession) {
  TempDir dir;
  const std::string out = dir / "out";
  ProcManager procs;
  const std::string cmd = "echo $(cut -d' ' -f6 /proc/$$/stat) > '" + out + ".tmp' && mv '" + out + ".tmp' '" + out + "'";
  // With 0 as second argument the command stays in the caller's session, so the session id it
  // records equals getsid(0) of this process.
  ASSERT_TRUE(procs.CreateNew(cmd.c_str(), 0));
  ASSERT_TRUE(WaitUntil([&] { return !ReadFile(out).empty(); }));
  EXPECT_EQ(atol(ReadFile(out).c_str()), static_cast<long>(getsid(0)));
}

TEST(RunProgram, PassesArgumentsWithoutAShellLine) {
  TempDir dir;
  const std::string script = dir / "args.sh";
  // printf repeats its format for every argument, so each one ends in a bar and the borders
  // between arguments show. Had a shell parsed the line, "a b" would arrive as two arguments and
  // the touch would have been executed.
  WriteFile(script, "#!/bin/sh\nprintf '%s|' \"$@\" > '" + (dir / "out") + "'\nexit 3\n", 0755);
  EXPECT_EQ(RunProgram({script, "a b", "$(touch x)", ";", "'"}), 3);
  EXPECT_EQ(ReadFile(dir / "out"), "a b|$(touch x)|;|'|");
  // -1 stands for a program that could not be started and for an empty argument list, unlike the
  // script's own status 3 above.
  EXPECT_EQ(RunProgram({dir / "missing"}), -1);
  EXPECT_EQ(RunProgram({}), -1);
}

TEST(RunProgram, FeedsStandardInputAndEndsIt) {
  TempDir dir;
  const std::string script = dir / "in.sh";
  // cat ends only at the end of its input, so RunProgram has to close its writing end after the
  // text; otherwise this test would hang.
  WriteFile(script, "#!/bin/sh\ncat > '" + (dir / "out") + "'\n", 0755);
  const std::string text = "a \"b\" `c` $(touch x)\nline 2";
  EXPECT_EQ(RunProgram({script}, text), 0);
  EXPECT_EQ(ReadFile(dir / "out"), text);
  // The script empties the output file before cat writes to it, so the text of the previous run
  // cannot pass for this result.
  EXPECT_EQ(RunProgram({script}, ""), 0);
  EXPECT_EQ(ReadFile(dir / "out"), "") << "an empty input ends at once";
  EXPECT_EQ(RunProgram({dir / "missing"}, text), -1);
}

TEST(RunProgram, AProgramThatDoesNotReadItsInputDoesNotEndTheCaller) {
  TempDir dir;
  const std::string script = dir / "quit.sh";
  WriteFile(script, "#!/bin/sh\nexit 4\n", 0755);
  // Far more than a pipe holds, so the writer meets the closed end.
  EXPECT_EQ(RunProgram({script}, std::string(4 << 20, 'x')), 4);
  sigset_t pending;
  // A SIGPIPE that was merely blocked during the write would be pending here and end the caller as
  // soon as it is unblocked.
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0) << "no SIGPIPE left for the caller";
}

// ---------------------------------------------------------------- services

TEST(SvcManager, DerivesServiceNamesFromScriptNames) {
  // Every derived name carries this run's pid, so that no other process on the machine
  // (another test's "korsrv", a "local" helper) can mark a service as running.
  const std::string id = std::to_string(getpid());
  TempDir dir;
  const std::string init = MakeDir(dir, "init.d");
  // A leading "rc." goes first, then the last extension. For rc.local this order matters: without
  // "rc." no dot is left, so the name is local; cutting the extension first would give rc. From
  // a.b.c only the .c goes.
  const std::string files[] = {"rc.korsrv" + id + ".sh", "a" + id + ".b.c", "plain" + id, "rc.local" + id};
  for (const std::string& f : files) WriteFile(init + f, "#!/bin/sh\n", 0755);
  mkdir((init + "subdir").c_str(), 0755);
  SvcManager svcs(SvcScriptDirs{init, "", ""});
  ASSERT_EQ(svcs.GetSvcCount(), 4u) << "directories are no services";
  const std::string expected[][2] = {{"a" + id + ".b", "a" + id + ".b.c"},
                                     {"plain" + id, "plain" + id},
                                     {"korsrv" + id, "rc.korsrv" + id + ".sh"},
                                     {"local" + id, "rc.local" + id}};
  // The order is that of the file names: plain comes before rc.korsrv, although the service name
  // korsrv would sort before plain.
  for (size_t i = 0; i < 4; ++i) {
    SvcClass* s = svcs.GetSvcByIndex(i);
    EXPECT_EQ(s->GetName(), expected[i][0]) << "alphabetical order of the files";
    EXPECT_EQ(s->GetDisplayName(), expected[i][0]);
    EXPECT_EQ(s->GetFileName(), init + expected[i][1]);
    EXPECT_FALSE(s->IsRunning());
  }
  EXPECT_EQ(svcs.GetSvcByIndex(4), nullptr);
  EXPECT_EQ(svcs.GetSvcByName(("korsrv" + id).c_str())->GetFileName(), init + "rc.korsrv" + id + ".sh");
  EXPECT_EQ(svcs.GetSvcByName(("Korsrv" + id).c_str()), nullptr);
  EXPECT_EQ(svcs.GetSvcByName(nullptr), nullptr);
  EXPECT_FALSE(svcs.IsRunning("nothing"));
}

TEST(SvcManager, ScansTheOtherDirectoriesOnlyWithoutInitD) {
  TempDir dir;
  const std::string init = MakeDir(dir, "init.d");
  const std::string rc = MakeDir(dir, "rc.d");
  const std::string local = MakeDir(dir, "local.rc.d");
  WriteFile(rc + "zeta", "#!/bin/sh\n", 0755);
  WriteFile(local + "alpha", "#!/bin/sh\n", 0755);
  WriteFile(local + "beta", "#!/bin/sh\n", 0644);

  // init.d exists but holds no entry, which is enough to make the other two directories count.
  SvcManager withoutInit(SvcScriptDirs{init, rc, local});
  ASSERT_EQ(withoutInit.GetSvcCount(), 3u);
  EXPECT_EQ(withoutInit.GetSvcByIndex(0)->GetName(), "zeta") << "rc.d first";
  EXPECT_EQ(withoutInit.GetSvcByIndex(1)->GetName(), "alpha");
  EXPECT_EQ(withoutInit.GetSvcByIndex(2)->GetName(), "beta");
  EXPECT_FALSE(withoutInit.GetSvcByName("zeta")->GetAutomatic());
  SvcClass* alpha = withoutInit.GetSvcByName("alpha");
  EXPECT_TRUE(alpha->GetAutomatic()) << "executable scripts of the local directory start with the system";
  // Levels up to 6 give the same answer, since the flag comes from the execute permission and not
  // from links per run level. 7 is out of range and gives false.
  for (int level = -1; level <= 6; ++level) EXPECT_TRUE(alpha->GetAutomatic(level)) << level;
  EXPECT_FALSE(alpha->GetAutomatic(7));
  EXPECT_FALSE(withoutInit.GetSvcByName("beta")->GetAutomatic(3)) << "not without execute permission";

  // A single entry in init.d is enough to shut out the three scripts found before. Update rebuilds
  // the list, so the entry held in alpha is not used after it.
  WriteFile(init + "only", "#!/bin/sh\n", 0755);
  EXPECT_TRUE(withoutInit.Update());
  ASSERT_EQ(withoutInit.GetSvcCount(), 1u) << "with init.d entries the others are not scanned";
  EXPECT_EQ(withoutInit.GetSvcByIndex(0)->GetName(), "only");

  // A directory that does not exist and an empty name are both passed over. Update returns false
  // when no service is found at all.
  SvcManager none(SvcScriptDirs{dir / "missing", "", dir / "missing2"});
  EXPECT_FALSE(none.Update());
  EXPECT_EQ(none.GetSvcCount(), 0u);
}

TEST(SvcManager, AutomaticFlagsAreRecordedOnly) {
  TempDir dir;
  const std::string init = MakeDir(dir, "init.d");
  WriteFile(init + "svc", "#!/bin/sh\n", 0755);
  SvcManager svcs(SvcScriptDirs{init, "", ""});
  SvcClass* s = svcs.GetSvcByName("svc");
  ASSERT_NE(s, nullptr);
  EXPECT_FALSE(s->GetAutomatic());
  EXPECT_TRUE(s->SetAutomatic(true));
  EXPECT_TRUE(s->GetAutomatic());
  // The return value only tells that level 6 is valid. The flag read back stays false, and level 7
  // is refused.
  EXPECT_TRUE(s->SetAutomatic(6, true));
  EXPECT_FALSE(s->GetAutomatic(6)) << "a per-level change changes nothing";
  EXPECT_FALSE(s->SetAutomatic(7, true));
  // Update builds the entries anew from the directory, so the flag set above is lost and the
  // service has to be looked up again.
  svcs.Update();
  EXPECT_FALSE(svcs.GetSvcByName("svc")->GetAutomatic()) << "nothing on disk changed";
  SvcClass unnamed;
  EXPECT_FALSE(unnamed.SetAutomatic(true));
}

// Only comment lines count, the keyword may be in any case, and a blank may precede the colon.
// "Short-Description" is no match. An empty header takes the next comment line, and a backslash
// continues the text there.
TEST(SvcManager, ReadsDescriptionHeaders) {
  struct Case {
    const char* script;
    const char* description;
  };
  // In the case giving "a b c", the backslash after a leads past the line that is no comment to b,
  // whose own backslash leads to c. That line has no backslash, so d is left out. When the file
  // ends after a backslash, the blank before it stays.
  const Case cases[] = {
      {"#!/bin/sh\n# description: Monitor \\\n# daemon\n", "Monitor daemon"},
      {"#!/bin/sh\n### BEGIN INIT INFO\n# Short-Description: short\n# Description: Long text\n", "Long text"},
      {"#!/bin/sh\n# Description:\n#   from the next line\n", "from the next line"},
      {"#!/bin/sh\n# DESCRIPTION : a \\\nnot a comment\n#  b \\\n#c\n# d\n", "a b c"},
      {"#!/bin/sh\n#description without colon\n# description: second\n", "second"},
      {"#!/bin/sh\necho '# description: no'\n", ""},
      {"#!/bin/sh\r\n# Description: CRLF script\r\n", "CRLF script"},
      {"#!/bin/sh\n# Description: runs out \\\n", "runs out "},
  };
  TempDir dir;
  // No directories are needed, since GetDaemonDescr takes the path of the script itself.
  SvcManager svcs(SvcScriptDirs{"", "", ""});
  for (const auto& c : cases) {
    WriteFile(dir / "script", c.script);
    EXPECT_EQ(svcs.GetDaemonDescr(dir / "script"), c.description) << c.script;
  }
  EXPECT_EQ(svcs.GetDaemonDescr(dir / "missing"), "");
}

TEST(SvcManager, DescriptionFixtureScripts) {
  SvcManager svcs(SvcScriptDirs{KOR_TEST_DATA "/svc_initd/", "", ""});
  ASSERT_EQ(svcs.GetSvcCount(), 2u);
  EXPECT_EQ(svcs.GetSvcByName("korsrv")->GetDescription(), "Korvalent UPS monitor server daemon");
  EXPECT_EQ(svcs.GetSvcByName("lsbsvc")->GetDescription(), "An LSB header with a long description");
}

// A fake init script in a temporary init.d; whatever it started is ended at the end of
// the test, also when the test fails half-way.
class FakeService : public ::testing::Test {
 protected:
  void SetUp() override {
    initDir_ = MakeDir(dir_, "init.d");
    state_ = MakeDir(dir_, "state");
    // FakeInitScript adds its own slash after the directory, so the one from MakeDir is taken off.
    state_.pop_back();
    name_ = "ksvc" + std::to_string(getpid());
    // An empty lock directory of its own, so that lock files on the machine have no say in these
    // tests.
    lockDir_ = std::make_unique<ScopedEnv>("KOR_LOCK_DIR", MakeDir(dir_, "lock").c_str());
  }
  void TearDown() override {
    const int pid = atoi(ReadFile(state_ + "/pid").c_str());
    // Without a pid file atoi gives 0, and kill(0) would signal this test's own process group.
    if (pid > 0) kill(pid, SIGKILL);
    // All tests of this fixture share one service name within a run, so a daemon still listed
    // would look like a running service to the next test.
    WaitUntil([&] { return !ProcessNamed(name_); });
  }
  // Installs the script as name.sh and returns its entry in a fresh service list.
  SvcClass* Install(bool stopWorks, bool shebang = true, mode_t mode = 0755) {
    WriteFile(Script(), FakeInitScript(state_, name_, stopWorks, shebang), mode);
    // The returned entry belongs to this list. A further Install replaces the list, and entries
    // from the earlier one must not be used any more.
    svcs_ = std::make_unique<SvcManager>(SvcScriptDirs{initDir_, "", ""});
    return svcs_->GetSvcByName(name_.c_str());
  }
  std::string Script() const { return initDir_ + name_ + ".sh"; }
  std::string Calls() const { return ReadFile(state_ + "/calls"); }

  TempDir dir_;
  std::string initDir_;
  std::string state_;
  std::string name_;
  std::unique_ptr<ScopedEnv> lockDir_;
  std::unique_ptr<SvcManager> svcs_;
};

TEST_F(FakeService, ListsStartsRestartsAndStopsIt) {
  SvcClass* svc = Install(true);
  ASSERT_NE(svc, nullptr);
  EXPECT_EQ(svc->GetDescription(), "Fake service for the tests");
  EXPECT_FALSE(svc->IsRunning());
  // Restart checks the state first; the empty call log proves that the script was not even
  // started.
  EXPECT_FALSE(svc->Restart(0, 0)) << "only a running service restarts";
  EXPECT_EQ(Calls(), "") << "without running the script";

  ASSERT_TRUE(svc->Start(5000));
  EXPECT_TRUE(svc->IsRunning());
  EXPECT_TRUE(ProcessNamed(name_));
  EXPECT_EQ(Calls(), "start\n");
  svcs_->Update();
  EXPECT_TRUE(svcs_->IsRunning(name_.c_str())) << "a new list sees the daemon";
  // Looked up again because Update has rebuilt the list.
  svc = svcs_->GetSvcByName(name_.c_str());

  const std::string firstPid = ReadFile(state_ + "/pid");
  // The log gains the single word "restart": the script is called once with it, not with a stop
  // and a start. A new pid in the file shows that the daemon was really replaced.
  EXPECT_TRUE(svc->Restart(0, 0));
  EXPECT_NE(ReadFile(state_ + "/pid"), firstPid);
  EXPECT_EQ(Calls(), "start\nrestart\n");

  EXPECT_TRUE(svc->Stop(5000));
  EXPECT_FALSE(svc->IsRunning());
  EXPECT_EQ(Calls(), "start\nrestart\nstop\n");
  EXPECT_TRUE(WaitUntil([&] { return !ProcessNamed(name_); }));
}

TEST_F(FakeService, AStopThatLeavesTheServiceRunningFailsAndSignalsNothing) {
  // The script's stop does nothing; what it left is named like the service but holds no
  // lock file of this installation: it may be anyone's, so it is not signalled, and the
  // service still runs by the rule that found it running: the stop failed and says so.
  // A file of the service's name in the lock directory that nobody locks changes none of
  // that: it is no lock of a daemon that ended.
  struct Case {
    const char* what;
    const char* lockFile;  // nullptr: none
  };
  const Case cases[] = {
      {"no file in the lock directory", nullptr},
      {"a plain file nobody locks", "1\n"},
      {"an empty file nobody locks", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one name, so the lock file of the previous round has to go before the
    // service is installed again.
    unlink(LockFilePath(name_).c_str());
    if (c.lockFile != nullptr) WriteFile(LockFilePath(name_), c.lockFile, 0644);
    SvcClass* svc = Install(false);
    ASSERT_NE(svc, nullptr);
    ASSERT_TRUE(svc->Start(0));
    // The script's echo ends the pid with a line feed, which would not match the report below.
    const std::string pid = Trim(ReadFile(state_ + "/pid"));
    EXPECT_FALSE(svc->Stop(300));
    EXPECT_TRUE(svc->IsRunning());
    EXPECT_EQ(svc->StopReport(), name_ + ": still running after the stop (process " + pid +
                                     "); it holds no lock file of this installation: nothing signalled.");
    EXPECT_EQ(Calls(), "start\nstop\n");
    ReapEnded();
    EXPECT_TRUE(ProcessNamed(name_));
    svcs_->Update();
    EXPECT_TRUE(svcs_->IsRunning(name_.c_str())) << "a new list sees it running too";
    // Since Stop signals nothing, the test ends the daemon itself. The next round must not start
    // until the name is gone, or it would find the service running already.
    kill(std::atoi(pid.c_str()), SIGKILL);
    ASSERT_TRUE(WaitUntil([&] { ReapEnded(); return !ProcessNamed(name_); }));
    // The log is appended to, so without this the next round would read the calls of two rounds.
    unlink((state_ + "/calls").c_str());
  }
}

// Executing such a file directly fails, so both calls prove that it is passed on to a shell, as a
// shell itself would do.
TEST_F(FakeService, ScriptWithoutInterpreterLineRunsThroughTheShell) {
  SvcClass* svc = Install(true, false);
  ASSERT_NE(svc, nullptr);
  EXPECT_TRUE(svc->Start(0));
  EXPECT_TRUE(svc->Stop(0));
  EXPECT_EQ(Calls(), "start\nstop\n");
}

TEST_F(FakeService, ScriptsThatCannotRun) {
  // The script is listed although it cannot be executed: execute permission matters when it is
  // run, not when the directory is scanned.
  SvcClass* svc = Install(true, true, 0644);
  ASSERT_NE(svc, nullptr);
  EXPECT_FALSE(svc->Start(0)) << "no execute permission";
  EXPECT_TRUE(svc->Stop(0)) << "nothing to run and nothing left to kill";
  EXPECT_EQ(Calls(), "");

  // The entry outlives its file. Stop now fails too, whereas with a script that was only not
  // executable it succeeded because nothing was running.
  unlink(Script().c_str());
  EXPECT_FALSE(svc->Start(0));
  EXPECT_FALSE(svc->Stop(0));
  EXPECT_FALSE(svc->Restart(0, 0));
  SvcClass unnamed;
  EXPECT_FALSE(unnamed.Start(0));
  EXPECT_FALSE(unnamed.Stop(0));
}

// ---------------------------------------------------------------- own daemon

// A temporary installation whose program "kdmn<pid>" is a copy of sleep, its lock
// directory, and processes started as that program or as an impostor of the same name
// (sleep behind a link of that name elsewhere), with or without the lock file held.
class OwnDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = "kdmn" + std::to_string(getpid());
    lockDir_ = MakeDir(dir_, "lock");
    const std::string other = MakeDir(dir_, "other");
    // Points the suite's configuration at the temporary directory, so a copy of the program there
    // counts as the installed one.
    WriteFile(dir_ / "korvalent.conf", "[KORVALENT]\nPATH=" + dir_.dir() + "\n");
    // A real copy, not a link: the kernel records the resolved program file of a process. A daemon
    // of ours therefore has the file in the installation, while the impostor's link resolves to
    // the system's sleep. The command name is the same for both.
    WriteFile(dir_ / name_, ReadFile("/bin/sleep"), 0755);
    impostor_ = other + name_;
    ASSERT_EQ(symlink("/bin/sleep", impostor_.c_str()), 0);
    env_.push_back(std::make_unique<ScopedEnv>("KORVALENT_CONF", (dir_ / "korvalent.conf").c_str()));
    env_.push_back(std::make_unique<ScopedEnv>("KOR_LOCK_DIR", lockDir_.c_str()));
  }
  void TearDown() override {
    for (pid_t pid : started_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  std::string LockFile() const { return lockDir_ + name_; }
  std::string Ours() const { return dir_ / name_; }

  // Starts program as name_; with holdLock it holds the lock file as a daemon does.
  pid_t Start(const std::string& program, bool holdLock, bool ignoreTerm = false) {
    // An empty path stands for no lock file. Each pid is recorded at once, so TearDown ends the
    // process even when the test stops half-way.
    const pid_t pid = korinst::StartLockHolder(program, name_, holdLock ? LockFile() : "", ignoreTerm);
    EXPECT_GT(pid, 0);
    started_.push_back(pid);
    return pid;
  }
  // Whether the child is still there (an ended one is reaped here).
  static bool Alive(pid_t pid) { return waitpid(pid, nullptr, WNOHANG) == 0; }

  TempDir dir_;
  std::string name_;
  std::string lockDir_;
  std::string impostor_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  std::vector<pid_t> started_;
};

TEST_F(OwnDaemon, OnlyTheInstallationsDaemonHoldingItsLockIsSignalled) {
  struct Case {
    const char* what;
    // Sets the scene; the pid that must end (0: none) and the one that must survive (0: none).
    std::function<std::pair<pid_t, pid_t>()> scene;
    OwnDaemonStop result;
    const char* report;
  };
  // Four things have to agree before anything is signalled: the lock file is a plain file,
  // somebody holds it, its text names the holder, and the holder runs the installation's program.
  // No file, or one that is not held, gives kNotRunning; a disagreement on the others gives
  // kRefused.
  const Case cases[] = {
      {"our daemon", [&] { return std::make_pair(Start(Ours(), true), pid_t{0}); }, OwnDaemonStop::kStopped,
       "stopped."},
      {"our daemon ignoring SIGTERM", [&] { return std::make_pair(Start(Ours(), true, true), pid_t{0}); },
       OwnDaemonStop::kStopped, "was killed."},
      {"an impostor of the name holding the lock file",
       [&] { return std::make_pair(pid_t{0}, Start(impostor_, true)); }, OwnDaemonStop::kRefused,
       "nothing signalled."},
      {"a lock file naming an impostor, the lock not held",
       [&] {
         // The lock file names a live process of the right name, yet nobody holds it, so its pid
         // is only a leftover and must not be used.
         const pid_t impostor = Start(impostor_, false);
         WriteFile(LockFile(), std::to_string(impostor) + "\n", 0644);
         return std::make_pair(pid_t{0}, impostor);
       },
       OwnDaemonStop::kNotRunning, "is not held"},
      {"no lock file, an impostor running",
       [&] { return std::make_pair(pid_t{0}, Start(impostor_, false)); }, OwnDaemonStop::kNotRunning,
       "no lock file"},
      {"our daemon's lock file naming another process",
       [&] {
         // Our daemon holds the lock while the text names the impostor. Text and holder disagree,
         // so the stop is refused and does not pick one of the two.
         const pid_t ours = Start(Ours(), true);
         const pid_t impostor = Start(impostor_, false);
         WriteFile(LockFile(), std::to_string(impostor) + "\n", 0644);
         EXPECT_TRUE(Alive(ours));
         return std::make_pair(pid_t{0}, impostor);
       },
       OwnDaemonStop::kRefused, "names no process holding it"},
      {"a lock file that is a link",
       [&] {
         // Behind the link lies a well-formed pid file. Following it would let a file outside the
         // lock directory decide which process is signalled.
         const pid_t impostor = Start(impostor_, false);
         WriteFile(dir_ / "elsewhere", std::to_string(impostor) + "\n", 0644);
         symlink((dir_ / "elsewhere").c_str(), LockFile().c_str());
         return std::make_pair(pid_t{0}, impostor);
       },
       OwnDaemonStop::kRefused, "cannot read the lock file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the previous round left behind; for the link, unlink removes the link and not
    // its target.
    unlink(LockFile().c_str());
    const auto [ends, survives] = c.scene();
    std::string report;
    // The daemon that ignores SIGTERM uses up the 300 and is then killed, which still counts as
    // kStopped; only the report tells the two apart.
    EXPECT_EQ(StopOwnDaemon(name_, 300, &report), c.result);
    EXPECT_NE(report.find(c.report), std::string::npos) << report;
    if (ends != 0) {
      EXPECT_TRUE(WaitUntil([&] { return !Alive(ends); }));
    }
    if (survives != 0) {
      EXPECT_TRUE(Alive(survives));
    }
    // Signals all of them first and reaps afterwards. The list is then cleared so that TearDown
    // does not signal pids the system may have given away again.
    for (pid_t pid : started_) kill(pid, SIGKILL);
    for (pid_t pid : started_) waitpid(pid, nullptr, 0);
    started_.clear();
  }
}

TEST_F(OwnDaemon, AProgramWithoutALockFileIsFoundByItsProgramFile) {
  const pid_t impostor = Start(impostor_, false);
  std::string report;
  // The impostor has the right name but another program file, so it does not count as a running
  // program of the installation.
  EXPECT_EQ(StopOwnProgram(name_, 300, &report), OwnDaemonStop::kNotRunning);
  EXPECT_NE(report.find("no process runs " + Ours()), std::string::npos) << report;
  // Every process of the installation's file ends, one of them only on SIGKILL.
  const pid_t first = Start(Ours(), false);
  // Started with SIGTERM ignored, so it takes the way through SIGKILL while the first one ends on
  // SIGTERM; one call has to handle both.
  const pid_t stubborn = Start(Ours(), false, true);
  EXPECT_EQ(StopOwnProgram(name_, 300, &report), OwnDaemonStop::kStopped);
  EXPECT_NE(report.find(std::to_string(first) + " stopped."), std::string::npos) << report;
  EXPECT_NE(report.find(std::to_string(stubborn) + " did not end on SIGTERM"), std::string::npos) << report;
  EXPECT_TRUE(WaitUntil([&] { return !Alive(first) && !Alive(stubborn); }));
  EXPECT_TRUE(Alive(impostor));
  // With a lock file the lock decides, as for a daemon.
  const pid_t ours = Start(Ours(), true);
  EXPECT_EQ(StopOwnProgram(name_, 300, &report), OwnDaemonStop::kStopped);
  // Compared in full: the report is replaced on each call, not appended to, and names only the
  // process that holds the lock.
  EXPECT_EQ(report, name_ + ": process " + std::to_string(ours) + " stopped.");
  EXPECT_TRUE(Alive(impostor));
}

TEST_F(OwnDaemon, ServiceStopEndsOurDaemonAndSparesAnImpostor) {
  const std::string initDir = MakeDir(dir_, "init.d");
  // The script does nothing and reports success, so the daemon can end only because Stop goes on
  // to the lock file after running it.
  WriteFile(initDir + name_, "#!/bin/sh\nexit 0\n", 0755);
  const pid_t impostor = Start(impostor_, false);
  const pid_t ours = Start(Ours(), true);
  SvcManager svcs(SvcScriptDirs{initDir, "", ""});
  SvcClass* svc = svcs.GetSvcByName(name_.c_str());
  ASSERT_NE(svc, nullptr);
  // True although a process of the same name is still running: for a daemon with a lock file, the
  // name no longer decides.
  EXPECT_TRUE(svc->Stop(5000));
  EXPECT_EQ(svc->StopReport(), name_ + ": process " + std::to_string(ours) + " stopped.");
  EXPECT_TRUE(WaitUntil([&] { return !Alive(ours); }));
  EXPECT_TRUE(Alive(impostor));
}

TEST_F(OwnDaemon, TheLockDecidesTheServiceStateAndARefusedCheckIsNoSuccess) {
  const std::string initDir = MakeDir(dir_, "init.d");
  WriteFile(initDir + name_, "#!/bin/sh\nexit 0\n", 0755);
  // Our daemon holding its lock file runs; a process of the name holding it does not.
  const pid_t ours = Start(Ours(), true);
  EXPECT_TRUE(SvcManager(SvcScriptDirs{initDir, "", ""}).IsRunning(name_.c_str()));
  // The lock goes with the process that held it, so our daemon has to be gone before the impostor
  // can take the same file.
  kill(ours, SIGKILL);
  EXPECT_TRUE(WaitUntil([&] { return !Alive(ours); }));
  const pid_t impostor = Start(impostor_, true);
  SvcManager svcs(SvcScriptDirs{initDir, "", ""});
  SvcClass* svc = svcs.GetSvcByName(name_.c_str());
  ASSERT_NE(svc, nullptr);
  EXPECT_FALSE(svc->IsRunning());
  // Not running and not stopped are both true here: the lock is held, but by a program that is not
  // ours, so the refused check must not pass for a successful stop.
  EXPECT_FALSE(svc->Stop(300));
  EXPECT_NE(svc->StopReport().find("nothing signalled"), std::string::npos) << svc->StopReport();
  EXPECT_TRUE(Alive(impostor));
}

TEST(SvcScriptDirs, EnvironmentReplacesTheSystemDirectories) {
  struct Case {
    const char* value;  // null: unset
    SvcScriptDirs dirs;
  };
  // Fields keep their positions: ":/b:" fills only the middle directory. A slash is added where it
  // is lacking and not doubled. An empty value means no directories at all, unlike an unset one,
  // which gives the defaults.
  const Case cases[] = {
      {nullptr, {"/etc/init.d/", "/etc/rc.d/", "/usr/local/etc/rc.d/"}},
      {"/a:/b/:/c", {"/a/", "/b/", "/c/"}},
      {"/only", {"/only/", "", ""}},
      {":/b:", {"", "/b/", ""}},
      {"", {"", "", ""}},
  };
  for (const auto& c : cases) {
    ScopedEnv env("KOR_INIT_DIRS", c.value);
    const SvcScriptDirs dirs = SvcScriptDirs::FromEnvironment();
    // A std::string must not be built from a null pointer, hence the replacement text for the
    // unset case.
    const std::string label = c.value != nullptr ? c.value : "(unset)";
    EXPECT_EQ(dirs.initDir, c.dirs.initDir) << label;
    EXPECT_EQ(dirs.rcDir, c.dirs.rcDir) << label;
    EXPECT_EQ(dirs.localRcDir, c.dirs.localRcDir) << label;
  }
}

}  // namespace

TEST(FindOnPath, TakesTheFirstRunnableFileAsAShellWould) {
  TempDir dir;
  const std::string first = MakeDir(dir, "first");
  const std::string second = MakeDir(dir, "second");
  // Earlier on PATH: a directory and a file without the execute bit of the same name.
  MakeDir(dir, "first/tool");
  WriteFile(first + "plain", "#!/bin/sh\n", 0644);
  WriteFile(second + "tool", "#!/bin/sh\n", 0755);
  WriteFile(second + "plain", "#!/bin/sh\n", 0755);
  // Both entries end in a slash already, and the paths expected below have a single one, so
  // FindOnPath must not add another.
  ScopedEnv path("PATH", (first + ":" + second).c_str());
  // A name with a slash is not looked up on PATH but has to pass the same test: the file without
  // the execute bit and the directory both give "".
  struct Case {
    std::string name;
    std::string found;
  } cases[] = {
      {"tool", second + "tool"},
      {"plain", second + "plain"},
      {"missing", ""},
      {"", ""},
      {second + "tool", second + "tool"},
      {first + "plain", ""},
      {first + "tool", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(FindOnPath(c.name), c.found) << c.name;
}
