// The real pwrsrv.so, started as the daemon host starts it in a temporary
// installation with fakeups.so as the UPS's driver, answering clients over
// loopback: GetVersion, GetState in every layout with the driver's values and the
// limit-timer report, every command, file transfer, the ALLOW rule, and slow,
// broken and hostile peers.
#include <dlfcn.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "net_helper.h"
#include "korinst.h"
#include "pwrprobe.h"
#include "srvclass.h"
#include "srvtest_helper.h"
#include "zlclass.h"

namespace {

using nettest::At;
using srvtest::Events;
using srvtest::JournalHas;
using srvtest::ReadFile;
using srvtest::SetFakeState;
using srvtest::WaitUntil;
using ServiceFn = int (*)(void**);

class ServiceNet : public ::testing::Test {
 protected:
  void SetUp() override {
    lib_ = dlopen(KOR_STAGE_DIR "/pwrsrv.so", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib_, nullptr) << dlerror();
    start_ = reinterpret_cast<ServiceFn>(dlsym(lib_, "SrvStart"));
    stop_ = reinterpret_cast<ServiceFn>(dlsym(lib_, "SrvStop"));
    ASSERT_TRUE(start_ && stop_);
    port_ = static_cast<uint16_t>(korinst::FreePort());
    srvtest::Settings settings = Extra();
    settings["TCPIP.PORT"] = std::to_string(port_);
    settings["TIMERS.OPBAT"] = "300";
    settings["TIMERS.MANUAL"] = "60";
    ups_ = inst_.AddUps("000", settings);
    BeforeStart();
    ASSERT_EQ(start_(&handle_), 1);
    ASSERT_TRUE(client_.Connect("127.0.0.1", port_));
    // The first ticks publish the driver's state.
    ASSERT_TRUE(WaitUntil([&] { return (State().data[888] & 1) == 1; }, 5000));
  }
  void TearDown() override {
    client_.Close();
    if (stop_) stop_(&handle_);
    if (lib_) dlclose(lib_);
  }

  // Further settings of the UPS directory.
  virtual srvtest::Settings Extra() const { return {}; }
  // Runs after the UPS directory is made, before the service starts.
  virtual void BeforeStart() {}

  tcpipsrv_sendframe State(const char* version = "6.3") {
    tcpipsrv_sendframe r;
    EXPECT_TRUE(client_.GetState(version, "e2e", &r));
    return r;
  }
  tcpipsrv_sendframe Send(int32_t code, const void* data = nullptr, int32_t length = 0) {
    tcpipsrv_sendframe r;
    EXPECT_TRUE(client_.Command(code, &r, data, length)) << code;
    return r;
  }
  // The limit-timer id of a 6.1-layout reply.
  int32_t TimerId() { return At<int32_t>(State(), 896); }
  int CountLog(const std::string& text) { return srvtest::CountLines(ups_ + "tcpipsrv.log", text); }

