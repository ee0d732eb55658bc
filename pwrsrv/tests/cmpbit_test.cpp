// CmpBit: the bit-change detector behind every event of the monitor.
#include "cmpbit.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

TEST(CmpBit, ReportsSetAndClearedBitsBetweenTwoImages) {
  struct Case {
    // The first row traces the rule: 0x3C & ~0x0F = 0x30 was set, 0x0F & ~0x3C = 0x03 was cleared,
    // and bits 2 and 3, high in both images, appear in neither mask.
    uint8_t previous, current, set, cleared;
  } cases[] = {
      {0x0F, 0x3C, 0x30, 0x03},
      {0x00, 0x00, 0x00, 0x00},
      {0xFF, 0x00, 0x00, 0xFF},
      {0x00, 0x81, 0x81, 0x00},
      {0xAA, 0xAA, 0x00, 0x00},
  };
  for (const Case& c : cases) {
    CmpBit detector;
    ASSERT_EQ(detector.Initialize(&c.previous, 1), 1);
    ASSERT_EQ(detector.Update(&c.current), 1);
    // Seeding with 0xEE, which no row expects, proves that both masks are written even when the
    // return value is 0.
    uint8_t set = 0xEE, cleared = 0xEE;
    EXPECT_EQ(detector.IsSetBits(&set), c.set ? 1 : 0) << int(c.previous) << "->" << int(c.current);
    EXPECT_EQ(detector.IsResetBits(&cleared), c.cleared ? 1 : 0);
    EXPECT_EQ(set, c.set);
    EXPECT_EQ(cleared, c.cleared);
  }
}

TEST(CmpBit, ComparesEveryByteOfTheRecord) {
  // The differences lie in three separate bytes, so comparing only the first would miss two. Bit 7
  // stays high and must not be reported.
  const uint32_t before = 0x01000080u, after = 0x00010081u;
  CmpBit detector;
  // Passing a length lets this first call stand in for Initialize.
  detector.Update(&before, 4);
  detector.Update(&after, 4);
  uint32_t set = 0, cleared = 0;
  EXPECT_EQ(detector.IsSetBits(&set), 1);
  EXPECT_EQ(detector.IsResetBits(&cleared), 1);
  EXPECT_EQ(set, 0x00010001u);
  EXPECT_EQ(cleared, 0x01000000u);
  // A null output only asks whether anything changed.
  EXPECT_EQ(detector.IsSetBits(nullptr), 1);
}

TEST(CmpBit, FirstUpdateWithALengthReportsNoChange) {
  const uint16_t image = 0x0F0F;
  CmpBit detector;
  EXPECT_EQ(detector.GetLength(), 0u);
  EXPECT_EQ(detector.Update(&image, 2), 1);
  uint16_t out = 0xFFFF;
  EXPECT_EQ(detector.IsSetBits(&out, 2), 0);
  EXPECT_EQ(out, 0);
  EXPECT_EQ(detector.IsResetBits(&out, 2), 0);
}

TEST(CmpBit, DoesNothingUntilInitialised) {
  CmpBit detector;
  uint8_t byte = 1;
  // Without a length, Update depends on an earlier initialisation and returns 0.
  EXPECT_EQ(detector.Update(&byte), 0);
  EXPECT_EQ(detector.IsSetBits(&byte), 0);
  EXPECT_EQ(detector.IsResetBits(&byte), 0);
  EXPECT_EQ(detector.Initialize(nullptr, 1), 0);
  EXPECT_EQ(detector.Initialize(&byte, 0), 0);
  ASSERT_EQ(detector.Initialize(&byte, 1), 1);
  EXPECT_EQ(detector.Update(nullptr), 0);
  // Finalize brings back the uninitialised state: length zero, and Update without a length refused
  // again.
  detector.Finalize();
  EXPECT_EQ(detector.GetLength(), 0u);
  EXPECT_EQ(detector.Update(&byte), 0);
}

TEST(CmpBit, ALongerRecordStartsTheImagesAfresh) {
  const uint8_t one = 0x01;
  const uint32_t word = 0xFFFFFFFFu;
  CmpBit detector;
  detector.Update(&one, 1);
  // Another length re-initialises from the new image: no change is reported.
  EXPECT_EQ(detector.Update(&word, 4), 1);
  EXPECT_EQ(detector.GetLength(), 4u);
  EXPECT_EQ(detector.IsSetBits(nullptr), 0);
}

}  // namespace
