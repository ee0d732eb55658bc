/*
 * Converts between a 32-bit seconds value, calendar fields and text by plain day arithmetic,
 * asking the platform only for the current time, the zone offset, strftime and the setting of the
 * clock. Days64 does the calendar sum in 64 bits, EncodeFields and EncodeDateTime add the time of
 * day, and Narrow brings the result back to 32 bits or to -1. DecodeDateTime is the reverse, and
 * both text writers start from it. StrToDateTime splits a pattern into the same letter runs as
 * DateTimeToStr and ends in EncodeDateTime.
 */
#include "dateutils.h"

#include "convutils.h"
#include "strutils.h"

#include <ctime>
#include <limits>
#include <sys/time.h>

namespace {

const char kDefaultFormat[] = "dd/mm/yyyy hh:nn:ss";
const int kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// Every fourth year is a leap year throughout the span of a 32-bit value, 1970 to 2038, the year
// 2000 included.
bool IsLeap(int64_t year) { return year % 4 == 0; }

int MonthLength(int64_t year, int month) {
  return (month == 2 && IsLeap(year)) ? 29 : kMonthDays[month - 1];
}

// Days from 1970 in 64 bits, so that no year makes the sum overflow; -1 when invalid.
int64_t Days64(int64_t year, int month, int day) {
  if (year < 1970 || month < 1 || month > 12 || day < 1 || day > MonthLength(year, month))
    return -1;
  // (year - 1969) / 4 counts the leap days of earlier years: 0 for 1972, 1 for 1973. 2024-03-01
  // gives 19710 + 13, then 59 for January and February and 1 for the leap day: 19783.
  int64_t days = 365 * (year - 1970) + (year - 1969) / 4;
  for (int m = 1; m < month; ++m) days += kMonthDays[m - 1];
  if (IsLeap(year) && month > 2) ++days;
  return days + day - 1;
}

// Encodes calendar fields from the platform's broken-down record; the year
// taken as given (never as a two-digit year). -1 when the fields do not encode.
int64_t EncodeFields(const std::tm& fields) {
  const int64_t days = Days64(int64_t{fields.tm_year} + 1900, fields.tm_mon + 1, fields.tm_mday);
  // A second of 60, which the platform may report for a leap second, does not encode and yields
  // -1.
  if (days < 0 || fields.tm_hour < 0 || fields.tm_hour > 23 || fields.tm_min < 0 ||
      fields.tm_min > 59 || fields.tm_sec < 0 || fields.tm_sec > 59)
    return -1;
  return days * 86400 + fields.tm_hour * 3600 + fields.tm_min * 60 + fields.tm_sec;
}

int32_t Narrow(int64_t value) {
  return (value < 0 || value > std::numeric_limits<int32_t>::max()) ? -1
                                                                     : static_cast<int32_t>(value);
}

// The local wall-clock encoding of a POSIX time, in 64 bits; -1 when it does
// not split or lies before 1970 locally.
int64_t LocalEncoding(int64_t posix) {
  const std::time_t t = static_cast<std::time_t>(posix);
  std::tm fields{};
  if (!localtime_r(&t, &fields)) return -1;
  return EncodeFields(fields);
}

std::string FormatOrDefault(const char* format) {
  return (!format || !*format) ? std::string(kDefaultFormat) : LowerCase(format);
}

// Index of each field letter in the field arrays; -1 for any other byte.
int FieldIndex(char letter) {
  switch (letter) {
    case 'd': return 0;
    case 'm': return 1;
    case 'y': return 2;
    case 'h': return 3;
    case 'n': return 4;
    case 's': return 5;
    default: return -1;
  }
}

}  // namespace

int32_t GetDateTime() { return Narrow(LocalEncoding(std::time(nullptr))); }

int32_t GetGMTDateTime() {
  const std::time_t now = std::time(nullptr);
  std::tm fields{};
  if (!gmtime_r(&now, &fields)) return -1;
  return Narrow(EncodeFields(fields));
}

int32_t GMTToLocalDateTime(int32_t gmt) { return Narrow(LocalEncoding(gmt)); }

