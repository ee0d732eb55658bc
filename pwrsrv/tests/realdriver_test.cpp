// The whole road with a real driver: pwrsrv.so, started as the daemon starts it,
// runs lumoradrv.so, which reads upssim's Lumora unit on a pseudo-terminal
// through rs232.so. A mains failure of the unit becomes event 10 in the event log.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>

#include "dateutils.h"
#include "rgtlog.h"
#include "roadagent_helper.h"
#include "roadrecord_helper.h"
#include "srvclass.h"
#include "srvtest_helper.h"
#include "upssim.h"

namespace srvtest {
namespace {

// A unit of the simulator and the driver, type and description that monitor it.
struct UnitKind {
  const char* mode;
  int family;
  const char* driver;
  const char* upsType;
};
const UnitKind kLumora{"lumora", 2, "lumoradrv", "3"};
const UnitKind kOrvo{"orvo", 10, "orvodrv", "6"};
const UnitKind kVesk{"vesk", 3, "veskdrv", "2"};

// UPS directory 000 of `inst` monitoring a unit of `kind` through its driver and rs232.so,
// with the settings `settings`; its path.
std::string AddUps(TempInstall& inst, Settings settings, const UnitKind& kind = kLumora) {
  inst.Link(std::string(kind.driver) + ".so");
  inst.Link("rs232.so");
  settings.emplace("UPS.UPSDL", kind.driver);
  settings.emplace("UPS.UPSTYPE", kind.upsType);
  const std::string ups = inst.AddUps("000", settings);
  char cfg[32];
  std::snprintf(cfg, sizeof cfg, "upscfg%02d.cfg", kind.family);
  WriteFile(ups + cfg, ReadFile(std::string(KOR_SOURCE_DIR "/korcfg/data/default/") + cfg));
  return ups;
}
std::string AddLumoraUps(TempInstall& inst, Settings settings) { return AddUps(inst, std::move(settings)); }

// A started unit of `kind` that the serial library opens as port 1 (COMMPORT).
std::unique_ptr<upssim::Sim> StartUnit(std::map<std::string, std::string> params = {},
                                       const UnitKind& kind = kLumora) {
  upssim::ModeOptions options;
  options.family = kind.family;
  options.params = std::move(params);
  std::string error;
  auto mode = upssim::MakeMode(kind.mode, options, &error);
  EXPECT_TRUE(mode) << error;
  if (!mode) return nullptr;
  auto sim = std::make_unique<upssim::Sim>(std::move(mode));
  EXPECT_TRUE(sim->Start(&error)) << error;
  setenv("KOR_RS232_DEVICE", sim->SlavePath().c_str(), 1);
  return sim;
}

TEST(RealDriver, AMainsFailureOfTheUnitIsEventTen) {
  TempInstall inst;
  const std::string ups = AddLumoraUps(inst, {{"UPS.HISTLOG", "1"}});
  auto unit = StartUnit();
  ASSERT_TRUE(unit);
  upssim::Sim& sim = *unit;
  // Every history sample written at once, so that the hour log shows the unit.
  setenv("KOR_HISTLOG_FLUSH_MS", "0", 1);

  void* lib = dlopen(KOR_STAGE_DIR "/pwrsrv.so", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto start = reinterpret_cast<int (*)(void**)>(dlsym(lib, "SrvStart"));
  auto stop = reinterpret_cast<int (*)(void**)>(dlsym(lib, "SrvStop"));
  void* handle = nullptr;
  ASSERT_EQ(start(&handle), 1);

  const std::string events = ups + "logevt.rgt";
  // Identification, then a connected unit: event 31 does not come for the first image,
  // so wait until the log's records show the unit's family.
  EXPECT_TRUE(WaitUntil([&] {
    auto hour = ReadLog(ups + "loghora.rgt");
    return !hour.empty() && hour.back().log.variaveis.family == 2;
  }, 15000)) << ReadFile(ups + "pwrsrv.log");
  ASSERT_TRUE(sim.Execute("event mains-off"));
  EXPECT_TRUE(WaitUntil([&] {
    for (int e : Events(events))
      if (e == EVT_ONBATTERY) return true;
    return false;
  }, 10000));
  const auto records = ReadLog(events);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.front().log.event, EVT_START);

  EXPECT_EQ(stop(&handle), 1);
  EXPECT_EQ(Events(events).back(), EVT_STOP);
  dlclose(lib);
  sim.Stop();
  unsetenv("KOR_RS232_DEVICE");
  unsetenv("KOR_HISTLOG_FLUSH_MS");
}

// A lost reply in the middle of the UPS shutdown order (the write of the countdown's
// delay) is sent again by the driver: the unit still receives the whole order and switches
// its output off.
TEST(RealDriver, AReplyLostInTheShutdownOrderStillSwitchesTheUnitOff) {
  TempInstall inst;
  const std::string ups = AddLumoraUps(inst, {{"TIMERS.MANUAL", "1"}, {"UPS.NBSHUTDOWNDELAY", "4"}});
  auto unit = StartUnit({{"clock", "2"}});  // the unit's countdown runs two seconds per second
  ASSERT_TRUE(unit);
  upssim::Sim& sim = *unit;

  SrvClass monitor;
  ASSERT_EQ(monitor.Start("000"), 1) << ReadFile(ups + "pwrsrv.log");
  ASSERT_TRUE(WaitUntil([&] {
    nb_capabilities caps;
    nb_variaveis vars;
    nb_estado_flags state{};
    nb_falha_flags fail;
    monitor.GetNBState(&caps, &vars, &state, &fail);
    return state.connected && vars.family == 2;
  }, 15000)) << ReadFile(ups + "pwrsrv.log");

  // CONTREGRES (0x0B) is written only by the shutdown order.
  ASSERT_TRUE(sim.Execute("event drop 0x0B 1"));
  sim.ClearFrames();
  monitor.SetLimitTimerManual();
  const std::string events = ups + "logevt.rgt";
  auto hasEvent = [&](int event) {
    for (int e : Events(events))
      if (e == event) return true;
    return false;
  };
  EXPECT_TRUE(WaitUntil([&] { return hasEvent(EVT_UPS_SHUTDOWN); }, 10000));
  EXPECT_TRUE(sim.WaitForFrame([](const upssim::Frame& f) { return f.note == "reply dropped"; }, 10000));
  EXPECT_TRUE(sim.WaitForFrame(
      [](const upssim::Frame& f) { return f.note.find("shutdown countdown ran out") != std::string::npos; }, 15000))
      << "the unit switched its output off";
  EXPECT_TRUE(WaitUntil([&] { return hasEvent(EVT_STANDBY); }, 10000));
  EXPECT_EQ(CountLines(ups + "pwrsrv.log", "UpsDL::ShutdownNoBreak(4) : Error!"), 0)
      << "the driver's own retry carried the order";

  monitor.Stop();
  sim.Stop();
  unsetenv("KOR_RS232_DEVICE");
}

// A request frame of the register protocol: command byte and register address.
bool IsRequest(const upssim::Frame& f, uint8_t command, uint16_t address) {
  return f.dir == '>' && f.bytes.size() == 6 && f.bytes[1] == command &&
         ((f.bytes[2] << 8) | f.bytes[3]) == address;
}
constexpr uint8_t kWriteRegister = 0x01, kClearRegisterBits = 0x02, kSetRegisterBits = 0x03;
constexpr uint16_t kGerais = 0x04, kContregres = 0x0B;

// The unit takes the UPS shutdown order, but from its start command on (GERAIS bit 4) every
// reply is lost for 30 s: the driver reports the order failed and then loses the unit. The
// countdown the unit runs is never written again, so it runs out as it would have without
// the fault; the monitor gives the order once, and the unit's off output ends it.
TEST(RealDriver, AnOrderWhoseRepliesAreLostNeverRestartsTheUnitsCountdown) {
  TempInstall inst;
  const std::string ups = AddLumoraUps(inst, {{"TIMERS.MANUAL", "1"}, {"UPS.NBSHUTDOWNDELAY", "10"}});
  // Its power-on an hour ahead: it is still off when it is heard again.
  WriteSchedule(ups + "poweron.rgt", {GetDateTime() + 3600});
  auto unit = StartUnit();
  ASSERT_TRUE(unit);
  upssim::Sim& sim = *unit;

  SrvClass monitor;
  ASSERT_EQ(monitor.Start("000"), 1) << ReadFile(ups + "pwrsrv.log");
  auto published = [&] {
    nb_capabilities caps;
    nb_variaveis vars;
    nb_estado_flags state{};
    nb_falha_flags fail;
    monitor.GetNBState(&caps, &vars, &state, &fail);
    return std::make_pair(state, vars);
  };
  ASSERT_TRUE(WaitUntil([&] { return published().first.connected && published().second.family == 2; }, 15000))
      << ReadFile(ups + "pwrsrv.log");

  ASSERT_TRUE(sim.Execute("event mute 0x04 30000"));
  sim.ClearFrames();
  monitor.SetLimitTimerManual();
  EXPECT_TRUE(sim.WaitForFrame(
      [](const upssim::Frame& f) { return f.note.find("shutdown countdown ran out") != std::string::npos; }, 60000))
      << "the unit switched its output off";
  EXPECT_TRUE(sim.WaitForFrame([](const upssim::Frame& f) { return f.note == "replies again"; }, 60000));
  // The unit is heard again: off, so there is nothing left to order.
  EXPECT_TRUE(WaitUntil([&] { return published().first.connected && published().first.opStandby; }, 60000))
      << ReadFile(ups + "pwrsrv.log");
  WaitUntil([] { return false; }, 7000);  // longer than the spacing of a repeated order

  const std::vector<upssim::Frame> frames = sim.Frames();
  size_t firstStart = frames.size();
  int delayWrites = 0, starts = 0, delayWritesAfterStart = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    if (IsRequest(frames[i], kWriteRegister, kContregres)) {
      ++delayWrites;
      if (i > firstStart) ++delayWritesAfterStart;
    }
    if (IsRequest(frames[i], kSetRegisterBits, kGerais) && (frames[i].bytes[4] & 0x10)) {
      ++starts;
      firstStart = std::min(firstStart, i);
    }
  }
  EXPECT_EQ(delayWrites, 1) << "the countdown's delay was written once";
  EXPECT_EQ(delayWritesAfterStart, 0) << "the running countdown was never restarted";
  EXPECT_GE(starts, 1);
  EXPECT_LE(starts, 4) << "the driver's own retries of the lost step, no more";
  const std::string log = ReadFile(ups + "pwrsrv.log");
  EXPECT_EQ(CountLines(ups + "pwrsrv.log", "UpsDL::ShutdownNoBreak(10) : Error!"), 1) << log;
  EXPECT_EQ(CountLines(ups + "pwrsrv.log", "UpsDL::ShutdownNoBreak(10) : OK"), 0) << log;