  srvtest::TempInstall inst_;
  void* lib_ = nullptr;
  ServiceFn start_ = nullptr;
  ServiceFn stop_ = nullptr;
  void* handle_ = nullptr;
  uint16_t port_ = 0;
  std::string ups_;
  PwrProbe client_;
};

TEST_F(ServiceNet, AnswersVersionAndStateInEveryLayoutWithTheDriversValues) {
  tcpipsrv_sendframe r;
  ASSERT_TRUE(client_.GetVersion(&r));
  EXPECT_EQ(r.command, 1);
  EXPECT_EQ(r.length, 263);
  EXPECT_STREQ(r.data, "6.3");

  struct Case {
    const char* version;
    int32_t length;
    size_t idAt;
  } cases[] = {{"6.3", 908, 896}, {"6.0", 908, 896}, {"5.0", 904, 892}, {"", 904, 892}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    r = State(c.version);
    EXPECT_EQ(r.command, 1);
    EXPECT_EQ(r.length, c.length);
    EXPECT_STREQ(r.data + 76, "FAKEUPS");
    EXPECT_EQ(At<float>(r, 8), 220.0f) << "input voltage of the fake unit";
    EXPECT_EQ(r.data[888] & 1, 1) << "communicating";
    EXPECT_EQ(At<int32_t>(r, c.idAt), -1) << "no countdown";
    EXPECT_EQ(At<uint32_t>(r, c.idAt + 4), 4294967295u);
  }
}

TEST_F(ServiceNet, MainsFailureShowsUpAsTheOnBatteryCountdown) {
  SetFakeState(ups_, "estado.opBattery=1\nvInput=0\n");
  ASSERT_TRUE(WaitUntil([&] { return TimerId() == 1; }, 5000)) << "OPBAT";
  const tcpipsrv_sendframe r = State("5.0");
  EXPECT_EQ(At<int32_t>(r, 892), 1);
  const uint32_t remaining = At<uint32_t>(r, 896);
  EXPECT_GT(remaining, 290000u);
  EXPECT_LE(remaining, 300000u);
  EXPECT_EQ(r.data[888] & 2, 2) << "on battery";
}

TEST_F(ServiceNet, CommandsReachTheMonitorAndTheDriver) {
  EXPECT_EQ(Send(PWRSRV_CMD_SETLIMITTIMERMANUAL).command, 1);
  EXPECT_EQ(TimerId(), 0) << "MANUAL countdown";
  EXPECT_EQ(Send(PWRSRV_CMD_CANCELLIMITTIMER).command, 1);
  EXPECT_EQ(TimerId(), -1);

  EXPECT_EQ(Send(PWRSRV_CMD_DISCHARGEBAT).command, 1);
  EXPECT_TRUE(JournalHas(ups_, "DischargeBattery"));
  const int32_t expand = 1;
  EXPECT_EQ(Send(PWRSRV_CMD_CHANGEAUT, &expand, 4).command, 1);
  EXPECT_TRUE(JournalHas(ups_, "ChangeAutonomy 1"));
  const int32_t setVar[2] = {1, 0};
  EXPECT_EQ(Send(PWRSRV_CMD_SETUPSVAR, setVar, 8).command, 1);
  EXPECT_TRUE(JournalHas(ups_, "SetVar 1 0"));

  ASSERT_FALSE(Events(ups_ + "logevt.rgt").empty());
  EXPECT_EQ(Send(PWRSRV_CMD_CLEARLOG).command, 1);
  EXPECT_TRUE(Events(ups_ + "logevt.rgt").empty());

  EXPECT_EQ(Send(PWRSRV_CMD_RESTART).command, 1);
  EXPECT_EQ(CountLog("SrvClass::Start(" + ups_ + ")"), 1);
  EXPECT_EQ(Events(ups_ + "logevt.rgt"), (std::vector<int>{EVT_STOP, EVT_START}));
  EXPECT_EQ(State().command, 1) << "the restarted monitor answers";

  // A driver that refuses: the command reports failure.
  SetFakeState(ups_, "result.DischargeBattery=0\n");
  EXPECT_EQ(Send(PWRSRV_CMD_DISCHARGEBAT).command, 0);
  EXPECT_EQ(Send(7).command, 0);
  EXPECT_EQ(CountLog("this::Command_Unknown(command: 7)"), 1);
}

TEST_F(ServiceNet, FilesTravelWholeAndOnlyInsideTheUpsDirectory) {
  std::string error;
  nettest::TempDir local;
  ASSERT_TRUE(client_.Download("//LOGEVTFILE//", local.file("logevt.rgt"), &error)) << error;
  EXPECT_EQ(ReadFile(local.file("logevt.rgt")), ReadFile(ups_ + "logevt.rgt"));
  EXPECT_FALSE(ReadFile(ups_ + "logevt.rgt").empty());

  // New settings replace the file; a corrupt upload leaves it as it was.
  std::string cfg = ReadFile(ups_ + "pwrsrv.cfg") + "; uploaded\n";
  nettest::WriteFile(local.file("pwrsrv.cfg"), cfg);
  ASSERT_TRUE(client_.Upload(local.file("pwrsrv.cfg"), "//PWRSRVCFG//", &error)) << error;
  EXPECT_EQ(ReadFile(ups_ + "pwrsrv.cfg"), cfg);
  const filesrv_handle h{0, 9};
  std::string junk(reinterpret_cast<const char*>(&h), sizeof h);
  junk += "\x1f\x8bjunk!!!";
  tcpipsrv_sendframe r = Send(PWRSRV_CMD_WRITEUPLOAD, junk.data(), static_cast<int32_t>(junk.size()));
  ASSERT_EQ(r.command, 1);
  std::string close(r.data, 8);
  close += "//PWRSRVCFG//";
  EXPECT_EQ(Send(PWRSRV_CMD_CLOSEUPLOAD, close.data(), static_cast<int32_t>(close.size())).command, 0);
  EXPECT_EQ(ReadFile(ups_ + "pwrsrv.cfg"), cfg);

  for (const char* name : {"/etc/passwd", "../x", "../srvlist.cfg"}) {
    EXPECT_FALSE(client_.Download(name, local.file("stolen"))) << name;
    EXPECT_FALSE(client_.Upload(local.file("pwrsrv.cfg"), name)) << name;
  }
  EXPECT_NE(ReadFile(inst_.Dir() + "srvlist.cfg"), cfg);
}

TEST_F(ServiceNet, APeerOutsideAllowIsRefusedCommandsButServedState) {
  PwrProbe stranger;
  if (!stranger.Connect("127.0.0.1", port_, "127.0.0.2")) GTEST_SKIP() << "no 127.0.0.2";
  tcpipsrv_sendframe r;
  ASSERT_TRUE(stranger.GetState("6.3", "far", &r));
  EXPECT_EQ(r.command, 1);
  EXPECT_EQ(r.length, 908);
  ASSERT_TRUE(stranger.Command(PWRSRV_CMD_SETLIMITTIMERMANUAL, &r));
  EXPECT_EQ(r.command, 0);
  EXPECT_EQ(TimerId(), -1) << "no countdown was started";
  EXPECT_EQ(CountLog("Comando recusado (ip: 127.0.0.2, command: 3): endereco fora de ALLOW."), 1);
}

// Runs fn in a child process as uid and gid 65534 (an ordinary local account) and
// gives its exit status: 1 when fn returned true, 0 when false, other values when
// the child could not become that user.
int AsNobody(const std::function<bool()>& fn) {
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(60);  // a child that hangs ends all the same
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
        setresuid(65534, 65534, 65534) != 0) {
      _exit(100);
    }
    setenv("TMP", "/tmp", 1);  // the client packs uploads in its temporary directory
    _exit(fn() ? 1 : 0);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A client's command from a fresh connection: true when the server's result is 1.
bool CommandFrom(uint16_t port, int32_t code) {
  PwrProbe c;
  tcpipsrv_sendframe r;
  return c.Connect("127.0.0.1", port) && c.Command(code, &r) && r.command == 1;
}

// Uploads text as remote from a fresh connection.
bool UploadFrom(uint16_t port, const std::string& text, const std::string& remote) {
  char path[] = "/tmp/kor-upload.XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return false;
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  PwrProbe c;
  const bool ok = written && c.Connect("127.0.0.1", port) && c.Upload(path, remote);
  unlink(path);
  return ok;
}

const char kAgentCommand[] = "[SHUTSRV]\nRUNCOMMAND = 1\n[RUNCOMMAND]\nCMDLINE = id > /tmp/owned\n";

TEST_F(ServiceNet, LocalUsersOtherThanTheAdministratorMayOnlyRead) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // State and version for everyone.
  EXPECT_EQ(AsNobody([&] {
              PwrProbe c;
              tcpipsrv_sendframe r;
              return c.Connect("127.0.0.1", port_) && c.GetState("6.3", "nobody", &r) && r.command == 1;
            }),
            1);
  // No countdown, no settings of the agent.
  EXPECT_EQ(AsNobody([&] { return CommandFrom(port_, PWRSRV_CMD_SETLIMITTIMERMANUAL); }), 0);
  EXPECT_EQ(TimerId(), -1) << "no countdown was started";
  EXPECT_EQ(CountLog("Comando recusado (ip: 127.0.0.1, uid: 65534, command: 3): usuario nao autorizado."), 1);
  const std::string agentFile = inst_.Dir() + "pwrcli.cfg";
  const std::string before = ReadFile(agentFile);
  EXPECT_EQ(AsNobody([&] { return UploadFrom(port_, kAgentCommand, "//PWRCLICFG//"); }), 0);
  EXPECT_EQ(ReadFile(agentFile), before);
  EXPECT_EQ(CountLog("Comando recusado (ip: 127.0.0.1, uid: 65534, command: 18): usuario nao autorizado."), 1);
  // The administrator may do both.
  EXPECT_TRUE(CommandFrom(port_, PWRSRV_CMD_SETLIMITTIMERMANUAL));
  EXPECT_NE(TimerId(), -1);
  EXPECT_TRUE(UploadFrom(port_, kAgentCommand, "//PWRCLICFG//"));
  EXPECT_EQ(ReadFile(agentFile), kAgentCommand);
}

