// The HID tunnel against simulated units (hidsim.so as the hiddev provider): report
// framing, the receive queue, purges, naming and binding of units, reconnection.
#include "uhidserialport.h"

#include <gtest/gtest.h>

#include <sstream>

#include "hidsim.h"
#include "installation.h"

namespace hidlink {
namespace {

using hidlinktest::Installation;
using hidlinktest::MsSince;
using Clock = std::chrono::steady_clock;

// An empty text gives an empty vector and the journal's final newline adds no empty line, so the
// zero-byte write can be compared with an empty list.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class UHidSerialPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim.ok()) << dlerror();
    sim.Reset();
  }
  void TearDown() override { sim.Reset(); }

  // Returns the unit's index, counted from 0 since the last Reset. The journal's U0 and U1
  // prefixes and calls such as sim.Id(0) use the same number, so the order of the AddUnit calls
  // matters.
  int AddUnit(const std::string& spec) {
    int unit = sim.AddUnit(spec);
    EXPECT_GE(unit, 0) << sim.LastError();
    return unit;
  }

  Installation inst;  // before the port: the seam variables must be set at its first use
  HidSimControl sim{hidlinktest::kHidSimPath};
};

TEST_F(UHidSerialPortTest, WritesSevenStreamBytesPerReport) {
  AddUnit("id=1001");
  UHidSerialPort port;
  ASSERT_TRUE(port.OpenPort(1));
  struct Case {
    int n;
    std::vector<std::string> reports;
  } cases[] = {
      {7, {"U0 DATA 7 01 02 03 04 05 06 07"}},
      {8, {"U0 DATA 7 01 02 03 04 05 06 07", "U0 DATA 1 08"}},
      {15, {"U0 DATA 7 01 02 03 04 05 06 07", "U0 DATA 7 08 09 0a 0b 0c 0d 0e", "U0 DATA 1 0f"}},
      {1, {"U0 DATA 1 01"}},
      {0, {}},
  };
  const char bytes[] = "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f";
  for (const auto& c : cases) {
    // Each case compares the whole journal, so what the search in OpenPort or the case before left
    // there has to go first.
    sim.ClearJournal();
    EXPECT_TRUE(port.WritePort(bytes, c.n)) << c.n;
    EXPECT_EQ(Lines(sim.Journal(true)), c.reports) << c.n << " bytes";
  }
}

TEST_F(UHidSerialPortTest, ShortReadReturnsAtOnceAndKeepsTheRestQueued) {
  AddUnit("id=1001 family=1");
  sim.Command(0, "set 0x0100 0x11");
  sim.Command(0, "set 0x0101 0x22");
  sim.Command(0, "set 0x0102 0x33");
  sim.Command(0, "set 0x0107 0x88");
  UHidSerialPort port;
  ASSERT_TRUE(port.OpenPort(1));
  // Empties the queue of anything left from the search, so that the next byte read is the first
  // byte of this reply.
  ASSERT_TRUE(port.PurgePort());
  ASSERT_TRUE(port.PutNB(1, 4, 8, 0x0100));

  char first[3] = {};
  ASSERT_EQ(port.ReadPort(first, 3, 10000), 3);
  EXPECT_EQ(std::string(first, 3), std::string("\xA1\x11\x22", 3));
  char rest[6] = {};
  // The reply is a leading A1 and eight registers, nine bytes in all, and so spans two reports.
  // After the first three bytes this read takes registers 0x0102 to 0x0107; the four that were not
  // set read as zero.
  ASSERT_EQ(port.ReadPort(rest, 6, 10000), 6);
  EXPECT_EQ(std::string(rest, 6), std::string("\x33\x00\x00\x00\x00\x88", 6));
  char none[4];
  EXPECT_EQ(port.ReadPort(none, 4, 5), 0) << "the reply had nine bytes";
}

TEST_F(UHidSerialPortTest, ReadsARegisterReplyThroughPutAndGet) {
  AddUnit("id=1001 family=3");
  sim.Command(0, "set 0x0200 0x5A");
  UHidSerialPort port;
  ASSERT_TRUE(port.OpenPort(1));
  ASSERT_TRUE(port.PutNB(3, 4, 1, 0x0200));
  // The register values start at reply[1], so the buffer needs one byte more than the count given
  // to GetNB.
  uint8_t reply[2] = {};
  int family = -1;
  ASSERT_TRUE(port.GetNB(reply, 1, &family));
  EXPECT_EQ(family, 3);
  EXPECT_EQ(reply[1], 0x5A);
}

