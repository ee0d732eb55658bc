// The description files that an installation gives every new UPS directory (korcfg's
// default/upscfgNN.cfg) drive the register families' units: each driver, with the file of
// its family, reads upssim's unit of that family and reports its values.
#include <gtest/gtest.h>

#include "familyrig.h"

namespace {

TEST(InstalledDescriptions, DriveEveryRegisterFamily) {
  struct Case {
    const char* driver;
    const char* mode;
    int family;
    float vInput, vOutput, temperature;
  } cases[] = {
      {"lumoradrv", "lumora", 1, 117, 115, 38},   {"lumoradrv", "lumora", 2, 117, 115, 38},
      {"lumoradrv", "lumora", 4, 117, 115, 38},   {"lumoradrv", "lumora", 5, 117, 115, 38},
      {"lumoradrv", "lumora", 7, 117, 115, 38},   {"lumoradrv", "lumora", 8, 117, 115, 38},
      {"lumoradrv", "lumora", 9, 117, 115, 38},   {"lumoradrv", "lumora", 15, 117, 115, 38},
      {"halverethdrv", "halvereth", 6, static_cast<float>(193 * 0.605), 115, 33},
      {"orvodrv", "orvo", 10, 120, 118, 35},      {"orvodrv", "orvo", 13, 120, 118, 35},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.driver) + " family " + std::to_string(c.family));
    familyrig::Rig rig;
    rig.Simulate(c.mode, c.family, {{"clock", "0"}});
    char name[32];
    snprintf(name, sizeof name, "upscfg%02d.cfg", c.family);
    rig.Install(KOR_SOURCE_DIR "/korcfg/data/default/" + std::string(name), c.family);
    ASSERT_EQ(rig.StartDriver(c.driver), 1);
    ASSERT_TRUE(rig.WaitConnected());
    // Connected comes with the identification; the first values follow one read later.
    EXPECT_TRUE(rig.WaitUntil([](const familyrig::Image& i) { return i.vars.vInput != 0; }));
    familyrig::Image i = rig.Read();
    EXPECT_EQ(i.vars.family, c.family);
    EXPECT_FLOAT_EQ(i.vars.vInput, c.vInput);
    EXPECT_FLOAT_EQ(i.vars.vOutput, c.vOutput);
    EXPECT_FLOAT_EQ(i.vars.temperature, c.temperature);
    EXPECT_STRNE(i.vars.name, "AUTO") << "model 0 has a name";
    ASSERT_TRUE(rig.sim().Execute(c.family == 6 ? "event mains-low" : "event mains-off"));
    EXPECT_TRUE(rig.WaitUntil([&](const familyrig::Image& i) {
      return c.family == 6 ? i.state.lowVInput == 1 : i.state.opBattery == 1;
    }));
  }
}

}  // namespace
