// The CDC path against pseudo-terminal units (hidsim's CdcUnit) behind "ttyACM"/"ttyUSB"
// links, driven through the staged serial library rs232.so.
#include "usbcdcport.h"

#include <gtest/gtest.h>

#include "cdcunit.h"
#include "installation.h"

namespace hidlink {
namespace {

using hidlinktest::Installation;
using hidsim::CdcOptions;
using hidsim::CdcUnit;

// Fixture whose units live behind unique_ptr, so a reference from AddUnit stays valid while the
// vector grows. Members are destroyed in reverse order, so the units go before the installation
// whose directories they were started in.
class UsbCdcPortTest : public ::testing::Test {
 protected:
  // A unit at devDir/name; vendorProduct "" leaves out its modalias.
  CdcUnit& AddUnit(const std::string& name, bool hasId, uint32_t id,
                   const std::string& vendorProduct = "v04D8p000A") {
    CdcOptions options;
    options.hasId = hasId;
    options.id = id;
    options.vendorProduct = vendorProduct;
    units_.push_back(std::make_unique<CdcUnit>(options));
    std::string error;
    EXPECT_TRUE(units_.back()->Start(inst.devDir, inst.sysDir, name, &error)) << error;
    return *units_.back();
  }

  Installation inst;
  std::vector<std::unique_ptr<CdcUnit>> units_;
};

TEST_F(UsbCdcPortTest, UnboundPortBindsTheUnitAndCarriesItsStream) {
  CdcUnit& unit = AddUnit("ttyACM0", true, 4242);
  // Seeds the register that the request below reads, so the reply carries a value only this unit
  // could supply.
  unit.sim().SetReg(0x0300, 0x3C);
  UsbCdcPort port;
  ASSERT_TRUE(port.openPort(1));
  EXPECT_EQ(inst.Binding("USBCDC", "1"), "4242");

  ASSERT_TRUE(port.configPort(9600, 8, 0, 'N', 200));
  ASSERT_TRUE(port.purgePort());
  ASSERT_TRUE(port.putNB(1, 4, 1, 0x0300));
  // One status byte comes ahead of the single data byte, so the register's value lands in
  // reply[1].
  uint8_t reply[2] = {};
  int family = -1;
  ASSERT_TRUE(port.getNB(reply, 1, &family));
  EXPECT_EQ(family, 1);
  EXPECT_EQ(reply[1], 0x3C);
  EXPECT_TRUE(port.closePort());
}

// ttyACM0 sorts ahead of ttyUSB0, so the first open could succeed without reaching the foreign
// device. The second open, with that unit gone, is what proves the filter.
TEST_F(UsbCdcPortTest, DeviceOfAnotherProductReceivesNoByte) {
  CdcUnit& foreign = AddUnit("ttyUSB0", true, 1, "v0403p6001");
  AddUnit("ttyACM0", true, 2);
  UsbCdcPort port;
  ASSERT_TRUE(port.openPort(1));
  EXPECT_EQ(inst.Binding("USBCDC", "1"), "2");
  EXPECT_EQ(foreign.RequestCount(), 0u);
  port.closePort();
  units_.pop_back();
  // Port 2 is still unbound, so this search would take any unit it was allowed to ask.
  UsbCdcPort alone;
  EXPECT_FALSE(alone.openPort(2));
  EXPECT_EQ(foreign.RequestCount(), 0u);
}

TEST_F(UsbCdcPortTest, DeviceWithoutModaliasIsTried) {
  AddUnit("ttyUSB3", true, 7, "");
  UsbCdcPort port;
  EXPECT_TRUE(port.openPort(1));
  EXPECT_EQ(inst.Binding("USBCDC", "1"), "7");
}

TEST_F(UsbCdcPortTest, UnitWithoutANameIsNeverBound) {
  // Two kinds of nameless unit: this one reports the marker with identifier 0, the next is set up
  // with no identifier at all.
  CdcUnit& unnamed = AddUnit("ttyACM0", true, 0);
  AddUnit("ttyACM1", false, 0);
  UsbCdcPort port;
  EXPECT_FALSE(port.openPort(1));
  EXPECT_EQ(inst.Binding("USBCDC", "1"), "");
  // Requests were counted, so the unit was asked and then turned down, not filtered out
  // beforehand.
  EXPECT_GT(unnamed.RequestCount(), 0u);
  EXPECT_EQ(unnamed.sim().Regs(0xFFE0, 4), std::vector<uint8_t>(4, 0)) << "CDC units are not named";
}

TEST_F(UsbCdcPortTest, BoundPortTakesOnlyItsUnitAndUnboundPortSkipsBoundUnits) {
  AddUnit("ttyACM0", true, 11);
  AddUnit("ttyACM1", true, 22);
  // Port 1 must pass over 11, which sorts first, to reach 22. Port 3 waits for a unit that is
  // absent and must not settle for the free 11.
  inst.WriteCfg("[USBCDC]\n1 = 22\n3 = 33\n");
  UsbCdcPort bound;
  ASSERT_TRUE(bound.openPort(1));
  bound.closePort();
  UsbCdcPort absent;
  EXPECT_FALSE(absent.openPort(3));
  UsbCdcPort fresh;
  ASSERT_TRUE(fresh.openPort(2));
  EXPECT_EQ(inst.Binding("USBCDC", "2"), "11");
  fresh.closePort();
  UsbCdcPort another;
  EXPECT_FALSE(another.openPort(4)) << "every unit belongs to a port now";
}

TEST_F(UsbCdcPortTest, PortBoundToAHidUnitIsNotSearched) {
  CdcUnit& unit = AddUnit("ttyACM0", true, 5);
  inst.WriteCfg("[HIDLINK]\n1 = 9\n");
  UsbCdcPort port;
  // Port 0 is looked up as port 1, so the HIDLINK entry applies and the search ends before any
  // device is opened.
  EXPECT_FALSE(port.openPort(0));
  EXPECT_EQ(unit.RequestCount(), 0u);
}

TEST_F(UsbCdcPortTest, SerialLibraryIsUnloadedAfterAFailedSearchAndLoadedAgain) {
  AddUnit("ttyACM0", false, 0);
  UsbCdcPort port;
  EXPECT_FALSE(port.openPort(1));
  EXPECT_FALSE(port.IsSerialLibLoaded());
  EXPECT_FALSE(port.purgePort()) << "nothing to forward to";
  // The same port object must recover once a named unit takes the old one's place.
  units_.clear();
  AddUnit("ttyACM0", true, 6);
  EXPECT_TRUE(port.openPort(1));
  EXPECT_TRUE(port.IsSerialLibLoaded());
}

TEST_F(UsbCdcPortTest, CandidatesComeInNameOrder) {
  // Plain empty files suffice, because enumeration looks at names and modalias text and opens no
  // device. ttyS0 must drop out, and 10 must follow 2.
  for (const char* name : {"ttyUSB0", "ttyACM10", "ttyACM2", "ttyS0", "ttyACM1"})
    korinst::WriteFile(inst.devDir + name, "");
  UsbCdcPort port;
  port.enumerate();
  EXPECT_EQ(port.Candidates(),
            (std::vector<std::string>{inst.devDir + "ttyACM1", inst.devDir + "ttyACM2",
                                      inst.devDir + "ttyACM10", inst.devDir + "ttyUSB0"}));
}

}  // namespace
}  // namespace hidlink
