// The shutdown road as a computer room walks it: the real daemon korsrv (started by its
// service script) runs the real driver, which reads a simulated unit (upssim, a process of
// its own) on a pseudo-terminal through the serial library; two real shutdown agents
// follow it: the local one on the shipped settings (its hibernate road stops the local
// monitor service before "shutdown now" and starts it again after), and one on another
// computer (another installation, SYSTEMHIBERNATE = 0). Their `shutdown` is a recording
// fake. Each case fails the mains, lets the road run to its end (the unit back on, no
// countdown reported) and counts: each agent shut its computer down once, the unit was
// ordered as the road needs, its output went off and came back on.
//
// The unit is never a real one: it is the suite's own simulator, so what the unit does
// after its order (going off at the delay's end, coming back on at its power-on time or at
// the mains' return, cancelling its countdown at the mains' return, going silent) is our
// own reading of the units, and these cases show that the road agrees with it. The frame
// log's notes tell the output's state, which an Orvo unit never shows.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "daemonproc.h"
#include "dateutils.h"
#include "korinst.h"
#include "limtimer.h"
#include "pwrclidl.h"
#include "upssimproc.h"

namespace {

using korinst::Installation;
using korinst::ReadFile;
using korinst::WaitUntil;
using korinst::WriteFile;

// A unit of the simulator, its driver and UPS type, and the head of the shutdown order's
// request (the write of the delay to CONTREGRES) in the frame log.
struct UnitKind {
  const char* mode;
  int family;
  const char* driver;
  const char* upsType;
  const char* orderHead;
};
const UnitKind kLumora{"lumora", 1, "lumoradrv", "3", "A1 01 00 0B"};
const UnitKind kOrvo{"orvo", 10, "orvodrv", "6", "AA 01 00 09"};
void PrintTo(const UnitKind* kind, std::ostream* out) { *out << kind->mode; }

// The lines of a file.
std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The shipped agent settings, following the monitor on loopback port `port`.
std::string AgentSettings(int port, bool hibernate) {
  std::string text = ReadFile(KOR_SOURCE_DIR "/korcfg/data/default/pwrcli.cfg");
  auto set = [&](const std::string& key, const std::string& value) {
    const size_t at = text.find("\n" + key + " = ");
    if (at == std::string::npos) return false;
    const size_t end = text.find('\n', at + 1);
    text.replace(at + 1, end - at - 1, key + " = " + value);
    return true;
  };
  EXPECT_TRUE(set("KORSRV", "korsrv;127.0.0.1;" + std::to_string(port)));
  if (!hibernate) {
    EXPECT_TRUE(set("SYSTEMHIBERNATE", "0"));
  }
  return text;
}

// One computer's installation with a recording `shutdown`.
struct Computer {
  explicit Computer(int port, bool hibernate) {
    EXPECT_TRUE(korinst::LinkStaged(inst));
    EXPECT_TRUE(korinst::AddFakeScript(
        inst, "shutdown",
        "exec '" KOR_SOURCE_DIR "/testing/fakecmds/record' '" + inst.file("shutdown.calls") + "' \"$@\"\n"));
    WriteFile(inst.file("pwrcli.cfg"), AgentSettings(port, hibernate));
    env = korinst::SafeEnv(inst);
  }
  int Shutdowns() const { return static_cast<int>(Lines(inst.file("shutdown.calls")).size()); }
  std::string AgentLog() const { return ReadFile(inst.file("shutagent.log")); }