  monitor.Stop();
  sim.Stop();
  unsetenv("KOR_RS232_DEVICE");
}


constexpr uint16_t kUsuario = 0x07;
constexpr uint8_t kPowerOnEnabled = 0x01;  // USUARIO bit 0

// Requests of `command` at `address` among `frames`, from the frame at `from` on.
int CountRequests(const std::vector<upssim::Frame>& frames, uint8_t command, uint16_t address, uint32_t fromMs = 0) {
  int n = 0;
  for (const upssim::Frame& f : frames) n += f.ms >= fromMs && IsRequest(f, command, address);
  return n;
}
bool RanOut(const upssim::Frame& f) { return f.note.find("shutdown countdown ran out") != std::string::npos; }
bool HasNote(const upssim::Sim& sim, bool (*match)(const upssim::Frame&)) {
  for (const upssim::Frame& f : sim.Frames())
    if (match(f)) return true;
  return false;
}

// A monitor of a unit through the real driver, the unit on battery and its battery low:
// the BATBAIXA countdown ends in the UPS shutdown order.
struct OnBattery {
  explicit OnBattery(Settings settings, const UnitKind& kind = kLumora) : kind(kind) {
    ups = AddUps(inst, std::move(settings), kind);
    // A power-on an hour ahead.
    WriteSchedule(ups + "poweron.rgt", {GetDateTime() + 3600});
    unit = StartUnit({}, kind);
  }
  ~OnBattery() {
    monitor.Stop();
    if (unit) unit->Stop();
    unsetenv("KOR_RS232_DEVICE");
  }
  std::pair<nb_estado_flags, nb_variaveis> Published() {
    nb_capabilities caps;
    nb_variaveis vars;
    nb_estado_flags state{};
    nb_falha_flags fail;
    monitor.GetNBState(&caps, &vars, &state, &fail);
    return {state, vars};
  }
  bool Connected() { return Published().first.connected && Published().second.family == kind.family; }
  std::pair<int32_t, uint32_t> Report() {
    int32_t id = 99;
    uint32_t left = 0;
    monitor.GetLimitTimer(&id, &left);
    return {id, left};
  }
  std::string Log() { return ReadFile(ups + "pwrsrv.log"); }
  // Starts the monitor, waits for the unit, then fails the mains and the battery.
  void Start() {
    ASSERT_EQ(monitor.Start("000"), 1) << Log();
    ASSERT_TRUE(WaitUntil([&] { return Connected(); }, 15000)) << Log();
    unit->ClearFrames();
    ASSERT_TRUE(unit->Execute("event mains-off"));
    ASSERT_TRUE(unit->Execute("event low-battery"));
  }
  // The unit falls silent for `ms` once the BATBAIXA countdown has 6 s left at most.
  void FallSilentNearTheEnd(uint32_t ms) {
    ASSERT_TRUE(WaitUntil([&] {
      auto r = Report();
      return r.first == LIMTIMER_BATBAIXA && r.second <= 6000;
    }, 30000)) << Log();
    ASSERT_TRUE(unit->Execute("silent " + std::to_string(ms)));
  }

