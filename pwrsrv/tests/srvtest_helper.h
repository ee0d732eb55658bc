// Test kit of the monitor server: clocks the test moves, a temporary
// installation directory (korcfg.so and fakeups.so of the build, UPS
// directories with their pwrsrv.cfg, KORVALENT_CONF pointing at it), the
// fakeups control file and journal, record-log readers and bounded waits.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "korcfgapi.h"
#include "korinst.h"
#include "thclass.h"

namespace srvtest {

// A clock that moves only when told (both readings start at a fixed moment).
class ManualClock : public TickClock {
 public:
  uint64_t WallMicros() override { return wall_; }
  uint64_t SteadyMicros() override { return steady_; }
  void AdvanceMs(uint64_t ms) {
    wall_ += ms * 1000;
    steady_ += ms * 1000;
  }
  void SetSteadyMs(uint64_t ms) { steady_ = ms * 1000; }

 private:
  std::atomic<uint64_t> wall_{1700000000ull * 1000000};
  std::atomic<uint64_t> steady_{1000000};
};

// The real clocks with the monotonic one moved ahead on request: jumps the
// monitor's debounce and timers forward while everything else runs in real time.
class JumpClock : public TickClock {
 public:
  uint64_t WallMicros() override { return RealTickClock().WallMicros(); }
  uint64_t SteadyMicros() override { return RealTickClock().SteadyMicros() + (offset_ += creep_); }
  void JumpMs(uint64_t ms) { offset_ += ms * 1000; }
  // Every later reading of the clock moves it on by `micros` more, as a busy machine does
  // between two readings of one tick.
  void CreepMicros(uint64_t micros) { creep_ = micros; }

 private:
  std::atomic<uint64_t> offset_{0};
  std::atomic<uint64_t> creep_{0};
};

// Makes the clock the base library's for the scope.
class ScopedClock {
 public:
  explicit ScopedClock(TickClock* clock) : previous_(SetTickClock(clock)) {}
  ~ScopedClock() { SetTickClock(previous_ == &RealTickClock() ? nullptr : previous_); }
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  TickClock* previous_;
};

// The file helpers and the bounded wait (every 10 ms) of the shared test library.
using korinst::ReadFile;
using korinst::ReplaceFile;
using korinst::WaitUntil;
using korinst::WriteFile;
bool FileExists(const std::string& path);

// A TCP port nobody listens on just now (bound to 127.0.0.1:0 and released).

// Records of an RgtLogFile (72-byte entries); a torn tail is ignored.
std::vector<newlog_struct> ReadLog(const std::string& path);
// The event numbers of a log, oldest first.
std::vector<int> Events(const std::string& path);
// Lines of a text file.
std::vector<std::string> Lines(const std::string& path);
// Number of lines of a text file that contain text.
int CountLines(const std::string& path, const std::string& text);

// Settings of one UPS directory: "SECTION.KEY" -> value, over test defaults
// (fakeups as driver, short timers, history on, a free TCP port).
using Settings = std::map<std::string, std::string>;

// A temporary installation directory named by KORVALENT_CONF for the object's life.
class TempInstall {
 public:
  TempInstall();
  ~TempInstall();
  TempInstall(const TempInstall&) = delete;
  TempInstall& operator=(const TempInstall&) = delete;

  // The installation directory, ending with "/".
  const std::string& Dir() const { return dir_; }
  // Creates UPS directory id ("000") with a pwrsrv.cfg of the defaults and
  // overrides, lists it in srvlist.cfg when `listed`, and returns its path ("/").
  std::string AddUps(const std::string& id, const Settings& overrides = {}, bool listed = true);
  // Rewrites pwrsrv.cfg of a UPS directory from the defaults and overrides.
  void WriteSettings(const std::string& id, const Settings& overrides);
  std::string UpsDir(const std::string& id) const { return dir_ + id + "/"; }
  // Links a staged deliverable (e.g. "lumoradrv.so") into the installation.
  void Link(const std::string& name);

 private:
  void WriteList();

  std::string root_;
  std::string dir_;
  std::vector<std::string> listed_;
  std::string savedConf_;
  bool hadConf_ = false;
};

// The fakeups control file of a UPS directory (KEY=VALUE lines).
void SetFakeState(const std::string& upsDir, const std::string& text);
// The fakeups journal, one call a line.
std::vector<std::string> Journal(const std::string& upsDir);
bool JournalHas(const std::string& upsDir, const std::string& line);

// Writes a schedule file (plain int32 date-times).
void WriteSchedule(const std::string& path, const std::vector<int32_t>& times);

}  // namespace srvtest
