// An installation as an administrator makes one, in a temporary root: "cmake --install"
// of this build, the install step into the system's directories (redirected by the
// test seams), the control script korsrv.sh and the init scripts driving the real
// daemon on a simulated unit found by auto-detection, and the text-mode configurator
// saving on the fresh layout and restarting the daemon through korsrv.sh.
// Runs alone (RUN_SERIAL): its daemon is named korsrv, as installed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "lockholder.h"
#include "console_helper.h"
#include "korinst.h"
#include "svcmanager.h"
#include "upssimproc.h"

namespace fs = std::filesystem;

namespace {

std::string Root() {
  static const std::string root = [] {
    std::string pattern = fs::temp_directory_path().string() + "/korinstall.XXXXXX";
    char* made = mkdtemp(pattern.data());
    return made ? std::string(made) + "/" : std::string();
  }();
  return root;
}
std::string Inst() { return Root() + "opt/korvalent/"; }
std::string Conf() { return Root() + "etc/korvalent.conf"; }
std::string InitDir() { return Root() + "etc/init.d/"; }
std::string UnitDir() { return Root() + "etc/systemd/system/"; }
std::string LockFile() { return Root() + "lock/korsrv"; }
std::string ExcludeSlash(const std::string& dir) { return dir.substr(0, dir.size() - 1); }

// The environment of every program run here: the seams point into the root, fake
// commands first on PATH, no systemd (its run directory is missing).
std::map<std::string, std::string> Env(const std::map<std::string, std::string>& extra = {}) {
  // The USB library's search locks ("Auto" tries USB), never the machine's /run/hidlink.lock;
  // root's directory is one only its owner writes.
  for (const char* dir : {"usblock", "usbrootlock"}) {
    ::mkdir((Root() + dir).c_str(), 0755);
    ::chmod((Root() + dir).c_str(), 0755);
  }
  std::map<std::string, std::string> env = {
      {"PATH", Root() + "bin:/usr/bin:/bin"},
      {"HOME", Root() + "home"},
      {"TMPDIR", Root() + "tmp"},
      {"LANG", "C.UTF-8"},
      {"KORVALENT_CONF", Conf()},
      {"KOR_LOCK_DIR", Root() + "lock/"},
      {"KOR_RS232_DEVICE", Root() + "dev/ttyS%d"},
      {"KOR_HIDLINK_LOCKDIR", Root() + "usblock/"},
      {"KOR_HIDLINK_ROOTLOCKDIR", Root() + "usbrootlock/"},
      {"KOR_INIT_DIRS", InitDir()},
      {"KOR_SYSTEMD_UNIT_DIR", UnitDir()},
      {"KOR_SYSTEMD_RUN", Root() + "run/systemd/system"},
      {"KOR_TCPIPSRV_BIND", "127.0.0.1"},
      // Read only by the stand-in client library, where a test puts it in place.
      {"FAKEPWRCLI_SCRIPT", Root() + "agent.script"},
  };
  for (const auto& [key, value] : extra) env[key] = value;
  return env;
}

// A fake command in <root>bin that appends its name and arguments to <root>calls.log.
void FakeCommand(const std::string& name) {
  contest::WriteFile(Root() + "bin/" + name,
                     "#!/bin/sh\necho \"" + name + " $*\" >>\"" + Root() + "calls.log\"\n");
  chmod((Root() + "bin/" + name).c_str(), 0755);
}

std::string Calls() {
  const std::string text = contest::ReadFile(Root() + "calls.log");
  unlink((Root() + "calls.log").c_str());
  return text;
}

std::string Exe(pid_t pid) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
}

// Whether something accepts connections on the loopback port.
bool Listening(int port) {
  return contest::Run({"/bin/bash", "-c", "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port)}, Env(), 5000)
             .status == 0;
}

// Sets KEY = value (its first line) in a settings file.
void SetKey(const std::string& path, const std::string& key, const std::string& value) {
  const std::string text = contest::ReadFile(path);
  contest::WriteFile(path, std::regex_replace(text, std::regex("(^|\n)" + key + " *=[^\n]*"),
                                              "$1" + key + " = " + value,
                                              std::regex_constants::format_first_only));
}

class InstallTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_FALSE(Root().empty());
    // What this process runs itself (the services API runs the init scripts) sees the
    // seams too, never the computer's own lock directory or settings.
    for (const auto& [key, value] : Env()) setenv(key.c_str(), value.c_str(), 1);
    for (const char* d : {"bin", "home", "tmp", "lock", "dev", "etc"}) fs::create_directories(Root() + d);
    FakeCommand("update-rc.d");
    FakeCommand("systemctl");
    FakeCommand("shutdown");
    const contest::RunResult install =
        contest::Run({KOR_CMAKE, "--install", KOR_BUILD_DIR, "--prefix", Inst()}, Env(), 120000);
    ASSERT_EQ(install.status, 0) << install.out << install.err;
    // Enabling starts the daemons: the tests that want them running start them.
    const contest::RunResult step = contest::Run({Inst() + "install-system.sh", "--no-enable"}, Env());
    ASSERT_EQ(step.status, 0) << step.out << step.err;
  }
  static void TearDownTestSuite() {
    for (const char* p : {"shutsrv", "korcloud"}) contest::Run({InitDir() + p, "stop"}, Env());
    contest::Run({Inst() + "korsrv.sh", "stop"}, Env());
    std::error_code ec;
    fs::remove_all(Root(), ec);
  }

  void TearDown() override {
    const pid_t pid = korinst::LockPid(LockFile());
    contest::Run({Inst() + "korsrv.sh", "stop"}, Env());
    if (pid > 0) korinst::Reap(pid, 5000);
  }

  // Runs a control script that may leave a daemon behind; its exit status, and its
  // output in *out.
  int Control(const std::vector<std::string>& argv, std::string* out = nullptr) {
    const std::string file = Root() + "control.out";
    unlink(file.c_str());
    const int status = contest::RunStarter(argv, Env(), file, 90000);
    if (out) *out = contest::ReadFile(file);
    return status;
  }

  // The daemon of the lock file when it runs the installed program, else 0.
  pid_t Daemon(const std::string& program = "korsrv") {
    const pid_t pid = korinst::LockPid(Root() + "lock/" + program);
    return pid > 0 && korinst::Alive(pid) && Exe(pid) == Inst() + program ? pid : 0;
  }
};

