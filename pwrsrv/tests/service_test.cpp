// The service exports of pwrsrv.so as the daemon host calls them, in a
// temporary installation with fakeups.so as every UPS's driver.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "srvclass.h"
#include "srvtest_helper.h"

// Loads pwrsrv.so and drives its SrvStart and SrvStop exports against a temporary installation,
// then judges each run by the logs left in the UPS directories. The fixture gives every test a
// fresh installation and one handle, which a successful start fills and a stop clears. Most tests
// run the service inside the test process; the recovery test spawns a host instead, since SIGKILL
// would end the tests as well.
extern char** environ;

namespace srvtest {
namespace {

using ServiceFn = int (*)(void**);

class PwrSrvServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lib = dlopen(KOR_STAGE_DIR "/pwrsrv.so", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    start = reinterpret_cast<ServiceFn>(dlsym(lib, "SrvStart"));
    stop = reinterpret_cast<ServiceFn>(dlsym(lib, "SrvStop"));
    ASSERT_TRUE(start && stop);
  }
  // Also runs after a SetUp that failed half way, hence the null checks. The service must stop
  // before dlclose unmaps its code; after a test's own stop the handle is null, which SrvStop
  // accepts.
  void TearDown() override {
    if (stop) stop(&handle);
    if (lib) dlclose(lib);
  }

  // Built before SetUp and destroyed after TearDown, so KORVALENT_CONF is set before the library
  // loads and the directory outlasts the service.
  TempInstall inst;
  void* lib = nullptr;
  ServiceFn start = nullptr;
  ServiceFn stop = nullptr;
  void* handle = nullptr;
};

// With no UPS directory listed there is nothing to monitor: a failed start (the
// daemon says why on standard error) that leaves no service behind.
TEST_F(PwrSrvServiceTest, AnEmptyListIsAFailedStartAndAStartedServiceStartsOnce) {
  EXPECT_EQ(start(nullptr), 0);
  EXPECT_EQ(stop(nullptr), 0);
  EXPECT_EQ(start(&handle), 0);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(stop(&handle), 1);
  inst.AddUps("000");
  ASSERT_EQ(start(&handle), 1);
  EXPECT_NE(handle, nullptr);
  void* first = handle;
  EXPECT_EQ(start(&handle), 1);  // already started: nothing is done
  EXPECT_EQ(handle, first);
  EXPECT_EQ(stop(&handle), 1);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(stop(&handle), 1);
}

TEST_F(PwrSrvServiceTest, StartWritesEventZeroAndStopEventOne) {
  const std::string ups = inst.AddUps("000");
  ASSERT_EQ(start(&handle), 1);
  EXPECT_EQ(Events(ups + "logevt.rgt"), std::vector<int>{EVT_START});
  EXPECT_EQ(CountLines(ups + "tcpipsrv.log", "SrvClass::Start(" + inst.Dir() + "000)"), 1);
  // The daemon's path: on battery in the driver, event 10 at a following tick.
  WaitUntil([] { return false; }, 500);
  SetFakeState(ups, "estado.opBattery=1\nvInput=0\n");
  EXPECT_TRUE(WaitUntil([&] { return Events(ups + "logevt.rgt").size() >= 2; }, 30000));
  // at() throws if the wait above ran out, so a missing second record fails the test instead of
  // reading past the end.
  EXPECT_EQ(Events(ups + "logevt.rgt").at(1), EVT_ONBATTERY);
  ASSERT_EQ(stop(&handle), 1);
  EXPECT_EQ(Events(ups + "logevt.rgt").back(), EVT_STOP);
  EXPECT_EQ(CountLines(ups + "tcpipsrv.log", "SrvClass::Stop()"), 1);
}

TEST_F(PwrSrvServiceTest, ADirectoryThatCannotStartIsSkipped) {
  const std::string first = inst.AddUps("000");
  const std::string broken = inst.AddUps("001", {{"UPS.UPSDL", "nosuchdriver"}});
  // Listed after the broken directory, so its start record shows that the failure did not end the
  // start of the rest.
  const std::string third = inst.AddUps("002");
  ASSERT_EQ(start(&handle), 1);
  EXPECT_EQ(Events(first + "logevt.rgt"), std::vector<int>{EVT_START});
  EXPECT_EQ(Events(third + "logevt.rgt"), std::vector<int>{EVT_START});
  EXPECT_FALSE(FileExists(broken + "logevt.rgt"));
  EXPECT_EQ(CountLines(broken + "pwrsrv.log", "Erro ao carregar biblioteca UpsDL: "), 1);
  ASSERT_EQ(stop(&handle), 1);
  EXPECT_EQ(Events(third + "logevt.rgt").back(), EVT_STOP);
}

TEST_F(PwrSrvServiceTest, WithoutTheConfigurationLibraryNothingStarts) {
  inst.AddUps("000");
  std::filesystem::remove(inst.Dir() + "korcfg.so");
  EXPECT_EQ(start(&handle), 0);
  EXPECT_EQ(handle, nullptr);
}

// Runs the service in a host process that the test can kill.
pid_t SpawnHost() {
  const char* argv[] = {KOR_SRVHOST, KOR_STAGE_DIR "/pwrsrv.so", nullptr};
  pid_t pid = -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // environ passes on the KORVALENT_CONF that TempInstall set, which leads the host to this test's
  // installation.
  int rc = posix_spawn(&pid, KOR_SRVHOST, &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Polls for up to 15 s, as waitpid with WNOHANG returns 0 while the host runs; on a time-out it
// kills and reaps the host but still returns false. The pid must be positive: kill with -1,
// SpawnHost's failure value, signals every process the caller may signal.
bool EndHost(pid_t pid, int sig) {
  kill(pid, sig);
  int status = 0;
  bool ended = WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 15000);
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  return ended;
}

TEST_F(PwrSrvServiceTest, AKilledRunIsClosedByARecoveryRecordWithItsTime) {
  const std::string ups = inst.AddUps("000");
  const std::string events = ups + "logevt.rgt";
  pid_t host = SpawnHost();
  ASSERT_GT(host, 0);
  ASSERT_TRUE(WaitUntil([&] { return Events(events).size() == 1; }, 10000));
  ASSERT_TRUE(EndHost(host, SIGKILL));

  host = SpawnHost();
  ASSERT_GT(host, 0);
  ASSERT_TRUE(WaitUntil([&] { return Events(events).size() == 3; }, 10000));
  ASSERT_TRUE(EndHost(host, SIGTERM));
  auto records = ReadLog(events);
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(Events(events), (std::vector<int>{EVT_START, EVT_STOP, EVT_START, EVT_STOP}));
  // The second run writes the missing stop with the time of the first run's start, the last record
  // before the kill.
  EXPECT_EQ(records[1].time, records[0].time);
  EXPECT_EQ(records[1].log.variaveis.family, records[0].log.variaveis.family);
}

}  // namespace
}  // namespace srvtest
