// The daemons of a korinst installation together: shutsrv's agent follows korsrv on
// loopback, and a mains failure of the simulated unit reaches the fake wall first on
// PATH, never a real command.
#include <gtest/gtest.h>

#include "daemonproc.h"
#include "korinst.h"
#include "upssimproc.h"

namespace {

using namespace korinst;

TEST(DaemonProc, TheAgentAnnouncesAMainsFailureThroughTheFakeWall) {
  Installation install;
  ASSERT_TRUE(LinkStaged(install));
  const int port = FreePort();
  AddSerialUps(install, 0, 1, port);
  UpsSim sim(SerialDevice(install, 1));
  ASSERT_TRUE(sim.Ready()) << sim.Output();

  const auto env = SafeEnv(install);
  const std::string wallLog = install.file("wall.txt");
  const std::string shutdownLog = install.file("shutdown.txt");
  ASSERT_TRUE(AddFakeScript(install, "wall", "cat >> '" + wallLog + "'\n"));
  ASSERT_TRUE(AddFakeScript(install, "notify-send", "exit 0\n"));
  ASSERT_TRUE(AddFakeScript(install, "shutdown", "echo \"$@\" >> '" + shutdownLog + "'\n"));
  WriteAgentSettings(install, port, "SYSTEMSHUTDOWN=1\nSYSTEMHIBERNATE=0\nPOPUP=1\n",
                     "[POPUP]\nINTERVAL=1\nSHUTMESSAGE=falha em %r s\nCANCELMESSAGE=voltou\n");

  std::string err;
  Daemon korsrv(install, "korsrv");
  ASSERT_TRUE(korsrv.Start(env, &err)) << err;
  Daemon shutsrv(install, "shutsrv");
  ASSERT_TRUE(shutsrv.Start(env, &err)) << err;
  EXPECT_EQ(LockPid(install.lockDir() + "shutsrv"), shutsrv.pid());

  ASSERT_TRUE(WaitUntil([&] { return ReadFile(sim.link() + ".frames").find(" > ") != std::string::npos; }, 15000));
  // The agent's client library connects after its 2 s delay.
  ASSERT_TRUE(WaitUntil([&] { return ServerConnections(port) == 1; }, 15000));
  ASSERT_TRUE(sim.Send("event mains-off"));
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(wallLog).find("falha em ") != std::string::npos; }, 30000))
      << ReadFile(install.file("000/pwrsrv.log"));
  ASSERT_TRUE(sim.Send("event mains-on"));
  EXPECT_TRUE(WaitUntil([&] { return ReadFile(wallLog).find("voltou") != std::string::npos; }, 30000));
  EXPECT_EQ(ReadFile(shutdownLog), "") << "the countdown of 300 s never ran out";

  EXPECT_EQ(shutsrv.Stop(), 0);
  EXPECT_EQ(korsrv.Stop(), 0);
  EXPECT_EQ(shutsrv.Stop(), -1) << "already stopped";
}

}  // namespace
