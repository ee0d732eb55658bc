/*
 * Checks the functions that open a log for reading, return its records in the current form, and
 * count or time events over whole days. Each test writes a made-up image to a temporary directory
 * and opens it; the extension selects the legacy enciphered text, and otherwise the contents
 * decide between 72-byte and older 68-byte entries. Once open, all forms are read through the same
 * calls, so the tests of ranges and intervals use current entries alone.
 */
#include "logreader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "testfiles.h"
#include "logtest_helper.h"
#include "upsdriver.h"

using logtest::At;
using logtest::CurrentLog;
using logtest::OldLog;
using logtest::Record;
using korinst::TempDir;
using korinst::WriteFile;

namespace {

class LogReaderTest : public ::testing::Test {
 protected:
  // Writes the image under the given name, which matters because the extension takes part in
  // choosing the form. A failed open is reported with EXPECT, since the ASSERT macros cannot be
  // used in a function that returns a value; callers then dereference the result without a check
  // of their own.
  std::unique_ptr<LogClass> Open(const std::string& bytes, const std::string& name = "logevt.rgt") {
    WriteFile(dir / name, bytes);
    auto log = korcfg::OpenLogReader((dir / name).c_str());
    EXPECT_NE(log, nullptr);
    return log;
  }
  TempDir dir;
};

TEST_F(LogReaderTest, CurrentRecordsReadBackUnchanged) {
  std::vector<std::pair<int32_t, log_struct>> entries = {
      {At(2024, 1, 10, 8), Record(0)}, {At(2024, 1, 10, 9), Record(10)}, {At(2024, 1, 10, 10), Record(11)}};
  auto log = Open(CurrentLog(entries));
  ASSERT_EQ(korcfg::LogRecordCount(*log), 3);
  for (int i = 0; i < 3; ++i) {
    int32_t t = 0;
    log_struct rec;
    ASSERT_TRUE(korcfg::ReadLogRecord(*log, i, &t, &rec));
    EXPECT_EQ(t, entries[i].first);
    EXPECT_EQ(std::memcmp(&rec, &entries[i].second, sizeof rec), 0) << i;
    EXPECT_EQ(rec.version, 2);
  }
  int32_t t;
  log_struct rec;
  // The index must lie within 0 to count - 1, and both outputs are required, unlike in
  // LogClass::ReadReg, where either may be null.
  EXPECT_FALSE(korcfg::ReadLogRecord(*log, 3, &t, &rec));
  EXPECT_FALSE(korcfg::ReadLogRecord(*log, -1, &t, &rec));
  EXPECT_FALSE(korcfg::ReadLogRecord(*log, 0, nullptr, &rec));
  EXPECT_FALSE(korcfg::ReadLogRecord(*log, 0, &t, nullptr));
}

TEST_F(LogReaderTest, OlderRecordsAreConverted) {
  // The first record sets every failure and state bit to show which survive; the second uses a
  // mixed pattern to show the byte order. The other values expected below, such as family 2 and
  // timers 30, -1 and 45, are the constants that OldLog puts in each entry.
  auto log = Open(OldLog({{At(2005, 6, 1, 12), 10, 127.0f, 0xFF, {0xFF, 0xFF, 0xFF}},
                          {At(2005, 6, 1, 13), 11, 126.0f, 0x05, {0x01, 0x80, 0x02}}}));
  ASSERT_EQ(korcfg::LogRecordCount(*log), 2);
  int32_t t;
  log_struct rec;
  ASSERT_TRUE(korcfg::ReadLogRecord(*log, 0, &t, &rec));
  EXPECT_EQ(t, At(2005, 6, 1, 12));
  EXPECT_EQ(rec.marker, 0x55);
  EXPECT_EQ(rec.version, 0);
  EXPECT_EQ(rec.event, 10);
  EXPECT_EQ(rec.variaveis.family, 2);
  EXPECT_EQ(rec.variaveis.model, 5);
  EXPECT_EQ(rec.variaveis.vInput, 127.0f);
  EXPECT_EQ(rec.variaveis.icBattery, 1);
  EXPECT_EQ(rec.variaveis.shutdownTimer, 30);
  EXPECT_EQ(rec.variaveis.powerOnTimer, -1);
  EXPECT_EQ(rec.variaveis.powerOffTimer, 45);
  nb_estado_flags estado = rec.estado;
  EXPECT_EQ(NBBits(rec.falha), 0xFFu);       // failure bits 8..10 clear
  // Of the 24 older state bits only the low 20 are carried over, so three bytes of 0xFF give
  // 0xFFFFF.
  EXPECT_EQ(NBBits(estado), 0xFFFFFu);       // state bits 20..24 clear
  ASSERT_TRUE(korcfg::ReadLogRecord(*log, 1, &t, &rec));
  estado = rec.estado;
  EXPECT_EQ(NBBits(rec.falha), 0x05u);
  // The first state byte is the lowest: 0x01 + (0x80 << 8) + (0x02 << 16) = 0x28001.
  EXPECT_EQ(NBBits(estado), 0x28001u);
  EXPECT_EQ(rec.reserved[0] | rec.reserved[1], 0);
}

// The form is told by the first record. Marker 0x55 followed by version 0 is
// an older record of event 85 unless the marker stands in every 72-byte entry:
// then it is a log converted from the older form and carried on by the monitor.
TEST_F(LogReaderTest, MarkerWithVersionZero) {
  std::vector<std::pair<int32_t, log_struct>> entries;
  for (int i = 0; i < 17; ++i) {
    log_struct r = Record(static_cast<int16_t>(i));
    r.version = 0;
    entries.push_back({At(2024, 1, 1) + i, r});
  }
  EXPECT_EQ(korcfg::LogRecordCount(*Open(CurrentLog(entries))), 17);
  // Event 85 is 0x55, so the older record has the bytes 0x55 0x00 just where a current one has its
  // marker and version 0. The file is 136 bytes long, two older entries but not a multiple of 72.
  std::string older = OldLog({{At(2005, 6, 1, 12), 85, 127.0f, 0, {0, 0, 0}},
                              {At(2005, 6, 1, 13), 11, 126.0f, 0, {0, 0, 0}}});
  auto log = Open(older);
  ASSERT_EQ(korcfg::LogRecordCount(*log), 2);
  int32_t t;
  log_struct rec;
  ASSERT_TRUE(korcfg::ReadLogRecord(*log, 0, &t, &rec));
  EXPECT_EQ(rec.event, 85);
  EXPECT_EQ(rec.version, 0);
  // Eighteen older records fill as many bytes as seventeen current ones.
  older.clear();
  // 18 * 68 and 17 * 72 are both 1224, so the size cannot decide. The second marker would be at
  // byte 76, which here is offset 8 of the second older record and holds its family, 2, so the log
  // is taken as older.
  for (int i = 0; i < 18; ++i) older += OldLog({{At(2005, 6, 1) + i, 85, 1.0f, 0, {0, 0, 0}}});
  EXPECT_EQ(korcfg::LogRecordCount(*Open(older)), 18);
}

TEST_F(LogReaderTest, TornAndEmptyLogs) {
  std::string three = CurrentLog({{1, Record(0)}, {2, Record(10)}, {3, Record(11)}});
  // The stray bytes have the marker's value, so even a tail that resembles a record must not be
  // counted.
  EXPECT_EQ(korcfg::LogRecordCount(*Open(three + std::string(10, '\x55'))), 3);
  // An empty file opens as a log of no records; a null, empty or missing name gives no reader at
  // all.
  auto empty = Open("");
  EXPECT_EQ(korcfg::LogRecordCount(*empty), 0);
  int32_t t;
  log_struct rec;
  EXPECT_FALSE(korcfg::ReadLogRecord(*empty, 0, &t, &rec));
  EXPECT_EQ(korcfg::OpenLogReader(nullptr), nullptr);
  EXPECT_EQ(korcfg::OpenLogReader(""), nullptr);
  EXPECT_EQ(korcfg::OpenLogReader((dir / "missing.rgt").c_str()), nullptr);
}

TEST_F(LogReaderTest, ClosingTouchesNoFile) {
  // Stands for a file that a writer still needs beside the log. Destroying a reader must leave it
  // in place.
  WriteFile(dir / "logevt.rgt.tmp", "trim in progress");
  { auto log = Open(CurrentLog({{1, Record(0)}})); }
  EXPECT_EQ(dir.List(), (std::set<std::string>{"logevt.rgt", "logevt.rgt.tmp"}));
}

TEST_F(LogReaderTest, LegacyFilesAreReadByExtension) {
  const std::string text =
      "  1;;02/03/2008 08:00:00;220\n  9;;02/03/2008 09:00:00;221\n  0;;02/03/2008 10:00:00;222\n";
  for (const char* name : {"antigo.cry", "ANTIGO.CRY", "antigo.Cry"}) {
    auto log = Open(logtest::EncipherLegacy(text), name);
    ASSERT_EQ(korcfg::LogRecordCount(*log), 4) << name;  // a stop is inserted before the start
    int32_t t;
    log_struct rec;
    // Index 1 is the inserted stop, event 2. It takes its time, 09:00, and its voltage, 221, from
    // the line of the start it precedes. Dates are day first, so 02/03 is 2 March.
    ASSERT_TRUE(korcfg::ReadLogRecord(*log, 1, &t, &rec));
    EXPECT_EQ(t, At(2008, 3, 2, 9));
    EXPECT_EQ(rec.event, 2);
    EXPECT_EQ(rec.variaveis.vInput, 221.0f);
  }
  // Not decipherable: an empty log, not a failure to open.
  auto broken = Open("plain text, not enciphered\n", "quebrado.cry");
  EXPECT_EQ(korcfg::LogRecordCount(*broken), 0);
  // The same bytes without the extension are not deciphered.
  EXPECT_EQ(korcfg::LogRecordCount(*Open(logtest::EncipherLegacy(text), "antigo.rgt")),
            static_cast<int>(text.size() / 68));
}

// A day of events: the range counts whole local days.
std::vector<std::pair<int32_t, log_struct>> DayOfEvents() {
  // Event 10 stands at the first and last second of 10 January and one second outside it on either
  // side, so a boundary that is off by one changes the counts.
  return {{At(2024, 1, 9, 23, 59, 59), Record(10)}, {At(2024, 1, 10, 0, 0, 0), Record(10)},
          {At(2024, 1, 10, 12), Record(10)},        {At(2024, 1, 10, 12, 30), Record(11)},
          {At(2024, 1, 10, 23, 59, 59), Record(10)}, {At(2024, 1, 11, 0, 0, 0), Record(10)},
          {At(2024, 1, 11, 1), Record(-1)}};
}

TEST_F(LogReaderTest, CountEventsOverWholeDays) {
  auto log = Open(CurrentLog(DayOfEvents()));
  struct Case {
    int event;
    int32_t from, to;
    int count;
  };
  // Both ends are widened to their whole day before comparing. From 23:00 on the 11th still counts
  // the record at 00:00 that day, and 15:00 to 03:00 on one day is a valid range, while a last day
  // before the first gives 0.
  const Case cases[] = {
      {10, At(2024, 1, 10, 15), At(2024, 1, 10, 3), 3},  // the same day, whatever the times
      {10, At(2024, 1, 9), At(2024, 1, 11), 5},
      {10, At(2024, 1, 11, 23), At(2024, 1, 12), 1},
      {11, At(2024, 1, 10), At(2024, 1, 10), 1},
      {12, At(2024, 1, 1), At(2024, 2, 1), 0},
      {-1, At(2024, 1, 11), At(2024, 1, 11), 1},
      {65535, At(2024, 1, 11), At(2024, 1, 11), 0},  // event is compared as a signed value
      {10, At(2024, 1, 12), At(2024, 1, 9), 0},
      {10, -1, At(2024, 1, 11), 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(korcfg::CountLogEvents(*log, c.event, c.from, c.to), c.count)
        << c.event << " " << c.from << " " << c.to;
  }
}

TEST_F(LogReaderTest, TimeBetweenStartAndEndEvents) {
  const int32_t day = At(2024, 1, 10);
  // Plain arithmetic on seconds, so hours outside the day are allowed: at(-2) is 22:00 the day
  // before and at(30) is 06:00 the day after.
  auto at = [&](int hour, int minute = 0, int second = 0) {
    return day + hour * 3600 + minute * 60 + second;
  };
  struct Case {
    const char* what;
    std::vector<std::pair<int32_t, int16_t>> records;
    int32_t seconds;
  };
  // Event 10 starts an interval, 11 or 12 ends it, and 38 does neither. An interval still open
  // when the range ends is closed at the day's last second or at the last record, whichever is
  // earlier: from 10:00 with the next record a day later it is 86399 - 36000 = 50399, but from
  // 20:00 with a last record at 22:00 it is 7200.
  const Case cases[] = {
      {"start and end inside", {{at(10), 10}, {at(10, 30), 11}}, 1800},
      {"next record after the range", {{at(10), 10}, {at(30), 38}}, 50399},
      {"interval from before the range ends at its first record",
       {{at(-2), 10}, {at(1), 11}}, 0},
      {"interval from before the range counts from its first record",
       {{at(-2), 10}, {at(2), 38}, {at(3), 12}}, 3600},
      {"open to the last record", {{at(20), 10}, {at(22), 38}}, 7200},
      {"open to a last record at the end of the day", {{at(20), 10}, {at(23, 59, 59), 38}}, 14399},
      {"two intervals", {{at(10), 10}, {at(10, 30), 11}, {at(11), 10}, {at(11, 15), 12}}, 2700},
      {"a second start changes nothing", {{at(10), 10}, {at(10, 10), 10}, {at(10, 30), 11}}, 1800},
      {"end without start", {{at(10), 11}, {at(11), 38}}, 0},
      {"interval before the range", {{at(-5), 10}, {at(-4), 11}, {at(5), 38}}, 0},
      {"start the day after the range", {{at(10), 10}, {at(10, 30), 11}, {at(25), 10}}, 1800},
      {"clock set back inside an interval", {{at(12), 10}, {at(11), 11}}, 0},
  };
  const int16_t ends[] = {11, 12};
  for (const Case& c : cases) {
    std::vector<std::pair<int32_t, log_struct>> entries;
    for (const auto& [t, e] : c.records) entries.push_back({t, Record(e)});
    auto log = Open(CurrentLog(entries));
    // The range is passed as 09:00 to 00:01 of the same day, so each case also relies on the
    // widening to whole days.
    EXPECT_EQ(korcfg::TimeLogEvents(*log, 10, ends, 2, day + 3600 * 9, day + 60), c.seconds)
        << c.what;
  }
}

TEST_F(LogReaderTest, NegativeEndCodesNeverMatch) {
  const int32_t day = At(2024, 1, 10);
  auto log = Open(CurrentLog({{day + 36000, Record(10)},
                              {day + 36600, Record(-1)},
                              {day + 37800, Record(11)}}));
  // If -1 matched the record at 36600, the interval would last 600 seconds. It runs on to event 11
  // instead: 37800 - 36000 = 1800.
  const int16_t ends[] = {-1, 11};
  EXPECT_EQ(korcfg::TimeLogEvents(*log, 10, ends, 2, day, day), 1800);
  const int16_t onlyNegative[] = {-1};
  // Without an end the interval stays open to the last record.
  EXPECT_EQ(korcfg::TimeLogEvents(*log, 10, onlyNegative, 1, day, day), 1800);
  // No list or a count of 0 gives 0 at once, in contrast to a list whose codes match nothing,
  // which leaves the interval open.
  EXPECT_EQ(korcfg::TimeLogEvents(*log, 10, nullptr, 2, day, day), 0);
  EXPECT_EQ(korcfg::TimeLogEvents(*log, 10, ends, 0, day, day), 0);
}

}  // namespace