TEST_F(InstallTest, InstallStepWritesTheSystemFilesAndEnablesTheDaemons) {
  EXPECT_EQ(contest::IniValue(Conf(), "KORVALENT", "PATH"), Inst());
  for (const std::string p : {"korsrv", "shutsrv", "korcloud"}) {
    struct stat st {};
    ASSERT_EQ(stat((InitDir() + p).c_str(), &st), 0) << p;
    EXPECT_TRUE(st.st_mode & S_IXUSR) << p;
    const std::string script = contest::ReadFile(InitDir() + p);
    EXPECT_NE(script.find("exec \"" + Inst() + "korservice.sh\" " + p), std::string::npos) << script;
    const std::string unit = contest::ReadFile(UnitDir() + p + ".service");
    EXPECT_NE(unit.find("ExecStart=" + Inst() + p + "\n"), std::string::npos) << unit;
    EXPECT_EQ(script.find("@KORDIR@"), std::string::npos) << script;
    EXPECT_EQ(unit.find("@KORDIR@"), std::string::npos) << unit;
  }
  // With systemd, through systemctl, which starts them too (without systemd: the guide's
  // block below); --no-enable leaves it alone.
  Calls();
  fs::create_directories(Root() + "run/systemd/system");
  ASSERT_EQ(contest::Run({Inst() + "install-system.sh"}, Env()).status, 0);
  EXPECT_EQ(Calls(),
            "systemctl daemon-reload\nsystemctl enable korsrv.service\nsystemctl enable shutsrv.service\n"
            "systemctl start korsrv.service\nsystemctl start shutsrv.service\n");
  ASSERT_EQ(contest::Run({Inst() + "install-system.sh", "--no-enable"}, Env()).status, 0);
  EXPECT_EQ(Calls(), "");
  // Where systemd runs and the unit is installed, the control script hands it the action.
  EXPECT_EQ(contest::Run({Inst() + "korsrv.sh", "restart"}, Env()).status, 0);
  EXPECT_EQ(Calls(), "systemctl restart korsrv.service\n");
  fs::remove_all(Root() + "run");

  // The configuration file keeps what else it holds; only PATH changes.
  contest::WriteFile(Conf(), "; mine\n[korvalent]\nVersion = 6.3\npath = /old/place\n[OTHER]\nPATH = x\n");
  ASSERT_EQ(contest::Run({Inst() + "install-system.sh", "--no-enable"}, Env()).status, 0);
  EXPECT_EQ(contest::ReadFile(Conf()),
            "; mine\n[korvalent]\nVersion = 6.3\nPATH = " + Inst() + "\n[OTHER]\nPATH = x\n");

  // The services API of the base library finds the three init scripts.
  SvcManager services(SvcScriptDirs{InitDir(), "", ""});
  for (const char* p : {"korsrv", "shutsrv", "korcloud"}) {
    SvcClass* svc = services.GetSvcByName(p);
    ASSERT_NE(svc, nullptr) << p;
    EXPECT_NE(svc->GetDescription().find("Korvalent"), std::string::npos) << p;
  }

  EXPECT_EQ(contest::Run({Inst() + "install-system.sh", "--bogus"}, Env()).status, 2);
}

// The commands of the guide's install block (the first indented block under "## Install"
// of docs/admin.md) as an administrator types them, run in the temporary root: the build
// step is this test's own build, "sudo" is the test's own rights, /opt/korvalent is the
// temporary installation directory and "build" the build tree.
std::vector<std::string> GuideInstallCommands() {
  const std::string guide = contest::ReadFile(KOR_SOURCE_DIR "/docs/admin.md");
  const size_t section = guide.find("\n## Install\n");
  std::vector<std::string> commands;
  if (section == std::string::npos) return commands;
  size_t at = section + 1;
  bool inBlock = false;
  while (at < guide.size()) {
    size_t end = guide.find('\n', at);
    if (end == std::string::npos) end = guide.size();
    const std::string line = guide.substr(at, end - at);
    at = end + 1;
    if (line.rfind("    ", 0) != 0) {
      if (inBlock) break;
      continue;
    }
    inBlock = true;
    std::string command = line.substr(4);
    if (command.rfind("cmake -S ", 0) == 0) continue;
    command = std::regex_replace(command, std::regex("(^|; |&& )sudo "), "$1");
    command = std::regex_replace(command, std::regex("cmake --install build "),
                                 std::string(KOR_CMAKE) + " --install " + KOR_BUILD_DIR + " ");
    command = std::regex_replace(command, std::regex("/opt/korvalent/?"), Inst());
    commands.push_back(command);
  }
  return commands;
}

