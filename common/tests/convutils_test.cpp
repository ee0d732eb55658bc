/*
 * Pins down the conversions between numbers and text, mostly with tables whose rows are each run
 * through the function and compared. Readers are given a default that no valid row produces, so
 * getting it back means the text was rejected. Validators judge shape alone: a lone sign passes
 * StrIsInt and StrIsFloat, while StrToIntDef and StrToFloatDef answer it with the default. The
 * CommaLocale fixture changes the locale of the whole process and has to restore it for the tests
 * that run afterwards.
 */
#include "convutils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <cmath>
#include <limits>
#include <string>

namespace {

// Magnitudes up to 4294967295 are accepted and reduced to 32 bits, so "4294967295" reads as -1 and
// "-2147483649" wraps to 2147483647. One more, 4294967296, gives the default. The limit applies to
// the value, not the length, so a long run of leading zeros is fine, and "010" is decimal ten.
TEST(StrToIntDef, ReadsSignedDecimalAndUnsignedPatterns) {
  struct Case {
    const char* text;
    int32_t expected;
  } cases[] = {
      {"", 7},          {" 5", 7},       {"5 ", 7},
      {"+5", 5},        {"-0", 0},       {"010", 10},
      {"+", 7},         {"-", 7},        {"1-2", 7},
      {"+-1", 7},       {"0x10", 7},     {"1.0", 7},
      {"2147483647", 2147483647},        {"-2147483648", std::numeric_limits<int32_t>::min()},
      {"4294967295", -1},                {"2147483648", std::numeric_limits<int32_t>::min()},
      {"-2147483649", 2147483647},       {"-4294967295", 1},
      {"4294967296", 7},                 {"-4294967296", 7},
      {"000000000000000000000042", 42},  {"99999999999999999999999999", 7},
      {"\xC3\xA9", 7},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StrToIntDef(c.text, 7), c.expected) << '"' << c.text << '"';
    EXPECT_EQ(StrToIntDef(std::string(c.text), 7), c.expected) << '"' << c.text << '"';
  }
  EXPECT_EQ(StrToIntDef(static_cast<const char*>(nullptr), 7), 7);
}

// For example, 3000000000 is read as -1294967296, and the cast back to unsigned restores
// 3000000000.
TEST(StrToIntDef, UnsignedTextReadsBackBitForBit) {
  for (uint32_t value : {0u, 1u, 2147483647u, 2147483648u, 3000000000u, 4294967295u})
    EXPECT_EQ(static_cast<uint32_t>(StrToIntDef(UIntToStr(value), 0)), value);
}

// Unlike the decimal reader, these do not wrap: hex 80000000 and octal 20000000000 are both
// 2147483648, one past the signed maximum, and give the default. Signs and the 0x prefix are
// refused.
TEST(HexAndOctal, ReadOnlyUnsignedDigitsWithinSignedRange) {
  struct Case {
    const char* text;
    int32_t hex, octal;
  } cases[] = {
      {"ff", 255, -9},       {"FF", 255, -9},          {"7fffffff", 2147483647, -9},
      {"80000000", -9, -9},  {"0x10", -9, -9},         {"-1", -9, -9},
      {"17", 0x17, 15},      {"8", 8, -9},             {"", -9, -9},
      {"+1", -9, -9},        {"17777777777", -9, 2147483647},
      {"20000000000", -9, -9},
      {"0000000000000000000000000000001", 1, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HexToIntDef(c.text, -9), c.hex) << c.text;
    EXPECT_EQ(OctalToIntDef(c.text, -9), c.octal) << c.text;
  }
  EXPECT_EQ(HexToIntDef(static_cast<const char*>(nullptr), -9), -9);
  EXPECT_EQ(OctalToIntDef(std::string("7"), -9), 7);
}

// A comma may stand for the point, but only one separator is allowed and it needs digits on both
// sides. The exponent is a whole number with at most one sign.
TEST(StrIsFloat, AcceptsOnlyTheNumberShape) {
  for (const char* good : {"1", "-1", "+1.5", "1.5E+3", "1e5", "1,5", "+", "-", "0.0", "1E-5",
                           "12.5e3"})
    EXPECT_TRUE(StrIsFloat(good)) << good;
  for (const char* bad : {"", ".5", "5.", "1.2.3", "E5", "1E", "1E+", "1E1.5", "1E+-5", "+-1",
                          "1-", "1E5E5", "1 ", " 1", "-.5", "1,2,3", "inf", "nan", "0x1p3",
                          "1.E5", "\xC3\xA9"})
    EXPECT_FALSE(StrIsFloat(bad)) << bad;
  EXPECT_FALSE(StrIsFloat(static_cast<const char*>(nullptr)));
}

// Overflow in either direction returns the default, whereas underflow such as "1e-999" is a valid
// zero.
TEST(StrToFloatDef, ReadsClassicNumbersOrGivesDefault) {
  struct Case {
    const char* text;
    double expected;
  } cases[] = {
      {"1,5", 1.5},   {"1.5e3", 1500},   {"-2.25", -2.25}, {".5", -7},   {"5.", -7},
      {"1,2,3", -7},  {"1e999", -7},     {"-1e999", -7},   {"1e-999", 0}, {"+", -7},
      {"", -7},       {"1E+2", 100},     {"abc", -7},
  };
  for (const Case& c : cases) EXPECT_EQ(StrToFloatDef(c.text, -7), c.expected) << c.text;
}