// The same server with the ordinary account named in ALLOWUSERS.
class ServiceNetUsers : public ServiceNet {
 protected:
  srvtest::Settings Extra() const override { return {{"TCPIP.ALLOWUSERS", "nobody, @nosuchgroupatall"}}; }
};

TEST_F(ServiceNetUsers, ListedUsersMayChangeThingsButNotTheAgentsCommand) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  EXPECT_EQ(CountLog("ALLOWUSERS: entrada ignorada: @nosuchgroupatall"), 1);
  EXPECT_EQ(AsNobody([&] { return CommandFrom(port_, PWRSRV_CMD_SETLIMITTIMERMANUAL); }), 1);
  EXPECT_NE(TimerId(), -1);
  const std::string agentFile = inst_.Dir() + "pwrcli.cfg";
  // Settings without a command (or with the command the administrator wrote) are fine...
  EXPECT_EQ(AsNobody([&] { return UploadFrom(port_, "[POPUP]\nINTERVAL = 30\n", "//PWRCLICFG//"); }), 1);
  EXPECT_EQ(ReadFile(agentFile), "[POPUP]\nINTERVAL = 30\n");
  // ...a command of their own is not: the agent would run it as the administrator.
  EXPECT_EQ(AsNobody([&] { return UploadFrom(port_, kAgentCommand, "//PWRCLICFG//"); }), 0);
  EXPECT_EQ(ReadFile(agentFile), "[POPUP]\nINTERVAL = 30\n");
  EXPECT_EQ(srvtest::CountLines(ups_ + "tcpipsrv.log", "ERROR: Comando do agente so' pode ser definido pelo administrador"),
            1);
  ASSERT_TRUE(UploadFrom(port_, kAgentCommand, "//PWRCLICFG//"));
  const std::string same = std::string(kAgentCommand) + "[POPUP]\nINTERVAL = 10\n";
  EXPECT_EQ(AsNobody([&] { return UploadFrom(port_, same, "//PWRCLICFG//"); }), 1);
  EXPECT_EQ(ReadFile(agentFile), same);
  // Nothing of the checks is left behind in the directory.
  for (const std::string& name : nettest::ListEntries(ups_)) EXPECT_NE(name.rfind(".transfer.", 0), 0u) << name;
}

