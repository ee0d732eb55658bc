// A family driver end to end for its tests: upssim plays the unit on a pseudo-terminal, the
// real driver library (bound with UpsDL, as the monitor server binds it) reaches it through
// the serial library rs232.so with KOR_RS232_DEVICE naming the terminal, and its UPS
// directory is a temporary one holding the description files under test.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testfiles.h"
#include "upsdl.h"
#include "upsdriver.h"
#include "upssim.h"

namespace familyrig {

using Clock = std::chrono::steady_clock;

struct Image {
  nb_capabilities caps;
  nb_variaveis vars;
  nb_estado_flags state;
  nb_falha_flags fail;
};

inline std::string DataDir(const std::string& family) {
  return KOR_SOURCE_DIR "/drivers/tests/data/" + family + "/";
}

// One 6-byte request as text, e.g. "A2 04 00 00 19 BF".
inline std::string Hex(const std::vector<uint8_t>& bytes) { return upssim::Sim::Hex(bytes); }

class Rig {
 public:
  Rig() = default;
  ~Rig() {
    driver_.Stop();
    driver_.Unload();
    sim_.reset();
    unsetenv("KOR_RS232_DEVICE");
  }

  // Creates and starts the simulated unit; the serial library will find it as port 1.
  void Simulate(const std::string& mode, int family, std::map<std::string, std::string> params = {}) {
    upssim::ModeOptions options;
    options.family = family;
    options.params = std::move(params);
    std::string error;
    auto m = upssim::MakeMode(mode, options, &error);
    ASSERT_TRUE(m) << error;
    sim_ = std::make_unique<upssim::Sim>(std::move(m));
    ASSERT_TRUE(sim_->Start(&error)) << error;
    setenv("KOR_RS232_DEVICE", sim_->SlavePath().c_str(), 1);
  }
  upssim::Sim& sim() { return *sim_; }

  // Copies a description fixture into the UPS directory as the family's file.
  void Install(const std::string& fixture, int family) {
    char name[32];
    snprintf(name, sizeof name, "upscfg%02d.cfg", family);
    auto text = korinst::TryReadFile(fixture);
    ASSERT_TRUE(text) << fixture;
    korinst::WriteFile(dir_ / name, *text);
  }
  const std::string& UpsDir() const { return dir_.dir(); }

  // Loads stage/<stem>.so and starts it on port 1 of rs232.so; the driver's Start result.
  int StartDriver(const std::string& stem) {
    if (!driver_.IsLoaded() && !driver_.Load(KOR_STAGE_DIR "/" + stem + ".so")) {
      ADD_FAILURE() << driver_.GetLastErrorStr();
      return 0;
    }
    started_ = Clock::now();
    return driver_.Start(KOR_STAGE_DIR "/rs232.so", 1, dir_.dir().c_str());
  }
  UpsDL& driver() { return driver_; }
  // Milliseconds since StartDriver.
  long SinceStart() const {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_).count());
  }

  Image Read() {
    Image i;
    EXPECT_EQ(driver_.GetNBState(&i.caps, &i.vars, &i.state, &i.fail), 1);
    return i;
  }
  // Polls the image every 5 ms until `pred` holds or `ms` pass (by default a
  // minute: a sanitizer build on two busy cores is many times slower).
  bool WaitUntil(const std::function<bool(const Image&)>& pred, int ms = 60000) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    do {
      if (pred(Read())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (Clock::now() < end);
    return false;
  }
  bool WaitConnected(int ms = 30000) {
    return WaitUntil([](const Image& i) { return i.state.connected == 1; }, ms);
  }
  // Waits until the driver has converted a whole reading cycle made after this call, so
  // that the image shows the registers as they are now. A cycle reads its ranges in a fixed
  // order, so the repeats of one range's read mark the cycles; but a read whose reply comes
  // late or bad is sent again, up to the drivers' three tries, and on a busy machine replies
  // come late. That range need not be a cycle's first either: after this call, up to three
  // of its reads may belong to a cycle that began before the call and up to three to the
  // next one, which read everything after it; the seventh is then of a cycle after that,
  // which follows the conversion of the second. (Counting reads of any range would not do:
  // a cycle that began before the call can read its remaining ranges afterwards and still
  // convert what it read before.)
  bool Settle(int ms = 30000) {
    constexpr size_t kTries = 3;
    std::string marker = FirstRead();  // none yet: the first read to come
    const size_t before = marker.empty() ? 0 : Count(marker);
    return Eventually(
        [&] {
          if (marker.empty()) marker = FirstRead();
          return !marker.empty() && Count(marker) >= before + 2 * kTries + 1;
        },
        ms);
  }
  // The first read request logged since the last ClearFrames; "" when none.
  std::string FirstRead() {
    const auto reads = Requests([](const upssim::Frame& f) { return f.bytes[1] == 0x04; });
    return reads.empty() ? std::string() : reads.front();
  }
  // Changes the unit's registers and returns the image once it shows them.
  Image After(const std::function<void(upssim::Sim&)>& change) {
    change(*sim_);
    EXPECT_TRUE(Settle());
    return Read();
  }
  // Runs one command, expecting its result, and returns the register changes it sent.
  std::vector<std::string> WritesOf(const std::function<int()>& command, int expected = 1) {
    sim_->ClearFrames();
    EXPECT_EQ(command(), expected);
    return Writes();
  }
  template <class F>
  static bool Eventually(F pred, int ms = 30000) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // The requests (6-byte frames from the driver) logged since the last ClearFrames.
  std::vector<std::string> Requests(const std::function<bool(const upssim::Frame&)>& pick = nullptr) {
    std::vector<std::string> out;
    for (const auto& f : sim_->Frames())
      if (f.dir == '>' && f.bytes.size() == 6 && (!pick || pick(f))) out.push_back(Hex(f.bytes));
    return out;
  }
  // Only the register changes: write, clear bits, set bits.
  std::vector<std::string> Writes() {
    return Requests([](const upssim::Frame& f) { return f.bytes[1] >= 1 && f.bytes[1] <= 3; });
  }
  size_t Count(const std::function<bool(const upssim::Frame&)>& pick) { return Requests(pick).size(); }
  size_t Count(const std::string& hex) {
    return Count([&](const upssim::Frame& f) { return Hex(f.bytes) == hex; });
  }
  // Requests that the unit never heard (link silent or the line at another rate).
  size_t Lost() {
    size_t n = 0;
    for (const auto& f : sim_->Frames())
      if (f.dir == '!' && f.note.rfind("lost:", 0) == 0) ++n;
    return n;
  }

 private:
  korinst::TempDir dir_;
  std::unique_ptr<upssim::Sim> sim_;
  UpsDL driver_;
  Clock::time_point started_ = Clock::now();
};

}  // namespace familyrig