// A process locale with a decimal comma, compiled into a temporary directory
// (the machine need not have one installed).
class CommaLocale : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X characters, so this must be a writable array
    // and not a pointer to a literal.
    char pattern[] = "/tmp/kor_locale_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    const std::string command =
        "localedef -i pt_BR -f UTF-8 " + dir_ + "/pt_BR.UTF-8 >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) GTEST_SKIP() << "localedef unavailable";
    // Has to be set before setlocale, which looks here for the freshly compiled locale.
    setenv("LOCPATH", dir_.c_str(), 1);
    if (!std::setlocale(LC_ALL, "pt_BR.UTF-8")) GTEST_SKIP() << "locale did not load";
    // Proves that the comma is in force; without it the conversions could pass while still running
    // under a point locale.
    ASSERT_STREQ(std::localeconv()->decimal_point, ",");
  }
  // Runs even when SetUp skips, so a half-finished setup is cleaned up too. The locale goes back
  // to "C" first because it is shared by the whole process.
  void TearDown() override {
    std::setlocale(LC_ALL, "C");
    unsetenv("LOCPATH");
    std::filesystem::remove_all(dir_);
  }
  std::string dir_;
};

// A locale-aware parser would stop at the point in "1.25" and return 1, and a locale-aware writer
// would print "1234,50".
TEST_F(CommaLocale, ConversionsStayClassic) {
  EXPECT_EQ(StrToFloatDef("1.25", 0), 1.25);
  EXPECT_EQ(StrToFloatDef("1,25", 0), 1.25);
  EXPECT_EQ(FloatToStr(1234.5, 0, 6, ' '), "1234.50");
  EXPECT_EQ(IntToStr(1234567, 0, ' '), "1234567");
}

TEST(Validators, IntHexOctalShapes) {
  EXPECT_TRUE(StrIsInt("+"));
  EXPECT_TRUE(StrIsInt("-12"));
  EXPECT_FALSE(StrIsInt("1+"));
  EXPECT_FALSE(StrIsInt(""));
  EXPECT_TRUE(StrIsHex("09afAF"));
  EXPECT_FALSE(StrIsHex("0g"));
  EXPECT_TRUE(StrIsOctal(std::string("0127")));
  EXPECT_FALSE(StrIsOctal("8"));
}

// Leading zeros are allowed and the group is still read as decimal, but every group needs at least
// one digit and nothing may follow the fourth.
TEST(StrIsIPNumber, FourGroupsOfZeroTo255) {
  for (const char* good : {"192.168.0.1", "010.0.0.1", "0.0.0.0", "255.255.255.255"})
    EXPECT_TRUE(StrIsIPNumber(good)) << good;
  for (const char* bad : {"256.1.1.1", "1.2.3", "1.2.3.4.5", ".1.2.3", "1..2.3", "1.2.3.4 ",
                          "4294967295.1.1.1", "", "1.2.3.", "a.b.c.d", "-1.2.3.4", "1.2.3.4."})
    EXPECT_FALSE(StrIsIPNumber(bad)) << bad;
  EXPECT_FALSE(StrIsIPNumber(static_cast<const char*>(nullptr)));
}

// Width is a minimum for the decimal and hex writers: 1234 in width 2 stays whole, and -5 in width
// 4 becomes the sign, two fills and the digit. IntToHex prints the two's complement bits of a
// negative value. For IntToBin the count is exact, so 0 gives an empty string, and it stops at 32
// digits.
TEST(IntWriters, FillBetweenSignAndDigits) {
  struct Case {
    std::string got, expected;
  } cases[] = {
      {IntToStr(1234, 2, '0'), "1234"},
      {IntToStr(7, 0, 'x'), "7"},
      {IntToStr(-5, 4, '0'), "-005"},
      {IntToStr(-5, 4, ' '), "-  5"},
      {IntToStr(42, 5, ' '), "   42"},
      {IntToStr(std::numeric_limits<int32_t>::min(), 0, '0'), "-2147483648"},
      {UIntToStr(4294967295u, 12, '0'), "004294967295"},
      {UIntToStr(0, 0, '0'), "0"},
      {IntToHex(-1, 0, false, '0'), "ffffffff"},
      {IntToHex(255, 4, true, '0'), "00FF"},
      {IntToHex(255, 4, false, ' '), "  ff"},
      {IntToHex(0x1234, 2, false, '0'), "1234"},
      {IntToBin(-1, 40), std::string(32, '1')},
      {IntToBin(5, 4), "0101"},
      {IntToBin(5, 0), ""},
      {IntToBin(std::numeric_limits<int32_t>::min(), 32), "1" + std::string(31, '0')},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected);
}