// After the guide's block every daemon the installation enabled runs: the monitor and
// this computer's shutdown agent, started through their init scripts without systemd,
// and where systemd runs each through its own unit (not the monitor's alone).
TEST_F(InstallTest, AnOrdinaryUsersInstallStepSaysToRunItAsRootAndChangesNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the step as another user";
  chmod(Root().c_str(), 0755);
  const std::string conf = contest::ReadFile(Conf());
  const contest::RunResult r = contest::Run(
      {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", Inst() + "install-system.sh"}, Env());
  EXPECT_EQ(r.status, 4) << r.out << r.err;
  EXPECT_NE(r.err.find("install-system.sh: run it as root: "), std::string::npos) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_EQ(r.err.find("mktemp"), std::string::npos) << r.err;
  EXPECT_EQ(contest::ReadFile(Conf()), conf);
}

TEST_F(InstallTest, TheGuidesInstallBlockLeavesEveryEnabledDaemonRunning) {
  const std::vector<std::string> commands = GuideInstallCommands();
  ASSERT_FALSE(commands.empty());
  const int port = korinst::FreePort();
  SetKey(Inst() + "000/pwrsrv.cfg", "PORT", std::to_string(port));
  SetKey(Inst() + "pwrcli.cfg", "KORSRV", "localhost;127.0.0.1;" + std::to_string(port));
  const auto runBlock = [&] {
    for (const std::string& command : commands) {
      std::string out;
      ASSERT_EQ(Control({"/bin/sh", "-c", command}, &out), 0) << command << "\n" << out;
    }
  };
  Calls();
  ASSERT_NO_FATAL_FAILURE(runBlock());
  EXPECT_EQ(Calls(), "update-rc.d korsrv defaults\nupdate-rc.d shutsrv defaults\n");
  const pid_t monitor = Daemon("korsrv");
  const pid_t agent = Daemon("shutsrv");
  EXPECT_NE(monitor, 0);
  EXPECT_NE(agent, 0);
  EXPECT_TRUE(contest::WaitUntil([&] { return Listening(port); }, 30000));
  EXPECT_EQ(Control({InitDir() + "shutsrv", "stop"}), 0);
  EXPECT_EQ(Control({Inst() + "korsrv.sh", "stop"}), 0);
  for (const pid_t pid : {monitor, agent}) {
    if (pid > 0) korinst::Reap(pid, 5000);
  }

  fs::create_directories(Root() + "run/systemd/system");
  ASSERT_NO_FATAL_FAILURE(runBlock());
  const std::string calls = Calls();
  fs::remove_all(Root() + "run");
  for (const std::string p : {"korsrv", "shutsrv"}) {
    EXPECT_NE(calls.find("systemctl enable " + p + ".service\n"), std::string::npos) << calls;
    EXPECT_NE(calls.find("systemctl start " + p + ".service\n"), std::string::npos) << calls;
  }
}

// The scripts a new administrator meets first answer --help with their whole opening
// comment (the lines after "#!" up to the first line of code), no more and no less:
// the README's set-up scripts as they are, install-system.sh without the "# ".
TEST_F(InstallTest, TheScriptsHelpIsTheirWholeOpeningComment) {
  struct Case {
    std::string script;
    bool stripped;
  };
  const Case cases[] = {{KOR_SOURCE_DIR "/scripts/demo.sh", false},
                        {KOR_SOURCE_DIR "/scripts/test.sh", false},
                        {KOR_SOURCE_DIR "/scripts/busy-test.sh", false},
                        {Inst() + "install-system.sh", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    std::string expected;
    const std::string text = contest::ReadFile(c.script);
    size_t at = text.find('\n') + 1;
    while (at < text.size() && text[at] == '#') {
      const size_t end = text.find('\n', at);
      std::string line = text.substr(at, end - at);
      if (c.stripped) line = std::regex_replace(line, std::regex("^# ?"), "");
      expected += line + "\n";
      at = end + 1;
    }
    ASSERT_FALSE(expected.empty());
    const contest::RunResult r = contest::Run({"/bin/bash", c.script, "--help"}, Env(), 30000);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, expected);
  }
}

// The guide's uninstall block (the indented block under "## Uninstall"), every system
// path moved into the temporary root, with systemd and without: it takes away what the
// install step put in place, the links that enabling made in /etc/rc?.d/ included, which
// systemctl enable makes too (update-rc.d -f ... remove for every daemon).
TEST_F(InstallTest, TheGuidesUninstallBlockTakesAwayWhatTheInstallStepPut) {
  const std::string guide = contest::ReadFile(KOR_SOURCE_DIR "/docs/admin.md");
  const size_t section = guide.find("\n## Uninstall\n");
  ASSERT_NE(section, std::string::npos);
  std::string block;
  std::istringstream lines(guide.substr(section + 1));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("    ", 0) == 0) {
      block += line.substr(4) + "\n";
    } else if (!block.empty()) {
      break;
    }
  }
  const std::pair<const char*, std::string> moves[] = {
      {"/opt/korvalent/?", Inst()},
      {"/etc/init\\.d/", InitDir()},
      {"/etc/systemd/system/", UnitDir()},
      {"/run/systemd/system", Root() + "run/systemd/system"},
      {"/run/korvalent", Root() + "lock"},
      {"/run/hidlink\\.lock", Root() + "run/hidlink.lock"},
      {"/var/lock/hidlink\\.lock", Root() + "lock/hidlink.lock"},
  };
  for (const auto& [from, to] : moves) block = std::regex_replace(block, std::regex(from), to);
  // Nothing of this computer's own may be left in what the test runs.
  ASSERT_FALSE(std::regex_search(block, std::regex("(^|[ ;\\n])/(etc|run|var|opt)/"))) << block;

  for (const bool systemd : {false, true}) {
    SCOPED_TRACE(systemd ? "with systemd" : "without systemd");
    const contest::RunResult again =
        contest::Run({KOR_CMAKE, "--install", KOR_BUILD_DIR, "--prefix", Inst()}, Env(), 120000);
    ASSERT_EQ(again.status, 0) << again.err;
    ASSERT_EQ(contest::Run({Inst() + "install-system.sh", "--no-enable"}, Env()).status, 0);
    if (systemd) fs::create_directories(Root() + "run/systemd/system");
    Calls();
    const contest::RunResult r = contest::Run({"/bin/bash", "-c", block}, Env());
    EXPECT_EQ(r.status, 0) << block << r.out << r.err;
    const std::string calls = Calls();
    fs::remove_all(Root() + "run");
    for (const std::string p : {"korsrv", "shutsrv", "korcloud"}) {
      EXPECT_NE(calls.find("update-rc.d -f " + p + " remove\n"), std::string::npos) << calls;
      EXPECT_FALSE(contest::Exists(InitDir() + p)) << p;
      EXPECT_FALSE(contest::Exists(UnitDir() + p + ".service")) << p;
    }
    EXPECT_EQ(calls.find("systemctl daemon-reload") != std::string::npos, systemd) << calls;
    EXPECT_FALSE(contest::Exists(Inst()));
  }
  // The tests after this one find the installation again.
  fs::create_directories(Root() + "lock");
  const contest::RunResult again =
      contest::Run({KOR_CMAKE, "--install", KOR_BUILD_DIR, "--prefix", Inst()}, Env(), 120000);
  ASSERT_EQ(again.status, 0) << again.err;
  ASSERT_EQ(contest::Run({Inst() + "install-system.sh", "--no-enable"}, Env()).status, 0);
}

// A daemon asked for its usage or version answers and starts nothing; any other
// argument is refused with the usage and status 2, again starting nothing.
TEST_F(InstallTest, TheDaemonsAnswerHelpAndVersionAndStartNothingForAnyArgument) {
  const int port = korinst::FreePort();
  SetKey(Inst() + "000/pwrsrv.cfg", "PORT", std::to_string(port));
  SetKey(Inst() + "pwrcli.cfg", "KORSRV", "localhost;127.0.0.1;" + std::to_string(port));
  struct Case {
    std::vector<std::string> args;
    int status;
    bool usageOnOut;  // else on standard error
  };
  const Case cases[] = {{{"--help"}, 0, true},      {{"--version"}, 0, false}, {{"-h"}, 2, false},
                        {{"start"}, 2, false},      {{"--help", "x"}, 2, false}, {{""}, 2, false}};
  for (const std::string p : {"korsrv", "shutsrv", "korcloud"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(p + " " + c.args.front());
      std::vector<std::string> argv = {Inst() + p};
      argv.insert(argv.end(), c.args.begin(), c.args.end());
      const contest::RunResult r = contest::Run(argv, Env(), 30000);
      EXPECT_EQ(r.status, c.status) << r.out << r.err;
      if (c.args.front() == "--version") {
        EXPECT_EQ(r.out, p + " (Korvalent) 6.3\n");
        EXPECT_EQ(r.err, "");
      } else {
        const std::string& usage = c.usageOnOut ? r.out : r.err;
        EXPECT_EQ(usage.rfind("Usage: " + p + " [--help | --version]\n", 0), 0u) << r.out << r.err;
        EXPECT_EQ(c.usageOnOut ? r.err : r.out, "");
      }
      EXPECT_EQ(Daemon(p), 0);
      EXPECT_FALSE(Listening(port));
      // Whatever an older program started is stopped again.
      Control({InitDir() + p, "stop"});
    }
  }
}

// The indented block of docs/admin.md that holds `marker`, as root types it in the
// temporary root: without "sudo ", /opt/korvalent being the temporary installation
// directory. Empty when the guide has no such block.
std::string GuideBlock(const std::string& marker) {
  const std::string guide = contest::ReadFile(KOR_SOURCE_DIR "/docs/admin.md");
  const size_t at = guide.find(marker);
  if (at == std::string::npos) return std::string();
  const size_t begin = guide.rfind("\n\n", at);
  const size_t end = guide.find("\n\n", at);
  if (begin == std::string::npos || end == std::string::npos) return std::string();
  std::string block = guide.substr(begin + 2, end - begin - 2);
  block = std::regex_replace(block, std::regex("(^|\n)    "), "$1");
  block = std::regex_replace(block, std::regex("(^| )sudo "), "$1");
  return std::regex_replace(block, std::regex("/opt/korvalent/?"), Inst());
}