  Installation inst;
  std::map<std::string, std::string> env;
};

class RoadAcceptance : public ::testing::Test {
 protected:
  // The UPS computer with its unit of `kind` (more simulator arguments in `unitArgs`), the
  // monitor's settings `keys` (pwrsrv.cfg), korsrv started by its service script; both
  // agents started once the monitor hears the unit.
  // `beforeStart` prepares the UPS directory before the monitor first starts (the
  // case skips when it calls GTEST_SKIP).
  void Begin(const UnitKind& kind, const std::map<std::string, std::string>& keys,
             const std::vector<std::string>& unitArgs = {},
             const std::function<void(const std::string& upsDir)>& beforeStart = nullptr) {
    kind_ = &kind;
    port_ = korinst::FreePort();
    ASSERT_NE(port_, 0);
    ups_ = std::make_unique<Computer>(port_, true);
    other_ = std::make_unique<Computer>(port_, false);
    Installation& inst = ups_->inst;
    upsDir_ = korinst::AddSerialUps(inst, 0, 1, port_);
    std::map<std::string, std::string> all = {{"UPSTYPE", kind.upsType}, {"UPSDL", kind.driver}, {"HISTLOG", "0"}};
    for (const auto& key : keys) all[key.first] = key.second;
    for (const auto& key : all) ASSERT_TRUE(korinst::SetUpsKey(upsDir_, key.first, key.second)) << key.first;
    // The monitor service, as the installation's korsrv.sh runs it, but with the daemon
    // started through its ".host" link (no test process is named like the real daemon).
    // korlock stops only the daemon of the installation it lies in: a copy, not the link
    // to the staged build.
    const std::string korlock = inst.file("korlock");
    const std::string staged = ReadFile(korlock);
    ASSERT_FALSE(staged.empty());
    ASSERT_EQ(unlink(korlock.c_str()), 0);
    WriteFile(korlock, staged, 0755);
    WriteFile(inst.file("init.d/korsrv.sh"),
              "#!/bin/sh\n"
              "case \"$1\" in\n"
              "  start) exec '" +
                  inst.host("korsrv") +
                  "' </dev/null >/dev/null 2>>'" + inst.file("korsrv.start.err") + "' ;;\n"
                  "  stop) exec '" +
                  inst.file("korlock") +
                  "' stop korsrv 30 >/dev/null 2>&1 ;;\n"
                  "esac\n"
                  "exit 2\n",
              0755);

    if (beforeStart) {
      ASSERT_NO_FATAL_FAILURE(beforeStart(upsDir_));
      if (IsSkipped()) return;
    }
    unit_ = std::make_unique<korinst::UpsSim>(korinst::SerialDevice(inst, 1), kind.mode, kind.family, unitArgs);
    ASSERT_TRUE(unit_->Ready()) << unit_->Output();
    ASSERT_EQ(Service("start"), 0) << Logs();

    for (const auto& var : inst.env())
      env_.push_back(std::make_unique<korinst::ScopedEnv>(var.first.c_str(), var.second.c_str()));
    ASSERT_TRUE(client_.Load(inst.file("pwrcli.so"))) << client_.GetLastErrorStr();
    handle_ = client_.CliStart2("127.0.0.1", static_cast<uint32_t>(port_), "test");
    ASSERT_NE(handle_, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return Hears(); }, 60000)) << Logs();

