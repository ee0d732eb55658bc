// The register-family units of upssim (lumora, halvereth, orvo), fed frames directly: their
// identification, checksums, injected faults and the unit clock.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "lumoramodes.h"
#include "upssim.h"

namespace {

using Bytes = std::vector<uint8_t>;

class Unit {
 public:
  Unit(const std::string& mode, int family, std::map<std::string, std::string> params = {}) {
    upssim::ModeOptions o;
    o.family = family;
    o.params = std::move(params);
    std::string error;
    auto m = upssim::MakeMode(mode, o, &error);
    EXPECT_TRUE(m) << error;
    sim = std::make_unique<upssim::Sim>(std::move(m));
  }
  // The reply to one request, as text; "" when none was sent.
  std::string Ask(Bytes frame, bool addrSum = false) {
    frame.push_back(upssim::RegisterMode::Checksum(frame.data(), addrSum));
    sim->ClearFrames();
    sim->mode().OnBytes(*sim, frame.data(), frame.size());
    for (const auto& f : sim->Frames())
      if (f.dir == '<') return upssim::Sim::Hex(f.bytes);
    return "";
  }
  // Runs the unit clock for about `ms` milliseconds.
  void Run(int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      sim->mode().OnTick(*sim);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    sim->mode().OnTick(*sim);
  }

