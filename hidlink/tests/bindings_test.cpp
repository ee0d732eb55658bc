// The bindings file: key convention, what counts as a binding, and writes that keep the rest.
#include "bindings.h"

#include <gtest/gtest.h>

#include "installation.h"

namespace hidlink {
namespace {

using hidlinktest::Installation;

// Port numbers below 1 collapse to key 1, so -7, 0 and 1 all name one binding; from 1 upwards the
// port is its own key.
TEST(Bindings, PortsBelowOneShareKeyOne) {
  struct Case {
    int port;
    int key;
  } cases[] = {{-7, 1}, {-1, 1}, {0, 1}, {1, 1}, {2, 2}, {100, 100}};
  for (const auto& c : cases) EXPECT_EQ(BindingPort(c.port), c.key) << c.port;
}

// An empty value, text, zero and an absent key all read as identifier 0, which therefore means
// unbound; blanks around a number are ignored.
TEST(Bindings, ReadsIdentifiersAndTreatsEverythingElseAsUnbound) {
  Installation inst;
  inst.WriteCfg(
      "; bindings\n"
      "[HIDLINK]\n"
      "1 = 4278124286\n"
      "2 =\n"
      "3 = abc\n"
      "4 = 0\n"
      "5 =  77 \n"
      "x = 99\n"
      "[USBCDC]\n"
      "1 = 555\n");
  Bindings b;
  b.Load();
  // 4278124286 exceeds the signed 32-bit maximum of 2147483647, so it checks that identifiers are
  // parsed as unsigned. Ports 0 and -3 are looked up under key 1 of their section.
  struct Case {
    const char* section;
    int port;
    uint32_t id;
  } cases[] = {{kHidSection, 1, 4278124286u}, {kHidSection, 0, 4278124286u},
               {kHidSection, 2, 0},           {kHidSection, 3, 0},
               {kHidSection, 4, 0},           {kHidSection, 5, 77},
               {kHidSection, 6, 0},           {kCdcSection, -3, 555},
               {kCdcSection, 2, 0}};
  for (const auto& c : cases) EXPECT_EQ(b.Id(c.section, c.port), c.id) << c.section << " " << c.port;
  EXPECT_EQ(b.PortOf(kHidSection, 77), 5);
  EXPECT_EQ(b.PortOf(kHidSection, 99), -1) << "a key that is no number binds no port";
  // Key 4 holds 0, yet searching for 0 must give -1, or a new unit with identifier 0 would seem to
  // belong to port 4.
  EXPECT_EQ(b.PortOf(kHidSection, 0), -1);
  // The identifier is bound in the HID section only; a reverse lookup stays within its own
  // section.
  EXPECT_EQ(b.PortOf(kCdcSection, 4278124286u), -1);
}

TEST(Bindings, MissingFileBindsNothing) {
  Installation inst;
  Bindings b;
  b.Load();
  EXPECT_EQ(b.Id(kHidSection, 1), 0u);
  EXPECT_TRUE(b.Section(kCdcSection).empty());
}

TEST(Bindings, WriteCreatesTheFileAndKeepsOtherBindingsAndComments) {
  Installation inst;
  // Port 0 is written under key 1, the same mapping that reading uses.
  ASSERT_TRUE(WriteBinding(kCdcSection, 0, 4000000000u));
  EXPECT_EQ(inst.Binding("USBCDC", "1"), "4000000000");

  inst.WriteCfg("# keep me\n[HIDLINK]\n2 = 42\n");
  // Port 3 adds a key while port 2 replaces 42 with 43, so both kinds of write must preserve the
  // comment line.
  ASSERT_TRUE(WriteBinding(kHidSection, 3, 7));
  ASSERT_TRUE(WriteBinding(kHidSection, 2, 43));
  EXPECT_EQ(inst.Binding("HIDLINK", "2"), "43");
  EXPECT_EQ(inst.Binding("HIDLINK", "3"), "7");
  auto text = korinst::TryReadFile(inst.CfgPath());
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("# keep me"), std::string::npos);
}

TEST(Bindings, WriteFailsWhenTheInstallationIsNotWritable) {
  // Root bypasses the directory's permission bits, so mode 0555 would not make the write fail.
  if (geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  Installation inst;
  ASSERT_EQ(::chmod(inst.dir.c_str(), 0555), 0);
  EXPECT_FALSE(WriteBinding(kHidSection, 1, 5));
  ::chmod(inst.dir.c_str(), 0755);
}

}  // namespace
}  // namespace hidlink