    ASSERT_NO_FATAL_FAILURE(StartAgents());
  }
  // Both agents, following the monitor once this returns.
  void StartAgents() {
    localAgent_ = std::make_unique<korinst::Daemon>(ups_->inst, "shutsrv");
    remoteAgent_ = std::make_unique<korinst::Daemon>(other_->inst, "shutsrv");
    std::string err;
    ASSERT_TRUE(localAgent_->Start(ups_->env, &err)) << err;
    ASSERT_TRUE(remoteAgent_->Start(other_->env, &err)) << err;
    ASSERT_TRUE(WaitUntil([&] { return korinst::ServerConnections(port_) >= 3; }, 30000));
  }

  void TearDown() override {
    if (handle_ != nullptr) client_.CliStop(handle_);
    localAgent_.reset();
    remoteAgent_.reset();
    if (ups_) Service("stop");
    // What a case did to the UPS directory, undone last to first once nothing runs there.
    for (auto undo = undo_.rbegin(); undo != undo_.rend(); ++undo) (*undo)();
  }

  int Service(const std::string& action) {
    const pid_t pid = korinst::Spawn({ups_->inst.file("init.d/korsrv.sh"), action}, ups_->env);
    return korinst::Reap(pid, 60000).status;
  }
  // The logs; pwrsrv.log with the earlier runs' files before it, oldest first.
  std::string Logs() const {
    std::string monitor;
    for (int run = 9; run >= 1; --run) {
      const std::string earlier = upsDir_ + "pwrsrv.log." + std::to_string(run);
      if (access(earlier.c_str(), F_OK) == 0) monitor += "--- pwrsrv.log." + std::to_string(run) + "\n" + ReadFile(earlier);
    }
    return monitor + "--- pwrsrv.log\n" + ReadFile(upsDir_ + "pwrsrv.log") + "--- the starts' standard error\n" +
           ReadFile(ups_->inst.file("korsrv.start.err")) + "--- local shutagent.log\n" + ups_->AgentLog() +
           "--- remote shutagent.log\n" + other_->AgentLog() + "--- the unit's notes and orders\n" + Notes();
  }

  // The report as a client sees it: state, countdown's id and milliseconds.
  struct Report {
    int answered = 0;
    nb_estado_flags state{};
    nb_variaveis vars{};
    int32_t id = -2;
    uint32_t ms = 0;
  };
  // Every report read is watched: none may hold a countdown of the unit's programmed
  // power-off (no case programs one; an Orvo unit's one counter is its power-on).
  Report Get() {
    Report r;
    r.answered = client_.PWRSrvGetAnsweredState(handle_, 0, nullptr, &r.vars, &r.state, nullptr, &r.id, &r.ms, nullptr);
    if (r.answered == 1 && r.id == LIMTIMER_CONTREG && powerOffReported_.empty())
      powerOffReported_ = "CONTREG at " + std::to_string(r.ms) + " ms, " + std::to_string(Noted("output on")) +
                          " output-on notes before";
    return r;
  }
  bool Hears() {
    const Report r = Get();
    return r.answered == 1 && r.state.connected && r.vars.family == kind_->family;
  }

  // Requests of the shutdown order in the frame log.
  int Orders() const {
    int n = 0;
    for (const std::string& line : Lines(unit_->link() + ".frames"))
      n += line.find(std::string(" > ") + kind_->orderHead) != std::string::npos;
    return n;
  }
  // How many of the frame log's notes hold `text`.
  int Noted(const std::string& text) const {
    int n = 0;
    for (const std::string& line : Lines(unit_->link() + ".frames"))
      n += line.find(" ! ") != std::string::npos && line.find(text) != std::string::npos;
    return n;
  }
  // The unit's notes and orders in the frame log.
  std::string Notes() const {
    std::string n;
    for (const std::string& line : Lines(unit_->link() + ".frames"))
      if (line.find(" ! ") != std::string::npos || line.find(kind_->orderHead) != std::string::npos) n += line + "\n";
    return n;
  }
  // Whether the unit's output is on: every switch is a note ending "output on"/"output off".
  bool OutputOn() const {
    bool on = true;
    for (const std::string& line : Lines(unit_->link() + ".frames")) {
      if (line.find(" ! ") == std::string::npos) continue;
      if (line.size() >= 10 && line.compare(line.size() - 10, 10, "output off") == 0) on = false;
      if (line.size() >= 9 && line.compare(line.size() - 9, 9, "output on") == 0) on = true;
    }
    return on;
  }
  // The power-on `seconds` from now, in the UPS directory's schedule.
  void PowerOnIn(int seconds) {
    const uint32_t at = static_cast<uint32_t>(GetDateTime() + seconds);
    std::string bytes(4, '\0');
    for (int b = 0; b < 4; ++b) bytes[b] = static_cast<char>((at >> (8 * b)) & 0xFF);
    WriteFile(upsDir_ + "poweron.rgt", bytes);
  }
  // The mains fail; returns once the countdown is reported.
  void FailTheMains() {
    ASSERT_TRUE(unit_->Send("event mains-off"));
    ASSERT_TRUE(WaitUntil(
        [&] {
          const Report r = Get();
          return r.id == LIMTIMER_OPBAT && r.ms >= 1000;
        },
        30000))
        << Logs();
  }
  // Waits until the unit has gone off and come back on and the road has ended: the unit
  // heard, no countdown reported; then a while longer, in which nothing may happen. Each
  // agent has shut its computer down once.
  void RoadEnds(int ms) {
    EXPECT_TRUE(WaitUntil([&] { return Noted("output off") >= 1; }, ms)) << "the output goes off\n" << Logs();
    EXPECT_TRUE(WaitUntil(
        [&] {
          Get();  // watched up to the moment the output comes back on
          return Noted("output off") >= 1 && OutputOn();
        },
        ms))
        << "and comes back on\n"
        << Logs();
    Settles();
    EachAgentShutDownOnce();
    EXPECT_EQ(powerOffReported_, "") << Logs();
  }
  // Waits until the road has ended (the unit heard, no countdown reported), then a while
  // longer, in which nothing may happen: the agents' ticks, a reconnection, the unit's 5 s
  // before an owed order, a late order.
  void Settles() {
    EXPECT_TRUE(WaitUntil(
        [&] {
          const Report r = Get();
          return Hears() && r.id == LIMTIMER_NONE;
        },
        90000))
        << "the road ends\n"
        << Logs();
    WaitUntil([] { return false; }, 15000);
  }
  // The road up to `ms` into the unit's countdown: a unit of `kind` whose monitor has an
  // OPBAT of 10 s, the order's delay `delay` s and a power-on `powerOn` s after the
  // countdown's end; the mains fail and the countdown's end orders the unit.
  void IntoTheUnitsCountdown(const UnitKind& kind, int delay, int powerOn, int ms) {
    constexpr int kOpbat = 10;
    ASSERT_NO_FATAL_FAILURE(
        Begin(kind, {{"OPBAT", std::to_string(kOpbat)}, {"NBSHUTDOWNDELAY", std::to_string(delay)}}));
    PowerOnIn(kOpbat + powerOn);
    ASSERT_NO_FATAL_FAILURE(FailTheMains());
    ASSERT_TRUE(WaitUntil([&] { return Orders() >= 1; }, 60000)) << Logs();
    WaitUntil([] { return false; }, ms);
  }
  // Each agent shut its computer down once in each of `roads` roads.
  void EachAgentShutDown(int roads) {
    EXPECT_EQ(ups_->Shutdowns(), roads) << Logs();
    EXPECT_EQ(other_->Shutdowns(), roads) << Logs();
  }
  // Each agent shut its computer down once in each of `roads` roads, the local one by its
  // hibernate road (this run of the agent).
  void EachAgentShutDownOnce(int roads = 1) {
    EachAgentShutDown(roads);
    EXPECT_NE(ups_->AgentLog().find("ShutClass::SystemShutdown: korsrv: "), std::string::npos)
        << "the local agent's hibernate road stopped the monitor\n"
        << ups_->AgentLog();
  }

  const UnitKind* kind_ = nullptr;
  int port_ = 0;
  std::string upsDir_;
  std::unique_ptr<Computer> ups_, other_;
  std::unique_ptr<korinst::UpsSim> unit_;
  std::vector<std::unique_ptr<korinst::ScopedEnv>> env_;
  PwrCliDL client_;
  void* handle_ = nullptr;
  std::unique_ptr<korinst::Daemon> localAgent_, remoteAgent_;
  std::string powerOffReported_;  // the first report of a CONTREG countdown
  std::vector<std::function<void()>> undo_;  // run by TearDown
};