  std::unique_ptr<upssim::Sim> sim;
};

TEST(RegisterUnits, IdentifyAtTheirOwnAddressWithTheirChecksum) {
  Unit lumora("lumora", 2), halvereth("halvereth", 1), orvo("orvo", 1), orvo13("orvo", 13);
  EXPECT_EQ(lumora.Ask({0xFF, 0xFE, 0x00, 0x85, 0x01}), "A2");
  EXPECT_EQ(lumora.Ask({0xFF, 0xFE, 0x00, 0x8E, 0x01}), "C2") << "wrong address: refused";
  EXPECT_EQ(halvereth.Ask({0xFF, 0xFE, 0x00, 0x85, 0x01}), "A6") << "family 6 by default";
  EXPECT_EQ(orvo.Ask({0xFF, 0xFE, 0x00, 0x8E, 0x01}, true), "AA") << "family 10 by default";
  EXPECT_EQ(orvo.Ask({0xFF, 0xFE, 0x00, 0x8E, 0x01}), "") << "a full-frame checksum is noise to an Orvo";
  EXPECT_EQ(orvo13.Ask({0xAD, 0x04, 0x00, 0x09, 0x02}, true), "AD 00 78") << "CONTREGRES and VENTRADA";
}

TEST(RegisterUnits, FaultsHitTheRequestsAtOneAddress) {
  Unit u("lumora", 1, {{"clock", "0"}});
  ASSERT_TRUE(u.sim->Execute("event refuse 0x0B 2"));
  EXPECT_EQ(u.Ask({0xA1, 0x01, 0x00, 0x0B, 0x10}), "C1");
  EXPECT_EQ(u.Ask({0xA1, 0x04, 0x00, 0x0B, 0x01}), "C1");
  EXPECT_EQ(u.Ask({0xA1, 0x01, 0x00, 0x0B, 0x10}), "A1") << "only the next two";
  ASSERT_TRUE(u.sim->Execute("event drop 0x0B"));
  EXPECT_EQ(u.Ask({0xA1, 0x01, 0x00, 0x0B, 0x20}), "") << "reply lost";
  EXPECT_EQ(u.sim->Reg(0x0B), 0x20) << "but the unit acted";
  EXPECT_EQ(u.Ask({0xA1, 0x01, 0x00, 0x0C, 0x20}), "A1");
  // From the next request at the address on, every reply is lost; the unit acts.
  ASSERT_TRUE(u.sim->Execute("event mute 0x04 60000"));
  EXPECT_EQ(u.Ask({0xA1, 0x01, 0x00, 0x0C, 0x30}), "A1") << "not yet";
  EXPECT_EQ(u.Ask({0xA1, 0x03, 0x00, 0x04, 0x10}), "");
  EXPECT_EQ(u.sim->Reg(0x04) & 0x10, 0x10);
  EXPECT_EQ(u.Ask({0xA1, 0x01, 0x00, 0x0C, 0x40}), "") << "any address";
  EXPECT_EQ(u.sim->Reg(0x0C), 0x40);
  ASSERT_TRUE(u.sim->Execute("talk"));
  EXPECT_EQ(u.Ask({0xA1, 0x01, 0x00, 0x0C, 0x50}), "A1");
  std::string error;
  EXPECT_FALSE(u.sim->Execute("event drop", &error));
  EXPECT_FALSE(u.sim->Execute("event mute 0x04", &error));
}

TEST(RegisterUnits, AForeignUnitAnswersTheNextRequests) {
  Unit u("lumora", 1, {{"clock", "0"}});
  ASSERT_TRUE(u.sim->Execute("event foreign 2 2"));
  EXPECT_EQ(u.Ask({0xA1, 0x04, 0x00, 0x00, 0x03}), "A2 EE EE EE");
  EXPECT_EQ(u.Ask({0xA1, 0x01, 0x00, 0x0B, 0x10}), "A2");
  EXPECT_EQ(u.sim->Reg(0x0B), 0) << "the unit itself heard nothing";
  EXPECT_EQ(u.Ask({0xA1, 0x04, 0x00, 0x0B, 0x01}), "A1 00") << "only the next two";
  std::string error;
  EXPECT_FALSE(u.sim->Execute("event foreign 16", &error));
}

TEST(RegisterUnits, TheShutdownCountdownSwitchesTheOutputOff) {
  struct Case {
    const char* mode;
    uint16_t countdown, start, states;
  } cases[] = {{"lumora", 0x0B, 0x04, 0x03}, {"halvereth", 0x09, 0x04, 0x03}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    Unit u(c.mode, 1, {{"clock", "1000"}});
    u.sim->SetReg(c.countdown, 4);
    u.sim->SetReg(c.start, 0x10);
    u.Run(100);
    EXPECT_EQ(u.sim->Reg(c.countdown), 0);
    EXPECT_EQ(u.sim->Reg(c.start) & 0x10, 0);
    EXPECT_EQ(u.sim->Reg(c.states) & 0x10, 0x10) << "stand-by";
  }
}

TEST(RegisterUnits, TheWakeUpCounterRunsWhileATimerIsEnabled) {
  Unit lumora("lumora", 1, {{"clock", "1000"}});
  lumora.sim->SetRegs(0x08, {0xF0, 0xFF, 0xFF});
  lumora.Run(50);
  EXPECT_EQ(lumora.sim->Regs(0x08, 3), (Bytes{0xF0, 0xFF, 0xFF})) << "no timer enabled";
  lumora.sim->SetReg(0x07, 0x10);  // power-off enabled
  lumora.Run(200);
  EXPECT_EQ(lumora.sim->Reg(0x07), 0) << "the overflow ends the timer";
  EXPECT_EQ(lumora.sim->Reg(0x03) & 0x10, 0x10) << "output off";

  Unit orvo("orvo", 10, {{"clock", "10000"}});  // a count every 0.6 ms
  orvo.sim->SetRegs(0x06, {0xF0, 0xFF, 0xFF});
  orvo.sim->SetReg(0x03, 0x81);
  orvo.Run(200);
  EXPECT_EQ(orvo.sim->Reg(0x03), 0x01);
}

// An Orvo unit keeps its shutdown countdown and its output's state to itself: only the
// log's notes tell them. Every write of the delay starts the countdown afresh and the
// register keeps what was written; at the countdown's end the output goes off, and the one
// wake-up counter switches it on again, at once with the mains present, else at their return.
TEST(RegisterUnits, AnOrvoUnitGoesOffAtItsOrdersDelayAndComesBackOnAtItsPowerOn) {
  Unit orvo("orvo", 10, {{"clock", "100"}});  // a unit second every 10 ms
  std::string notes;  // every note so far (Ask clears the frame log)
  auto note = [&] {
    for (const auto& f : orvo.sim->Frames())
      if (f.dir == '!') notes += f.note + "\n";
    orvo.sim->ClearFrames();
    return notes;
  };
  auto has = [&](const std::string& text) { return note().find(text) != std::string::npos; };
  constexpr uint8_t kDelay = 250;
  EXPECT_EQ(orvo.Ask({0xAA, 0x01, 0x00, 0x09, kDelay}, true), "AA");
  orvo.Run(1500);
  EXPECT_EQ(orvo.Ask({0xAA, 0x01, 0x00, 0x09, kDelay}, true), "AA") << "the order again";
  orvo.Run(1500);
  EXPECT_FALSE(has("output off")) << "the second order restarted the countdown\n" << notes;
  EXPECT_EQ(orvo.Ask({0xAA, 0x04, 0x00, 0x09, 0x01}, true), "AA FA") << "no countdown to read";
  orvo.Run(1500);
  EXPECT_TRUE(has("shutdown countdown ran out: output off")) << notes;

  orvo.sim->SetRegs(0x06, {0xFE, 0xFF, 0xFF});  // the power-on two counts ahead
  orvo.sim->SetReg(0x03, 0x81);
  orvo.Run(500);
  EXPECT_TRUE(has("programmed power-on: output on")) << notes;
  EXPECT_EQ(orvo.sim->Reg(0x03), 0x01) << "the timer ended";

  // Off again, and the power-on comes while the mains are away.
  EXPECT_EQ(orvo.Ask({0xAA, 0x01, 0x00, 0x09, 2}, true), "AA");
  ASSERT_TRUE(orvo.sim->Execute("event mains-off"));
  orvo.Run(200);
  orvo.sim->SetRegs(0x06, {0xFE, 0xFF, 0xFF});
  orvo.sim->SetReg(0x03, 0x80);
  orvo.Run(500);
  EXPECT_TRUE(has("programmed power-on due: waits for the mains")) << notes;
  EXPECT_EQ(notes.rfind("output on"), notes.find("output on")) << "still off\n" << notes;
  ASSERT_TRUE(orvo.sim->Execute("event mains-on"));
  EXPECT_TRUE(has("programmed power-on at the mains' return: output on")) << notes;
}

// The programmed power-on at the counter's end, on a unit whose output the shutdown
// countdown switched off: with the mains present the output comes on; without them it comes
// on only when the unit's power-on-without-mains bit is set, and otherwise at their return.
TEST(RegisterUnits, AProgrammedPowerOnWithoutMainsWaitsForThemUnlessTheUnitMaySwitchOnWithout) {
  constexpr uint16_t kUnseen = 0xFFFF;
  struct Layout {
    const char* mode;
    int family;
    bool addrSum;
    std::vector<Bytes> off;           // requests that start a 2-second shutdown countdown
    const char* failure;              // the event of failing mains
    uint16_t wakeUp, enable, states;  // states kUnseen: the unit does not show its output
    uint8_t powerOn, withoutMains;    // withoutMains 0: the unit has no such bit
  } layouts[] = {
      {"lumora", 1, false, {{0xA1, 0x01, 0x00, 0x0B, 2}, {0xA1, 0x03, 0x00, 0x04, 0x10}}, "mains-off", 0x08, 0x07,
       0x03, 0x01, 0x02},
      {"lumora", 4, false, {{0xA4, 0x01, 0x00, 0x0B, 2}, {0xA4, 0x03, 0x00, 0x04, 0x10}}, "mains-off", 0x08, 0x04,
       0x03, 0x80, 0x20},
      // A stabiliser has no battery: its failing mains are low mains, there all the same.
      {"halvereth", 6, false, {{0xA6, 0x01, 0x00, 0x09, 2}, {0xA6, 0x03, 0x00, 0x04, 0x10}}, "mains-low", 0x06, 0x04,
       0x03, 0x80, 0},
      {"orvo", 10, true, {{0xAA, 0x01, 0x00, 0x09, 2}}, "mains-off", 0x06, 0x03, kUnseen, 0x80, 0},
  };
  for (const Layout& l : layouts) {
    for (bool bit : {false, true}) {
      if (bit && !l.withoutMains) continue;
      for (bool failing : {false, true}) {
        SCOPED_TRACE(std::string(l.mode) + " family " + std::to_string(l.family) + (bit ? ", bit set" : ", bit unset") +
                     (failing ? std::string(", ") + l.failure : ", mains present"));
        const bool on = !failing || bit || std::string(l.failure) != "mains-off";
        Unit u(l.mode, l.family, {{"clock", "1000"}});  // a unit second every ms
        std::string notes;
        auto note = [&](const std::string& text) {
          for (const auto& f : u.sim->Frames())
            if (f.dir == '!') notes += f.note + "\n";
          u.sim->ClearFrames();
          return notes.find(text) != std::string::npos;
        };
        for (const Bytes& r : l.off) ASSERT_NE(u.Ask(r, l.addrSum), "");
        u.Run(100);
        ASSERT_TRUE(note("shutdown countdown ran out: output off")) << notes;
        if (failing) { ASSERT_TRUE(u.sim->Execute(std::string("event ") + l.failure)); }
        u.sim->SetRegs(l.wakeUp, {0xFE, 0xFF, 0xFF});  // two counts ahead
        u.sim->SetReg(l.enable, static_cast<uint8_t>(u.sim->Reg(l.enable) | l.powerOn | (bit ? l.withoutMains : 0)));
        u.Run(200);
        EXPECT_EQ(u.sim->Reg(l.enable) & l.powerOn, 0) << "the timer ended";
        EXPECT_EQ(note("programmed power-on: output on"), on) << notes;
        EXPECT_EQ(note("programmed power-on due: waits for the mains"), !on) << notes;
        if (l.states != kUnseen) { EXPECT_EQ(u.sim->Reg(l.states) & 0x50, on ? 0 : 0x10) << "stand-by"; }
        if (l.withoutMains) { EXPECT_EQ(u.sim->Reg(l.enable) & l.withoutMains, bit ? l.withoutMains : 0) << "kept"; }
        if (on) continue;
        u.Run(100);
        EXPECT_FALSE(note("output on")) << notes;
        ASSERT_TRUE(u.sim->Execute("event mains-on"));
        EXPECT_TRUE(note("programmed power-on at the mains' return: output on")) << notes;
        if (l.states != kUnseen) { EXPECT_EQ(u.sim->Reg(l.states) & 0x50, 0); }
      }
    }
  }
}

}  // namespace

