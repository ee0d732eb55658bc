// Shared pieces of the end-to-end tests of the Vesk, Pavlet and auto-detecting drivers:
// the real driver library bound with UpsDL (as the monitor server binds it), reading its
// image, waiting with a time limit, and description files in a temporary UPS directory.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "testfiles.h"
#include "upsdl.h"
#include "upsdriver.h"

namespace linerig {

using Clock = std::chrono::steady_clock;

struct Image {
  nb_capabilities caps;
  nb_variaveis vars;
  nb_estado_flags state;
  nb_falha_flags fail;
};

inline long MsSince(Clock::time_point t) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// Polls `pred` every 5 ms until it holds (true) or `ms` pass (false).
template <class F>
bool Eventually(F pred, int ms = 5000) {
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Copies a description fixture into `dir` under the family's file name.
inline void InstallDescription(const std::string& dir, const std::string& fixture, int family) {
  char name[32];
  snprintf(name, sizeof name, "upscfg%02d.cfg", family);
  auto text = testfiles::ReadFile(fixture);
  ASSERT_TRUE(text) << fixture;
  testfiles::WriteFile(dir + name, *text);
}

// One driver library, loaded from the staged installation (or any path), stopped and
// unloaded at the end of the test.
class Driver {
 public:
  explicit Driver(const std::string& path) {
    loaded_ = dl_.Load(path);
    EXPECT_TRUE(loaded_) << path << ": " << dl_.GetLastErrorStr();
  }
  ~Driver() {
    dl_.Stop();
    dl_.Unload();
  }
  UpsDL& dl() { return dl_; }
  int Start(const std::string& commLib, int port, const std::string& dir) {
    started_ = Clock::now();
    return dl_.Start(commLib.c_str(), port, dir.c_str());
  }
  long SinceStart() const { return MsSince(started_); }

  Image Read() {
    Image i;
    EXPECT_EQ(dl_.GetNBState(&i.caps, &i.vars, &i.state, &i.fail), 1);
    return i;
  }
  bool WaitUntil(const std::function<bool(const Image&)>& pred, int ms = 5000) {
    return Eventually([&] { return pred(Read()); }, ms);
  }
  bool WaitConnected(int ms = 5000) {
    return WaitUntil([](const Image& i) { return i.state.connected == 1; }, ms);
  }

 private:
  UpsDL dl_;
  bool loaded_ = false;
  Clock::time_point started_ = Clock::now();
};

inline std::string Staged(const std::string& stem) { return KOR_STAGE_DIR "/" + stem + ".so"; }

}  // namespace linerig