// A restart request 8 s into a Lumora unit's countdown (after the hibernate road's own
// stop and start): each agent shuts down once in the road and the unit is ordered once;
// it goes off, the mains return, and it comes back on at its power-on.
TEST_F(RoadAcceptance, ARestartRequestDuringALumoraUnitsCountdown) {
  ASSERT_NO_FATAL_FAILURE(IntoTheUnitsCountdown(kLumora, 30, 30 + 25, 8000));
  // The hibernate road has started the monitor again by now on any machine fit to run
  // this; the request goes to that monitor.
  ASSERT_TRUE(WaitUntil([&] { return Hears(); }, 30000)) << Logs();
  EXPECT_EQ(client_.PWRSrvRestart(handle_, 0), 1) << Logs();
  ASSERT_TRUE(WaitUntil([&] { return Noted("output off") >= 1; }, 90000)) << Logs();
  ASSERT_TRUE(unit_->Send("event mains-on"));
  RoadEnds(90000);
  EXPECT_EQ(Orders(), 1) << "ordered once\n" << Logs();
}

// The mains return 5 s into a Lumora unit's countdown and the unit cancels it: the
// computers were told to shut down, so the unit is ordered again; its output goes off and
// comes back on at its power-on. Each agent shuts down once.
TEST_F(RoadAcceptance, TheMainsReturnAndALumoraUnitCancelsItsCountdown) {
  ASSERT_NO_FATAL_FAILURE(IntoTheUnitsCountdown(kLumora, 10, 60, 5000));
  ASSERT_EQ(Noted("output off"), 0) << "still counting down\n" << Notes();
  ASSERT_TRUE(unit_->Send("clearbits 0x04 0x10"));  // the unit cancels its countdown
  ASSERT_TRUE(unit_->Send("event mains-on"));
  RoadEnds(120000);
  EXPECT_GE(Orders(), 2) << "ordered again\n" << Logs();
}

// A Lumora unit whose interface goes dark with its output: it is silent for 5 s from the
// moment its output goes off, and back on when it answers again, with the mains. It was
// ordered once, the road ends at its return, and the next failure counts down.
TEST_F(RoadAcceptance, ALumoraUnitDarkWhileItsOutputIsOffIsBackWithTheMains) {
  ASSERT_NO_FATAL_FAILURE(IntoTheUnitsCountdown(kLumora, 20, 20 + 3, 1000));
  ASSERT_TRUE(WaitUntil([&] { return Noted("output off") >= 1; }, 90000)) << Logs();
  ASSERT_TRUE(unit_->Send("silent 5000"));
  ASSERT_TRUE(unit_->Send("event mains-on"));
  RoadEnds(90000);
  EXPECT_EQ(Orders(), 1) << "ordered once\n" << Logs();
  ASSERT_NO_FATAL_FAILURE(FailTheMains());
}

// An Orvo unit (it shows neither its countdown nor its output off) takes its order with a
// power-on 45 s ahead; the mains return 8 s into its countdown. Its output goes off at the
// order's delay and comes back on at the power-on; each agent shuts down once. The
// power-on's time passes for real (nothing shortens a unit's time without also moving it
// against the monitor's), so it is as short as lies well beyond the order's delay.
TEST_F(RoadAcceptance, AnOrvoUnitWhoseMainsReturnDuringItsCountdownComesBackOn) {
  ASSERT_NO_FATAL_FAILURE(IntoTheUnitsCountdown(kOrvo, 20, 45, 8000));
  ASSERT_TRUE(unit_->Send("event mains-on"));
  RoadEnds(240000);
  EXPECT_EQ(Orders(), 1) << "ordered once\n" << Logs();
}