// The mains return to an Orvo unit whose output is off and whose power-on is still far
// ahead: it stays off until then, or, set to come on with the mains, comes on at once and
// its timer ends.
TEST(RegisterUnits, AnOrvoUnitSetToComeOnWithTheMainsDoesSoBeforeItsPowerOn) {
  struct Case {
    const char* poweron;
    bool on;
    uint8_t usuario;
  } cases[] = {{"timer", false, 0x81}, {"mains", true, 0x01}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.poweron);
    Unit orvo("orvo", 10, {{"clock", "100"}, {"poweron", c.poweron}});  // a unit second every 10 ms
    ASSERT_TRUE(orvo.sim->Execute("event mains-off"));
    orvo.sim->SetRegs(0x06, {0x00, 0x00, 0xF0});  // the power-on far ahead
    orvo.sim->SetReg(0x03, 0x81);
    EXPECT_EQ(orvo.Ask({0xAA, 0x01, 0x00, 0x09, 2}, true), "AA");
    orvo.Run(300);
    ASSERT_TRUE(orvo.sim->Execute("event mains-on"));
    orvo.Run(100);
    std::string notes;
    for (const auto& f : orvo.sim->Frames())
      if (f.dir == '!') notes += f.note + "\n";
    EXPECT_NE(notes.find("shutdown countdown ran out: output off"), std::string::npos) << notes;
    EXPECT_EQ(notes.find("output on") != std::string::npos, c.on) << notes;
    EXPECT_EQ(orvo.sim->Reg(0x03), c.usuario);
  }
}
