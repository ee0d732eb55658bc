/*
 * Checks the calendar functions by value: encoding fields into int32_t seconds since 1970,
 * decoding them, formatting, parsing and shifting between local and GMT time. Expected values come
 * from hand-made tables, from timegm, or from feeding one function's output into its opposite.
 * Tests that depend on the zone derive from FixedZone, which starts them in UTC and lets them
 * switch with UseZone before the first conversion. Most refusals appear as -1, so a test that
 * needs to tell a refusal from a result passes its own default.
 */
#include "dateutils.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

// Runs a test body in a fixed time zone and puts the previous one back.
class FixedZone : public ::testing::Test {
 protected:
  void SetUp() override { UseZone("UTC0"); }
  void TearDown() override {
    // An unset TZ and an empty one are different settings to the C library, so had_ decides
    // between restoring and unsetting.
    if (had_)
      setenv("TZ", saved_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  // tzset must follow setenv, because localtime_r need not reread TZ by itself. A body may call
  // this repeatedly: TearDown restores the value saved at construction, not the last one set.
  void UseZone(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }

 private:
  // These members are initialised in declaration order, before SetUp changes TZ. The text is
  // copied into saved_ because a later setenv may invalidate the pointer that getenv returned.
  const char* initial_ = std::getenv("TZ");
  bool had_ = initial_ != nullptr;
  std::string saved_ = initial_ ? initial_ : "";
};

// tm_year counts from 1900, so in 2026 it holds 126 and the result is (126 + 1900) / 100 = 20.
int CurrentCentury() {
  const std::time_t now = std::time(nullptr);
  std::tm fields{};
  localtime_r(&now, &fields);
  return (fields.tm_year + 1900) / 100;
}

TEST(EncodeDateTime, RefusesFieldsOutOfRange) {
  // The accepted range runs from 0 to 2147483647, which is 2038-01-19 03:14:07; one second more is
  // refused. Days are checked against the real month length, second 60 is not accepted, and year
  // 100 is taken literally rather than as a two-digit year.
  struct Case {
    int y, mo, d, h, mi, s;
    int32_t expected;
  } cases[] = {
      {1970, 1, 1, 0, 0, 0, 0},
      {2038, 1, 19, 3, 14, 7, 2147483647},
      {2038, 1, 19, 3, 14, 8, -1},
      {2023, 2, 29, 0, 0, 0, -1},
      {2024, 4, 31, 0, 0, 0, -1},
      {2024, 2, 30, 0, 0, 0, -1},
      {1969, 12, 31, 23, 59, 59, -1},
      {100, 1, 1, 0, 0, 0, -1},
      {2026, 1, 1, 0, 0, 60, -1},
      {2026, 0, 1, 0, 0, 0, -1},
      {2026, 13, 1, 0, 0, 0, -1},
      {2026, 1, 0, 0, 0, 0, -1},
      {2026, 1, 32, 0, 0, 0, -1},
      {2026, 1, 1, 24, 0, 0, -1},
      {2026, 1, 1, -1, 0, 0, -1},
      {2026, 1, 1, 0, 60, 0, -1},
      {-1, 1, 1, 0, 0, 0, -1},
      {9999, 1, 1, 0, 0, 0, -1},
      {2147483647, 12, 31, 23, 59, 59, -1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(EncodeDateTime(c.y, c.mo, c.d, c.h, c.mi, c.s), c.expected)
        << c.y << "-" << c.mo << "-" << c.d << " " << c.h << ":" << c.mi << ":" << c.s;
  // Two refusals would differ by 0, so a gap of exactly one day also shows that 29 February of a
  // leap year is accepted.
  EXPECT_EQ(EncodeDateTime(2024, 2, 29, 0, 0, 0) - EncodeDateTime(2024, 2, 28, 0, 0, 0), 86400);
}

TEST(EncodeDateTime, TwoDigitYearsFollowTheCurrentCentury) {
  // The expected century comes from the clock, so the test does not tie itself to one century.
  // With 20, year 30 must equal 2030, while 70 and 99 must equal 1970 and 1999.
  const int century = CurrentCentury();
  auto full = [](int y) { return EncodeDateTime(y, 6, 15, 12, 0, 0); };
  EXPECT_EQ(full(0), full(100 * century));
  EXPECT_EQ(full(30), full(100 * century + 30));
  EXPECT_EQ(full(70), full(100 * (century - 1) + 70));
  EXPECT_EQ(full(99), full(100 * (century - 1) + 99));
  if (century == 20) {
    EXPECT_EQ(full(69), -1);  // 1969
  }
}

TEST(DaysFromEpoch, CountsLeapDays) {
  EXPECT_EQ(DaysFromEpoch(1970, 1, 1), 0);
  // Two common years, January and a leap February give 790 days.
  EXPECT_EQ(DaysFromEpoch(1972, 3, 1), 365 + 365 + 31 + 29);
  // Thirty years of 365 days make 10950, and the seven leap days from 1972 to 1996 bring it to
  // 10957.
  EXPECT_EQ(DaysFromEpoch(2000, 1, 1), 10957);
  // The day before the epoch gives -1, the same value as an impossible date, so callers cannot
  // tell the two apart.
  EXPECT_EQ(DaysFromEpoch(1969, 12, 31), -1);
  EXPECT_EQ(DaysFromEpoch(2023, 2, 29), -1);
  EXPECT_EQ(DaysFromEpoch(2026, 13, 1), -1);
  EXPECT_EQ(DaysFromEpoch(2147483647, 1, 1), -1);
}

TEST_F(FixedZone, RoundTripsEveryDayAgainstTimegm) {
  int checked = 0;
  for (int year = 1970; year <= 2037; ++year) {
    for (int yday = 0; yday < 366; ++yday) {
      // The month stays 0 (January) and only the day grows. With yday 59 the day is 60, which
      // timegm turns into 29 February in a leap year and 1 March otherwise.
      std::tm want{};
      want.tm_year = year - 1900;
      want.tm_mday = 1 + yday;  // timegm normalises day-of-year into month and day
      // The time of day varies with the date, so hours, minutes and seconds are exercised too:
      // yday 100 gives 04:40:40.
      want.tm_hour = yday % 24;
      want.tm_min = (yday * 7) % 60;
      want.tm_sec = (yday * 13) % 60;
      // timegm also fills tm_wday and tm_yday in the same structure; the checks below rely on
      // that.
      const std::time_t posix = timegm(&want);
      if (want.tm_year != year - 1900) break;  // ran into the next year
      const int32_t value = EncodeDateTime(year, want.tm_mon + 1, want.tm_mday, want.tm_hour,
                                           want.tm_min, want.tm_sec);
      ASSERT_EQ(value, posix) << year << " day " << yday;
      int y, mo, d, h, mi, s, wd, yd;
      ASSERT_TRUE(DecodeDateTime(value, &y, &mo, &d, &h, &mi, &s, &wd, &yd));
      ASSERT_EQ(y, year);
      ASSERT_EQ(mo, want.tm_mon + 1);
      ASSERT_EQ(d, want.tm_mday);
      ASSERT_EQ(h, want.tm_hour);
      ASSERT_EQ(mi, want.tm_min);
      ASSERT_EQ(s, want.tm_sec);
      // struct tm counts weekdays from Sunday as 0 and days of the year from 0; the decoded values
      // both start at 1.
      ASSERT_EQ(wd, want.tm_wday + 1);
      ASSERT_EQ(yd, want.tm_yday + 1);
      ASSERT_EQ(DaysFromEpoch(year, mo, d), posix / 86400);
      ++checked;
    }
  }
  // The 68 years from 1970 to 2037 contain 17 leap years, 1972 to 2036. The total shows that no
  // year was cut short by the break above.
  EXPECT_EQ(checked, 68 * 365 + 17);
}

TEST(DecodeDateTime, FieldsOfKnownMoments) {
  // Weekdays run from 1 for Sunday to 7 for Saturday: the epoch, a Thursday, gives 5. The day of
  // the year counts leap days, so 29 February 2000 is 31 + 29 = 60.
  struct Case {
    int32_t value;
    int y, mo, d, wd, yd;
  } cases[] = {
      {0, 1970, 1, 1, 5, 1},
      {EncodeDateTime(2000, 2, 29, 0, 0, 0), 2000, 2, 29, 3, 60},
      {EncodeDateTime(2000, 12, 31, 0, 0, 0), 2000, 12, 31, 1, 366},
      {2 * 86400, 1970, 1, 3, 7, 3},
      {2147483647, 2038, 1, 19, 3, 19},
  };
  for (const Case& c : cases) {
    int y = 0, mo = 0, d = 0, wd = 0, yd = 0;
    // Null pointers mark fields the caller does not want.
    ASSERT_TRUE(DecodeDateTime(c.value, &y, &mo, &d, nullptr, nullptr, nullptr, &wd, &yd));
    EXPECT_EQ(y, c.y);
    EXPECT_EQ(mo, c.mo);
    EXPECT_EQ(d, c.d);
    EXPECT_EQ(wd, c.wd);
    EXPECT_EQ(yd, c.yd);
    EXPECT_EQ(DayOfWeek(c.value), c.wd);
    EXPECT_EQ(DayOfYear(c.value), c.yd);
  }
}

TEST(DecodeDateTime, NegativeValueWritesNothing) {
  // The odd starting value shows that a refused decode leaves the caller's variables alone.
  int year = 1234;
  EXPECT_FALSE(DecodeDateTime(-1, &year, nullptr, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(year, 1234);
  EXPECT_EQ(DayOfWeek(-5), -1);
  EXPECT_EQ(DayOfYear(-1), -1);
}

TEST(DateTimeToStr, WritesFieldRuns) {
  const int32_t moment = EncodeDateTime(2026, 3, 5, 14, 7, 9);
  // A run of one field letter is replaced by its number, padded with zeros to the run's length but
  // never cut: "ddd" gives 005, while "yy" still gives 1970. Letters count anywhere and in either
  // case, so "date" loses its d to the day. Minutes are n because m is the month, and a null or
  // empty format selects the default one.
  struct Case {
    const char* format;
    int32_t value;
    const char* expected;
  } cases[] = {
      {nullptr, 0, "01/01/1970 00:00:00"},
      {"", 0, "01/01/1970 00:00:00"},
      {"YYYY-MM-DD", 0, "1970-01-01"},
      {"d/m/yy", 0, "1/1/1970"},
      {"date: dd", 0, "1ate: 01"},
      {"hh:nn:ss", moment, "14:07:09"},
      {"yyyymmddhhnnss", moment, "20260305140709"},
      {"ddd|x", moment, "005|x"},
      {"dd/mm/yyyy", -1, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(DateTimeToStr(c.format, c.value), c.expected) << (c.format ? c.format : "null");
  EXPECT_EQ(DateTimeToStr(moment), "05/03/2026 14:07:09");
  EXPECT_EQ(DateTimeToStr(std::string("yyyy"), moment), "2026");
}

TEST(StrToDateTime, ReadsFieldsByPosition) {
  // The default differs from -1 and cannot be a valid moment, so getting it back proves the
  // refusal came from the parser.
  const int32_t def = -77;
  // Fields are read at the positions the format gives them, so "5/3/2026" fails where "05/03/2026"
  // works. A missing time counts as midnight and a missing date as the epoch day: 14:07:09 alone
  // gives 50829. Text after the format's end is ignored.
  struct Case {
    const char* text;
    const char* format;
    int32_t expected;
  } cases[] = {
      {"05/03/2026 14:07:09", nullptr, EncodeDateTime(2026, 3, 5, 14, 7, 9)},
      {"05/03/2026", nullptr, EncodeDateTime(2026, 3, 5, 0, 0, 0)},
      {"31/02/2026 00:00:00", nullptr, def},
      {"5/3/2026 1:2:3", nullptr, def},
      {"14:07:09", "hh:nn:ss", 14 * 3600 + 7 * 60 + 9},
      {"", nullptr, def},
      {"garbage", nullptr, def},
      {"2026-03-05", "YYYY-MM-DD", EncodeDateTime(2026, 3, 5, 0, 0, 0)},
      {"05/03/2026 25:00:00", nullptr, def},
      {"01/01/2040 00:00:00", nullptr, def},
      // A repeated run fails its field; the time part alone still reads.
      {"1970 1970", "yyyy yyyy", 0},
      {"1970 1970", "yyyy yyyy hh", def},
      {"\xC3\xA9\xC3\xA9/03/2026", nullptr, def},
      {"05/03/2026 14:07:09 and more", nullptr, EncodeDateTime(2026, 3, 5, 14, 7, 9)},
  };
  for (const Case& c : cases)
    EXPECT_EQ(StrToDateTime(c.text, c.format, def), c.expected) << c.text;
  EXPECT_EQ(StrToDateTime(static_cast<const char*>(nullptr), def), def);
  EXPECT_EQ(StrToDateTime(std::string("01/01/1970 00:00:10"), def), 10);
}

TEST(StrToDateTime, ReadsBackWhatDateTimeToStrWrote) {
  for (const char* format : {"dd/mm/yyyy hh:nn:ss", "yyyymmddhhnnss", "hh-nn-ss mm.dd.yyyy"}) {
    // The values include the last second of the first day, 29 February 2000 (951782400) and the
    // largest int32_t.
    for (int32_t value : {0, 86399, 951782400, 1772719629, 2147483647}) {
      EXPECT_EQ(StrToDateTime(DateTimeToStr(format, value), format, -1), value)
          << format << " " << value;
    }
  }
}

TEST(FormatDateTime, UsesStrftime) {
  EXPECT_EQ(FormatDateTime(2 * 86400, "%A"), "Saturday");
  EXPECT_EQ(FormatDateTime(0, std::string("%Y-%m-%d %H:%M:%S %j")), "1970-01-01 00:00:00 001");
  EXPECT_EQ(FormatDateTime(-1, "%A"), "");
  EXPECT_EQ(FormatDateTime(0, ""), "");
  EXPECT_EQ(FormatDateTime(0, static_cast<const char*>(nullptr)), "");
  // The longest result is 4095 characters; anything longer yields an empty string, not a shortened
  // one. "Thursday" has 8 letters, so 4087 + 8 fits and 4088 + 8 does not.
  EXPECT_EQ(FormatDateTime(0, std::string(4095, 'x')).size(), 4095u);
  EXPECT_EQ(FormatDateTime(0, std::string(4096, 'x')).size(), 0u);
  EXPECT_EQ(FormatDateTime(0, std::string(4087, 'x') + "%A").size(), 4095u);  // Thursday
  EXPECT_EQ(FormatDateTime(0, std::string(4088, 'x') + "%A").size(), 0u);
}

TEST_F(FixedZone, ConversionsInUtcReturnTheirArgument) {
  for (int32_t t : {0, 1000, 1772719629, 2147483647 - 86400}) {
    EXPECT_EQ(GMTToLocalDateTime(t), t);
    EXPECT_EQ(LocalToGMTDateTime(t), t);
  }
  EXPECT_EQ(LocalToGMTDateTime(2147483647), 2147483647);
  EXPECT_EQ(LocalToGMTDateTime(-1), -1);
  EXPECT_EQ(GMTToLocalDateTime(-1), -1);
}

TEST_F(FixedZone, ZoneEastOfUtcShiftsByItsOffset) {
  // POSIX zone strings count hours west of Greenwich as positive, so "-3" means three hours ahead
  // of UTC.
  UseZone("<+03>-3");
  EXPECT_EQ(LocalToGMTDateTime(1000000), 1000000 - 10800);
  EXPECT_EQ(GMTToLocalDateTime(1000000), 1000000 + 10800);
  // A negative GMT result is passed on as it is, unlike the local result below, which becomes -1
  // when it falls before 1970.
  EXPECT_EQ(LocalToGMTDateTime(0), -10800);
  UseZone("<-03>3");
  EXPECT_EQ(GMTToLocalDateTime(0), -1);  // still 1969 locally
  EXPECT_EQ(LocalToGMTDateTime(1000000), 1000000 + 10800);
}

TEST_F(FixedZone, ZoneWithDaylightSavingUsesOffsetOfTheDayAfter) {
  // Standard time is one hour ahead of UTC. Summer time, two hours ahead, runs from the last
  // Sunday of March to the last Sunday of October. Both dates tested lie far from either change.
  UseZone("CET-1CEST,M3.5.0,M10.5.0/3");
  const int32_t summer = EncodeDateTime(2025, 7, 1, 12, 0, 0);
  EXPECT_EQ(LocalToGMTDateTime(summer), summer - 7200);
  const int32_t winter = EncodeDateTime(2025, 1, 1, 12, 0, 0);
  EXPECT_EQ(LocalToGMTDateTime(winter), winter - 3600);
  EXPECT_EQ(GMTToLocalDateTime(LocalToGMTDateTime(summer)), summer);
}

TEST_F(FixedZone, CurrentTimeMatchesTheSystemClock) {
  UseZone("<+03>-3");
  // The clock may tick between calls, so each result must lie between two readings, not equal one
  // of them.
  const std::time_t before = std::time(nullptr);
  const int32_t gmt = GetGMTDateTime();
  const int32_t local = GetDateTime();
  const std::time_t after = std::time(nullptr);
  EXPECT_GE(gmt, before);
  EXPECT_LE(gmt, after);
  EXPECT_GE(local, before + 10800);
  EXPECT_LE(local, after + 10800);
}

TEST(SetDateTime, RefusesInvalidValues) {
  // A valid value would change the machine's clock: only refusals are tried.
  EXPECT_FALSE(SetDateTime(-1));
  EXPECT_FALSE(SetDateTime(-86400));
}

}  // namespace