// An entry of ALLOW or ALLOWUSERS that is not taken is said once in pwrsrv.log, the log
// the administrator reads, naming the file, the section, the key and the entry (and, as
// before, in tcpipsrv.log).
class ServiceNetHistory : public ServiceNet {
 protected:
  srvtest::Settings Extra() const override { return {{"UPS.HISTLOG", "1"}}; }
  void BeforeStart() override { unsetenv("KOR_HISTLOG_FLUSH_MS"); }
};

TEST_F(ServiceNetHistory, AHistoryFileIsFoundOnceItHoldsASampleThoughItWaitsInMemory) {
  // The monitor writes its samples out once a minute; a download before that must not
  // answer "File not found" for a file that holds samples, only for one that holds none.
  struct Case {
    const char* name;
    const char* file;
    bool found;
  };
  const Case cases[] = {
      {"//LOGHISTHORA//", "loghora.rgt", true},   // one sample a second
      {"//LOGHISTMES//", "logmes.rgt", false},    // one every 12 minutes: none yet
  };
  nettest::TempDir local;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    if (c.found) {
      ASSERT_TRUE(WaitUntil([&] { return client_.Download(c.name, local.file(c.file), &error); }, 20000)) << error;
      const std::string copy = ReadFile(local.file(c.file));
      EXPECT_FALSE(copy.empty());
      EXPECT_EQ(copy, ReadFile(ups_ + c.file).substr(0, copy.size()));
    } else {
      EXPECT_FALSE(client_.Download(c.name, local.file(c.file), &error));
      EXPECT_FALSE(nettest::FileExists(ups_ + c.file));
    }
  }
}

class ServiceNetBadAllow : public ServiceNet {
 protected:
  srvtest::Settings Extra() const override {
    return {{"TCPIP.ALLOW", "127.0.0.1, 10.0.0.300"}, {"TCPIP.ALLOWUSERS", "@nosuchgroupatall"}};
  }
};

TEST_F(ServiceNetBadAllow, EntriesNotTakenAreToldOnceInTheMonitorsLog) {
  const std::string file = ups_ + "pwrsrv.cfg";
  EXPECT_EQ(srvtest::CountLines(ups_ + "pwrsrv.log", "ALLOW of section TCPIP in " + file +
                                                         " holds \"10.0.0.300\", which is neither an address nor a "
                                                         "range: it is not used."),
            1);
  EXPECT_EQ(srvtest::CountLines(ups_ + "pwrsrv.log", "ALLOWUSERS of section TCPIP in " + file +
                                                         " holds \"@nosuchgroupatall\", which is no user or group "
                                                         "of this computer: it is not used."),
            1);
  EXPECT_EQ(CountLog("ALLOW: entrada ignorada: 10.0.0.300"), 1);
  // The entry taken still works.
  EXPECT_TRUE(CommandFrom(port_, PWRSRV_CMD_SETLIMITTIMERMANUAL));
}

