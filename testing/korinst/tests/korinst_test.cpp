// The shared fixture end to end: korsrv from a linked installation monitors a
// Lumora unit played by upssim, and a mains failure reaches the event log.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <csignal>
#include <vector>

#include "korinst.h"
#include "rgtlog.h"
#include "upssimproc.h"

namespace {

using namespace korinst;

std::vector<int> Events(const std::string& path) {
  std::vector<int> events;
  for (const korinst::RgtEntry& entry : korinst::ReadRgtLog(path).entries) events.push_back(entry.event);
  return events;
}

bool Has(const std::vector<int>& events, int event) {
  return std::find(events.begin(), events.end(), event) != events.end();
}

TEST(Korinst, KorsrvFollowsASimulatedUnitThroughAMainsFailure) {
  Installation install;
  ASSERT_TRUE(LinkStaged(install));
  const std::string ups = AddSerialUps(install, 0, 1, FreePort());
  UpsSim sim(SerialDevice(install, 1));
  ASSERT_TRUE(sim.Ready()) << sim.Output();

  const Outcome started = korinst::Run(install.host("korsrv"), SerialEnv(install));
  ASSERT_EQ(started.status, 0) << started.err;
  const pid_t pid = LockPid(install.lockDir() + "korsrv");
  ASSERT_TRUE(Alive(pid));

  // The unit talks: the frame log grows with the driver's requests.
  EXPECT_TRUE(WaitUntil([&] { return ReadFile(sim.link() + ".frames").find(" > ") != std::string::npos; }, 15000));
  ASSERT_TRUE(sim.Send("event mains-off"));
  EXPECT_TRUE(WaitUntil([&] { return Has(Events(ups + "logevt.rgt"), 10); }, 15000))
      << ReadFile(ups + "pwrsrv.log");

  kill(pid, SIGTERM);
  EXPECT_TRUE(WaitUntil([&] { return !Alive(pid); }, 15000));
}

}  // namespace
