// Date-time helpers of the base library. The system's date-time value is a
// signed 32-bit count of seconds from 1970-01-01 00:00:00 read on the local wall
// clock (local calendar fields encoded as if they were UTC), valid from 0 to
// 2147483647, -1 for an invalid or unknown moment. Record logs, schedules, the
// INI classes, the text logs and the mail client store or show it.
//
// Text patterns are runs of letters: d day, m month, y year, h hour, n minute,
// s second, each run zero-filled to its length; the default is
// "dd/mm/yyyy hh:nn:ss". Every helper may run on any thread.
#pragma once

#include <cstdint>
#include <string>

// The current local date-time value; -1 on failure.
int32_t GetDateTime();
// The current UTC form (the POSIX time); -1 on failure.
int32_t GetGMTDateTime();
// POSIX time to the local value; -1 when it cannot be split or lies before 1970 locally.
int32_t GMTToLocalDateTime(int32_t gmt);
// Local value to POSIX time, by the offset in force one day after t; -1 for t < 0.
int32_t LocalToGMTDateTime(int32_t local);
// Sets the system clock (needs the right to); false for an invalid value.
bool SetDateTime(int32_t local);

// Calendar fields to a value; -1 when a field is out of range, the day does not
// exist or the year lies from 100 to 1969. Years below 100 are two-digit years
// (0-49 this century, 50-99 the previous one); moments past 2038-01-19 03:14:07 give -1.
int32_t EncodeDateTime(int year, int month, int day, int hour, int minute, int second);
// Splits a value into calendar fields (day of week 1 = Sunday .. 7, day of year
// 1..366); each pointer may be null. false, writing nothing, for a negative value.
bool DecodeDateTime(int32_t value, int* year, int* month, int* day, int* hour, int* minute,
                    int* second, int* dayOfWeek = nullptr, int* dayOfYear = nullptr);
// Days from 1970-01-01; -1 for an invalid date or one before 1970.
int DaysFromEpoch(int year, int month, int day);
int DayOfWeek(int32_t value);
int DayOfYear(int32_t value);

// Writes the value by a pattern of letter runs (lower-cased first, so "YYYY"
// works); "" for a negative value. A null or empty format means the default.
std::string DateTimeToStr(const char* format, int32_t value);
std::string DateTimeToStr(const std::string& format, int32_t value);
std::string DateTimeToStr(int32_t value);

// strftime of the value's fields with the caller's format; "" for a negative
// value, an empty result or one longer than 4095 characters.
std::string FormatDateTime(int32_t value, const char* format);
std::string FormatDateTime(int32_t value, const std::string& format);

// Reads a text written by the same pattern (fields by position, at their full
// width); missing fields of a given date or time default to 1970-01-01 00:00:00.
// The default def when the text does not give a valid date-time.
int32_t StrToDateTime(const char* text, const char* format, int32_t def);
int32_t StrToDateTime(const std::string& text, const std::string& format, int32_t def);
int32_t StrToDateTime(const char* text, int32_t def);
int32_t StrToDateTime(const std::string& text, int32_t def);