TEST_F(UHidSerialPortTest, NewUnitIsNamedInTheUnitAndInTheBindingFile) {
  // Family 1 answers the identifier registers; family 0 is read through the feature report.
  for (const char* spec : {"id=0 family=1", "id=0 family=0"}) {
    sim.Reset();
    // The installation outlives the pass. Without this, port 2 would still be bound to the
    // identifier given in the first pass, and the new unit would not match it.
    inst.WriteCfg("");
    AddUnit(spec);
    UHidSerialPort port;
    ASSERT_TRUE(port.OpenPort(2)) << spec;
    const int64_t id = sim.Id(0);
    ASSERT_GT(id, 0) << spec;
    // None of the four identifier bytes may be FF: 0x12FF3456, for example, would fail at shift
    // 16, reported as byte 2.
    for (int shift = 0; shift < 32; shift += 8)
      EXPECT_NE((id >> shift) & 0xFF, 0xFF) << "byte " << shift / 8 << " of " << id;
    EXPECT_EQ(inst.Binding("HIDLINK", "2"), std::to_string(id)) << spec;
    port.ClosePort();
    ASSERT_TRUE(port.OpenPort(2)) << "the unit is found again by its new name";
  }
}

TEST_F(UHidSerialPortTest, UnboundPortSkipsAUnitBoundToAnotherPort) {
  AddUnit("id=111");
  AddUnit("id=222");
  inst.WriteCfg("[HIDLINK]\n1 = 111\n");
  UHidSerialPort port;
  ASSERT_TRUE(port.OpenPort(2));
  EXPECT_EQ(inst.Binding("HIDLINK", "2"), "222");
  sim.ClearJournal();
  ASSERT_TRUE(port.WritePort("\x01", 1));
  // Unit 0 comes first but 111 belongs to port 1, so the search passes over it and binds port 2 to
  // unit 1.
  EXPECT_EQ(sim.Journal(), "U1 DATA 1 01\n");
}

TEST_F(UHidSerialPortTest, BoundPortOpensOnlyTheUnitWithItsIdentifier) {
  AddUnit("id=111");
  AddUnit("id=222");
  inst.WriteCfg("[HIDLINK]\n3 = 222\n4 = 333\n");
  UHidSerialPort port;
  ASSERT_TRUE(port.OpenPort(3));
  sim.ClearJournal();
  ASSERT_TRUE(port.WritePort("\x02", 1));
  EXPECT_EQ(sim.Journal(), "U1 DATA 1 02\n");
  EXPECT_FALSE(port.OpenPort(4)) << "no unit carries 333";
  // A failed search leaves the binding as it was; it is not replaced by a unit that happens to be
  // present.
  EXPECT_EQ(inst.Binding("HIDLINK", "4"), "333");
}

TEST_F(UHidSerialPortTest, PortsBelowOneAreBoundUnderKeyOne) {
  for (int port : {0, -4}) {
    sim.Reset();
    inst.WriteCfg("");
    // Port 0 gets unit 90 and port -4 gets unit 94, so a binding left from the other pass could
    // not satisfy the check.
    AddUnit("id=9" + std::to_string(-port));
    UHidSerialPort p;
    ASSERT_TRUE(p.OpenPort(port));
    EXPECT_EQ(inst.Binding("HIDLINK", "1"), "9" + std::to_string(-port)) << port;
  }
}

TEST_F(UHidSerialPortTest, FamilyZeroUnitIsIdentifiedByItsFeatureReportOnly) {
  AddUnit("id=77 family=0");
  UHidSerialPort port;
  ASSERT_TRUE(port.OpenPort(1));
  EXPECT_EQ(inst.Binding("HIDLINK", "1"), "77");
  // The request's last byte is the low byte of the sum of the five before it: a0 + 04 + ff + e0 +
  // 08 = 28b, hence 8b.
  EXPECT_EQ(Lines(sim.Journal()), std::vector<std::string>{"U0 DATA 6 a0 04 ff e0 08 8b"})
      << "one register request to learn the family, then the feature report";
}

TEST_F(UHidSerialPortTest, UnitWithoutIdentifierMarkerIsNeverNamed) {
  AddUnit("id=none family=1");
  AddUnit("id=none family=0");
  // This unit does carry an identifier, but family 0 is read through the feature report, which is
  // turned off here, so it can be neither recognised nor bound.
  AddUnit("id=5 family=0 feature=0");
  UHidSerialPort port;
  EXPECT_FALSE(port.OpenPort(1));
  EXPECT_EQ(sim.Id(0), -1);
  EXPECT_EQ(sim.Id(1), -1);
  EXPECT_EQ(inst.Binding("HIDLINK", "1"), "");
}

