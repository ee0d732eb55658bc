// probeups.so end to end, bound as the monitor server binds it, in a temporary
// installation: the candidates are the staged family drivers under their default stems,
// hidlink.so is a USB port library without units, and the unit sits behind the serial
// library: an upssim unit on a pseudo-terminal, or a Pavlet unit on simulated modem lines.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "cfgclass.h"
#include "installation.h"
#include "linerig.h"
#include "simcomm.h"
#include "upssim.h"

namespace {

using linerig::Eventually;
using linerig::Image;
using probetest::Installation;

const char* const kVeskData = KOR_SOURCE_DIR "/drivers/vesk/tests/data/upscfg03.cfg";

class ProbeUpsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    driver.reset();
    sim.reset();
  }
  // A unit of upssim behind port 1 of the serial library.
  void Unit(const std::string& mode, int family, std::map<std::string, std::string> params) {
    upssim::ModeOptions options;
    options.family = family;
    options.params = std::move(params);
    std::string error;
    auto m = upssim::MakeMode(mode, options, &error);
    ASSERT_TRUE(m) << error;
    sim = std::make_unique<upssim::Sim>(std::move(m));
    ASSERT_TRUE(sim->Start(&error)) << error;
    ASSERT_TRUE(sim->Link(inst.Tty()));
  }
  // A Vesk unit of family 3, model 1, with an input of 230 V.
  void VeskUnit() {
    Unit("vesk", 3, {{"model", "1"}});
    sim->SetRegs(10, {100, 100, 200});
  }
  int StartProbe(int port = 1) {
    driver = std::make_unique<linerig::Driver>(linerig::Staged("probeups"));
    return driver->Start(inst.Lib("rs232"), port, inst.ups.dir());
  }
  bool Follows(int family, int ms) {
    return driver->WaitUntil(
        [&](const Image& i) { return i.state.connected == 1 && i.vars.family == family; }, ms);
  }
  size_t FakeStarts() {
    const auto j = korinst::TryReadFile(inst.ups / "fakeups.journal");
    size_t n = 0;
    if (j)
      for (size_t at = 0; (at = j->find("Start", at)) != std::string::npos; ++at) ++n;
    return n;
  }

  Installation inst;
  std::unique_ptr<upssim::Sim> sim;
  std::unique_ptr<linerig::Driver> driver;
};