// The guide's recipe for the mail password (the indented block that reads it), typed by
// root in an installation that another user owns: the file is that user's, mode 0600,
// and that user (whose agent runs there) reads the password from it.
TEST_F(InstallTest, TheGuidesMailPasswordRecipeLeavesTheFileTheInstallationOwners) {
  if (geteuid() != 0) GTEST_SKIP() << "the recipe runs as root for another user";
  const std::string recipe = GuideBlock("\"Mail password: \"");
  ASSERT_FALSE(recipe.empty());
  constexpr uid_t kOwner = 65534;
  ASSERT_EQ(chown(Inst().c_str(), kOwner, kOwner), 0);
  const contest::RunResult r =
      contest::Run({"/bin/sh", "-c", "printf 's3cr3t!!\\n' | " + recipe}, Env());
  ASSERT_EQ(chown(Inst().c_str(), 0, 0), 0);
  ASSERT_EQ(r.status, 0) << recipe << "\n" << r.out << r.err;
  const std::string file = Inst() + "pwrcli.pwd";
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kOwner);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(contest::ReadFile(file), "czNjcjN0ISE=\n");
  unlink(file.c_str());
}

// The guide's recipe for another UPS directory (the indented block that makes 001)
// gives it every file that default/korcfg.cfg lists, one switched off in "default"
// included, as the configuration library makes a new directory, and lists it.
TEST_F(InstallTest, TheGuidesRecipeForAnotherUpsDirectoryGivesItTheTemplatesFiles) {
  const std::string recipe = GuideBlock("mkdir 001");
  ASSERT_FALSE(recipe.empty());
  const std::string tmpl = Inst() + "default/";
  ASSERT_EQ(rename((tmpl + "upscfg05.cfg").c_str(), (tmpl + "_upscfg05.cfgx").c_str()), 0);
  const contest::RunResult r = contest::Run({"/bin/bash", "-c", recipe}, Env());
  EXPECT_EQ(r.status, 0) << recipe << "\n" << r.out << r.err;

  std::set<std::string> listed;
  bool inFiles = false;
  std::istringstream list(contest::ReadFile(tmpl + "korcfg.cfg"));
  for (std::string line; std::getline(list, line);) {
    std::smatch m;
    if (std::regex_match(line, m, std::regex("\\[(.*)\\]"))) {
      inFiles = m[1] == "FILES";
    } else if (inFiles && std::regex_match(line, m, std::regex("[^;#][^=]*= *(.+)"))) {
      const std::string name = m[1];
      listed.insert(name);
      const std::string from = contest::Exists(tmpl + name) ? tmpl + name : tmpl + "_" + name + "x";
      EXPECT_EQ(contest::ReadFile(Inst() + "001/" + name), contest::ReadFile(from)) << name;
    }
  }
  EXPECT_TRUE(listed.count("upscfg05.cfg"));
  EXPECT_EQ(contest::List(Inst() + "001"), std::vector<std::string>(listed.begin(), listed.end()));
  EXPECT_EQ(contest::IniValue(Inst() + "srvlist.cfg", "SRVLIST", "1"), "001");

  rename((tmpl + "_upscfg05.cfgx").c_str(), (tmpl + "upscfg05.cfg").c_str());
  std::error_code ec;
  fs::remove_all(Inst() + "001", ec);
  fs::copy_file(tmpl + "srvlist.cfg", Inst() + "srvlist.cfg", fs::copy_options::overwrite_existing);
}

TEST_F(InstallTest, FirstRunLayoutIsReadyAndReinstallKeepsTheAdministratorsSettings) {
  EXPECT_EQ(contest::IniValue(Inst() + "srvlist.cfg", "SRVLIST", "0"), "000");
  EXPECT_EQ(contest::IniValue(Inst() + "000/pwrsrv.cfg", "UPS", "UPSTYPE"), "0");
  EXPECT_EQ(contest::IniValue(Inst() + "000/pwrsrv.cfg", "UPS", "UPSDL"), "probeups");
  EXPECT_TRUE(contest::Exists(Inst() + "000/probeups.cfg"));
  EXPECT_EQ(contest::IniValue(Inst() + "pwrcli.cfg", "SHUTSRV", "KORSRV"), "localhost;127.0.0.1;4375");

  contest::WriteFile(Inst() + "srvlist.cfg", "[SRVLIST]\n3 = 003\n");
  SetKey(Inst() + "000/pwrsrv.cfg", "PORT", "4999");
  const contest::RunResult again =
      contest::Run({KOR_CMAKE, "--install", KOR_BUILD_DIR, "--prefix", Inst()}, Env(), 120000);
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(contest::ReadFile(Inst() + "srvlist.cfg"), "[SRVLIST]\n3 = 003\n");
  EXPECT_EQ(contest::IniValue(Inst() + "000/pwrsrv.cfg", "TCPIP", "PORT"), "4999");
  fs::copy_file(Inst() + "default/srvlist.cfg", Inst() + "srvlist.cfg", fs::copy_options::overwrite_existing);
}

// A store of a UPS type switches family description files off in "default" too
// (_upscfgNN.cfgx). Installing again replaces such a template under its switched-off
// name, leaving no second, switched-on copy beside it, and a UPS directory 000 made
// anew takes its file from that name.
TEST_F(InstallTest, AReinstallReplacesTheTemplatesAsTheyAreSwitched) {
  const std::string shipped = contest::ReadFile(KOR_SOURCE_DIR "/korcfg/data/default/upscfg03.cfg");
  ASSERT_FALSE(shipped.empty());
  const std::string on = Inst() + "default/upscfg03.cfg";
  const std::string off = Inst() + "default/_upscfg03.cfgx";
  ASSERT_EQ(rename(on.c_str(), off.c_str()), 0);
  contest::WriteFile(off, "; the template of an older version\n");
  fs::rename(Inst() + "000", Root() + "000.kept");

  const contest::RunResult again =
      contest::Run({KOR_CMAKE, "--install", KOR_BUILD_DIR, "--prefix", Inst()}, Env(), 120000);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_FALSE(contest::Exists(on));
  EXPECT_EQ(contest::ReadFile(off), shipped);
  EXPECT_EQ(contest::ReadFile(Inst() + "000/upscfg03.cfg"), shipped);
  EXPECT_TRUE(contest::Exists(Inst() + "000/pwrsrv.cfg"));

  std::error_code ec;
  fs::remove(on, ec);
  fs::rename(off, on, ec);
  fs::remove_all(Inst() + "000", ec);
  fs::rename(Root() + "000.kept", Inst() + "000");
}

