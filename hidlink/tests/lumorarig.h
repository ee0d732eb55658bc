// The fixture of the end-to-end tests of a driver library over simulated HID units that
// play upssim's Lumora UPS: a temporary installation with hidsim.so as the hiddev provider,
// a UPS directory holding the Lumora family's description, and the driver binding, stopped
// and unloaded at the end.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "hidsim.h"
#include "installation.h"
#include "testfiles.h"
#include "upsdl.h"

namespace hidlinktest {

class LumoraRig : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim.ok()) << dlerror();
    sim.Reset();
    upsDir = inst.Path("ups/");
    ASSERT_EQ(::mkdir(upsDir.c_str(), 0755), 0);
    auto description = korinst::TryReadFile(KOR_SOURCE_DIR "/drivers/tests/data/lumora/upscfg.cfg");
    ASSERT_TRUE(description);
    korinst::WriteFile(upsDir + "upscfg01.cfg", *description);
  }
  void TearDown() override {
    driver.Stop();
    driver.Unload();
    sim.Reset();
  }

  Installation inst;
  HidSimControl sim{kHidSimPath};
  UpsDL driver;
  std::string upsDir;
};

}  // namespace hidlinktest
