// The settings reader's 32-bit numbers (switches, type and port numbers, the bound USB
// identifiers of hidlink.cfg): what settingsread::ReadInt32 takes and what it refuses.
#include "settingsread.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "cfgclass.h"
#include "testfiles.h"

using korinst::TempDir;
using korinst::WriteFile;

namespace {

// A number from 2^31 to 2^32-1 is a value written unsigned (a USB identifier whose vendor
// half is 0x8000 or more): it reads back with its 32-bit pattern, as CfgClass::ReadInt
// reads it, and without a line. Past the 32-bit range, or below the signed one, the
// default is kept and the reader is told.
TEST(SettingsReadInt32, TakesTheUnsignedRangeWithItsBitPatternAndRefusesWhatLiesBeyond) {
  TempDir dir;
  const std::string path = dir / "hidlink.cfg";
  struct Case {
    const char* text;
    int32_t expected;
    bool told;
  };
  const Case cases[] = {
      {"2147483647", INT32_MAX, false},
      {"2147483648", INT32_MIN, false},
      {"2147483649", static_cast<int32_t>(0x80000001u), false},
      {"2153271672", static_cast<int32_t>(0x80585178u), false},
      {"3000000000", static_cast<int32_t>(3000000000u), false},
      {"4294967294", -2, false},
      {"4294967295", -1, false},
      {"+4294967295", -1, false},
      {"004294967295", -1, false},
      {"-2147483648", INT32_MIN, false},
      {"4294967296", 7, true},
      {"9999999999", 7, true},
      {"18446744073709551615", 7, true},
      {"-2147483649", 7, true},
      {"-4294967295", 7, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    WriteFile(path, std::string("[HIDLINK]\n2 = ") + c.text + "\n");
    CfgClass cfg;
    ASSERT_TRUE(cfg.Open(path));
    std::string note;
    EXPECT_EQ(settingsread::ReadInt32(cfg, "HIDLINK", "2", 7, &note), c.expected);
    if (c.told) {
      EXPECT_EQ(note, "2 of section HIDLINK in " + path + " is \"" + c.text + "\", not a whole number: it is not used, 7 is.");
    } else {
      EXPECT_EQ(note, "");
      EXPECT_EQ(cfg.ReadInt("HIDLINK", "2", 7), c.expected) << "read otherwise than CfgClass::ReadInt reads it";
    }
  }
}

}  // namespace