TEST_F(UHidSerialPortTest, UnitOfAnotherProductIsNotSpokenTo) {
  AddUnit("id=5 vendor=0x0425 product=0x0302");
  UHidSerialPort port;
  EXPECT_FALSE(port.OpenPort(1));
  EXPECT_EQ(sim.Journal(true), "");
}

TEST_F(UHidSerialPortTest, PurgeRightAfterAPurgeLeavesTheDeviceAlone) {
  AddUnit("id=5");
  UHidSerialPort port;
  ASSERT_TRUE(port.OpenPort(1));
  ASSERT_TRUE(port.PurgePort());
  sim.ClearJournal();
  EXPECT_TRUE(port.PurgePort());
  EXPECT_EQ(sim.Journal(true), "");
  char byte;
  // The result does not matter: the attempt to read is enough to make the next purge go to the
  // device again.
  port.ReadPort(&byte, 1, 1);
  sim.ClearJournal();
  EXPECT_TRUE(port.PurgePort());
  EXPECT_NE(sim.Journal(true).find("POLL"), std::string::npos) << "a read ends the purged state";
}

TEST_F(UHidSerialPortTest, PurgeDiscardsWhatTheUnitStillHadToSend) {
  AddUnit("id=5 family=1");
  UHidSerialPort port;
  ASSERT_TRUE(port.OpenPort(1));
  ASSERT_TRUE(port.PutNB(1, 4, 20, 0x0000));  // a 21-byte reply: three reports' worth
  char some[2];
  ASSERT_EQ(port.ReadPort(some, 2, 10000), 2);
  // Two of the 21 bytes are read, so 19 remain: five from the first report and two reports of
  // seven. The purge has to drop the queued bytes as well as those the unit has yet to deliver.
  ASSERT_TRUE(port.PurgePort());
  char none[4];
  EXPECT_EQ(port.ReadPort(none, 4, 5), 0);
}

TEST_F(UHidSerialPortTest, SilentUnitEndsTheReadWithoutDisconnecting) {
  AddUnit("id=5");
  UHidSerialPort port;
  ASSERT_TRUE(port.OpenPort(1));
  sim.Freeze(0, 1);
  char buffer[4];
  const auto start = Clock::now();
  EXPECT_EQ(port.ReadPort(buffer, 4, 5), 0);
  // The port counts its 100 ms on a millisecond tick, which truncates: a tick of slack.
  EXPECT_GE(MsSince(start), 100 - 1) << "the unit has timeout x 20 ms to answer a poll";
  EXPECT_TRUE(port.IsConnected());
  // A purge that gets no answer fails, yet the unit stays connected: silence is not treated like
  // the device failure in the next test.
  EXPECT_FALSE(port.PurgePort());
  EXPECT_TRUE(port.IsConnected());
}

TEST_F(UHidSerialPortTest, DeviceFailureDisconnectsAndTheNextCallSearchesAgain) {
  AddUnit("id=5");
  UHidSerialPort port;
  ASSERT_TRUE(port.OpenPort(1));
  sim.Plug(0, 0);
  EXPECT_FALSE(port.WritePort("\x01", 1));
  EXPECT_FALSE(port.IsConnected());
  sim.Plug(0, 1);
  // The byte given to this call is not sent even though the search succeeds, so a caller has to
  // repeat the write once the port is connected again.
  EXPECT_FALSE(port.WritePort("\x01", 1)) << "the call that searches reports failure";
  EXPECT_TRUE(port.IsConnected());
  sim.ClearJournal();
  EXPECT_TRUE(port.WritePort("\x03", 1));
  EXPECT_EQ(sim.Journal(), "U0 DATA 1 03\n");
}

TEST_F(UHidSerialPortTest, ClosedPortFailsEveryCallAtOnce) {
  AddUnit("id=5");
  UHidSerialPort port;
  ASSERT_TRUE(port.OpenPort(1));
  // Unlike a lost unit, a closed port is not searched for again by later calls, although the unit
  // is still attached; the open count of 0 at the end confirms it.
  port.ClosePort();
  char b;
  EXPECT_FALSE(port.WritePort("\x01", 1));
  EXPECT_EQ(port.ReadPort(&b, 1, 5), 0);
  EXPECT_FALSE(port.PurgePort());
  EXPECT_FALSE(port.IsConnected());
  EXPECT_EQ(sim.OpenCount(), 0);
}

}  // namespace
}  // namespace hidlink