// The digit count means significant digits, with 0 treated as 1. Exponent form is used when the
// decimal exponent is below -4 or not less than that count: 220.5 with two digits has exponent 2
// and becomes 2.2e+02, while 100 with three digits stays "100.".
TEST(FloatToStr, GeneralNotationWithPointAndTrailingZeros) {
  struct Case {
    double value;
    int width;
    unsigned digits;
    char fill;
    const char* expected;
  } cases[] = {
      {3.14159, 0, 3, ' ', "3.14"},       {2, 0, 3, ' ', "2.00"},
      {100, 0, 3, ' ', "100."},           {220.5, 0, 2, ' ', "2.2e+02"},
      {0.0001234, 0, 2, ' ', "0.00012"},  {-1.5, 7, 3, '0', "-001.50"},
      {2.5, 0, 0, ' ', "2."},             {1.5, 0, 2, ' ', "1.5"},
      {2, 0, 2, ' ', "2.0"},              {0.00001, 0, 2, ' ', "1.0e-05"},
      {12.5, 8, 3, ' ', "    12.5"},      {1e300, 0, 1, ' ', "1.e+300"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FloatToStr(c.value, c.width, c.digits, c.fill), c.expected) << c.value;
}

// The notation follows the exponent after rounding. With three digits 999.5 rounds to 1000, whose
// exponent 3 calls for 1.00e+03; with two digits 9.9999e-5 rounds up to 1e-4 and moves to fixed
// form, 0.00010.
TEST(FloatToStr, KeepsEveryDigitWhenTheRoundingCarriesIntoTheNextPowerOfTen) {
  struct Case {
    double value;
    unsigned digits;
    const char* expected;
  } cases[] = {
      {999.5, 3, "1.00e+03"},   {999.5, 1, "1.e+03"},       {999.5, 2, "1.0e+03"},
      {999.5, 4, "999.5"},      {99.96, 2, "1.0e+02"},      {99.96, 3, "100."},
      {9999.5, 4, "1.000e+04"}, {9.96, 2, "10."},           {0.99996, 4, "1.000"},
      {-999.5, 3, "-1.00e+03"}, {9.9999e-5, 2, "0.00010"},  {9.99e-6, 2, "1.0e-05"},
      {0.0996, 2, "0.10"},      {9.5, 1, "1.e+01"},         {999999.5, 6, "1.00000e+06"},
  };
  for (const Case& c : cases) EXPECT_EQ(FloatToStr(c.value, 0, c.digits, ' '), c.expected) << c.value;

  // Every power of ten reached by a carry, at every digit count: as many significant
  // digits as asked, and the value it stands for.
  for (unsigned digits = 1; digits <= 9; ++digits) {
    for (int power = -7; power <= 10; ++power) {
      for (const double sign : {1.0, -1.0}) {
        const double target = sign * std::pow(10.0, power);
        // Lies below the power of ten by less than half a unit of the last digit, so rounding must
        // carry. For 1000 and three digits it is 999.6, which rounds to 1000.
        const double value = target * (1 - 0.4 * std::pow(10.0, -static_cast<int>(digits)));
        const std::string text = FloatToStr(value, 0, digits, ' ');
        SCOPED_TRACE(text + " for " + std::to_string(value) + " with " + std::to_string(digits) + " digits");
        // The exponent is cut off so that its digits are not counted.
        std::string mantissa = text.substr(0, text.find('e'));
        ASSERT_NE(mantissa.find('.'), std::string::npos) << "the point is always written";
        mantissa.erase(std::remove_if(mantissa.begin(), mantissa.end(), [](char ch) { return ch < '0' || ch > '9'; }),
                       mantissa.end());
        // Leading zeros are not significant: "0.10" is down to "010" here and leaves "10", two
        // digits.
        mantissa.erase(0, mantissa.find_first_not_of('0'));
        EXPECT_EQ(mantissa.size(), digits);
        EXPECT_NEAR(strtod(text.c_str(), nullptr), target, std::abs(target) * 1e-12);
      }
    }
  }
}

// The count is larger than a signed int can hold, and the length bound shows that it is capped
// rather than honoured.
TEST(FloatToStr, HugeDigitCountDoesNotOverflow) {
  const std::string text = FloatToStr(1.0 / 3.0, 0, 4000000000u, ' ');
  EXPECT_EQ(text.substr(0, 4), "0.33");
  EXPECT_LT(text.size(), 1200u);
}

// Values beyond the int32_t range clamp to its nearest limit, and NaN becomes 0. LRound follows
// the same rules for long double.
TEST(Round, HalvesGoToEvenNeighbour) {
  struct Case {
    double value;
    int32_t expected;
  } cases[] = {{2.5, 2}, {3.5, 4}, {-2.5, -2}, {2.6, 3}, {-2.6, -3}, {0.4, 0}, {-0.5, 0},
               {1e12, std::numeric_limits<int32_t>::max()},
               {-1e12, std::numeric_limits<int32_t>::min()}, {NAN, 0}};
  for (const Case& c : cases) EXPECT_EQ(Round(c.value), c.expected) << c.value;
  EXPECT_EQ(LRound(2.5L), 2);
  EXPECT_EQ(LRound(-3.5L), -4);
  EXPECT_EQ(LRound(1e12L), 2147483647);
}

}  // namespace