TEST_F(InstallTest, ControlScriptAndInitScriptDriveTheRealDaemon) {
  korinst::UpsSim sim(Root() + "dev/ttyS0");
  ASSERT_TRUE(sim.Ready());
  const int port = korinst::FreePort();
  SetKey(Inst() + "000/pwrsrv.cfg", "PORT", std::to_string(port));
  SetKey(Inst() + "000/pwrsrv.cfg", "COMMPORT", "1");

  std::string out;
  EXPECT_EQ(Control({Inst() + "korsrv.sh", "status"}, &out), 3) << out;
  ASSERT_EQ(Control({Inst() + "korsrv.sh", "start"}, &out), 0) << out;
  const pid_t first = Daemon();
  ASSERT_NE(first, 0) << out;
  EXPECT_NE(out.find("korsrv started (process " + std::to_string(first) + ")"), std::string::npos) << out;
  // The monitor found the simulated unit by itself (UPS type 0, auto-detection).
  const contest::RunResult watch = contest::Run(
      {KOR_STAGE_DIR "/korwatch", "--lib", Inst() + "pwrcli.so", "--port", std::to_string(port),
       "--wait-ups", "40", "--count", "1"},
      Env(), 60000);
  EXPECT_EQ(watch.status, 0) << watch.out << watch.err << contest::ReadFile(Inst() + "000/pwrsrv.log");

  EXPECT_EQ(Control({Inst() + "korsrv.sh", "start"}, &out), 0);
  EXPECT_NE(out.find("already running (process " + std::to_string(first) + ")"), std::string::npos) << out;
  EXPECT_EQ(Control({Inst() + "korsrv.sh", "status"}, &out), 0);
  EXPECT_NE(out.find("is running (process " + std::to_string(first) + ")"), std::string::npos) << out;
  // An ordinary user cannot look at root's daemon: status says so; stop and start are
  // refused with one line (insufficient privilege) and signal nothing.
  if (geteuid() == 0) {
    chmod(Root().c_str(), 0755);
    for (const auto& [action, status] :
         std::vector<std::pair<std::string, int>>{{"status", 4}, {"stop", 4}, {"start", 4}, {"restart", 4}}) {
      const contest::RunResult r = contest::Run(
          {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", Inst() + "korsrv.sh", action},
          Env());
      EXPECT_EQ(r.status, status) << action << ": " << r.out << r.err;
      if (action != "status") {
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << action << ": " << r.err;
      }
    }
    chmod(Root().c_str(), 0700);
    EXPECT_EQ(Daemon(), first);
  }

  // The installed init script does the same work.
  ASSERT_EQ(Control({InitDir() + "korsrv", "restart"}, &out), 0) << out;
  korinst::Reap(first, 5000);
  EXPECT_FALSE(korinst::Alive(first));
  const pid_t second = Daemon();
  ASSERT_NE(second, 0) << out;
  EXPECT_NE(second, first);
  EXPECT_TRUE(contest::WaitUntil([&] { return Listening(port); }, 30000));

  EXPECT_EQ(Control({Inst() + "korsrv.sh", "stop"}, &out), 0) << out;
  korinst::Reap(second, 5000);
  EXPECT_FALSE(korinst::Alive(second));
  EXPECT_FALSE(Listening(port));
  EXPECT_EQ(Control({Inst() + "korsrv.sh", "status"}, &out), 3) << out;
  EXPECT_EQ(Control({Inst() + "korsrv.sh", "stop"}, &out), 0) << out;

  // The services API drives the daemon through the init script.
  SvcManager services(SvcScriptDirs{InitDir(), "", ""});
  SvcClass* svc = services.GetSvcByName("korsrv");
  ASSERT_NE(svc, nullptr);
  EXPECT_TRUE(svc->Start(5000));
  const pid_t third = Daemon();
  EXPECT_NE(third, 0);
  EXPECT_TRUE(svc->Stop(5000));
  korinst::Reap(third, 5000);
  EXPECT_EQ(Daemon(), 0);
}

TEST_F(InstallTest, InitScriptsOfTheAgentAndTheConnectorReportTheirDaemons) {
  for (const std::string p : {"shutsrv", "korcloud"}) {
    std::string out;
    EXPECT_EQ(Control({InitDir() + p, "status"}, &out), 3) << out;
    EXPECT_EQ(out, p + " is not running.\n");
    EXPECT_EQ(Control({InitDir() + p, "stop"}, &out), 0) << out;
  }
  // korcloud without korcloud.json: a failed start that says why.
  std::string out;
  EXPECT_EQ(Control({InitDir() + "korcloud", "start"}, &out), 1) << out;
  EXPECT_NE(out.find("korcloud.json' not found"), std::string::npos) << out;
  EXPECT_NE(out.find("korcloud did not start (exit status 1)."), std::string::npos) << out;
}

TEST_F(InstallTest, UnknownArgumentsGetTheUsageAndStatusTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {Inst() + "korsrv.sh"},
      {Inst() + "korsrv.sh", "bogus"},
      {Inst() + "korsrv.sh", "start", "now"},
      {Inst() + "korsrv.sh", "START"},
      {Inst() + "korservice.sh", "korsrv"},
      {Inst() + "korservice.sh", "sshd", "stop"},
      {InitDir() + "shutsrv", "reload"},
  };
  for (const auto& argv : cases) {
    const contest::RunResult r = contest::Run(argv, Env());
    EXPECT_EQ(r.status, 2) << argv.back();
    EXPECT_NE(r.err.find("Usage: "), std::string::npos) << argv.back() << ": " << r.err;
    EXPECT_EQ(Daemon(), 0) << argv.back();
  }
}

// The control script's start holds nothing of its caller's: through a pipe or a command
// substitution it returns once the daemon runs.
TEST_F(InstallTest, AStartThroughAPipeOrASubstitutionReturns) {
  korinst::UpsSim sim(Root() + "dev/ttyS0");
  ASSERT_TRUE(sim.Ready());
  SetKey(Inst() + "000/pwrsrv.cfg", "PORT", std::to_string(korinst::FreePort()));
  SetKey(Inst() + "000/pwrsrv.cfg", "COMMPORT", "1");
  const std::vector<std::string> shapes = {"\"$0\" start | cat", "out=$(\"$0\" start); echo \"$out\""};
  for (const std::string& shape : shapes) {
    SCOPED_TRACE(shape);
    const contest::RunResult r = contest::Run({"/bin/sh", "-c", shape, Inst() + "korsrv.sh"}, Env(), 90000);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("korsrv started (process "), std::string::npos) << r.out << r.err;
    const pid_t pid = Daemon();
    ASSERT_NE(pid, 0);
    EXPECT_EQ(Control({Inst() + "korsrv.sh", "stop"}), 0);
    korinst::Reap(pid, 5000);
  }
}

// With the installation gone (removed, or its file system not mounted) the init scripts
// answer as for a service that is not installed, and korsrv.sh without korservice.sh too;
// without the helper korlock a stop fails.
TEST_F(InstallTest, WithoutTheInstallationTheScriptsGiveTheirStandardCodes) {
  const std::string moved = Root() + "opt/moved";
  ASSERT_EQ(rename(ExcludeSlash(Inst()).c_str(), moved.c_str()), 0);
  const std::vector<std::pair<std::string, int>> codes = {
      {"status", 4}, {"start", 5}, {"restart", 5}, {"force-reload", 5}, {"stop", 0}};
  for (const std::string p : {"korsrv", "shutsrv", "korcloud"}) {
    for (const auto& [action, status] : codes) {
      const contest::RunResult r = contest::Run({InitDir() + p, action}, Env());
      EXPECT_EQ(r.status, status) << p << " " << action << ": " << r.out << r.err;
    }
  }
  ASSERT_EQ(rename(moved.c_str(), ExcludeSlash(Inst()).c_str()), 0);
  const std::string aside = Inst() + "korservice.sh.aside";
  ASSERT_EQ(rename((Inst() + "korservice.sh").c_str(), aside.c_str()), 0);
  for (const auto& [action, status] : codes) {
    const contest::RunResult r = contest::Run({Inst() + "korsrv.sh", action}, Env());
    EXPECT_EQ(r.status, status) << action << ": " << r.out << r.err;
  }
  ASSERT_EQ(rename(aside.c_str(), (Inst() + "korservice.sh").c_str()), 0);
  // Without the helper korlock the installation is broken, not absent: whether a daemon
  // of it runs cannot be told, so its stop is no success.
  const std::string helperAside = Inst() + "korlock.aside";
  ASSERT_EQ(rename((Inst() + "korlock").c_str(), helperAside.c_str()), 0);
  const std::vector<std::pair<std::string, int>> broken = {{"status", 4}, {"start", 5}, {"restart", 5}, {"stop", 1}};
  for (const auto& [action, status] : broken) {
    const contest::RunResult r = contest::Run({Inst() + "korsrv.sh", action}, Env());
    EXPECT_EQ(r.status, status) << action << ": " << r.out << r.err;
    EXPECT_NE(r.err.find("korlock is not installed"), std::string::npos) << action << ": " << r.err;
  }
  ASSERT_EQ(rename(helperAside.c_str(), (Inst() + "korlock").c_str()), 0);
  EXPECT_EQ(Daemon(), 0);
}

