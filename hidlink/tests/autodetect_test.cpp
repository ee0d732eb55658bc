// The auto-detecting driver (probeups.so, bound as the monitor server binds it) over
// simulated HID units: its USB tries leave the bindings of hidlink.cfg as the
// administrator made them, and a unit in place of the bound one is told as it is for a
// fixed model, by what the monitor server asks of the USB library (CommPortOpenError).
// The candidate is the Lumora driver under its default stem, tried over hidlink.so and
// then over the serial library, whose port does not exist here.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "../../drivers/tests/familyrig.h"
#include "commerror.h"
#include "hidsim.h"
#include "installation.h"
#include "lumorarig.h"

namespace {

using familyrig::Image;

class AutoOverHid : public hidlinktest::LumoraRig {
 protected:
  void SetUp() override {
    LumoraRig::SetUp();
    if (HasFatalFailure()) return;
    korinst::WriteFile(upsDir + "probeups.cfg", "[UPSCFG]\n0=movups01;2000\n");
    ASSERT_EQ(::symlink(KOR_STAGE_DIR "/lumoradrv.so", (inst.dir + "movups01.so").c_str()), 0);
  }

  void StartAuto() {
    ASSERT_TRUE(driver.Load(KOR_STAGE_DIR "/probeups.so")) << driver.GetLastErrorStr();
    ASSERT_EQ(driver.Start(serialLib.c_str(), 1, upsDir.c_str()), 1);
  }
  // What the USB library tells of port 1's last search.
  std::string UsbReason() const { return CommPortOpenError(usbLib, 1); }
  // The serial library tells why port 1 did not open only while the candidate's serial
  // try holds it loaded.
  bool SerialTry() const { return !CommPortOpenError(serialLib, 1).empty(); }
  // Waits for the next serial try to begin (after a USB try, when one runs now); `each`
  // sees every moment on the way. False when none came within a minute.
  bool NextSerialTry(const std::function<void()>& each = [] {}) {
    auto watch = [&](bool serial) {
      return hidlinktest::WaitUntil(
          [&] {
            each();
            return SerialTry() == serial;
          },
          60000);
    };
    return watch(false) && watch(true);
  }
  bool Connected() {
    Image i;
    return driver.GetNBState(&i.caps, &i.vars, &i.state, &i.fail) == 1 && i.state.connected == 1;
  }
  std::string Replaced(uint32_t bound, uint32_t found) const {
    return inst.CfgPath() + ": [HIDLINK] 1 = " + std::to_string(bound) +
           ", mas a unidade USB presente tem o identificador " + std::to_string(found) + " (unidade trocada?)";
  }

  korinst::ScopedEnv serialDevice{"KOR_RS232_DEVICE", (inst.Path("serial/") + "ttyS%d").c_str()};
  const std::string usbLib = inst.dir + "hidlink.so";
  const std::string serialLib = inst.dir + "rs232.so";
};

// Port 1 is bound to 1234 and the unit attached carries 5678, bound to no port: auto-
// detection neither binds the port to it nor reaches it, and the USB library tells the
// replaced unit at every moment of the scan, the serial tries between the USB ones included.
TEST_F(AutoOverHid, AReplacedUnitKeepsItsBindingAndIsToldByIt) {
  inst.WriteCfg("[HIDLINK]\n1=1234\n");
  ASSERT_EQ(sim.AddUnit("id=5678 mode=lumora family=1 opt.model=4 opt.clock=0"), 0) << sim.LastError();
  StartAuto();
  const std::string reason = Replaced(1234, 5678);
  ASSERT_TRUE(hidlinktest::WaitUntil([&] { return UsbReason() == reason; }, 60000)) << UsbReason();
  bool forgotten = false, connected = false;
  ASSERT_TRUE(NextSerialTry([&] {
    forgotten = forgotten || UsbReason() != reason;
    connected = connected || Connected();
  }));
  EXPECT_EQ(UsbReason(), reason) << "told while the serial candidate runs";
  EXPECT_FALSE(forgotten) << "the USB library forgot the replaced unit during the scan";
  EXPECT_FALSE(connected);
  EXPECT_EQ(inst.Binding("HIDLINK", "1"), "1234") << "the binding is the administrator's to change";
  EXPECT_EQ(sim.Id(0), 5678);
}

// The unit attached belongs to another UPS directory's port 2: port 1 keeps its binding,
// nothing is told but the cable (as for a fixed model), and a new unit plugged in later is
// not taken by port 1: it is told as the unit in place of the bound one.
TEST_F(AutoOverHid, AUnitOfAnotherPortLeavesTheBindingAndANewUnitIsNotTaken) {
  inst.WriteCfg("[HIDLINK]\n1=1234\n2=5678\n");
  ASSERT_EQ(sim.AddUnit("id=5678 mode=lumora family=1 opt.model=4 opt.clock=0"), 0) << sim.LastError();
  StartAuto();
  bool connected = false;
  auto watch = [&] { connected = connected || Connected(); };
  ASSERT_TRUE(NextSerialTry(watch));
  EXPECT_EQ(inst.Binding("HIDLINK", "1"), "1234");
  EXPECT_EQ(inst.Binding("HIDLINK", "2"), "5678");
  EXPECT_EQ(UsbReason(), "") << "a unit bound to another port is no replacement";

  ASSERT_EQ(sim.AddUnit("id=0 mode=lumora family=1 opt.model=4 opt.clock=0"), 1) << sim.LastError();
  ASSERT_TRUE(NextSerialTry(watch));
  EXPECT_EQ(UsbReason(), Replaced(1234, 0));
  EXPECT_FALSE(connected);
  EXPECT_EQ(inst.Binding("HIDLINK", "1"), "1234");
  EXPECT_EQ(inst.Binding("HIDLINK", "2"), "5678");
  EXPECT_EQ(sim.Id(1), 0) << "the new unit was named for port 1";
}

}  // namespace
