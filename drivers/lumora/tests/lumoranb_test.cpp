// The line-independent pieces of the register protocol and of LumoraNB: request frames,
// the hand-out of read bytes to variables, waveform post-processing, the wake-up timer
// encoding, the shutdown delay byte and the nominal values per model.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "lumoranb.h"
#include "lumoraproto.h"
#include "testfiles.h"
#include "upssim.h"

namespace {

using namespace lumora;

// Gives the frame as the spaced hex text the cases are written in, so a mismatch shows as readable
// bytes.
std::string Hex(const Frame& f) { return upssim::Sim::Hex(std::vector<uint8_t>(f.begin(), f.end())); }

// The first byte is 0xA0 plus the family, or 0xFF while the family is -1. Checksum::Frame adds up
// every byte before it and keeps the low byte: A2+04+01+00+10 = B7. Checksum::Address leaves out
// the family and command bytes: 00+8E+01 = 8F.
TEST(LumoraFrame, CarriesFamilyCommandAddressDataAndChecksum) {
  struct Case {
    int family;
    uint8_t command;
    uint32_t address;
    uint8_t data;
    Checksum sum;
    const char* bytes;
  } cases[] = {
      {2, kRead, 0x0100, 16, Checksum::Frame, "A2 04 01 00 10 B7"},
      {-1, kIdentify, 0x0085, 1, Checksum::Frame, "FF FE 00 85 01 83"},
      {-1, kIdentify, 0x008E, 1, Checksum::Address, "FF FE 00 8E 01 8F"},
      {10, kRead, 0x0010, 20, Checksum::Address, "AA 04 00 10 14 24"},
      {6, kSetBits, 0x0004, 0x10, Checksum::Frame, "A6 03 00 04 10 BD"},
  };
  for (const auto& c : cases) EXPECT_EQ(Hex(MakeFrame(c.family, c.command, c.address, c.data, c.sum)), c.bytes);
}

// The counter runs upwards and the timer ends when it overflows, so the stored value is 2^24 minus
// the seconds, low byte first: 16777216 - 120 = 0xFFFF88, stored as 88 FF FF.
TEST(LumoraTimer, CountsUpToTheOverflowOfTwentyFourBits) {
  EXPECT_EQ(LumoraNB::SegToLumoraTimer(120), (std::array<uint8_t, 3>{0x88, 0xFF, 0xFF}));
  EXPECT_EQ(LumoraNB::LumoraTimerToSeg(0x88, 0xFF, 0xFF), 120);
  EXPECT_EQ(LumoraNB::SegToLumoraTimer(3600), (std::array<uint8_t, 3>{0xF0, 0xF1, 0xFF}));
  EXPECT_EQ(LumoraNB::LumoraTimerToSeg(0, 0, 0), 16777216) << "counter 0: no timer";
  EXPECT_EQ(LumoraNB::LumoraTimerToSeg(0xFF, 0xFF, 0xFF), 1);
  // Beyond the counter's reach the longest time it holds, never a short wrap-around.
  EXPECT_EQ(LumoraNB::SegToLumoraTimer(16777216 + 10), (std::array<uint8_t, 3>{0x01, 0x00, 0x00}));
}

// Odd delays round up, 121 to 122, so the unit never gets less time than asked. The limit is 254
// because 255 would round up to 256, which a byte cannot hold. Negative delays also give 254.
TEST(LumoraShutdownDelay, IsEvenAndClampedToTheRegister) {
  struct Case {
    int32_t delay;
    uint8_t byte;
  } cases[] = {{0, 0}, {1, 2}, {120, 120}, {121, 122}, {253, 254}, {254, 254},
               {255, 254}, {-1, 254}, {300, 254}, {100000, 254}, {-7, 254}};
  for (const auto& c : cases) EXPECT_EQ(ShutdownDelayByte(c.delay), c.byte) << c.delay;
}

TEST(LumoraNominal, FollowsFamilyAndModel) {
  struct Case {
    int family, model;
    float power, volts;
  } cases[] = {{1, 0, 1400, 110}, {1, 3, 1400, 220}, {1, 8, 1600, 110}, {1, 7, 1000, 220},
               {2, 5, 5000, 220}, {5, 2, 3000, 110}, {4, 6, 1200, 110}, {15, 5, 2200, 220},
               {7, 0, 2400, 220}, {7, 3, 3200, 220}, {8, 3, 800, 220},  {9, 1, 0, 0},
               {9, 3, 0, 220},    {9, 4, 0, 110},    {2, 6, 0, 0},      {3, 0, 0, 0},
               {1, -1, 0, 0}};
  for (const auto& c : cases) {
    // Starting at -1 shows that NominalOf writes both results, with 0 for a family or model it has
    // no value for.
    float power = -1, volts = -1;
    LumoraNB::NominalOf(c.family, c.model, &power, &volts);
    EXPECT_EQ(power, c.power) << c.family << "/" << c.model;
    EXPECT_EQ(volts, c.volts) << c.family << "/" << c.model;
  }
}

// Each sample becomes (raw + offset) * multiplier + 127, so the default offset of -127 with
// multiplier 1 leaves it unchanged. The second pair applies to the second half of the samples.
var_ups Var(std::vector<uint8_t> raw, float offset = -127, float multiplier = 1, float offset2 = -127,
            float multiplier2 = 1) {
  var_ups v;
  v.raw.assign(raw.begin(), raw.end());
  v.offset = offset;
  v.multiplier = multiplier;
  v.offset2 = offset2;
  v.multiplier2 = multiplier2;
  return v;
}

// Returns just the first `count` samples, so comparing the vectors checks the count as well.
std::vector<int> Samples(const var_ups& v) {
  nb_sample_block block{};
  BuildSamples(&v, &block);
  return std::vector<int>(block.samples, block.samples + block.count);
}

TEST(LumoraSamples, AreReversedFilledMirroredAndScaledAround127) {
  // Offsets of -127 keep the sample values as they are, so each case shows one step.
  struct Case {
    const char* what;
    var_ups v;
    // Fill 1 copies each even place onto the odd one after it. Fill 2 copies each odd place back
    // onto the even one before it, and a last place without a successor takes the value before it.
    // Mirroring leaves the first and last sample of each half alone: with eight samples only
    // places 1 and 2 or 5 and 6 change.
    int reverse, fill, mirror;
    std::vector<int> samples;
  } cases[] = {
      {"plain", Var({10, 20, 30, 40}), 0, 0, 0, {10, 20, 30, 40}},
      {"reversed", Var({10, 20, 30, 40}), 1, 0, 0, {40, 30, 20, 10}},
      {"fill 1: values at even places", Var({10, 0, 30, 0, 50, 0}), 0, 1, 0, {10, 10, 30, 30, 50, 50}},
      {"fill 2: values at odd places", Var({0, 10, 0, 30, 0, 50}), 0, 2, 0, {10, 10, 30, 30, 50, 50}},
      {"fill 2, odd count", Var({0, 10, 0}), 0, 2, 0, {10, 10, 10}},
      {"mirror 1: first half onto second", Var({0, 1, 2, 3, 4, 5, 6, 7}), 0, 0, 1, {0, 1, 2, 3, 4, 1, 2, 7}},
      {"mirror 2: second half onto first", Var({0, 1, 2, 3, 4, 5, 6, 7}), 0, 0, 2, {0, 5, 6, 3, 4, 5, 6, 7}},
      {"second half with offset2/multiplier2", Var({10, 10, 10, 10}, 0, 1, 0, -1), 0, 0, 0, {137, 137, 117, 117}},
      {"centred on 127", Var({128, 228, 128, 28}, -128, 1, -128), 0, 0, 0, {127, 227, 127, 27}},
      {"low byte of the 16-bit value", Var({200, 200}, 0, 2, -0.5f, -1), 0, 0, 0, {0x0F, 0xB8}},
  };
  for (auto& c : cases) {
    c.v.reverse = c.reverse;
    c.v.fill = c.fill;
    c.v.mirror = c.mirror;
    EXPECT_EQ(Samples(c.v), c.samples) << c.what;
  }
}

// A null variable gives an empty block, just as a single byte does.
TEST(LumoraSamples, NeedTwoBytesAndKeepAtMost255) {
  nb_sample_block block{};
  var_ups one = Var({5});
  BuildSamples(&one, &block);
  EXPECT_EQ(block.count, 0);
  BuildSamples(nullptr, &block);
  EXPECT_EQ(block.count, 0);
  var_ups many = Var(std::vector<uint8_t>(300, 1));
  BuildSamples(&many, &block);
  EXPECT_EQ(block.count, 255);
}

TEST(LumoraVariables, ValuesModelsAndBitsFollowTheirScaling) {
  EXPECT_FLOAT_EQ(VarValue(nullptr), 0);
  // The offset of 5 would show up here if missing bytes were read as a zero.
  var_ups empty = Var({}, 5, 1);
  EXPECT_FLOAT_EQ(VarValue(&empty), 0);
  var_ups battery = Var({108}, 0, 0.25f);
  EXPECT_FLOAT_EQ(VarValue(&battery), 27.0f);
  var_ups negative = Var({10}, -20, 1);
  EXPECT_FLOAT_EQ(VarValue(&negative), 0) << "a negative value reads 0";
  var_ups model = Var({0xFE}, 0, 1);
  EXPECT_EQ(VarModel(&model), -2) << "the model byte is signed";
  var_ups scaled = Var({7}, 0, 0.5f);
  EXPECT_EQ(VarModel(&scaled), 3) << "truncated toward zero";
  var_ups bits = Var({0x21});
  EXPECT_TRUE(VarBit(&bits, 0));
  EXPECT_FALSE(VarBit(&bits, 1));
  EXPECT_TRUE(VarBit(&bits, 5));
  EXPECT_FALSE(VarBit(nullptr, 0));
  // The fraction is dropped first, then the low byte kept: 300 is 0x12C, giving 0x2C = 44, and -3
  // gives 0xFD.
  EXPECT_EQ(LowByte(300.7), 44);
  EXPECT_EQ(LowByte(-3.7), 0xFD);
}

TEST(LumoraRange, HandsEachVariableItsBytes) {
  korinst::TempDir dir;
  korinst::WriteFile(dir / "upscfg02.cfg",
                       "[UPSCFG]\nVERSION=2\n[VAR]\n"
                       "A=0010;2\nB=0010;1\nC=0013;0\nD=0014;4\nE=0020;1\n");
  UpsClass cfg;
  // The lookups below need the loaded variables, so a failed load ends the test here.
  ASSERT_TRUE(cfg.LoadUpsCfg(2, -1, dir.dir().c_str()));
  const uint8_t bytes[] = {1, 2, 3, 4, 5, 6};
  // The six bytes cover addresses 0x10 to 0x15. D starts at 0x14 and asks for four bytes, but only
  // 5 and 6 are left for it.
  SpreadRange(cfg, 0x10, bytes, sizeof bytes);
  EXPECT_EQ(cfg.GetVarByName("A")->raw, std::string("\x01\x02", 2));
  EXPECT_EQ(cfg.GetVarByName("B")->raw, std::string("\x01\x02", 2)) << "a companion gets the first's bytes";
  EXPECT_TRUE(cfg.GetVarByName("C")->raw.empty()) << "size 0 holds nothing";
  EXPECT_EQ(cfg.GetVarByName("D")->raw, std::string("\x05\x06", 2)) << "cut at the end of the reply";
  EXPECT_TRUE(cfg.GetVarByName("E")->raw.empty()) << "outside the range";
}

}  // namespace