// The serial device goes (the simulator ends) 8 s before the expiry of a Lumora unit's
// road, and the monitor is restarted (a restart request) without it: the countdown goes on from the monitor's
// record and ends on time, and each agent shuts its computer down once at its end, though
// the unit is never heard again. The hibernate road's start then carries the told road
// from the record and holds it at 1000 ms while it has not heard the unit, and at 0 ms
// once the unit has been silent for the loss's time (an agent that polled only while the
// monitor was away is told then): nobody acts twice.
TEST_F(RoadAcceptance, TheSerialDeviceGoneAcrossARestartBeforeTheExpiry) {
  ASSERT_NO_FATAL_FAILURE(Begin(kLumora, {{"OPBAT", "30"}}));
  ASSERT_NO_FATAL_FAILURE(FailTheMains());
  ASSERT_TRUE(WaitUntil(
      [&] {
        const Report r = Get();
        return r.id == LIMTIMER_OPBAT && r.ms <= 9000;
      },
      60000))
      << Logs();
  unit_->Stop();
  EXPECT_EQ(client_.PWRSrvRestart(handle_, 0), 1) << Logs();
  EXPECT_TRUE(WaitUntil([&] { return ups_->Shutdowns() >= 1 && other_->Shutdowns() >= 1; }, 90000)) << Logs();
  EXPECT_TRUE(WaitUntil(
      [&] {
        const Report r = Get();
        return r.id == LIMTIMER_OPBAT && r.ms == 0;
      },
      90000))
      << "the road carried over is told once its unit stayed silent\n" << Logs();
  WaitUntil([] { return false; }, 10000);  // the agents' ticks on the told road
  EachAgentShutDownOnce();
}

// An Orvo unit that switches its output on at the mains' return, long before its
// programmed power-on: its road ends once its order's delay has passed, and the next
// failure is a road of its own: a countdown that each agent shuts down on again (once),
// and an order at that countdown's end, not at the failure.
TEST_F(RoadAcceptance, AnOrvoUnitBackOnWithTheMainsBeforeItsPowerOnCountsTheNextFailureAfresh) {
  ASSERT_NO_FATAL_FAILURE(Begin(kOrvo, {{"OPBAT", "10"}, {"NBSHUTDOWNDELAY", "10"}}, {"--opt", "poweron=mains"}));
  PowerOnIn(10 + 900);
  ASSERT_NO_FATAL_FAILURE(FailTheMains());
  ASSERT_TRUE(WaitUntil([&] { return Noted("output off") >= 1; }, 90000)) << Logs();
  ASSERT_TRUE(unit_->Send("event mains-on"));
  RoadEnds(60000);
  ASSERT_EQ(Orders(), 1) << Logs();

  ASSERT_NO_FATAL_FAILURE(FailTheMains());
  EXPECT_TRUE(WaitUntil(
      [&] {
        const int orders = Orders();
        const Report r = Get();
        if (r.id == LIMTIMER_OPBAT && r.ms > 1000) {
          EXPECT_EQ(orders, 1) << "ordered before the countdown's end";
        }
        return orders >= 2;
      },
      90000))
      << "ordered at the countdown's end\n"
      << Logs();
  EXPECT_TRUE(WaitUntil([&] { return ups_->Shutdowns() >= 2 && other_->Shutdowns() >= 2; }, 60000)) << Logs();
  WaitUntil([] { return false; }, 10000);  // agents' ticks, the hibernate road's start
  EachAgentShutDownOnce(2);
  EXPECT_EQ(Orders(), 2) << Logs();
}

// The mains return 3 s into an Orvo unit's countdown; its output goes off at the order's
// delay with the mains present and waits for its power-on 60 s after the countdown's end.
// Past the order's deadline (and its slack) the monitor is restarted (a restart request):
// the unit answers on mains as if its output were on, its one counter running. It is not
// ordered again, the monitor reports no countdown of that counter, and the road ends
// once the unit has come back on at its power-on.
TEST_F(RoadAcceptance, AnOrvoUnitOffWithTheMainsPresentPastItsDeadlineAcrossARestart) {
  ASSERT_NO_FATAL_FAILURE(IntoTheUnitsCountdown(kOrvo, 10, 60, 3000));
  ASSERT_TRUE(unit_->Send("event mains-on"));
  ASSERT_TRUE(WaitUntil([&] { return Noted("output off") >= 1; }, 60000)) << Logs();
  WaitUntil([] { return false; }, 15000);  // the order's deadline and its slack
  ASSERT_EQ(Noted("output on"), 0) << "still waiting for its power-on\n" << Logs();
  ASSERT_TRUE(WaitUntil([&] { return Hears(); }, 30000)) << Logs();
  EXPECT_EQ(client_.PWRSrvRestart(handle_, 0), 1) << Logs();
  RoadEnds(120000);
  EXPECT_EQ(Orders(), 1) << "ordered once\n" << Logs();
}

// Cases run with each kind of unit.
class RoadAcceptanceOfEachKind : public RoadAcceptance, public ::testing::WithParamInterface<const UnitKind*> {};