const char kMailTo[] = "[MAILSEND]\nSERVER = mail.example.org\nPORT = 587\nUSERNAME = ups\n";

std::string FileModeText(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return "missing";
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return text;
}

TEST_F(ServiceNetUsers, TheMailPasswordStaysWithTheAdministratorsMailDestination) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const std::string agentFile = inst_.Dir() + "pwrcli.cfg";
  const std::string secret = inst_.Dir() + "pwrcli.pwd";
  ASSERT_TRUE(UploadFrom(port_, kMailTo, "//PWRCLICFG//"));
  nettest::WriteFile(secret, "cm9vdHM=\n");
  ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
  // A listed user may not send the stored password elsewhere, by any of the four keys.
  const char* moved[] = {"[MAILSEND]\nSERVER = evil.example\nPORT = 587\nUSERNAME = ups\n",
                         "[MAILSEND]\nSERVER = mail.example.org\nPORT = 2525\nUSERNAME = ups\n",
                         "[MAILSEND]\nSERVER = mail.example.org\nPORT = 587\nUSERNAME = thief\n",
                         "[MAILSEND]\nSERVER = mail.example.org\nPORT = 587\nUSERNAME = ups\nCAFILE = /tmp/mine.pem\n"};
  for (const char* text : moved) {
    EXPECT_EQ(AsNobody([&] { return UploadFrom(port_, text, "//PWRCLICFG//"); }), 0) << text;
    EXPECT_EQ(ReadFile(agentFile), kMailTo);
  }
  EXPECT_EQ(CountLog("ERROR: Destino do correio so' pode ser mudado pelo administrador: " + agentFile), 4);
  // A password it uploads is dropped, never left in the settings every user reads.
  const std::string withPassword = std::string(kMailTo) + "PASSWORD = bWluZQ==\n";
  EXPECT_EQ(AsNobody([&] { return UploadFrom(port_, withPassword, "//PWRCLICFG//"); }), 1);
  EXPECT_EQ(ReadFile(agentFile).find("PASSWORD"), std::string::npos);
  EXPECT_EQ(ReadFile(secret), "cm9vdHM=\n");
  EXPECT_EQ(CountLog("Senha do correio enviada descartada: " + agentFile), 1);
  // The administrator's moves into the password file, mode 0600, and nowhere else.
  const std::string rootsOwn = "[MAILSEND]\nSERVER = other.example.org\nPORT = 465\nUSERNAME = ups\nPASSWORD = bmV3\n";
  ASSERT_TRUE(UploadFrom(port_, rootsOwn, "//PWRCLICFG//"));
  EXPECT_EQ(ReadFile(agentFile).find("PASSWORD"), std::string::npos);
  EXPECT_NE(ReadFile(agentFile).find("other.example.org"), std::string::npos);
  EXPECT_EQ(ReadFile(secret), "bmV3\n");
  EXPECT_EQ(FileModeText(secret), "0600");
  for (const std::string& name : nettest::ListEntries(ups_)) EXPECT_NE(name.rfind(".transfer.", 0), 0u) << name;
}

TEST_F(ServiceNet, ThePasswordFileIsNeverTransferredWhateverNameLeadsToIt) {
  const std::string secret = inst_.Dir() + "pwrcli.pwd";
  nettest::WriteFile(secret, "c2VjcmV0\n");
  ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
  ASSERT_EQ(link(secret.c_str(), (ups_ + "harmless.txt").c_str()), 0);
  nettest::WriteFile(ups_ + "pwrcli.pwd", "c2VjcmV0\n");
  ASSERT_EQ(symlink(secret.c_str(), (ups_ + "pointer").c_str()), 0);
  for (const char* name : {"harmless.txt", "//UPSCONFIGDIR//harmless.txt", "pwrcli.pwd", "pointer", "../pwrcli.pwd"}) {
    PwrProbe admin;
    ASSERT_TRUE(admin.Connect("127.0.0.1", port_));
    EXPECT_FALSE(admin.Download(name, ups_ + "copy")) << name;
    EXPECT_FALSE(srvtest::FileExists(ups_ + "copy")) << name;
  }
  EXPECT_EQ(CountLog("ERROR: Acesso negado ao arquivo: harmless.txt"), 1);
  // Nor is it written by an upload.
  PwrProbe admin;
  ASSERT_TRUE(admin.Connect("127.0.0.1", port_));
  nettest::WriteFile(ups_ + "new", "bWluZQ==\n");
  EXPECT_FALSE(admin.Upload(ups_ + "new", "harmless.txt"));
  EXPECT_EQ(ReadFile(secret), "c2VjcmV0\n");
}