// The control script and the programs read a lock file by one rule (the script through
// the korlock helper): in each scene korsrv.sh status and CheckOwnDaemon agree, and the
// stop by lock file that KillProc uses ends the daemon whatever follows its first line.
TEST_F(InstallTest, TheControlScriptAndTheProgramsReadALockFileAlike) {
  korinst::UpsSim sim(Root() + "dev/ttyS0");
  ASSERT_TRUE(sim.Ready());
  SetKey(Inst() + "000/pwrsrv.cfg", "PORT", std::to_string(korinst::FreePort()));
  SetKey(Inst() + "000/pwrsrv.cfg", "COMMPORT", "1");
  std::vector<pid_t> children;
  const auto sleeper = [&](bool holdLock) {
    const pid_t pid = korinst::StartLockHolder("/bin/sleep", "korsrv", holdLock ? LockFile() : "");
    children.push_back(pid);
    return pid;
  };
  struct Scene {
    const char* what;
    std::function<void()> set;
    int status;
    OwnDaemonState state;
  };
  const Scene scenes[] = {
      {"no lock file", [] {}, 3, OwnDaemonState::kNotRunning},
      {"a lock file that nobody holds",
       [&] { contest::WriteFile(LockFile(), std::to_string(sleeper(false)) + "\n"); }, 3,
       OwnDaemonState::kNotRunning},
      {"held by a process of another program", [&] { sleeper(true); }, 4, OwnDaemonState::kRefused},
      {"made by another user",
       [&] {
         contest::WriteFile(LockFile(), std::to_string(sleeper(false)) + "\n");
         ASSERT_EQ(chown(LockFile().c_str(), 65534, 65534), 0);
       },
       4, OwnDaemonState::kRefused},
      {"our daemon, an old second line after its id",
       [&] {
         ASSERT_EQ(Control({Inst() + "korsrv.sh", "start"}), 0);
         const int fd = open(LockFile().c_str(), O_WRONLY | O_APPEND);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(write(fd, "4\n", 2), 2);
         close(fd);
       },
       0, OwnDaemonState::kRunning},
  };
  for (const Scene& scene : scenes) {
    SCOPED_TRACE(scene.what);
    unlink(LockFile().c_str());
    scene.set();
    std::string out;
    EXPECT_EQ(Control({Inst() + "korsrv.sh", "status"}, &out), scene.status) << out;
    EXPECT_EQ(CheckOwnDaemon("korsrv", nullptr, nullptr), scene.state);
    for (const pid_t pid : children) EXPECT_TRUE(korinst::Alive(pid)) << "nothing of theirs is signalled";
    for (const pid_t pid : children) kill(pid, SIGKILL);
    for (const pid_t pid : children) korinst::Reap(pid, 5000);
    children.clear();
  }
  const pid_t daemon = Daemon();
  ASSERT_NE(daemon, 0);
  EXPECT_EQ(StopOwnProgram("korsrv", 10000, nullptr), OwnDaemonStop::kStopped);
  korinst::Reap(daemon, 5000);
  EXPECT_FALSE(korinst::Alive(daemon));
}

TEST_F(InstallTest, LockFileNamingAnotherProgramSignalsNothing) {
  // A process of another program, this test's own child, named in the daemon's lock file.
  const pid_t sleeper = fork();
  ASSERT_GE(sleeper, 0);
  if (sleeper == 0) {
    execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    _exit(127);
  }
  contest::WriteFile(LockFile(), std::to_string(sleeper) + "\n");
  for (const char* action : {"stop", "restart"}) {
    std::string out;
    const int status = Control({Inst() + "korsrv.sh", action}, &out);
    EXPECT_TRUE(korinst::Alive(sleeper)) << action << ": " << out;
    if (std::string(action) == "stop") {
      EXPECT_EQ(status, 0) << out;
      EXPECT_NE(out.find("nothing signalled"), std::string::npos) << out;
    }
  }
  EXPECT_TRUE(korinst::Alive(sleeper));
  kill(sleeper, SIGKILL);
  korinst::Reap(sleeper, 5000);
}

// The live processes that run the installation's program.
std::vector<pid_t> Running(const std::string& program) {
  std::vector<pid_t> pids;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::atoi(name.c_str());
    if (Exe(pid) == Inst() + program && korinst::Alive(pid)) pids.push_back(pid);
  }
  return pids;
}

