// Fixture of the monitor tests: one SrvClass over UPS directory 000 of a
// temporary installation, driven by fakeups.so through its control file.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "srvclass.h"
#include "srvtest_helper.h"

namespace srvtest {

class MonitorTest : public ::testing::Test {
 protected:
  void TearDown() override { monitor.Stop(); }

  // Creates directory 000 with the settings and starts the monitor on it.
  void StartMonitor(const Settings& settings = {}, const std::string& state = "") {
    ups = inst.AddUps("000", settings);
    SetFakeState(ups, state);
    ASSERT_EQ(monitor.Start("000"), 1) << ReadFile(ups + "pwrsrv.log");
  }
  // A new state for the fake UPS.
  void State(const std::string& text) { SetFakeState(ups, text); }

  std::vector<int> EventList() { return Events(ups + "logevt.rgt"); }
  bool HasEvent(int event) {
    for (int e : EventList())
      if (e == event) return true;
    return false;
  }
  bool WaitEvent(int event, int ms = 30000) {
    return WaitUntil([&] { return HasEvent(event); }, ms);
  }
  int CountEvent(int event) {
    int n = 0;
    for (int e : EventList()) n += e == event;
    return n;
  }
  // The events written after the start record(s).
  std::vector<int> EventsAfterStart() {
    std::vector<int> all = EventList();
    size_t i = 0;
    while (i < all.size() && all[i] != EVT_START) ++i;
    return i < all.size() ? std::vector<int>(all.begin() + i + 1, all.end()) : std::vector<int>{};
  }
  std::pair<int32_t, uint32_t> Report() {
    int32_t id = 99;
    uint32_t left = 0;
    monitor.GetLimitTimer(&id, &left);
    return {id, left};
  }
  bool WaitReport(int32_t id, int ms = 30000) {
    return WaitUntil([&] { return Report().first == id; }, ms);
  }
  nb_estado_flags PublishedState() {
    nb_capabilities caps;
    nb_variaveis vars;
    nb_estado_flags state{};
    nb_falha_flags fail;
    monitor.GetNBState(&caps, &vars, &state, &fail);
    return state;
  }
  // A look between a wait's looks (an agent's poll in the road tests); nothing here.
  virtual void Poll() {}
  // Waits for `done`, polling at every look.
  bool Watch(const std::function<bool()>& done, int ms = 30000) {
    return WaitUntil([&] {
      Poll();
      return done();
    }, ms);
  }
  // Lets `ticks` ticks pass, polling.
  void Pass(int ticks) {
    Watch([] { return false; }, ticks * 200 + 100);
  }
  // Lets a few ticks pass (for "nothing happens" checks).
  static void Ticks(int n) { WaitUntil([] { return false; }, n * 200 + 100); }
  std::string Log() { return ReadFile(ups + "pwrsrv.log"); }

  TempInstall inst;
  std::string ups;
  SrvClass monitor;
};

}  // namespace srvtest
