// Every family driver deliverable, through its exports: a start that
// fails (its comm-port library does not load) leaves the cleared image that each of them
// reports before its unit answers, so the monitor shows "AUTO" and no timers rather than
// a unit of family 0, model 0 with countdowns at 0.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "testfiles.h"
#include "upsdriver.h"

namespace {

TEST(FamilyDrivers, AFailedStartLeavesTheClearedImage) {
  const korinst::TempDir dir("familystart");
  for (const std::string stem : {"pavletdrv", "veskdrv", "lumoradrv", "halverethdrv", "orvodrv"}) {
    SCOPED_TRACE(stem);
    void* lib = dlopen((KOR_STAGE_DIR "/" + stem + ".so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    const auto start = reinterpret_cast<NBStartFn>(dlsym(lib, "Start"));
    const auto stop = reinterpret_cast<NBStopFn>(dlsym(lib, "Stop"));
    const auto get = reinterpret_cast<NBGetNBStateFn>(dlsym(lib, "GetNBState"));
    ASSERT_TRUE(start && stop && get);
    // The object stays in the handle after a failed start; Stop frees it.
    void* handle = nullptr;
    EXPECT_EQ(start(KOR_STAGE_DIR "/no-such-comm.so", 1, dir.dir().c_str(), &handle), 0);
    ASSERT_NE(handle, nullptr);
    nb_capabilities caps{};
    nb_variaveis vars{};
    nb_estado_flags state{};
    nb_falha_flags fail{};
    EXPECT_EQ(get(handle, &caps, &vars, &state, &fail), 1);
    EXPECT_EQ(vars.family, -1);
    EXPECT_EQ(vars.model, -1);
    EXPECT_STREQ(vars.name, "AUTO");
    EXPECT_EQ(vars.shutdownTimer, -1);
    EXPECT_EQ(vars.powerOnTimer, -1);
    EXPECT_EQ(vars.powerOffTimer, -1);
    EXPECT_EQ(state.calibrated, 1u);
    stop(&handle);
    dlclose(lib);
  }
}

}  // namespace