int32_t LocalToGMTDateTime(int32_t local) {
  if (local < 0) return -1;
  // The offset in force one day later, so that t near 0 in a zone east of UTC
  // still converts. Taken in 64 bits: t + 86400 may pass the 32-bit range.
  const int64_t later = int64_t{local} + 86400;
  // The zone offset is shifted - later. At one hour east, local 10000 gives later 96400, shifted
  // 100000 and so 10000 - 3600 = 6400.
  const int64_t shifted = LocalEncoding(later);
  if (shifted < 0) return -1;
  const int64_t gmt = local - (shifted - later);
  return gmt > std::numeric_limits<int32_t>::max() ? -1 : static_cast<int32_t>(gmt);
}

bool SetDateTime(int32_t local) {
  if (local < 0) return false;
  const int32_t gmt = LocalToGMTDateTime(local);
  if (gmt < 0) return false;
  // glibc refuses a clock and a zone in one settimeofday call, so the zone
  // record (0 minutes west, no daylight correction) goes first on its own.
  const struct timezone zone = {0, 0};
  if (settimeofday(nullptr, &zone) != 0) return false;
  const struct timeval clock = {static_cast<time_t>(gmt), 0};
  return settimeofday(&clock, nullptr) == 0;
}

int DaysFromEpoch(int year, int month, int day) {
  const int64_t days = Days64(year, month, day);
  return days > std::numeric_limits<int>::max() ? -1 : static_cast<int>(days);
}

int32_t EncodeDateTime(int year, int month, int day, int hour, int minute, int second) {
  if (year < 0 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 ||
      minute < 0 || minute > 59 || second < 0 || second > 59)
    return -1;
  if (year >= 100 && year <= 1969) return -1;
  // A two-digit year can be tested as it stands: a century adds a multiple of 100, which 4
  // divides, so 24 is leap just as 2024 is.
  if (day > MonthLength(year, month)) return -1;
  int64_t fullYear = year;
  if (year < 100) {
    int current = 2000;
    const int32_t now = GetDateTime();
    if (now < 0 || !DecodeDateTime(now, &current, nullptr, nullptr, nullptr, nullptr, nullptr))
      current = 2000;
    const int64_t century = current / 100;
    // With the clock in 2024, century is 20: 24 becomes 2024 and 99 becomes 1999, while 50 to 69
    // become 1950 to 1969, which Days64 refuses.
    fullYear = year < 50 ? 100 * century + year : 100 * (century - 1) + year;
  }
  const int64_t days = Days64(fullYear, month, day);
  if (days < 0) return -1;
  return Narrow(days * 86400 + hour * 3600 + minute * 60 + second);
}

bool DecodeDateTime(int32_t value, int* year, int* month, int* day, int* hour, int* minute,
                    int* second, int* dayOfWeek, int* dayOfYear) {
  if (value < 0) return false;
  int32_t days = value / 86400;
  const int32_t rest = value % 86400;
  // 1970-01-01 was a Thursday: day 0 gives 4 % 7 + 1 = 5, counting from Sunday as 1. It is taken
  // here because the loops below use up days.
  const int32_t weekDay = (days + 4) % 7 + 1;
  int y = 1970;
  while (days >= (IsLeap(y) ? 366 : 365)) {
    days -= IsLeap(y) ? 366 : 365;
    ++y;
  }
  const int yearDay = days + 1;
  int m = 1;
  // What is left is less than one year, so m stops at 12 at the latest. Day 59 of 1970 loses 31,
  // then 28, and ends as 0 in month 3, the first of March.
  while (days >= MonthLength(y, m)) {
    days -= MonthLength(y, m);
    ++m;
  }
  if (year) *year = y;
  if (month) *month = m;
  if (day) *day = days + 1;
  if (hour) *hour = rest / 3600;
  if (minute) *minute = rest % 3600 / 60;
  if (second) *second = rest % 60;
  if (dayOfWeek) *dayOfWeek = weekDay;
  if (dayOfYear) *dayOfYear = yearDay;
  return true;
}

int DayOfWeek(int32_t value) {
  int result = -1;
  return DecodeDateTime(value, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &result)
             ? result
             : -1;
}

int DayOfYear(int32_t value) {
  int result = -1;
  return DecodeDateTime(value, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                        &result)
             ? result
             : -1;
}