// The unit is silent at the countdown's end, so its order is owed; the agents shut their
// computers down and the computer of the monitor goes down with them (the monitor
// stopped by its service script, the agents stopped, their records of the road left from
// the old boot). The mains return and everything boots again under another boot id, the
// unit answering: the monitor's record of the road is another boot's. The owed order
// survives the start: the unit never had it and its output never cycled, and only that
// brings back computers that shut down. The booted computers are told (the unit will cut
// their power) and shut down once more, the unit is ordered once, with its power-on, and
// its output goes off and comes back on.
TEST_P(RoadAcceptanceOfEachKind, TheComputerBootsAgainWithTheMainsBackDuringAnOwedRoad) {
  ASSERT_NO_FATAL_FAILURE(Begin(*GetParam(), {{"OPBAT", "10"}, {"NBSHUTDOWNDELAY", "10"}}));
  ASSERT_NO_FATAL_FAILURE(FailTheMains());
  ASSERT_TRUE(unit_->Send("silent"));
  ASSERT_TRUE(WaitUntil([&] { return ups_->Shutdowns() >= 1 && other_->Shutdowns() >= 1; }, 90000)) << Logs();
  // The local agent's hibernate road stopped the monitor and starts it again.
  ASSERT_TRUE(WaitUntil(
      [&] {
        return ups_->AgentLog().find("ShutClass::SystemShutdown: korsrv: ") != std::string::npos &&
               korinst::ServerConnections(port_) >= 3;
      },
      60000))
      << Logs();
  // The hibernate road's start carried the owed road (stage 2) on from its record.
  ASSERT_NE(ReadFile(upsDir_ + "pwrsrv.log").find("registro shutroad.dat (etapa 2,"), std::string::npos) << Logs();

  localAgent_.reset();
  remoteAgent_.reset();
  EXPECT_EQ(Service("stop"), 0) << Logs();
  for (Computer* computer : {ups_.get(), other_.get()}) {
    WriteFile(computer->inst.file("shutagent.road"), "boot=00000000-0000-0000-0000-00000000b007\nseen=1\n");
    computer->env["KOR_BOOT_ID"] = "boot-after-the-road";
  }
  ASSERT_TRUE(unit_->Send("event mains-on"));
  ASSERT_TRUE(unit_->Send("talk"));
  ASSERT_EQ(Service("start"), 0) << Logs();
  ASSERT_NO_FATAL_FAILURE(StartAgents());

  EXPECT_TRUE(WaitUntil([&] { return Noted("output off") >= 1; }, 120000)) << "the output goes off\n" << Logs();
  EXPECT_TRUE(WaitUntil([&] { return OutputOn(); }, 120000)) << "and comes back on\n" << Logs();
  Settles();
  EachAgentShutDown(2);
  EXPECT_EQ(Orders(), 1) << Logs();
  EXPECT_EQ(powerOffReported_, "") << Logs();
}

// NBSHUTDOWN = 0: the monitor never orders the unit off. The agents shut down at the
// countdown's end, the unit is never ordered, and the road ends when the mains return.
TEST_P(RoadAcceptanceOfEachKind, WithoutTheOrderTheRoadEndsWhenTheMainsReturn) {
  ASSERT_NO_FATAL_FAILURE(Begin(*GetParam(), {{"OPBAT", "10"}, {"NBSHUTDOWN", "0"}}));
  ASSERT_NO_FATAL_FAILURE(FailTheMains());
  ASSERT_TRUE(WaitUntil([&] { return ups_->Shutdowns() >= 1 && other_->Shutdowns() >= 1; }, 90000)) << Logs();
  ASSERT_TRUE(WaitUntil([&] { return Hears(); }, 60000)) << "the hibernate road's start\n" << Logs();
  WaitUntil([] { return false; }, 5000);  // a while on battery with the computers told
  ASSERT_TRUE(unit_->Send("event mains-on"));
  Settles();
  EachAgentShutDownOnce();
  EXPECT_EQ(Orders(), 0) << Logs();
  EXPECT_EQ(Noted("output off"), 0) << Logs();
  EXPECT_EQ(powerOffReported_, "") << Logs();
}

// What a case did to the UPS directory, undone by the teardown.
using Undo = std::vector<std::function<void()>>;

// A directory's name without its trailing separator.
std::string Unslashed(const std::string& dir) { return dir.substr(0, dir.find_last_not_of('/') + 1); }

// Sets or clears a directory's immutable flag (chattr +i); errno when it cannot.
int SetImmutable(const std::string& dir, bool on) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int flags = 0;
  int err = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 ? 0 : errno;
  if (err == 0) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    if (ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) err = errno;
  }
  close(fd);
  return err;
}