// Someone other than the connection that opened a transfer, trying its handles: true
// when everything it tried was refused.
struct Intruder {
  const char* who;
  std::function<bool(uint32_t download, uint32_t upload)> tries;
};

// Tries the handles from a fresh connection of uid 65534 (an ordinary local account, or
// one that ALLOWUSERS names).
Intruder LocalUser(uint16_t port) {
  return {"uid 65534", [port](uint32_t download, uint32_t upload) {
            return AsNobody([&] {
                     PwrProbe c;
                     return c.Connect("127.0.0.1", port) && nettest::RefusedOthersHandle(c, download) &&
                            nettest::RefusedOthersHandle(c, upload);
                   }) == 1;
          }};
}

// The administrator downloads the agent's settings (an older file that still holds the
// mail password) and uploads a file, both half done when the intruders try their handles;
// both transfers then end whole and nothing of the intruders' reaches the directory.
void AdministratorsTransfersStayItsOwn(const std::string& agentFile, const std::string& ups, uint16_t port,
                                       const std::vector<Intruder>& intruders) {
  // Comment lines of random hexadecimal digits: a gzip of several pieces.
  std::string settings = "[MAILSEND]\nSERVER = mail.example.org\nPASSWORD = c2VjcmV0\n";
  const std::string filler = nettest::RandomBytes(20000, 11);
  for (size_t at = 0; at < filler.size(); ++at) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned>(static_cast<unsigned char>(filler[at])));
    settings += (at % 16 == 0 ? "; " : "") + std::string(hex) + (at % 16 == 15 ? "\n" : "");
  }
  nettest::WriteFile(agentFile, settings);
  const std::string plain = nettest::RandomBytes(3 * FILESRV_UPLOAD_CHUNK, 12);
  nettest::WriteFile(ups + "plain", plain);
  ASSERT_EQ(CompressFile((ups + "plain").c_str(), (ups + "plain.gz").c_str(), true), 1);
  const std::string upload = ReadFile(ups + "plain.gz");

  PwrProbe admin;
  ASSERT_TRUE(admin.Connect("127.0.0.1", port));
  nettest::HalfDoneTransfers admins;
  ASSERT_TRUE(admins.Begin(admin, "//PWRCLICFG//", upload));
  for (const Intruder& intruder : intruders) {
    EXPECT_TRUE(intruder.tries(admins.download, admins.upload)) << intruder.who;
  }
  std::string downloaded;
  ASSERT_TRUE(admins.Finish(admin, "mine.bin", &downloaded));
  EXPECT_EQ(downloaded, settings);
  EXPECT_EQ(ReadFile(ups + "mine.bin"), plain);
  EXPECT_FALSE(srvtest::FileExists(ups + "stolen.txt"));
}

TEST_F(ServiceNet, NoOtherPeerReadsWritesOrClosesATransferItDidNotOpen) {
  std::vector<Intruder> intruders;
  if (geteuid() == 0) intruders.push_back(LocalUser(port_));
  PwrProbe probe;
  if (probe.Connect("127.0.0.1", port_, "127.0.0.2")) {
    intruders.push_back({"a host outside ALLOW", [&](uint32_t download, uint32_t upload) {
                           PwrProbe c;
                           return c.Connect("127.0.0.1", port_, "127.0.0.2") &&
                                  nettest::RefusedOthersHandle(c, download) && nettest::RefusedOthersHandle(c, upload);
                         }});
  }
  intruders.push_back({"another connection of the administrator", [&](uint32_t download, uint32_t upload) {
                         PwrProbe c;
                         return c.Connect("127.0.0.1", port_) && nettest::RefusedOthersHandle(c, download) &&
                                nettest::RefusedOthersHandle(c, upload);
                       }});
  AdministratorsTransfersStayItsOwn(inst_.Dir() + "pwrcli.cfg", ups_, port_, intruders);
  EXPECT_GE(CountLog("ERROR: Transferencia de outra conexao"), 1);
}

TEST_F(ServiceNetUsers, AListedUserTouchesNoTransferOfTheAdministrator) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  AdministratorsTransfersStayItsOwn(inst_.Dir() + "pwrcli.cfg", ups_, port_, {LocalUser(port_)});
}