// The end of a countdown with the shipped agent settings (SYSTEMHIBERNATE = 1: the
// agent lists the init scripts, its own among them, and stops and starts the monitor
// through its script) leaves both daemons holding their locks: status, stop and
// restart of each still find their one daemon. The agent follows a scripted countdown
// (the stand-in client library in place of pwrcli.so); `shutdown` is a fake.
TEST_F(InstallTest, AfterACountdownsEndStatusStopAndRestartFindTheirOneDaemon) {
  korinst::UpsSim sim(Root() + "dev/ttyS0");
  ASSERT_TRUE(sim.Ready());
  SetKey(Inst() + "000/pwrsrv.cfg", "PORT", std::to_string(korinst::FreePort()));
  SetKey(Inst() + "000/pwrsrv.cfg", "COMMPORT", "1");
  fs::copy_file(Inst() + "default/pwrcli.cfg", Inst() + "pwrcli.cfg", fs::copy_options::overwrite_existing);
  const std::string client = Inst() + "pwrcli.so";
  ASSERT_EQ(rename(client.c_str(), (client + ".aside").c_str()), 0);
  ASSERT_EQ(symlink(KOR_FAKE_PWRCLI, client.c_str()), 0);
  const std::string script = Root() + "agent.script";
  contest::WriteFile(script, "timer.0=none\n");
  const auto stopAgent = [&] {
    Control({InitDir() + "shutsrv", "stop"});
    // An agent that lost its lock is beyond its script's reach: it is this test's own.
    for (const pid_t pid : Running("shutsrv")) {
      kill(pid, SIGKILL);
      korinst::Reap(pid, 5000);
    }
  };
  struct Restore {
    std::function<void()> undo;
    ~Restore() { undo(); }
  } restore{[&] {
    stopAgent();
    unlink(client.c_str());
    rename((client + ".aside").c_str(), client.c_str());
  }};
  Calls();

  std::string out;
  ASSERT_EQ(Control({InitDir() + "korsrv", "start"}, &out), 0) << out;
  ASSERT_EQ(Control({InitDir() + "shutsrv", "start"}, &out), 0) << out;
  const pid_t monitor = Daemon();
  ASSERT_NE(monitor, 0);
  const std::vector<pid_t> agents = Running("shutsrv");
  ASSERT_EQ(agents.size(), 1u);
  const pid_t agent = agents[0];
  EXPECT_EQ(contest::IniValue(Inst() + "pwrcli.cfg", "SHUTSRV", "SYSTEMHIBERNATE"), "1");

  // The countdown runs out; the agent stops the monitor, sends the shutdown and starts
  // the monitor again.
  const std::string tmp = script + ".new";
  contest::WriteFile(tmp, "timer.0=1 3000 clock\n");
  ASSERT_EQ(rename(tmp.c_str(), script.c_str()), 0);
  ASSERT_TRUE(contest::WaitUntil([&] { return contest::ReadFile(Root() + "calls.log").find("shutdown now") !=
                                              std::string::npos; }, 60000))
      << contest::ReadFile(Inst() + "shutagent.log");
  ASSERT_TRUE(contest::WaitUntil([&] { return Daemon() != 0 && Daemon() != monitor; }, 60000))
      << contest::ReadFile(Inst() + "shutagent.log");
  korinst::Reap(monitor, 5000);
  EXPECT_EQ(Calls(), "shutdown now\n");

  // The agent still holds its lock: its script finds it, its restart leaves one agent,
  // its stop ends it.
  EXPECT_EQ(Control({InitDir() + "shutsrv", "status"}, &out), 0) << out;
  EXPECT_NE(out.find("is running (process " + std::to_string(agent) + ")"), std::string::npos) << out;
  EXPECT_EQ(Control({InitDir() + "shutsrv", "restart"}, &out), 0) << out;
  korinst::Reap(agent, 5000);
  EXPECT_FALSE(korinst::Alive(agent)) << out;
  const std::vector<pid_t> after = Running("shutsrv");
  EXPECT_EQ(after.size(), 1u) << "one agent after the restart";
  EXPECT_EQ(Control({InitDir() + "shutsrv", "stop"}, &out), 0) << out;
  for (const pid_t pid : after) korinst::Reap(pid, 5000);
  EXPECT_TRUE(Running("shutsrv").empty()) << out;
  EXPECT_EQ(Control({InitDir() + "shutsrv", "status"}, &out), 3) << out;

  // The same for the monitor the agent started again.
  const pid_t again = Daemon();
  EXPECT_EQ(Control({InitDir() + "korsrv", "status"}, &out), 0) << out;
  EXPECT_EQ(Control({InitDir() + "korsrv", "restart"}, &out), 0) << out;
  korinst::Reap(again, 5000);
  EXPECT_EQ(Running("korsrv").size(), 1u) << out;
  EXPECT_EQ(Control({InitDir() + "korsrv", "stop"}, &out), 0) << out;
  EXPECT_TRUE(contest::WaitUntil([&] { return Running("korsrv").empty(); }, 10000)) << out;
  EXPECT_EQ(Calls(), "") << "one shutdown only";
}

// The installation's owner and an ordinary user against root's running monitor, as the
// guide states their rights: the owner learns that it runs and its start succeeds (it
// runs), its stop is refused (root's process); an ordinary user can tell nothing and do
// nothing. Once root's daemon has ended, the lock file it leaves is root's: the owner's
// start says so.
TEST_F(InstallTest, TheOwnerAndAnOrdinaryUserAgainstRootsRunningMonitor) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as other users needs root";
  korinst::UpsSim sim(Root() + "dev/ttyS0");
  ASSERT_TRUE(sim.Ready());
  SetKey(Inst() + "000/pwrsrv.cfg", "PORT", std::to_string(korinst::FreePort()));
  SetKey(Inst() + "000/pwrsrv.cfg", "COMMPORT", "1");
  std::string out;
  ASSERT_EQ(Control({Inst() + "korsrv.sh", "start"}, &out), 0) << out;
  const pid_t daemon = Daemon();
  ASSERT_NE(daemon, 0);
  chmod(Root().c_str(), 0755);
  ASSERT_EQ(chown(ExcludeSlash(Inst()).c_str(), 65534, 65534), 0);
  struct Restore {
    std::function<void()> undo;
    ~Restore() { undo(); }
  } restore{[&] {
    chown(ExcludeSlash(Inst()).c_str(), 0, 0);
    chmod(Root().c_str(), 0700);
  }};
  const auto as = [&](uid_t uid, const std::string& action) {
    const std::string id = std::to_string(uid);
    return contest::Run({"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups",
                         Inst() + "korsrv.sh", action},
                        Env());
  };
  const struct {
    uid_t uid;
    const char* action;
    int status;
    const char* says;
  } cases[] = {
      {65534, "status", 0, "korsrv is running (a process of root)."},
      {65534, "start", 0, "korsrv is already running (a process of root)."},
      {65534, "stop", 4, "Only root may stop it"},
      {65534, "restart", 4, "Only root may stop it"},
      {65533, "status", 4, "cannot tell"},
      {65533, "start", 4, "only root or that user"},
      {65533, "stop", 4, "only root or that user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.uid) + " " + c.action);
    const contest::RunResult r = as(c.uid, c.action);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << r.out << r.err;
    EXPECT_EQ(Daemon(), daemon) << "root's daemon runs on";
  }
  ASSERT_EQ(Control({Inst() + "korsrv.sh", "stop"}, &out), 0) << out;
  korinst::Reap(daemon, 5000);
  const contest::RunResult status = as(65534, "status");
  EXPECT_EQ(status.status, 3) << status.out << status.err;
  const contest::RunResult start = as(65534, "start");
  EXPECT_EQ(start.status, 1) << start.out << start.err;
  EXPECT_NE(start.err.find("belongs to root"), std::string::npos) << start.err;
  EXPECT_EQ(Daemon(), 0);

  // Without any lock file: the owner's start names the root-only lock directory as the
  // cause; any other user still can tell nothing.
  ASSERT_EQ(unlink(LockFile().c_str()), 0);
  const contest::RunResult fresh = as(65534, "start");
  EXPECT_EQ(fresh.status, 1) << fresh.out << fresh.err;
  EXPECT_NE(fresh.err.find("this user may not create files in the lock directory " + Root() + "lock/"),
            std::string::npos)
      << fresh.err;
  EXPECT_EQ(fresh.err.find("Permission denied"), std::string::npos) << fresh.err;
  const contest::RunResult other = as(65533, "status");
  EXPECT_EQ(other.status, 4) << other.out << other.err;
  EXPECT_NE(other.out.find("cannot tell"), std::string::npos) << other.out;
  EXPECT_EQ((other.out + other.err).find("nothing signalled"), std::string::npos) << other.out << other.err;
}

