// The whole road with a real driver: pwrsrv.so, started as the daemon starts it,
// runs lumoradrv.so, which reads upssim's Lumora unit on a pseudo-terminal
// through rs232.so. A mains failure of the unit becomes event 10 in the event log.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "srvclass.h"
#include "srvtest_helper.h"
#include "upssim.h"

namespace srvtest {
namespace {

TEST(RealDriver, AMainsFailureOfTheUnitIsEventTen) {
  TempInstall inst;
  inst.Link("lumoradrv.so");
  inst.Link("rs232.so");
  const std::string ups = inst.AddUps("000", {{"UPS.UPSDL", "lumoradrv"}, {"UPS.UPSTYPE", "3"}, {"UPS.HISTLOG", "1"}});
  WriteFile(ups + "upscfg02.cfg", ReadFile(KOR_SOURCE_DIR "/korcfg/data/default/upscfg02.cfg"));

  upssim::ModeOptions options;
  options.family = 2;
  std::string error;
  auto mode = upssim::MakeMode("lumora", options, &error);
  ASSERT_TRUE(mode) << error;
  upssim::Sim sim(std::move(mode));
  ASSERT_TRUE(sim.Start(&error)) << error;
  // The serial library opens port 1 (COMMPORT) as this terminal.
  setenv("KOR_RS232_DEVICE", sim.SlavePath().c_str(), 1);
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

}  // namespace
}  // namespace srvtest
