// End to end: the Lumora driver, bound as the monitor server binds it, is given hidlink.so
// as its comm-port library and reaches a simulated HID unit (hidsim.so) that plays upssim's
// Lumora UPS behind the report tunnel. The unit is new, so hidlink names it and binds port 1.
#include <gtest/gtest.h>

#include <thread>

#include "../../drivers/tests/familyrig.h"
#include "commerror.h"
#include "hidsim.h"
#include "installation.h"
#include "lumorarig.h"

namespace {

using familyrig::Image;
using Clock = std::chrono::steady_clock;

class LumoraOverHid : public hidlinktest::LumoraRig {
 protected:
  // Polls the driver's image every 20 ms until `done` holds or ms pass.
  bool WaitFor(const std::function<bool(const Image&)>& done, int ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    do {
      if (driver.GetNBState(&image.caps, &image.vars, &image.state, &image.fail) == 1 && done(image))
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (Clock::now() < end);
    return false;
  }

  Image image{};
};

TEST_F(LumoraOverHid, DriverReadsTheUnitThroughTheTunnelAndFollowsItsState) {
  ASSERT_EQ(sim.AddUnit("id=0 mode=lumora family=1 opt.model=4 opt.clock=0"), 0) << sim.LastError();
  ASSERT_TRUE(driver.Load(KOR_STAGE_DIR "/lumoradrv.so")) << driver.GetLastErrorStr();
  ASSERT_EQ(driver.Start((inst.dir + "hidlink.so").c_str(), 1, upsDir.c_str()), 1);

  ASSERT_TRUE(WaitFor([](const Image& i) { return i.state.connected == 1; }, 20000))
      << "the driver never communicated over the HID unit";
  EXPECT_EQ(image.vars.family, 1);
  EXPECT_EQ(image.vars.model, 4);
  EXPECT_STREQ(image.vars.name, "Lumora teste 4");
  EXPECT_FLOAT_EQ(image.vars.vInput, 117);
  EXPECT_FLOAT_EQ(image.vars.cBattery, 100);
  EXPECT_EQ(image.state.opBattery, 0u);

  const int64_t id = sim.Id(0);
  ASSERT_GT(id, 0) << "the new unit was not named";
  EXPECT_EQ(inst.Binding("HIDLINK", "1"), std::to_string(id));

  ASSERT_EQ(sim.Command(0, "event mains-off"), 1) << sim.LastError();
  EXPECT_TRUE(WaitFor([](const Image& i) { return i.state.opBattery == 1 && i.vars.vInput == 0; }, 10000))
      << "mains failure did not reach the driver";

  sim.ClearJournal();
  ASSERT_EQ(driver.ProgPowerOff(300), 1);
  EXPECT_TRUE(hidlinktest::WaitUntil(
      [&] { return sim.Journal().find("DATA 6 a1 01") != std::string::npos; }, 5000))
      << "the power-off program did not go out as register writes through the tunnel";
}

// A replaced unit: port 1 is bound to 1234 and the unit attached carries 5678. The driver
// never reaches it, and what the monitor server's no-answer line asks of the driver's
// comm-port library (CommPortOpenError) names the binding instead of leaving a cable to blame.
TEST_F(LumoraOverHid, AReplacedUnitIsToldByItsBinding) {
  inst.WriteCfg("[HIDLINK]\n1=1234\n");
  ASSERT_EQ(sim.AddUnit("id=5678 mode=lumora family=1 opt.model=4 opt.clock=0"), 0) << sim.LastError();
  ASSERT_TRUE(driver.Load(KOR_STAGE_DIR "/lumoradrv.so")) << driver.GetLastErrorStr();
  const std::string library = inst.dir + "hidlink.so";
  ASSERT_EQ(driver.Start(library.c_str(), 1, upsDir.c_str()), 1);
  const std::string reason =
      inst.CfgPath() + ": [HIDLINK] 1 = 1234, mas a unidade USB presente tem o identificador 5678 (unidade trocada?)";
  EXPECT_TRUE(hidlinktest::WaitUntil([&] { return CommPortOpenError(library, 1) == reason; }, 20000))
      << CommPortOpenError(library, 1);
  EXPECT_EQ(driver.GetNBState(&image.caps, &image.vars, &image.state, &image.fail), 1);
  EXPECT_EQ(image.state.connected, 0u);
  EXPECT_EQ(inst.Binding("HIDLINK", "1"), "1234") << "the binding is the administrator's to change";
  EXPECT_EQ(sim.Id(0), 5678);
}

}  // namespace