std::string DateTimeToStr(const char* format, int32_t value) {
  const std::string pattern = FormatOrDefault(format);
  int fields[6];
  // The array order is that of FieldIndex, day first, so the pointers are passed crosswise;
  // changing one order means changing the other.
  if (!DecodeDateTime(value, &fields[2], &fields[1], &fields[0], &fields[3], &fields[4],
                      &fields[5]))
    return {};
  std::string result;
  for (size_t pos = 0; pos < pattern.size();) {
    size_t end = pos + 1;
    while (end < pattern.size() && pattern[end] == pattern[pos]) ++end;
    const int field = FieldIndex(pattern[pos]);
    // A run sets a minimum width only: day 5 is "05" under dd, and 2024 under yy stays "2024".
    // Runs of other bytes are copied unchanged.
    if (field < 0)
      result.append(pattern, pos, end - pos);
    else
      result += IntToStr(fields[field], static_cast<unsigned>(end - pos), '0');
    pos = end;
  }
  return result;
}
std::string DateTimeToStr(const std::string& format, int32_t value) {
  return DateTimeToStr(format.c_str(), value);
}
std::string DateTimeToStr(int32_t value) { return DateTimeToStr(kDefaultFormat, value); }

std::string FormatDateTime(int32_t value, const char* format) {
  int year, month, day, hour, minute, second, weekDay, yearDay;
  if (!DecodeDateTime(value, &year, &month, &day, &hour, &minute, &second, &weekDay, &yearDay))
    return {};
  std::tm fields{};
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  fields.tm_wday = weekDay - 1;
  fields.tm_yday = yearDay - 1;
  fields.tm_isdst = -1;
  char buffer[4096];
  // strftime returns 0 when the text and its final null do not fit, so an overlong result comes
  // back as an empty string and not cut.
  const size_t length = std::strftime(buffer, sizeof buffer, format ? format : "", &fields);
  return std::string(buffer, length);
}
std::string FormatDateTime(int32_t value, const std::string& format) {
  return FormatDateTime(value, format.c_str());
}

int32_t StrToDateTime(const char* text, const char* format, int32_t def) {
  if (!text || !*text) return def;
  const std::string input(text);
  const std::string pattern = FormatOrDefault(format);
  // Day, month, year, hour, minute, second: -1 unset, -2 failed.
  int fields[6] = {-1, -1, -1, -1, -1, -1};
  for (size_t pos = 0; pos < pattern.size();) {
    size_t end = pos + 1;
    while (end < pattern.size() && pattern[end] == pattern[pos]) ++end;
    const int field = FieldIndex(pattern[pos]);
    if (field >= 0) {
      // A letter that appears in a second run fails its field, as does a run starting past the end
      // of the text. Other bytes of the pattern only take up positions; the text is not compared
      // with them.
      if (fields[field] != -1 || pos >= input.size())
        fields[field] = -2;
      else
        fields[field] = StrToIntDef(input.substr(pos, end - pos), -2);
    }
    pos = end;
  }
  const bool dateOk = fields[0] != -2 && fields[1] != -2 && fields[2] != -2;
  const bool timeOk = fields[3] != -2 && fields[4] != -2 && fields[5] != -2;
  // One half may fail: under the default pattern "15/03/2024" has no text at position 11, so the
  // time fails and becomes 00:00:00 of that day.
  if (!dateOk && !timeOk) return def;
  const int defaults[6] = {1, 1, 1970, 0, 0, 0};
  for (int i = 0; i < 6; ++i)
    if (fields[i] < 0) fields[i] = defaults[i];
  const int32_t value =
      EncodeDateTime(fields[2], fields[1], fields[0], fields[3], fields[4], fields[5]);
  return value == -1 ? def : value;
}
int32_t StrToDateTime(const std::string& text, const std::string& format, int32_t def) {
  return StrToDateTime(text.c_str(), format.c_str(), def);
}
int32_t StrToDateTime(const char* text, int32_t def) {
  return StrToDateTime(text, kDefaultFormat, def);
}
int32_t StrToDateTime(const std::string& text, int32_t def) {
  return StrToDateTime(text.c_str(), kDefaultFormat, def);
}
