// hidlink.so loaded and unloaded over and over, as a driver does at every start and stop: each
// unload gives back everything the library took, memory and devices alike.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "commport.h"
#include "hidsim.h"
#include "installation.h"

namespace {

constexpr const char kHidLinkPath[] = KOR_STAGE_DIR "/hidlink.so";

// One load of hidlink.so with the two exports these tests need.
class Loaded {
 public:
  Loaded() : lib_(dlopen(kHidLinkPath, RTLD_NOW | RTLD_LOCAL)) {
    if (!lib_) return;
    open_ = reinterpret_cast<CommOpenPortFn>(dlsym(lib_, "OpenPort"));
    close_ = reinterpret_cast<CommClosePortFn>(dlsym(lib_, "ClosePort"));
  }
  ~Loaded() { Unload(); }
  bool ok() const { return lib_ && open_ && close_; }
  int Open(int* handle, int port) { return open_(handle, port); }
  int Close(int* handle) { return close_(handle); }
  // True when the library really left the process.
  bool Unload() {
    if (!lib_) return true;
    const bool closed = dlclose(lib_) == 0;
    lib_ = nullptr;
    void* still = dlopen(kHidLinkPath, RTLD_NOW | RTLD_NOLOAD);
    if (still) dlclose(still);
    return closed && !still;
  }

 private:
  void* lib_;
  CommOpenPortFn open_ = nullptr;
  CommClosePortFn close_ = nullptr;
};

// Load, a port open attempt (which sets up the library's device access), close, unload.
void Cycle() {
  Loaded link;
  ASSERT_TRUE(link.ok()) << dlerror();
  int handle = 0;
  EXPECT_EQ(link.Open(&handle, 1), 0) << "no unit attached";
  EXPECT_EQ(link.Close(&handle), 1);
  EXPECT_TRUE(link.Unload()) << "hidlink.so must not stay resident";
}

class HidLinkUnload : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim.ok()) << dlerror();
    sim.Reset();
  }
  void TearDown() override { sim.Reset(); }

  hidlinktest::Installation inst;
  HidSimControl sim{hidlinktest::kHidSimPath};
};

TEST_F(HidLinkUnload, LoadAndUnloadLeakNothing) {
  // The first cycles settle what the dynamic loader and the C library keep for good (the
  // loader's tables grow over the first few loads, then stay).
  for (int i = 0; i < 10; ++i) Cycle();
#if defined(__SANITIZE_ADDRESS__)
  for (int i = 0; i < 3; ++i) Cycle();
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "the leak report above names the block";
#else
  constexpr int kCycles = 30;
  const size_t before = mallinfo2().uordblks;
  for (int i = 0; i < kCycles; ++i) Cycle();
  const size_t after = mallinfo2().uordblks;
  // Even the smallest block left behind per cycle would add up to 16 x kCycles bytes.
  EXPECT_LT(after, before + 16 * kCycles) << "grew by " << after - before << " bytes";
#endif
}

TEST_F(HidLinkUnload, UnloadClosesAPortLeftOpen) {
  ASSERT_GE(sim.AddUnit("id=0 family=1"), 0) << sim.LastError();
  for (int i = 0; i < 2; ++i) {
    Loaded link;
    ASSERT_TRUE(link.ok()) << dlerror();
    int handle = 0;
    ASSERT_EQ(link.Open(&handle, 1), 1) << i;
    ASSERT_EQ(sim.OpenCount(), 1) << i;
    EXPECT_TRUE(link.Unload()) << i;
    EXPECT_EQ(sim.OpenCount(), 0) << "the unit was left open by cycle " << i;
  }
}

}  // namespace