// In a lock directory that every user may write (sticky, as /run/lock is): a file an
// ordinary user left under the monitor's name keeps neither root's start nor root's
// restart from starting it; once root's daemon has ended, the installation's owner is
// told that the lock file belongs to root.
TEST_F(InstallTest, InASharedLockDirectoryAUsersFileStopsNoRestartAndTheOwnerLearnsItIsRoots) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as other users needs root";
  korinst::UpsSim sim(Root() + "dev/ttyS0");
  ASSERT_TRUE(sim.Ready());
  SetKey(Inst() + "000/pwrsrv.cfg", "PORT", std::to_string(korinst::FreePort()));
  SetKey(Inst() + "000/pwrsrv.cfg", "COMMPORT", "1");
  chmod(Root().c_str(), 0755);
  ASSERT_EQ(chmod((Root() + "lock").c_str(), 01777), 0);
  struct Restore {
    std::function<void()> undo;
    ~Restore() { undo(); }
  } restore{[&] {
    chown(ExcludeSlash(Inst()).c_str(), 0, 0);
    chmod((Root() + "lock").c_str(), 0755);
    chmod(Root().c_str(), 0700);
  }};
  const auto as = [&](uid_t uid, const std::vector<std::string>& command) {
    const std::string id = std::to_string(uid);
    std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
    argv.insert(argv.end(), command.begin(), command.end());
    return contest::Run(argv, Env());
  };
  for (const char* action : {"start", "restart"}) {
    SCOPED_TRACE(action);
    unlink(LockFile().c_str());
    ASSERT_EQ(as(65534, {"/usr/bin/touch", LockFile()}).status, 0);
    std::string out;
    EXPECT_EQ(Control({Inst() + "korsrv.sh", action}, &out), 0) << out;
    const pid_t daemon = Daemon();
    EXPECT_NE(daemon, 0) << out;
    EXPECT_EQ(Control({Inst() + "korsrv.sh", "stop"}, &out), 0) << out;
    korinst::Reap(daemon, 5000);
  }
  ASSERT_EQ(chown(ExcludeSlash(Inst()).c_str(), 65534, 65534), 0);
  const contest::RunResult start = as(65534, {Inst() + "korsrv.sh", "start"});
  EXPECT_EQ(start.status, 1) << start.out << start.err;
  EXPECT_NE(start.err.find("belongs to root"), std::string::npos) << start.err;
  EXPECT_EQ(Daemon(), 0);
}

// A second installation laid out beside this one (a new version tried before its
// install step) acts only on its own daemon. With this installation's installation file
// its programs would run on this one, so its control script does nothing and says so;
// with an installation file of its own but the same lock directory, its status and start
// say that another installation's daemon holds the lock, and its stop signals nothing.
TEST_F(InstallTest, ASecondInstallationBesideThisOneActsOnlyOnItsOwnDaemon) {
  korinst::UpsSim sim(Root() + "dev/ttyS0");
  ASSERT_TRUE(sim.Ready());
  SetKey(Inst() + "000/pwrsrv.cfg", "PORT", std::to_string(korinst::FreePort()));
  SetKey(Inst() + "000/pwrsrv.cfg", "COMMPORT", "1");
  const std::string second = Root() + "opt/korvalent2/";
  const contest::RunResult install =
      contest::Run({KOR_CMAKE, "--install", KOR_BUILD_DIR, "--prefix", second}, Env(), 120000);
  ASSERT_EQ(install.status, 0) << install.out << install.err;
  std::string out;
  ASSERT_EQ(Control({Inst() + "korsrv.sh", "start"}, &out), 0) << out;
  const pid_t daemon = Daemon();
  ASSERT_NE(daemon, 0) << out;

  for (const char* action : {"status", "stop", "restart", "start"}) {
    SCOPED_TRACE(std::string("the system's installation file, ") + action);
    const contest::RunResult r = contest::Run({second + "korsrv.sh", action}, Env());
    EXPECT_EQ(r.status, 6) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find("this installation " + second + " is not the one the installation file " +
                                   Conf() + " names"),
              std::string::npos)
        << r.out << r.err;
    EXPECT_EQ(Daemon(), daemon);
  }

  const std::string ownConf = Root() + "etc/korvalent2.conf";
  contest::WriteFile(ownConf, "[KORVALENT]\nPATH=" + second + "\n");
  const auto env = Env({{"KORVALENT_CONF", ownConf}});
  const std::string held = "held by process " + std::to_string(daemon) + ", which runs " + Inst() +
                           "korsrv (another installation's daemon)";
  const contest::RunResult status = contest::Run({second + "korsrv.sh", "status"}, env);
  EXPECT_EQ(status.status, 4) << status.out << status.err;
  EXPECT_NE(status.out.find(held), std::string::npos) << status.out;
  const contest::RunResult stop = contest::Run({second + "korsrv.sh", "stop"}, env);
  EXPECT_EQ(stop.status, 1) << stop.out << stop.err;
  EXPECT_NE(stop.err.find(held), std::string::npos) << stop.err;
  EXPECT_NE(stop.err.find("nothing signalled"), std::string::npos) << stop.err;
  EXPECT_EQ(Daemon(), daemon);
  const contest::RunResult start = contest::Run({second + "korsrv.sh", "start"}, env);
  EXPECT_EQ(start.status, 1) << start.out << start.err;
  EXPECT_EQ(start.out.find("started"), std::string::npos) << start.out;
  EXPECT_NE(start.err.find("is held by process " + std::to_string(daemon) + " of " + Inst() + "korsrv, not of " +
                           second + "korsrv: another instance is running."),
            std::string::npos)
      << start.err;
  EXPECT_EQ(Daemon(), daemon);
  EXPECT_EQ(Control({Inst() + "korsrv.sh", "status"}, &out), 0) << out;
}

TEST_F(InstallTest, CkorcfgOnTheFreshLayoutSavesAndItsRestartReachesTheDaemon) {
  if (geteuid() != 0) GTEST_SKIP() << "ckorcfg runs for an administrator only";
  korinst::UpsSim sim(Root() + "dev/ttyS0");
  ASSERT_TRUE(sim.Ready());
  const int port = korinst::FreePort();
  contest::Terminal term(Root(), {Inst() + "ckorcfg"}, Env());
  ASSERT_TRUE(term.WaitText("Digite o numero da porta TCP")) << term.Dump();
  term.Answer(std::to_string(port));
  ASSERT_TRUE(term.WaitText("Escolha o modelo")) << term.Dump();
  term.Answer("");  // keeps the type of the fresh layout: Auto
  ASSERT_TRUE(term.WaitText("Escolha a porta de comunicacao")) << term.Dump();
  term.Answer("0");  // /dev/ttyS0: the simulated unit
  ASSERT_TRUE(term.WaitText("Habilitar o Log de Historico")) << term.Dump();
  term.Answer("");
  ASSERT_TRUE(term.WaitText("Resumo das configuracoes")) << term.Dump();
  term.Answer("S");
  ASSERT_TRUE(term.WaitText("Servico de Monitoramento reiniciado!", 90000)) << term.Dump() << term.Err();
  EXPECT_EQ(contest::IniValue(Inst() + "000/pwrsrv.cfg", "TCPIP", "PORT"), std::to_string(port));
  EXPECT_EQ(contest::IniValue(Inst() + "000/pwrsrv.cfg", "UPS", "COMMPORT"), "1");
  EXPECT_NE(Daemon(), 0) << term.Err();
  EXPECT_TRUE(contest::WaitUntil([&] { return Listening(port); }, 30000));
  term.Key("Enter");
  EXPECT_EQ(term.WaitExit(), 0);
}

}  // namespace