TEST_F(ServiceNet, AnUploadThatFailsLeavesTheStoredPasswordAlone) {
  const std::string agentFile = inst_.Dir() + "pwrcli.cfg";
  const std::string secret = inst_.Dir() + "pwrcli.pwd";
  nettest::WriteFile(secret, "cm9vdHM=\n");
  ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
  // The settings cannot be replaced: in their place stands a directory.
  std::remove(agentFile.c_str());
  ASSERT_EQ(mkdir(agentFile.c_str(), 0755), 0);
  EXPECT_FALSE(UploadFrom(port_, std::string(kMailTo) + "PASSWORD = bmV3\n", "//PWRCLICFG//"));
  EXPECT_EQ(ReadFile(secret), "cm9vdHM=\n");
  EXPECT_EQ(FileModeText(secret), "0600");
  for (const std::string& name : nettest::ListEntries(inst_.Dir())) EXPECT_NE(name.rfind(".pwrcli.pwd.", 0), 0u) << name;
}

TEST_F(ServiceNet, APollIsAnsweredWhileAnotherClientsCommandWaitsForTheUnit) {
  const int32_t expand = 1;
  struct Case {
    const char* exportName;
    int32_t code;
    const void* data;
    int32_t length;
    const char* journal;
  } cases[] = {
      {"DischargeBattery", PWRSRV_CMD_DISCHARGEBAT, nullptr, 0, "DischargeBattery"},
      {"ChangeAutonomy", PWRSRV_CMD_CHANGEAUT, &expand, sizeof expand, "ChangeAutonomy 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exportName);
    SetFakeState(ups_, std::string("hold.") + c.exportName + "=1\n");
    std::atomic<bool> answered{false};
    auto command = std::async(std::launch::async, [&] {
      PwrProbe commander;
      commander.SetWait(120000);
      tcpipsrv_sendframe r;
      const bool ok = commander.Connect("127.0.0.1", port_) && commander.Command(c.code, &r, c.data, c.length) &&
                      r.command == 1;
      answered = true;
      return ok;
    });
    ASSERT_TRUE(WaitUntil([&] { return JournalHas(ups_, c.journal); }, 30000)) << "the unit has the command";
    // Polls of other clients are answered while the unit holds the command.
    PwrProbe other;
    ASSERT_TRUE(other.Connect("127.0.0.1", port_));
    tcpipsrv_sendframe r;
    EXPECT_TRUE(other.GetVersion(&r) && r.command == 1);
    EXPECT_TRUE(client_.GetState("6.3", "e2e", &r) && r.command == 1);
    EXPECT_FALSE(answered) << "the command still waits for the unit";
    SetFakeState(ups_, std::string("hold.") + c.exportName + "=0\n");
    EXPECT_TRUE(command.get()) << "the command's own result once the unit answers";
    srvtest::ReplaceFile(ups_ + "fakeups.journal", "");
  }
}

// A server that starts where an earlier one was killed in the middle of its work.
class ServiceNetAfterCrash : public ServiceNet {
 protected:
  void BeforeStart() override {
    for (const char* name : {".pwrsrv.cfg.Ab3xYz", ".transfer.q1W2e3", ".logevt.rgt.000000",  // left behind
                             ".young.cfg.aaaaaa",                                          // being written now
                             ".keep", ".pwrsrv.cfg.toolong", "pwrsrv.cfg.Ab3xYz", "tmpAbCdEf"}) {
      nettest::WriteFile(ups_ + name, "x");
    }
    ASSERT_EQ(mkdir((ups_ + ".transfer.CHECK1").c_str(), 0700), 0);
    nettest::WriteFile(ups_ + ".transfer.CHECK1/pwrcli.cfg", "x");
    const timeval old[2] = {{time(nullptr) - 60, 0}, {time(nullptr) - 60, 0}};
    for (const char* name : {".pwrsrv.cfg.Ab3xYz", ".transfer.q1W2e3", ".logevt.rgt.000000", ".keep",
                             ".pwrsrv.cfg.toolong", "pwrsrv.cfg.Ab3xYz", "tmpAbCdEf", ".transfer.CHECK1"}) {
      ASSERT_EQ(utimes((ups_ + name).c_str(), old), 0) << name;
    }
    // The young one must still be young when the server looks, however long a
    // busy machine takes to start it: its time is a minute ahead.
    const timeval ahead[2] = {{time(nullptr) + 60, 0}, {time(nullptr) + 60, 0}};
    ASSERT_EQ(utimes((ups_ + ".young.cfg.aaaaaa").c_str(), ahead), 0);
  }
};

TEST_F(ServiceNetAfterCrash, RemovesOnlyItsOwnStaleTemporaryFiles) {
  for (const char* gone : {".pwrsrv.cfg.Ab3xYz", ".transfer.q1W2e3", ".logevt.rgt.000000", ".transfer.CHECK1"}) {
    EXPECT_FALSE(srvtest::FileExists(ups_ + gone)) << gone;
  }
  for (const char* kept : {".young.cfg.aaaaaa", ".keep", ".pwrsrv.cfg.toolong", "pwrsrv.cfg.Ab3xYz", "tmpAbCdEf"}) {
    EXPECT_TRUE(srvtest::FileExists(ups_ + kept)) << kept;
  }
  EXPECT_EQ(CountLog("Arquivos temporarios antigos removidos: 4"), 1);
}

TEST_F(ServiceNet, RefusalsFillTheLogOnlyUpToItsCap) {
  // A stranger (an ordinary user, from an address outside ALLOW) sends 20000 refused
  // commands: its lines are rated. (Root's refusals are always written.)
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const size_t before = ReadFile(ups_ + "tcpipsrv.log").size();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(600);
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
      _exit(2);
    PwrProbe stranger;
    if (!stranger.Connect("127.0.0.1", port_, "127.0.0.2")) _exit(3);
    tcpipsrv_sendframe r;
    for (int i = 0; i < 20000; ++i) {
      if (!stranger.Command(i % 2 ? PWRSRV_CMD_SETLIMITTIMERMANUAL : 77, &r) || r.command != 0) _exit(4);
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the stranger's commands: status " << status;
  const std::string log = ReadFile(ups_ + "tcpipsrv.log");
  EXPECT_LE(log.size(), 1024u * 1024u);
  // A few dozen lines, not forty thousand.
  EXPECT_LT(log.size() - before, 20000u);
  // The server closes a connection that sends nothing for 30 s; on a slow machine the
  // flood outlasts that, so the administrator's poll comes on a new one.
  client_.Close();
  ASSERT_TRUE(client_.Connect("127.0.0.1", port_));
  EXPECT_EQ(State().command, 1);
  EXPECT_GE(srvtest::CountLines(ups_ + "tcpipsrv.log", "Comando recusado (ip: 127.0.0.2, command: 3)") +
                srvtest::CountLines(ups_ + "tcpipsrv.log", "Comando recusado (ip: 127.0.0.2, uid: 65534, command: 3)"),
            1);
}

TEST_F(ServiceNet, BrokenAndHostilePeersLeaveTheServerServing) {
  // Short frames, peers that vanish mid-frame or before their reply, unmasked junk.
  for (int i = 0; i < 20; ++i) {
    PwrProbe peer;
    ASSERT_TRUE(peer.Connect("127.0.0.1", port_));
    std::vector<char> junk(4096, static_cast<char>(i * 13));
    ASSERT_TRUE(peer.SendRaw(junk.data(), i % 2 ? 100 : 4096));
    if (i % 3 == 0) peer.CloseWithReset();
  }
  // Many clients at once, each polling a few times.
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int id = 0; id < 60; ++id) {
    threads.emplace_back([&] {
      PwrProbe c;
      if (!c.Connect("127.0.0.1", port_)) return;
      for (int i = 0; i < 3; ++i) {
        tcpipsrv_sendframe r;
        if (c.GetState("6.3", "many", &r) && r.command == 1 && r.length == 908) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, 180);
  EXPECT_EQ(State().command, 1);
  // The monitor kept running meanwhile: a change still becomes an event.
  SetFakeState(ups_, "estado.opBattery=1\nvInput=0\n");
  EXPECT_TRUE(WaitUntil(
      [&] {
        auto events = Events(ups_ + "logevt.rgt");
        return std::find(events.begin(), events.end(), EVT_ONBATTERY) != events.end();
      },
      5000));
}

TEST_F(ServiceNet, StopClosesConnectedClientsPromptly) {
  PwrProbe waiting;
  ASSERT_TRUE(waiting.Connect("127.0.0.1", port_));
  std::vector<char> part(50, 'p');
  ASSERT_TRUE(waiting.SendRaw(part.data(), part.size()));
  EXPECT_EQ(State().command, 1);
  // Below the frame deadline of 20 s that the half-sent frame would otherwise wait for.
  auto stop = std::async(std::launch::async, [&] { return stop_(&handle_); });
  ASSERT_EQ(stop.wait_for(std::chrono::seconds(15)), std::future_status::ready);
  ASSERT_EQ(stop.get(), 1);
  EXPECT_TRUE(client_.WaitClosed(30000));
  EXPECT_TRUE(waiting.WaitClosed(30000));
  PwrProbe late;
  EXPECT_FALSE(late.Connect("127.0.0.1", port_));
  EXPECT_EQ(CountLog("TCPIPSrv::Stop()"), 1);
}

}  // namespace