// The UPS directory moved onto a small file system of its own (a tmpfs), its files copied.
// The earlier runs' log files stand in their places already, so that the rotation of each
// start frees the inode its new pwrsrv.log takes.
void OnATmpfs(const std::string& upsDir, Undo* undo) {
  const std::string dir = Unslashed(upsDir);
  const std::string installed = dir + ".installed";
  ASSERT_EQ(rename(dir.c_str(), installed.c_str()), 0);
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  if (mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=8m,mode=0755") != 0) {
    const int err = errno;
    rmdir(dir.c_str());
    rename(installed.c_str(), dir.c_str());
    GTEST_SKIP() << "no tmpfs can be mounted (" << std::strerror(err) << "): a full file system needs CAP_SYS_ADMIN";
  }
  undo->push_back([dir] { umount2(dir.c_str(), MNT_DETACH); });
  ASSERT_EQ(system(("cp -a '" + installed + "/.' '" + dir + "/'").c_str()), 0);
  for (int run = 1; run <= 9; ++run) WriteFile(upsDir + "pwrsrv.log." + std::to_string(run), "");
}

// What stands in the place of the monitor's road record (shutroad.dat), and when it is
// put there: before the mains fail (every write of the road meets it), or while korsrv is
// killed (-9) in the unit's countdown, after its order and the hibernate road (the start
// after it meets it).
struct RecordCase {
  const char* name;
  bool afterAKill;
  void (*plant)(const std::string& path, const std::string& elsewhere, Undo* undo);
  // A start within the road finds no record of it: an Orvo unit, which shows no
  // countdown, may be ordered once more (one more delay). A record there that the start
  // refuses after a kill leaves the road to the event log: not lost, and said.
  bool lost;
  // What the UPS directory is made before the monitor first starts (nullptr: as installed).
  void (*beforeStart)(const std::string& upsDir, Undo* undo) = nullptr;
};
const RecordCase kRecordCases[] = {
    {"ADirectoryBeforeTheFailure", false,
     [](const std::string& path, const std::string&, Undo*) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0); }, false},
    {"ALinkBeforeTheFailure", false,
     [](const std::string& path, const std::string& elsewhere, Undo*) {
       ASSERT_EQ(symlink(elsewhere.c_str(), path.c_str()), 0);
     },
     false},
    // The UPS directory immutable (chattr +i): nothing is created or renamed in it; the
    // files there are still written (pwrsrv.log, each start's truncated).
    {"AnImmutableDirectoryBeforeTheFailure", false,
     [](const std::string& path, const std::string&, Undo* undo) {
       const std::string dir = path.substr(0, path.rfind('/'));
       const int err = SetImmutable(dir, true);
       if (err != 0)
         GTEST_SKIP() << "the UPS directory cannot be made immutable (" << std::strerror(err)
                      << "): it needs CAP_LINUX_IMMUTABLE and a file system that keeps the flag";
       undo->push_back([dir] { SetImmutable(dir, false); });
     },
     true},
    // The UPS directory's file system full: no inode left, so the record written beside
    // and renamed gets ENOSPC as on a full disk, while the files there go on growing (the
    // log can say so).
    {"AFullFileSystemBeforeTheFailure", false,
     [](const std::string& path, const std::string&, Undo*) {
       const std::string dir = path.substr(0, path.rfind('/'));
       struct statvfs fs {};
       ASSERT_EQ(statvfs(dir.c_str(), &fs), 0);
       const std::string options = "nr_inodes=" + std::to_string(fs.f_files - fs.f_ffree);
       ASSERT_EQ(mount("tmpfs", dir.c_str(), "tmpfs", MS_REMOUNT | MS_NOSUID | MS_NODEV, options.c_str()), 0)
           << std::strerror(errno);
     },
     true, OnATmpfs},
    {"TornAfterAKill", true,
     [](const std::string& path, const std::string&, Undo*) { WriteFile(path, ReadFile(path).substr(0, 50)); }, false},
    {"ZeroedAfterAKill", true,
     [](const std::string& path, const std::string&, Undo*) { WriteFile(path, std::string(96, '\0')); }, false},
    {"GarbageAfterAKill", true,
     [](const std::string& path, const std::string&, Undo*) {
       std::string bytes = ReadFile(path);
       for (size_t i = 8; i < bytes.size(); i += 7) bytes[i] = static_cast<char>(bytes[i] ^ 0x5A);
       WriteFile(path, bytes);
     },
     false},
    {"AFifoAfterAKill", true,
     [](const std::string& path, const std::string&, Undo*) {
       unlink(path.c_str());
       ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
     },
     false},
};

class RoadAcceptanceOfARecord : public RoadAcceptance,
                                public ::testing::WithParamInterface<std::tuple<const UnitKind*, const RecordCase*>> {};

