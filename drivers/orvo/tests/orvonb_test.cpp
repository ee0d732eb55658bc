// The Orvo counter encodings and the output-frequency formula.
#include <gtest/gtest.h>

#include "orvonb.h"

namespace {

using Bytes = OrvoNB::Bytes;

// The counter is 24 bits, low byte first, and stands as many ticks below 2^24 as are left to run.
// 3600 s is 610 ticks, so 0xFFFD9E is stored as 9E FD FF; whole ticks make it read back as 3601.
TEST(OrvoTimer, WakeUpCounterTicksEveryFivePointNineSeconds) {
  struct Case {
    int64_t seconds;
    Bytes bytes;
  } cases[] = {{5, {0xFF, 0xFF, 0xFF}},
               {60, {0xF5, 0xFF, 0xFF}},
               {3600, {0x9E, 0xFD, 0xFF}},
               {0, {0x00, 0x00, 0x00}},
               // Beyond the counter's reach: the longest it holds, not a wrapped short time.
               {2000000000, {0x01, 0x00, 0x00}}};
  for (const auto& c : cases) EXPECT_EQ(OrvoNB::SegToOrvoWakeUpTimer(c.seconds), c.bytes) << c.seconds;
  EXPECT_EQ(OrvoNB::OrvoWakeUpTimerToSeg(uint8_t{0x9E}, uint8_t{0xFD}, uint8_t{0xFF}), 3601);
  EXPECT_EQ(OrvoNB::OrvoWakeUpTimerToSeg(uint8_t{0xFF}, uint8_t{0xFF}, uint8_t{0xFF}), 5);
  EXPECT_EQ(OrvoNB::OrvoWakeUpTimerToSeg(158.9f, 253.0f, 255.0f), 3601) << "floats truncated to bytes";
}

TEST(OrvoTimer, NightOffCounterFollowsTheOutputFrequency) {
  // At 60 Hz the tick is shorter, so the same hour takes 616 ticks, 0xFFFD98.
  EXPECT_EQ(OrvoNB::SegToOrvoNightOffTimer(3600, 60.0f), (Bytes{0x98, 0xFD, 0xFF}));
  EXPECT_EQ(OrvoNB::SegToOrvoNightOffTimer(3600, 0.0f), (Bytes{0x9E, 0xFD, 0xFF})) << "no frequency: wake-up scale";
  EXPECT_EQ(OrvoNB::OrvoNightOffTimerToSeg(uint8_t{0x98}, uint8_t{0xFD}, uint8_t{0xFF}, 60.0f), 3600);
  EXPECT_EQ(OrvoNB::OrvoNightOffTimerToSeg(uint8_t{0x9E}, uint8_t{0xFD}, uint8_t{0xFF}, 0.0f), 3601);
}

TEST(OrvoFrequency, InterpolatesBetweenTheCalibrationPoints) {
  EXPECT_FLOAT_EQ(OrvoNB::OutputFrequency(20, 20, 60), 53.4318f);
  EXPECT_FLOAT_EQ(OrvoNB::OutputFrequency(60, 20, 60), static_cast<float>(57 * 0.9806 + 1.46));
  // Past the second point the line is extended: 20 stands for 53 and 60 for 57, so 87 gives 59.7,
  // and 59.7 * 0.9806 + 1.46 is 60.00182.
  EXPECT_FLOAT_EQ(OrvoNB::OutputFrequency(87, 20, 60), 60.00182f);
  EXPECT_FLOAT_EQ(OrvoNB::OutputFrequency(87, 40, 40), 0) << "no calibration";
}

}  // namespace