TEST_F(ProbeUpsTest, AnEmptyUpsDirectoryGetsTheDefaultCandidatesAndStopEndsTheScan) {
  const int threads = korinst::OwnThreadCount();
  ASSERT_EQ(StartProbe(), 1);
  CfgClass cfg;
  ASSERT_TRUE(cfg.OpenReadOnly(inst.ups / "probeups.cfg"));
  EXPECT_EQ(cfg.ReadStr("UPSCFG", "0", ""), "movups03;5000");
  EXPECT_EQ(cfg.ReadStr("UPSCFG", "1", ""), "movups01;5000");
  EXPECT_EQ(cfg.ReadStr("UPSCFG", "2", ""), "movups00;500");
  // No family driver in this installation: a scan that never finds anything.
  const Image i = driver->Read();
  EXPECT_EQ(i.state.connected, 0u);
  EXPECT_EQ(NBBits(i.caps), NB_CAPABILITIES_ALL);
  EXPECT_EQ(i.vars.family, -1);
  EXPECT_EQ(driver->dl().ShutdownNoBreak(60, 0), 0);
  // The scan never ends by itself: a Stop that waited for it would never return.
  auto stop = std::async(std::launch::async, [&] { return driver->dl().Stop(); });
  ASSERT_EQ(stop.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(stop.get(), 1);
  EXPECT_EQ(korinst::OwnThreadCount(), threads);
}

TEST_F(ProbeUpsTest, FindsAVeskUnitBehindTheSerialLibraryAndForwardsCommands) {
  inst.Link("movups03", "veskdrv");
  inst.Rows({{0, "movups03;2000"}});
  linerig::InstallDescription(inst.ups.dir(), kVeskData, 3);
  VeskUnit();
  ASSERT_EQ(StartProbe(), 1);
  EXPECT_EQ(driver->dl().ProgPowerOff(30), 0) << "nothing followed yet";
  ASSERT_TRUE(Follows(3, 20000));
  const Image i = driver->Read();
  EXPECT_EQ(i.vars.model, 1);
  EXPECT_STREQ(i.vars.name, "VESK 1500 BIV");
  EXPECT_EQ(NBBits(i.caps), 0x0015D6EFu) << "the candidate's capabilities";
  EXPECT_FLOAT_EQ(i.vars.vInput, 230);
  // The USB try before the serial one wrote no binding.
  EXPECT_FALSE(korinst::TryReadFile(inst.root / "hidlink.cfg")) << "hidlink.cfg was written";

  EXPECT_EQ(driver->dl().ProgPowerOff(30), 1);
  EXPECT_TRUE(driver->WaitUntil([](const Image& i) { return i.vars.powerOffTimer == 30; }));
  EXPECT_EQ(driver->dl().DischargeBattery(), 1);
}

TEST_F(ProbeUpsTest, TheDefaultCandidatesFindALumoraUnitThatThenTakesTheCommands) {
  inst.Link("movups03", "veskdrv");
  inst.Link("movups01", "lumoradrv");
  inst.Link("movups00", "pavletdrv");
  linerig::InstallDescription(inst.ups.dir(), familyrig::DataDir("lumora") + "upscfg.cfg", 1);
  Unit("lumora", 1, {{"clock", "0"}});
  ASSERT_EQ(StartProbe(), 1);
  // After the Vesk driver's two tries (5 s each) and the Lumora driver's USB try.
  ASSERT_TRUE(Follows(1, 40000));
  EXPECT_EQ(driver->dl().ShutdownNoBreak(60, 0), 1);
  EXPECT_EQ(sim->Reg(0x0B), 60) << "the delay reached the unit";
  EXPECT_TRUE(sim->Reg(0x04) & 0x10) << "and its countdown runs";
  EXPECT_TRUE(driver->WaitUntil([](const Image& i) { return i.state.shutdownTimerActive == 1; }));
}

TEST_F(ProbeUpsTest, LosingTheUnitClearsTheMirrorAndTheScanStartsOverAtTheFirstCandidate) {
  // Candidate 2 (fakeups over USB) would communicate at once: if the scan went on after the
  // lost candidate instead of starting over, it would be started.
  inst.Link("movups03", "veskdrv");
  inst.Link("fakeups", "fakeups");
  inst.Rows({{0, "movups03;2000"}, {1, "fakeups;2000"}});
  linerig::InstallDescription(inst.ups.dir(), kVeskData, 3);
  VeskUnit();
  ASSERT_EQ(StartProbe(), 1);
  ASSERT_TRUE(Follows(3, 20000));
  sim.reset();  // the unit is gone
  ASSERT_TRUE(driver->WaitUntil([](const Image& i) { return i.state.connected == 0; }));
  const Image lost = driver->Read();
  EXPECT_EQ(lost.vars.family, -1);
  EXPECT_STREQ(lost.vars.name, "AUTO");
  EXPECT_FLOAT_EQ(lost.vars.vInput, 0);
  VeskUnit();  // back within the first candidate's time-out
  EXPECT_TRUE(Follows(3, 20000));
  EXPECT_EQ(FakeStarts(), 0u);
}

TEST_F(ProbeUpsTest, StopWhileACandidateListensReturnsPromptly) {
  inst.Link("movups03", "veskdrv");
  // A Stop that waited for the candidate's time-out would take ten minutes.
  inst.Rows({{0, "movups03;600000"}});
  VeskUnit();
  sim->SetSilent(true);
  const int threads = korinst::OwnThreadCount();
  ASSERT_EQ(StartProbe(), 1);
  ASSERT_TRUE(Eventually([&] { return korinst::OwnThreadCount() >= threads + 2; }));
  auto stop = std::async(std::launch::async, [&] { return driver->dl().Stop(); });
  ASSERT_EQ(stop.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(stop.get(), 1);
  EXPECT_EQ(korinst::OwnThreadCount(), threads);
}

TEST_F(ProbeUpsTest, APavletPulseRunsWhileTheMirrorKeepsAnswering) {
  const std::string simcomm = KOR_STAGE_DIR "/simcomm.so";
  SimCommControl ctl(simcomm);
  ASSERT_TRUE(ctl.ok());
  ctl.Reset();
  inst.Link("rs232", "simcomm");
  inst.Link("movups00", "pavletdrv");
  inst.Rows({{0, "movups00;1000"}});
  korinst::WriteFile(inst.ups / "upscfg00.cfg",
                       "[UPSCFG]\nVERSION=2\n[MODELO]\n0=PAVLET\n[VAR]\nFALTAREDE=1;1\n"
                       "BATBAIXA=2;1\nREMOTECTRL=3;1\nSHUTDOWN=12;1\n[CONST]\nCTS=1\nDSR=2\n"
                       "RI=3\nRTS=18\nDCONNTIME=1\nSHUTTIME=3\n");
  ASSERT_EQ(StartProbe(1), 1);
  ASSERT_TRUE(Follows(0, 15000));
  ctl.SetLine(1, "CTS", 1);
  EXPECT_TRUE(driver->WaitUntil([](const Image& i) { return i.state.opBattery == 1; }));

  linerig::Watch watch(*driver, [&](const Image& i) {
    return ctl.GetLine(1, "RTS") == 1 && i.state.connected == 1;
  });
  auto command = std::async(std::launch::async, [&] { return driver->dl().ShutdownNoBreak(0, 1); });
  ASSERT_EQ(command.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(command.get(), 1);
  watch.Stop();
  EXPECT_TRUE(watch.Seen()) << "the mirror stays connected during the pulse";
  EXPECT_TRUE(watch.SeenWithin()) << "GetNBState of probeups waited for the pulse";
  EXPECT_EQ(ctl.GetLine(1, "RTS"), 0);
}

// A fresh UPS directory on "Auto", as an installation makes it (the shipped candidates of
// default/probeups.cfg, or none, so that the driver writes its own default rows, and the
// shipped family descriptions), with a Pavlet unit on serial port 1: after the Vesk and
// Lumora drivers' tries, the Pavlet driver is given the time its family needs to report the
// unit (a fifth of the description's disconnection time of normal readings), however short
// the row's time-out.
TEST_F(ProbeUpsTest, AFreshDirectoryFindsAPavletUnitWithTheShippedCandidates) {
  const std::string shipped = KOR_SOURCE_DIR "/korcfg/data/default/";
  const std::string simcomm = KOR_STAGE_DIR "/simcomm.so";
  SimCommControl ctl(simcomm);
  ASSERT_TRUE(ctl.ok());
  inst.Link("rs232", "simcomm");
  inst.Link("movups03", "veskdrv");
  inst.Link("movups01", "lumoradrv");
  inst.Link("movups00", "pavletdrv");
  struct Case {
    const char* what;
    std::string rows;  // probeups.cfg; empty: none
  };
  const Case cases[] = {
      {"the shipped probeups.cfg", *korinst::TryReadFile(shipped + "probeups.cfg")},
      {"no probeups.cfg", ""},
      // A row of 0 ms gets the family's time too once the driver names its family.
      {"the Pavlet row at 0 ms", "[UPSCFG]\n0 = movups03;5000\n1 = movups01;5000\n2 = movups00;0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unlink((inst.ups / "probeups.cfg").c_str());
    unlink((inst.ups / "pwrsrv.log").c_str());
    for (const char* file : {"upscfg00.cfg", "upscfg01.cfg", "upscfg03.cfg"})
      korinst::WriteFile(inst.ups / file, *korinst::TryReadFile(shipped + file));
    if (!c.rows.empty()) korinst::WriteFile(inst.ups / "probeups.cfg", c.rows);
    ctl.Reset();
    // Inputs active when low: mains present, battery fine, no remote control.
    for (const char* line : {"CTS", "DSR", "RI"}) ctl.SetLine(1, line, 1);
    ASSERT_EQ(StartProbe(1), 1);
    ASSERT_TRUE(Follows(0, 70000)) << "the Pavlet unit was never found";
    EXPECT_STREQ(driver->Read().vars.name, "Pavlet");
    // The line follows the first poll that found it.
    EXPECT_TRUE(Eventually([&] {
      const auto log = korinst::TryReadFile(inst.ups / "pwrsrv.log");
      return log && log->find("probeups: UPS found by driver movups00 over rs232 (port 1)") != std::string::npos;
    })) << korinst::TryReadFile(inst.ups / "pwrsrv.log").value_or("no pwrsrv.log");
    // The unit itself is followed: its mains failure reaches the mirror.
    ctl.SetLine(1, "CTS", 0);
    EXPECT_TRUE(driver->WaitUntil([](const Image& i) { return i.state.opBattery == 1; }));
    driver.reset();
  }
}

}  // namespace