// Whatever the monitor's record is (unwritable: a directory in its place, an immutable
// directory, a full file system; a link, torn, zeroed, garbage, a FIFO) the road ends as
// any: each agent shuts its computer down once (the monitor that lost its record tells the
// road again, and the agents take it for the road they acted on), no start hangs, the
// refusal or the failed write is a line in pwrsrv.log, the unit goes off and comes back on,
// and it is ordered once (a Lumora unit, whose countdown the start sees; any unit whose
// record a start reads) or at most twice (an Orvo unit, which shows none, when a start has
// no record: it counts afresh and orders again, one more delay); a link's file is never
// written.
TEST_P(RoadAcceptanceOfARecord, EachAgentShutsDownOnceAndTheRoadEnds) {
  const UnitKind& kind = *std::get<0>(GetParam());
  const RecordCase& record = *std::get<1>(GetParam());
  constexpr int kOpbat = 10;
  ASSERT_NO_FATAL_FAILURE(Begin(kind, {{"OPBAT", std::to_string(kOpbat)}, {"NBSHUTDOWNDELAY", "20"}}, {},
                                [&](const std::string& dir) {
                                  if (record.beforeStart != nullptr) record.beforeStart(dir, &undo_);
                                }));
  if (IsSkipped()) return;
  const std::string path = upsDir_ + "shutroad.dat";
  const std::string elsewhere = ups_->inst.file("elsewhere.txt");
  WriteFile(elsewhere, "the administrator's\n");
  PowerOnIn(kOpbat + 60);
  if (!record.afterAKill) {
    unlink(path.c_str());
    ASSERT_NO_FATAL_FAILURE(record.plant(path, elsewhere, &undo_));
    if (IsSkipped()) return;
  }
  const std::string lock = ups_->inst.lockDir() + "korsrv";
  const pid_t first = korinst::LockPid(lock);
  ASSERT_NO_FATAL_FAILURE(FailTheMains());
  ASSERT_TRUE(WaitUntil([&] { return Orders() >= 1; }, 60000)) << Logs();
  if (record.afterAKill) {
    // The hibernate road's start (another korsrv, hearing the unit), then a kill in the
    // unit's countdown.
    ASSERT_TRUE(WaitUntil([&] { return ups_->Shutdowns() >= 1 && other_->Shutdowns() >= 1; }, 60000)) << Logs();
    pid_t pid = 0;
    ASSERT_TRUE(WaitUntil(
        [&] {
          pid = korinst::LockPid(lock);
          return pid > 0 && pid != first && korinst::Alive(pid) && Hears();
        },
        60000))
        << Logs();
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    ASSERT_TRUE(WaitUntil([&] { return !korinst::Alive(pid); }, 10000));
    ASSERT_NO_FATAL_FAILURE(record.plant(path, elsewhere, &undo_));
    const auto begun = std::chrono::steady_clock::now();
    ASSERT_EQ(Service("start"), 0) << Logs();
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(30)) << "the start is not held";
  }
  ASSERT_TRUE(WaitUntil([&] { return Noted("output off") >= 1; }, 120000)) << Logs();
  ASSERT_TRUE(unit_->Send("event mains-on"));
  RoadEnds(180000);
  if (kind.family == kLumora.family || !record.lost) {
    EXPECT_EQ(Orders(), 1) << "ordered once\n" << Logs();
  } else {
    EXPECT_LE(Orders(), 2) << "ordered at most once more\n" << Logs();
  }
  EXPECT_EQ(ReadFile(elsewhere), "the administrator's\n") << "a link's file is not written";
  const std::string log = ReadFile(upsDir_ + "pwrsrv.log") + ReadFile(upsDir_ + "pwrsrv.log.1");
  EXPECT_TRUE(log.find("Registro do desligamento shutroad.dat recusado (") != std::string::npos ||
              log.find("Erro ao gravar o registro do desligamento shutroad.dat") != std::string::npos ||
              std::string(record.name) == "ALinkBeforeTheFailure")
      << "said in pwrsrv.log\n" << Logs();
  if (record.afterAKill) {
    EXPECT_NE(log.find("O registro de eventos logevt.rgt mostra um desligamento em curso"), std::string::npos)
        << "the road taken up from the event log\n" << Logs();
  }
  unlink(path.c_str());
  rmdir(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Records, RoadAcceptanceOfARecord,
                         ::testing::Combine(::testing::Values(&kLumora, &kOrvo),
                                            ::testing::ValuesIn([] {
                                              std::vector<const RecordCase*> all;
                                              for (const RecordCase& c : kRecordCases) all.push_back(&c);
                                              return all;
                                            }())),
                         [](const ::testing::TestParamInfo<std::tuple<const UnitKind*, const RecordCase*>>& info) {
                           return std::string(std::get<0>(info.param)->mode) + "_" + std::get<1>(info.param)->name;
                         });

INSTANTIATE_TEST_SUITE_P(Units, RoadAcceptanceOfEachKind, ::testing::Values(&kLumora, &kOrvo),
                         [](const ::testing::TestParamInfo<const UnitKind*>& info) {
                           return std::string(info.param->mode);
                         });

}  // namespace