  const UnitKind& kind;
  TempInstall inst;
  std::string ups;
  std::unique_ptr<upssim::Sim> unit;
  SrvClass monitor;
};

// A report as an agent reads it once a second, by the agent's rule (AgentRoadRule): it acts
// once on a road's ended countdown, whether it followed it or joined at its end; `armed`
// while it follows a countdown with time left that it has not acted on.
struct AgentRule {
  RoadAgent rule;
  bool armed = false;
  bool fired = false;
  int shutdowns = 0;
  void See(std::pair<int32_t, uint32_t> report) {
    if (rule.See(report.first, report.second, true)) {
      fired = true;
      ++shutdowns;
      armed = false;
      return;
    }
    armed = report.first >= 0 && report.second >= 1000 && !rule.acted;
  }
};

// A monitor just started on a road of its record: the road's cause, held at 1000 ms until the
// unit is heard, then 0 ms.
void ExpectTheRecordsRoad(OnBattery& road) {
  const std::pair<int32_t, uint32_t> report = road.Report();
  EXPECT_EQ(report.first, LIMTIMER_BATBAIXA) << road.Log();
  EXPECT_TRUE(report.second == 1000 || (report.second == 0 && road.Connected())) << report.second << road.Log();
  EXPECT_TRUE(WaitUntil([&] { return road.Report() == std::make_pair(int32_t{LIMTIMER_BATBAIXA}, 0u); }, 15000))
      << road.Log();
}

int CountEvent(const OnBattery& road, int event) {
  int n = 0;
  for (int e : Events(road.ups + "logevt.rgt")) n += e == event;
  return n;
}

// The monitor is restarted while the unit counts down to off on battery (the agents'
// shipped settings restart it right after the computer's own shutdown). The restarted
// monitor takes the countdown as its order: no new countdown of its own (the computers are
// told at once that theirs ended), no order that would restart the unit's, no cancel that
// would cost the power-on. The unit switches off when the first order said, with the
// power-on programmed.
// Where a unit keeps its order and its power-on programming.
struct UnitRegisters {
  uint16_t countdown;     // CONTREGRES
  uint16_t wakeUp;        // WAKEUPLOW
  uint16_t enables;       // the timer enables
  uint8_t powerOn;        // the power-on's enable bit there
  bool showsCountdown;    // GERAIS bit 4 runs the countdown and shows it
};
const UnitRegisters kLumoraRegisters{kContregres, 0x08, kUsuario, kPowerOnEnabled, true};
const UnitRegisters kOrvoRegisters{0x09, 0x06, 0x03, 0x80, false};

// `restarts` monitor starts come one after the other (a restart request, the service
// manager's start after a stop), the first `restartAfterMs` into the unit's countdown.
void RestartDuringTheUnitsCountdown(int restartAfterMs, const UnitKind& kind = kLumora,
                                    const UnitRegisters& regs = kLumoraRegisters, int restarts = 1) {
  OnBattery road({{"TIMERS.BATBAIXA", "20"}, {"UPS.NBSHUTDOWNDELAY", "30"}}, kind);
  ASSERT_TRUE(road.unit);
  upssim::Sim& sim = *road.unit;
  road.Start();
  ASSERT_TRUE(WaitUntil([&] {
    for (const upssim::Frame& f : sim.Frames())
      if (IsRequest(f, kWriteRegister, regs.countdown)) return !regs.showsCountdown || (sim.Reg(kGerais) & 0x10) != 0;
    return false;
  }, 60000)) << road.Log();
  WaitUntil([] { return false; }, 1000);  // the order's last steps
  ASSERT_NE(sim.Reg(regs.enables) & regs.powerOn, 0) << "the power-on is programmed";
  WaitUntil([] { return false; }, restartAfterMs - 1000);
  const uint32_t restarted = sim.NowMs();
  AgentRule agent;  // an agent that joins with the restarted monitor
  for (int i = 0; i < restarts; ++i) {
    road.monitor.Stop();
    ASSERT_EQ(road.monitor.Start("000"), 1) << road.Log();
    // The restarted monitor reports the road's cause from its record at once: it neither
    // counts down afresh nor reports no countdown; it holds 1000 ms until it has heard the
    // unit (it tells nobody to shut down before that).
    ExpectTheRecordsRoad(road);
    EXPECT_TRUE(WaitUntil([&] { return road.Connected(); }, 15000)) << road.Log();
    for (int poll = 0; poll < 3; ++poll) {
      agent.See(road.Report());
      WaitUntil([] { return false; }, 500);
    }
  }
  EXPECT_FALSE(agent.armed) << "no countdown an agent could follow a second time";
  ASSERT_TRUE(sim.WaitForFrame(RanOut, 60000)) << road.Log();
  EXPECT_NE(sim.Reg(regs.enables) & regs.powerOn, 0) << "the power-on is still programmed at the switch-off";
  WaitUntil([] { return false; }, 2000);
  const std::vector<upssim::Frame> frames = sim.Frames();
  EXPECT_EQ(CountRequests(frames, kWriteRegister, regs.countdown), 1) << "the unit was ordered once";
  EXPECT_EQ(CountRequests(frames, kWriteRegister, regs.wakeUp, restarted), 0) << "its wake-up counter left alone";
  EXPECT_EQ(CountRequests(frames, kClearRegisterBits, regs.enables, restarted), 0) << "its timer enables left alone";
  EXPECT_EQ(CountLines(road.ups + "pwrsrv.log", "Desligamento em curso retomado do registro"), 1) << road.Log();
  EXPECT_EQ(CountLines(road.ups + "pwrsrv.log", "O UPS ja' conta para desligar"), 0) << road.Log();
  EXPECT_EQ(CountEvent(road, EVT_EXPIRED_BATBAIXA), 1) << "one countdown ended on this road";
}

TEST(RealDriver, ARestartEarlyInTheUnitsCountdownOrdersNothingAgain) { RestartDuringTheUnitsCountdown(2000); }
TEST(RealDriver, TwoRestartsInTheUnitsCountdownOrderNothingAgain) { RestartDuringTheUnitsCountdown(8000, kLumora,
                                                                                                  kLumoraRegisters, 2); }
TEST(RealDriver, TwoRestartsInAnOrvoUnitsCountdownOrderNothingAgain) {
  RestartDuringTheUnitsCountdown(8000, kOrvo, kOrvoRegisters, 2);
}
TEST(RealDriver, ARestartLateInTheUnitsCountdownKeepsThePowerOn) { RestartDuringTheUnitsCountdown(12000); }
// An Orvo unit does not show its countdown: the restarted monitor finds the order in the
// event log and takes the unit to run it until its delay has passed.
TEST(RealDriver, ARestartEarlyInAnOrvoUnitsCountdownOrdersNothingAgain) {
  RestartDuringTheUnitsCountdown(2000, kOrvo, kOrvoRegisters);
}
TEST(RealDriver, ARestartLateInAnOrvoUnitsCountdownKeepsThePowerOn) {
  RestartDuringTheUnitsCountdown(12000, kOrvo, kOrvoRegisters);
}

// The monitor server runs in a host process, as the daemon runs it, and is killed (kill -9)
// 8 s into the unit's countdown; the service manager's start follows. The killed run wrote
// its road's record before it ordered the unit: the next start reports the ended countdown
// at once (no countdown an agent would follow again), orders nothing again and leaves the
// power-on as it is.
TEST(RealDriver, AKillDuringTheUnitsCountdownLeavesTheRoadToTheNextStart) {
  OnBattery road({{"TIMERS.BATBAIXA", "3"}, {"UPS.NBSHUTDOWNDELAY", "30"}});
  ASSERT_TRUE(road.unit);
  upssim::Sim& sim = *road.unit;
  const char* argv[] = {KOR_SRVHOST, KOR_STAGE_DIR "/pwrsrv.so", nullptr};
  pid_t host = -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  ASSERT_EQ(posix_spawn(&host, KOR_SRVHOST, &actions, nullptr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  auto reap = [&](int sig) {
    kill(host, sig);
    int status = 0;
    waitpid(host, &status, 0);
  };
  // The unit is identified once the host's driver reads its measurements.
  if (!WaitUntil([&] { return sim.Frames().size() > 20; }, 30000)) reap(SIGKILL);
  ASSERT_TRUE(sim.Execute("event mains-off"));
  ASSERT_TRUE(sim.Execute("event low-battery"));
  if (!WaitUntil([&] { return (sim.Reg(kGerais) & 0x10) != 0; }, 60000)) reap(SIGKILL);
  ASSERT_NE(sim.Reg(kGerais) & 0x10, 0) << road.Log();
  WaitUntil([] { return false; }, 8000);
  reap(SIGKILL);
  const uint32_t restarted = sim.NowMs();
  ASSERT_EQ(road.monitor.Start("000"), 1) << road.Log();
  ExpectTheRecordsRoad(road);
  AgentRule agent;  // an agent that joins with the started monitor
  ASSERT_TRUE(WaitUntil([&] {
    agent.See(road.Report());
    return HasNote(sim, RanOut);
  }, 60000)) << road.Log();
  EXPECT_FALSE(agent.armed);
  EXPECT_NE(sim.Reg(kUsuario) & kPowerOnEnabled, 0) << "the power-on is still programmed at the switch-off";
  const std::vector<upssim::Frame> frames = sim.Frames();
  EXPECT_EQ(CountRequests(frames, kWriteRegister, kContregres), 1) << "the unit was ordered once";
  EXPECT_EQ(CountRequests(frames, kClearRegisterBits, kUsuario, restarted), 0) << "its timer enables left alone";
  EXPECT_EQ(CountEvent(road, EVT_EXPIRED_BATBAIXA), 1) << "one countdown ended on this road";
}

// The link is lost for 35 s in the middle of the unit's countdown: the monitor neither
// cancels nor restarts it when the unit is heard again.
TEST(RealDriver, ALinkLostDuringTheUnitsCountdownLeavesItToFinish) {
  OnBattery road({{"TIMERS.BATBAIXA", "1"}, {"UPS.NBSHUTDOWNDELAY", "60"}});
  ASSERT_TRUE(road.unit);
  upssim::Sim& sim = *road.unit;
  road.Start();
  ASSERT_TRUE(WaitUntil([&] { return (sim.Reg(kGerais) & 0x10) != 0; }, 30000)) << road.Log();
  ASSERT_TRUE(sim.Execute("silent 35000"));
  ASSERT_TRUE(WaitUntil([&] { return CountEvent(road, EVT_DISCONNECTED) == 1; }, 60000)) << road.Log();
  EXPECT_EQ(road.Report(), std::make_pair(int32_t{LIMTIMER_BATBAIXA}, 0u)) << "the computers' countdown ended";
  ASSERT_TRUE(sim.WaitForFrame(RanOut, 90000)) << road.Log();
  EXPECT_NE(sim.Reg(kUsuario) & kPowerOnEnabled, 0) << "the power-on is still programmed at the switch-off";
  const std::vector<upssim::Frame> frames = sim.Frames();
  EXPECT_EQ(CountRequests(frames, kWriteRegister, kContregres), 1) << "the unit was ordered once";
  EXPECT_EQ(CountEvent(road, EVT_EXPIRED_BATBAIXA), 1);
}

// The unit falls silent 6 s before the end of the computers' countdown and stays so for
// 40 s. The countdown ends all the same: the expiry is written and the report falls to 0 ms
// while the unit is silent, so the agents shut their computers down. The order and the
// power-on follow once the unit answers again (and has been heard for a few seconds).
TEST(RealDriver, ACountdownEndsWhileTheUnitIsSilentAndItsOrderFollows) {
  OnBattery road({{"TIMERS.BATBAIXA", "12"}, {"UPS.NBSHUTDOWNDELAY", "10"}});
  ASSERT_TRUE(road.unit);
  upssim::Sim& sim = *road.unit;
  road.Start();
  road.FallSilentNearTheEnd(40000);
  bool silentAtTheEnd = false;
  EXPECT_TRUE(WaitUntil([&] {
    if (road.Report() != std::make_pair(int32_t{LIMTIMER_BATBAIXA}, 0u)) return false;
    silentAtTheEnd = sim.silent();
    return true;
  }, 30000)) << road.Log();
  EXPECT_TRUE(silentAtTheEnd) << "the countdown ended while the unit was silent";
  EXPECT_EQ(CountEvent(road, EVT_EXPIRED_BATBAIXA), 1);
  ASSERT_TRUE(sim.WaitForFrame([](const upssim::Frame& f) { return f.note == "talking again"; }, 60000));
  ASSERT_TRUE(sim.WaitForFrame(RanOut, 60000)) << road.Log();
  EXPECT_NE(sim.Reg(kUsuario) & kPowerOnEnabled, 0) << "the power-on is programmed at the switch-off";
  const std::vector<upssim::Frame> frames = sim.Frames();
  uint32_t answers = 0;
  for (const upssim::Frame& f : frames)
    if (f.note == "talking again") answers = f.ms;
  uint32_t ordered = 0;
  for (const upssim::Frame& f : frames)
    if (IsRequest(f, kWriteRegister, kContregres)) ordered = f.ms;
  EXPECT_EQ(CountRequests(frames, kWriteRegister, kContregres), 1);
  EXPECT_GE(ordered, answers + 5000) << "ordered once the unit had been heard for 5 s";
  EXPECT_EQ(CountEvent(road, EVT_UPS_SHUTDOWN), 1);
}

// The unit answers its reads but refuses the order's write twenty times, more than the
// tries that a unit which cannot show its countdown gets: on battery it is ordered until it
// takes the order, and switches off.
TEST(RealDriver, AUnitOnBatteryThatRefusesTheOrderManyTimesStillSwitchesOff) {
  OnBattery road({{"TIMERS.BATBAIXA", "1"}, {"UPS.NBSHUTDOWNDELAY", "10"}});
  ASSERT_TRUE(road.unit);
  upssim::Sim& sim = *road.unit;
  ASSERT_TRUE(sim.Execute("event refuse 0x0B 20"));
  road.Start();
  EXPECT_TRUE(sim.WaitForFrame(RanOut, 150000)) << road.Log();
  EXPECT_EQ(CountLines(road.ups + "pwrsrv.log", "UpsDL::ShutdownNoBreak(10) : Error!"), 1) << road.Log();
  EXPECT_EQ(CountLines(road.ups + "pwrsrv.log", "Ordem nao aceita"), 0) << road.Log();
  EXPECT_EQ(CountRequests(sim.Frames(), kWriteRegister, kContregres), 21) << "20 refused, then taken";
}

// A Vesk unit only talks: it has no shutdown or power-on command. The end of a countdown
// orders it nothing and logs no refusal.
TEST(RealDriver, AUnitWithoutCommandsIsNeitherOrderedNorReportedAsRefusing) {
  OnBattery road({{"TIMERS.MANUAL", "1"}}, kVesk);
  ASSERT_TRUE(road.unit);
  ASSERT_EQ(road.monitor.Start("000"), 1) << road.Log();
  ASSERT_TRUE(WaitUntil([&] { return road.Connected(); }, 30000)) << road.Log();
  road.monitor.SetLimitTimerManual();
  ASSERT_TRUE(WaitUntil([&] { return CountEvent(road, EVT_EXPIRED_MANUAL) == 1; }, 10000)) << road.Log();
  EXPECT_TRUE(WaitUntil([&] { return road.Report() == std::make_pair(int32_t{LIMTIMER_MANUAL}, 0u); }, 10000));
  WaitUntil([] { return false; }, 8000);  // longer than a command takes and the spacing of two orders
  EXPECT_EQ(CountEvent(road, EVT_UPS_SHUTDOWN), 0);
  EXPECT_EQ(CountLines(road.ups + "pwrsrv.log", "Error!"), 0) << road.Log();
  EXPECT_EQ(CountLines(road.ups + "pwrsrv.log", "UpsDL::ShutdownNoBreak"), 0) << road.Log();
  EXPECT_EQ(CountLines(road.ups + "pwrsrv.log", "UpsDL::ProgPowerOn"), 0) << road.Log();
}


// ---------------------------------------------------------------------------
// The shutdown road, row by row as the decisions' table has it, with the suite's own
// simulator of the units behind the real drivers and serial library.

// Lines of pwrsrv.log in the order written: the index of the first one holding `text`, -1 none.
int LineIndex(const std::string& path, const std::string& text, int from = 0) {
  const std::vector<std::string> lines = Lines(path);
  for (size_t i = static_cast<size_t>(from); i < lines.size(); ++i)
    if (lines[i].find(text) != std::string::npos) return static_cast<int>(i);
  return -1;
}

// The countdown ends while the unit is silent; the agents' hibernate road then stops the
// monitor (about 2 s after the end) and starts it again. The restarted monitor reads in its
// event log that the road's computers were told: it starts no countdown of its own (no
// second shutdown of the agents) and gives the order that was owed once the unit answers.
TEST(RealDriver, ARestartAfterACountdownEndedWhileTheUnitWasSilentGivesTheOwedOrderOnly) {
  OnBattery road({{"TIMERS.BATBAIXA", "12"}, {"UPS.NBSHUTDOWNDELAY", "10"}});
  ASSERT_TRUE(road.unit);
  upssim::Sim& sim = *road.unit;
  road.Start();
  road.FallSilentNearTheEnd(25000);
  ASSERT_TRUE(WaitUntil([&] { return road.Report() == std::make_pair(int32_t{LIMTIMER_BATBAIXA}, 0u); }, 30000))
      << road.Log();
  ASSERT_TRUE(sim.silent()) << "the countdown ended while the unit was silent";
  WaitUntil([] { return false; }, 2000);
  road.monitor.Stop();
  ASSERT_EQ(road.monitor.Start("000"), 1) << road.Log();
  ASSERT_TRUE(WaitUntil([&] { return road.Connected(); }, 60000)) << road.Log();
  // A countdown of the restarted monitor's own: more than 1000 ms, which the agents that
  // acted take for a new road (1000 ms is the start's hold until the road hears its unit,
  // which a poll may still meet just after the unit is heard).
  bool counted = false;
  ASSERT_TRUE(WaitUntil([&] {
    auto r = road.Report();
    counted = counted || (r.first >= 0 && r.second > 1000);
    return HasNote(sim, RanOut);
  }, 60000)) << road.Log();
  EXPECT_FALSE(counted) << road.Log();
  EXPECT_EQ(road.Report(), std::make_pair(int32_t{LIMTIMER_BATBAIXA}, 0u));
  EXPECT_EQ(CountEvent(road, EVT_EXPIRED_BATBAIXA), 1) << "one countdown ended on this road";
  EXPECT_EQ(CountRequests(sim.Frames(), kWriteRegister, kContregres), 1) << "the unit was ordered once";
  EXPECT_NE(sim.Reg(kUsuario) & kPowerOnEnabled, 0) << "with its power-on";
  // The deferred order's lines come in the order of its frames.
  const std::string log = road.ups + "pwrsrv.log";
  const int powerOn = LineIndex(log, "UpsDL::ProgPowerOn(");
  EXPECT_GE(powerOn, 0) << road.Log();
  EXPECT_GT(LineIndex(log, "UpsDL::ShutdownNoBreak(10)"), powerOn) << road.Log();
}

bool PoweredOn(const upssim::Frame& f) { return f.note.find("programmed power-on: output on") != std::string::npos; }
bool CounterRanOut(const upssim::Frame& f) { return f.note.find("programmed power-") != std::string::npos; }

// The unit took the order, then the mains return 5 s into its countdown and the unit cancels
// it (its output on, no countdown, never in stand-by). The computers were told to shut down:
// the unit is ordered again so that its output goes off and comes back on (its power-on
// given again with the order), and only then does the road end; the next mains failure
// counts down afresh and orders the unit again. An agent shuts down once in the road.
TEST(RealDriver, AUnitThatCancelsItsCountdownWhenTheMainsReturnIsOrderedAgainAndCycles) {
  OnBattery road({{"TIMERS.BATBAIXA", "2"}, {"UPS.NBSHUTDOWNDELAY", "10"}});
  ASSERT_TRUE(road.unit);
  upssim::Sim& sim = *road.unit;
  // The power-on that brings the unit back, 40 s ahead.
  WriteSchedule(road.ups + "poweron.rgt", {GetDateTime() + 40});
  road.Start();
  AgentRule agent;
  ASSERT_TRUE(WaitUntil([&] {
    agent.See(road.Report());
    return road.Published().first.shutdownTimerActive != 0;
  }, 30000)) << road.Log();
  WaitUntil([&] {
    agent.See(road.Report());
    return false;
  }, 5000);
  ASSERT_TRUE(sim.Execute("clearbits 0x04 0x10"));
  ASSERT_TRUE(sim.Execute("event battery-ok"));
  ASSERT_TRUE(sim.Execute("event mains-on"));
  bool endedEarly = false;  // the road ended before the output cycled
  ASSERT_TRUE(WaitUntil([&] {
    const auto r = road.Report();
    agent.See(r);
    endedEarly = endedEarly || (r.first == LIMTIMER_NONE && !HasNote(sim, PoweredOn));
    return HasNote(sim, RanOut);
  }, 60000)) << "the output goes off\n" << road.Log();
  EXPECT_TRUE(WaitUntil([&] {
    agent.See(road.Report());
    return HasNote(sim, PoweredOn);
  }, 90000)) << "and comes back on\n" << road.Log();
  EXPECT_TRUE(WaitUntil([&] { return road.Report().first == LIMTIMER_NONE; }, 30000)) << road.Log();
  EXPECT_FALSE(endedEarly) << road.Log();
  EXPECT_TRUE(agent.fired);
  EXPECT_EQ(CountRequests(sim.Frames(), kWriteRegister, kContregres), 2) << "ordered again once";
  EXPECT_EQ(CountLines(road.ups + "pwrsrv.log", "O UPS saiu da contagem sem desligar a saida"), 1) << road.Log();
  EXPECT_EQ(CountEvent(road, EVT_EXPIRED_BATBAIXA), 1);

  ASSERT_TRUE(sim.Execute("event mains-off"));
  ASSERT_TRUE(sim.Execute("event low-battery"));
  EXPECT_TRUE(WaitUntil([&] {
    auto r = road.Report();
    return r.first == LIMTIMER_BATBAIXA && r.second > 0;
  }, 15000)) << "the next failure counts down again\n" << road.Log();
  EXPECT_TRUE(WaitUntil([&] { return CountRequests(sim.Frames(), kWriteRegister, kContregres) == 3; }, 30000))
      << road.Log();
  EXPECT_EQ(CountEvent(road, EVT_EXPIRED_BATBAIXA), 2);
}

// An Orvo unit (it shows neither its countdown nor its output off) took its order with a
// power-on 60 s ahead; the mains return 8 s into its countdown, and the agents' hibernate
// road restarts the monitor. The road does not end at the mains' return: the unit's counter
// is the power-on, not a power-off countdown of its own, nothing tells the computers or
// orders the unit again, the restart cancels no programming, and the counter runs to its
// end, where the unit comes back on. (The suite's simulator keeps one timer for an Orvo
// unit and notes its end as a power-off: the test sees the counter run out unerased.)
TEST(RealDriver, AnOrvoUnitWhoseMainsReturnDuringItsCountdownComesBackOnAtItsPowerOn) {
  OnBattery road({{"TIMERS.BATBAIXA", "2"}, {"UPS.NBSHUTDOWNDELAY", "21"}}, kOrvo);
  ASSERT_TRUE(road.unit);
  upssim::Sim& sim = *road.unit;
  WriteSchedule(road.ups + "poweron.rgt", {GetDateTime() + 60});
  road.Start();
  ASSERT_TRUE(WaitUntil([&] { return CountRequests(sim.Frames(), kWriteRegister, 0x09) == 1; }, 30000))
      << road.Log();
  const uint32_t ordered = sim.NowMs();
  AgentRule agent;
  agent.See(road.Report());
  agent.armed = false;  // the first countdown's end, held at 1000 ms until the order returned
  auto watch = [&](bool* other) {
    const auto r = road.Report();
    agent.See(r);
    // Once its output is off the unit will not cut the power again: nobody is told then.
    const bool off = r.first == LIMTIMER_NONE && HasNote(sim, RanOut);
    *other = *other || (r.first != LIMTIMER_BATBAIXA && !off && !HasNote(sim, CounterRanOut));
  };
  bool other = false;  // another report (none, or a countdown) before the unit came back
  WaitUntil([&] {
    watch(&other);
    return false;
  }, 8000);
  ASSERT_TRUE(sim.Execute("event battery-ok"));
  ASSERT_TRUE(sim.Execute("event mains-on"));
  WaitUntil([&] {
    watch(&other);
    return false;
  }, 3000);
  road.monitor.Stop();
  ASSERT_EQ(road.monitor.Start("000"), 1) << road.Log();
  EXPECT_TRUE(WaitUntil([&] {
    watch(&other);
    return HasNote(sim, CounterRanOut);
  }, 120000)) << "the unit comes back on\n" << road.Log();
  EXPECT_TRUE(HasNote(sim, RanOut)) << "after its output went off";
  EXPECT_TRUE(WaitUntil([&] { return road.Report().first == LIMTIMER_NONE; }, 30000)) << road.Log();
  EXPECT_FALSE(other) << road.Log();
  EXPECT_LE(agent.shutdowns, 1) << "no second countdown for the agents";
  EXPECT_FALSE(agent.armed) << "no second countdown for the agents";
  const std::vector<upssim::Frame> frames = sim.Frames();
  EXPECT_EQ(CountRequests(frames, kWriteRegister, 0x09), 1) << "ordered once";
  EXPECT_EQ(CountRequests(frames, kClearRegisterBits, 0x03, ordered), 0) << "no programming cancelled";
  EXPECT_EQ(CountEvent(road, EVT_EXPIRED_BATBAIXA), 1);
  EXPECT_EQ(CountEvent(road, EVT_EXPIRED_CONTREG), 0);
}

// A manual shutdown of an Orvo unit with its power-on programmed, and a link lost for more
// than 30 s during its delay: the unit heard again may still count down unseen, so the
// road goes on and no power-off cancel erases the power-on.
TEST(RealDriver, ALinkLostDuringAnOrvoUnitsManualShutdownKeepsItsPowerOn) {
  OnBattery road({{"TIMERS.MANUAL", "1"}, {"UPS.NBSHUTDOWNDELAY", "90"}}, kOrvo);
  ASSERT_TRUE(road.unit);
  upssim::Sim& sim = *road.unit;
  ASSERT_EQ(road.monitor.Start("000"), 1) << road.Log();
  ASSERT_TRUE(WaitUntil([&] { return road.Connected(); }, 15000)) << road.Log();
  road.monitor.SetLimitTimerManual();
  ASSERT_TRUE(WaitUntil([&] { return CountRequests(sim.Frames(), kWriteRegister, 0x09) == 1; }, 30000))
      << road.Log();
  WaitUntil([] { return false; }, 1000);  // the order's last steps
  ASSERT_NE(sim.Reg(0x03) & 0x80, 0) << "the power-on is programmed";
  const uint32_t ordered = sim.NowMs();
  const int connected = CountEvent(road, EVT_CONNECTED);
  ASSERT_TRUE(sim.Execute("silent 35000"));
  ASSERT_TRUE(WaitUntil([&] { return CountEvent(road, EVT_DISCONNECTED) == 1; }, 60000)) << road.Log();
  ASSERT_TRUE(WaitUntil([&] { return CountEvent(road, EVT_CONNECTED) > connected; }, 60000)) << road.Log();
  WaitUntil([] { return false; }, 3000);
  EXPECT_NE(sim.Reg(0x03) & 0x80, 0) << "the power-on is still programmed\n" << road.Log();
  EXPECT_EQ(CountRequests(sim.Frames(), kClearRegisterBits, 0x03, ordered), 0) << road.Log();
  EXPECT_EQ(road.Report(), std::make_pair(int32_t{LIMTIMER_MANUAL}, 0u)) << "the road goes on";
}

// The monitor starts while the unit already counts down on battery, with nothing in its
// log: the agents that start with it must hear a countdown they act on, and shut down
// before the unit's output goes off. The unit's own countdown is left to run.
TEST(RealDriver, AgentsStartingWhileTheUnitCountsDownShutDownBeforeItGoesOff) {
  OnBattery road({{"TIMERS.BATBAIXA", "60"}, {"UPS.NBSHUTDOWNDELAY", "60"}});
  ASSERT_TRUE(road.unit);
  upssim::Sim& sim = *road.unit;
  for (const char* command : {"event mains-off", "event low-battery", "set 0x0B 24", "setbits 0x04 0x10"})
    ASSERT_TRUE(sim.Execute(command)) << command;
  ASSERT_EQ(road.monitor.Start("000"), 1) << road.Log();
  AgentRule agent;
  bool offFirst = false;
  EXPECT_TRUE(WaitUntil([&] {
    offFirst = HasNote(sim, RanOut);
    agent.See(road.Report());
    WaitUntil([] { return false; }, 1000);
    return agent.fired || offFirst;
  }, 60000)) << road.Log();
  EXPECT_TRUE(agent.fired) << road.Log();
  EXPECT_FALSE(offFirst) << "the agent shut down before the unit went off";
  ASSERT_TRUE(sim.WaitForFrame(RanOut, 60000)) << road.Log();
  EXPECT_EQ(CountRequests(sim.Frames(), kWriteRegister, kContregres), 0) << "the unit's countdown ran as it was";
}

// The monitor starts while the unit counts down with the mains present and its power-on
// programmed: it is no road of a mains failure (no agent is told), and the start cancels no
// stale programming, which would erase the power-on and leave the unit off for good.
TEST(RealDriver, AUnitCountingDownOnMainsKeepsItsPowerOn) {
  OnBattery road(Settings{{"UPS.NBSHUTDOWNDELAY", "60"}});
  ASSERT_TRUE(road.unit);
  upssim::Sim& sim = *road.unit;
  for (const char* command : {"set 0x0B 16", "setbits 0x04 0x10", "setbits 0x07 0x01"})
    ASSERT_TRUE(sim.Execute(command)) << command;
  ASSERT_EQ(road.monitor.Start("000"), 1) << road.Log();
  bool ended = false;  // an ended countdown reported
  ASSERT_TRUE(WaitUntil([&] {
    auto r = road.Report();
    ended = ended || (r.first >= 0 && r.second == 0);
    return HasNote(sim, RanOut);
  }, 60000)) << road.Log();
  EXPECT_NE(sim.Reg(kUsuario) & kPowerOnEnabled, 0) << "the power-on is still programmed at the switch-off";
  EXPECT_FALSE(ended) << road.Log();
  const std::vector<upssim::Frame> frames = sim.Frames();
  EXPECT_EQ(CountRequests(frames, kClearRegisterBits, kUsuario), 0) << road.Log();
  EXPECT_EQ(CountRequests(frames, kWriteRegister, kContregres), 0);
}

// The unit says it took every order but never counts down; the mains return while it is
// ordered again and again. The computers were told to shut down, so the unit must still be
// cycled: the orders go on after the mains' return until it takes one, and pwrsrv.log says
// that it was ordered again (one line a minute at most).
TEST(RealDriver, AUnitThatIgnoresItsOrderIsStillOrderedAfterTheMainsReturn) {
  OnBattery road({{"TIMERS.BATBAIXA", "1"}, {"UPS.NBSHUTDOWNDELAY", "10"}});
  ASSERT_TRUE(road.unit);
  upssim::Sim& sim = *road.unit;
  ASSERT_TRUE(sim.Execute("event ignore 0x04 100000"));
  road.Start();
  auto starts = [&] {
    int n = 0;
    for (const upssim::Frame& f : sim.Frames()) n += IsRequest(f, kSetRegisterBits, kGerais) && (f.bytes[4] & 0x10);
    return n;
  };
  ASSERT_TRUE(WaitUntil([&] { return starts() >= 3; }, 60000)) << road.Log();
  ASSERT_TRUE(sim.Execute("event battery-ok"));
  ASSERT_TRUE(sim.Execute("event mains-on"));
  const int before = starts();
  EXPECT_TRUE(WaitUntil([&] { return starts() >= before + 6; }, 60000)) << "ordered after the mains' return\n"
                                                                          << road.Log();
  ASSERT_TRUE(sim.Execute("event ignore 0x04 0"));
  EXPECT_TRUE(sim.WaitForFrame(RanOut, 60000)) << "the unit is still cycled\n" << road.Log();
  const int lines = CountLines(road.ups + "pwrsrv.log", "Ordem de desligamento dada de novo");
  EXPECT_GE(lines, 1) << road.Log();
  EXPECT_LE(lines, 2) << "one line a minute at most\n" << road.Log();
}

// The power-on programming of the expiry fails (its writes refused), the order goes through:
// the power-on is given again while the unit counts down, before its output goes off.
TEST(RealDriver, AFailedPowerOnIsGivenAgainWhileTheUnitCountsDown) {
  OnBattery road({{"TIMERS.BATBAIXA", "1"}, {"UPS.NBSHUTDOWNDELAY", "20"}});
  ASSERT_TRUE(road.unit);
  upssim::Sim& sim = *road.unit;
  ASSERT_EQ(road.monitor.Start("000"), 1) << road.Log();
  ASSERT_TRUE(WaitUntil([&] { return road.Connected(); }, 15000)) << road.Log();
  // The connection's cancel of a stale programming has cleared its two USUARIO bits.
  ASSERT_TRUE(WaitUntil([&] { return CountRequests(sim.Frames(), kClearRegisterBits, kUsuario) >= 2; }, 10000));
  // The expiry's power-off cancel and power-on each try their first USUARIO step three times.
  ASSERT_TRUE(sim.Execute("event refuse 0x07 6"));
  for (const char* command : {"event mains-off", "event low-battery"}) ASSERT_TRUE(sim.Execute(command));
  ASSERT_TRUE(WaitUntil([&] { return CountLines(road.ups + "pwrsrv.log", "UpsDL::ProgPowerOn(delay") >= 1; },
                        30000));
  ASSERT_TRUE(sim.WaitForFrame(RanOut, 60000)) << road.Log();
  EXPECT_NE(sim.Reg(kUsuario) & kPowerOnEnabled, 0) << "the power-on is programmed at the switch-off\n" << road.Log();
  EXPECT_EQ(CountRequests(sim.Frames(), kWriteRegister, kContregres), 1) << "the order itself once";
}

// Both countdowns end (low battery first, then on battery), the mains return while the unit
// counts down: the report keeps the cause that ended the road, so an agent's cause text
// does not change under it.
TEST(RealDriver, TheReportKeepsTheCauseThatEndedTheRoad) {
  OnBattery road({{"TIMERS.OPBAT", "5"}, {"TIMERS.BATBAIXA", "1"}, {"UPS.NBSHUTDOWNDELAY", "60"}});
  ASSERT_TRUE(road.unit);
  upssim::Sim& sim = *road.unit;
  road.Start();
  ASSERT_TRUE(WaitUntil([&] { return road.Report() == std::make_pair(int32_t{LIMTIMER_BATBAIXA}, 0u); }, 30000))
      << road.Log();
  bool kept = true;
  WaitUntil([&] {
    kept = kept && road.Report() == std::make_pair(int32_t{LIMTIMER_BATBAIXA}, 0u);
    return false;
  }, 7000);  // longer than the on-battery countdown
  ASSERT_TRUE(sim.Execute("event mains-on"));
  WaitUntil([&] {
    kept = kept && road.Report() == std::make_pair(int32_t{LIMTIMER_BATBAIXA}, 0u);
    return false;
  }, 3000);
  EXPECT_TRUE(kept) << road.Log();
}

// An Orvo unit whose logged order was followed by a whole off/on cycle and a new failure
// (events 1, 0, 32, 31, 10, 24, 26, 1) is on battery, its battery low, not counting: that
// order proves nothing, the unit is ordered and switches off.
TEST(RealDriver, AnOrvoOrderFollowedByAnOffOnCycleIsGivenAgain) {
  OnBattery road({{"TIMERS.OPBAT", "2"}, {"TIMERS.BATBAIXA", "1"}, {"UPS.NBSHUTDOWNDELAY", "20"}}, kOrvo);
  ASSERT_TRUE(road.unit);
  upssim::Sim& sim = *road.unit;
  const int32_t now = GetDateTime();
  std::string log;
  const std::pair<int32_t, int16_t> logged[] = {{now - 12, 38}, {now - 11, 45}, {now - 10, 1}, {now - 9, 0},
                                                {now - 8, 32},  {now - 4, 31},  {now - 3, 10}, {now - 3, 24},
                                                {now - 2, 26},  {now - 1, 1}};
  for (const auto& entry : logged) log += korinst::MakeRgtEntry(entry.first, entry.second);
  WriteFile(road.ups + "logevt.rgt", log);
  for (const char* command : {"event mains-off", "event low-battery"}) ASSERT_TRUE(sim.Execute(command));
  ASSERT_EQ(road.monitor.Start("000"), 1) << road.Log();
  EXPECT_TRUE(sim.WaitForFrame(RanOut, 60000)) << road.Log();
  EXPECT_GE(CountRequests(sim.Frames(), kWriteRegister, 0x09), 1) << road.Log();
}

// The last run recorded an Orvo unit's order taken, but the order's writes were lost (the
// unit on battery, its output on, not counting). The restarted monitor takes the order on
// trust until its delay has passed; then, the unit still on, it orders it again: one more
// delay.
TEST(RealDriver, AnOrvoOrderTakenFromTheRecordIsGivenAgainWhenTheUnitStaysOnPastItsDelay) {
  OnBattery road({{"TIMERS.OPBAT", "300"}, {"TIMERS.BATBAIXA", "300"}, {"UPS.NBSHUTDOWNDELAY", "10"}}, kOrvo);
  ASSERT_TRUE(road.unit);
  upssim::Sim& sim = *road.unit;
  const int32_t now = GetDateTime();
  ASSERT_TRUE(WriteRecord(road.ups, {RoadStage::kTaken, LIMTIMER_BATBAIXA, now + 7, now - 1}));
  for (const char* command : {"event mains-off", "event low-battery"}) ASSERT_TRUE(sim.Execute(command));
  ASSERT_EQ(road.monitor.Start("000"), 1) << road.Log();
  ASSERT_TRUE(WaitUntil([&] { return road.Report() == std::make_pair(int32_t{LIMTIMER_BATBAIXA}, 0u); }, 30000))
      << road.Log();
  EXPECT_TRUE(sim.WaitForFrame(RanOut, 90000)) << road.Log();
  EXPECT_EQ(CountRequests(sim.Frames(), kWriteRegister, 0x09), 1) << road.Log();
  EXPECT_EQ(CountLines(road.ups + "pwrsrv.log", "apos o prazo da ordem registrada"), 1) << road.Log();
}

}  // namespace
}  // namespace srvtest
