// For the end-to-end tests of drivers whose unit is not an upssim unit on the serial
// library (Pavlet on simulated modem lines, probeups over its candidates): the real driver
// library bound with UpsDL (as the monitor server binds it), reading its image, waiting
// with a time limit, and description files in a temporary UPS directory.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "familyrig.h"
#include "testfiles.h"
#include "upsdl.h"
#include "upsdriver.h"

namespace linerig {

using familyrig::Clock;
using familyrig::Image;

inline long MsSince(Clock::time_point t) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

template <class F>
bool Eventually(F pred, int ms = 30000) {
  return familyrig::Rig::Eventually(pred, ms);
}

// Copies a description fixture into `dir` under the family's file name.
inline void InstallDescription(const std::string& dir, const std::string& fixture, int family) {
  char name[32];
  snprintf(name, sizeof name, "upscfg%02d.cfg", family);
  auto text = korinst::TryReadFile(fixture);
  ASSERT_TRUE(text) << fixture;
  korinst::WriteFile(dir + name, *text);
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
  // By default a minute: a sanitizer build on two busy cores is many times slower.
  bool WaitUntil(const std::function<bool(const Image&)>& pred, int ms = 60000) {
    return linerig::Eventually([&] { return pred(Read()); }, ms);
  }
  bool WaitConnected(int ms = 60000) {
    return WaitUntil([](const Image& i) { return i.state.connected == 1; }, ms);
  }

 private:
  UpsDL dl_;
  bool loaded_ = false;
  Clock::time_point started_ = Clock::now();
};

// Reads a driver's image every 20 ms on a thread of its own, for instance while a long
// command runs on another: whether `seen` held for any image, and whether some read both
// began and ended while it held (checked before the read, and on the image it brought).
// A read that waited for what `seen` watches to end could never do the latter.
class Watch {
 public:
  Watch(Driver& driver, std::function<bool(const Image&)> seen) {
    thread_ = std::thread([this, &driver, seen] {
      bool read = false;
      Image last{};
      while (!done_) {
        const bool before = read && seen(last);
        last = driver.Read();
        read = true;
        if (seen(last)) {
          seen_ = true;
          if (before) within_ = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  ~Watch() { Stop(); }
  void Stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool Seen() const { return seen_; }
  bool SeenWithin() const { return within_; }

 private:
  std::atomic<bool> done_{false};
  std::atomic<bool> seen_{false};
  std::atomic<bool> within_{false};
  std::thread thread_;
};

inline std::string Staged(const std::string& stem) { return KOR_STAGE_DIR "/" + stem + ".so"; }

}  // namespace linerig
