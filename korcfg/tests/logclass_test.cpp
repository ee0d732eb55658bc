/*
 * Checks the binary record log and the text log by driving them against files in a temporary
 * directory and comparing the bytes left behind. Log images are made in memory as 72-byte entries,
 * a 4-byte time followed by a 68-byte record, so the size argument 68 in the calls leaves the time
 * out. Tests seed the file with such an image, write through the log object, then read the file
 * back raw or through the reader functions. Records carry their sequence number as the event, so a
 * lost or reordered entry shows as a wrong number.
 */
#include "logclass.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "testfiles.h"
#include "dateutils.h"
#include "korcfgapi.h"
#include "logreader.h"
#include "logtest_helper.h"

using korinst::TryReadFile;
using korinst::TempDir;
using korinst::WriteFile;

namespace {

// A monitor-server record whose event field carries a sequence number.
log_struct Record(int n) {
  // Zeroed as a whole first, because tests compare entire entries byte for byte and leftover stack
  // contents would make equal records differ. Record(3) has event 3 and vInput 1.5.
  log_struct r;
  std::memset(&r, 0, sizeof r);
  r.marker = LOG_STRUCT_MARKER;
  r.version = LOG_STRUCT_VERSION;
  r.event = static_cast<int16_t>(n);
  r.variaveis.vInput = static_cast<float>(n) / 2;
  return r;
}

// An RgtLogFile of count 72-byte entries numbered first, first+1, ...
std::string LogBytes(int first, int count) {
  std::string out;
  for (int n = first; n < first + count; ++n) {
    // The time is tied to the number, so a test that writes record n with time 1000 + n can
    // compare the whole file with LogBytes. Entry 4 has time 1004.
    newlog_struct e{1000 + n, Record(n)};
    out.append(reinterpret_cast<const char*>(&e), sizeof e);
  }
  return out;
}

// Copies the entry out rather than casting into the string, whose bytes need not be aligned for
// the struct. There is no bounds check: callers assert the size of the log first.
int EventAt(const std::string& bytes, int index) {
  newlog_struct e;
  std::memcpy(&e, bytes.data() + index * sizeof e, sizeof e);
  return e.log.event;
}

// Member order matters: path is built from dir, and log is destroyed before the directory is.
// SetUp only names the file; it does not exist until a test or the log writes it.
class LogClassTest : public ::testing::Test {
 protected:
  void SetUp() override { log.SetFile(path.c_str()); }
  TempDir dir;
  std::string path = dir / "logevt.rgt";
  LogClass log;
};

TEST_F(LogClassTest, KeepsTheNewestRecordsInOrder) {
  // One more than the 1024 records kept when no maximum is set, so record 1 is dropped and index i
  // holds event i + 2.
  for (int n = 1; n <= 1025; ++n) {
    log_struct r = Record(n);
    ASSERT_TRUE(log.WriteReg(2000 + n, &r, sizeof r)) << n;
  }
  std::string bytes = *TryReadFile(path);
  ASSERT_EQ(bytes.size(), 1024u * 72);
  EXPECT_EQ(log.GetFileRegCount(68), 1024);
  for (int i = 0; i < 1024; ++i) ASSERT_EQ(EventAt(bytes, i), i + 2) << i;
  // Stored entry: little-endian date-time, then the record with its marker at byte 4.
  for (int i : {0, 1, 1023}) {
    const unsigned char* e = reinterpret_cast<const unsigned char*>(bytes.data()) + 72 * i;
    const uint32_t t = 2000 + i + 2;
    // Put together byte by byte so that the stored order itself is checked, whatever the host's
    // order. The top byte is widened to unsigned before the shift, since shifting it as an int
    // could reach the sign bit.
    EXPECT_EQ(e[0] | e[1] << 8 | e[2] << 16 | static_cast<uint32_t>(e[3]) << 24, t);
    EXPECT_EQ(e[4], 0x55);
    EXPECT_EQ(e[5], 2);
  }
  // Nothing is left beside the log.
  EXPECT_EQ(dir.List(), std::set<std::string>{"logevt.rgt"});
}

TEST_F(LogClassTest, TornLastRecordIsCutBackNotTheWholeLog) {
  // A log of whole entries followed by stray bytes, fewer than one entry. For {3, 71} the file has
  // 287 bytes and still counts as 3 records; the next write drops the 71 bytes and leaves 4 * 72 =
  // 288.
  struct Case {
    int records;
    int stray;
  };
  for (const Case c : {Case{0, 5}, Case{1, 1}, Case{3, 71}, Case{10, 40}}) {
    WriteFile(path, LogBytes(1, c.records) + std::string(c.stray, '\x7f'));
    EXPECT_EQ(log.GetFileRegCount(68), c.records);
    log_struct r = Record(99);
    ASSERT_TRUE(log.WriteReg(5000, &r, sizeof r));
    std::string bytes = *TryReadFile(path);
    ASSERT_EQ(bytes.size(), 72u * (c.records + 1)) << c.records << "+" << c.stray;
    EXPECT_EQ(bytes.substr(0, 72u * c.records), LogBytes(1, c.records));
    EXPECT_EQ(EventAt(bytes, c.records), 99);
  }
}

// A log of the older 64-byte form (three records, 204 bytes) is converted
// when the monitor goes on writing it, one record or several at a time: every
// record stays readable, in order, and readers see the same records.
TEST_F(LogClassTest, OlderLogIsConvertedByTheNextWrite) {
  // Each older record has a different single state bit, 1, 2 and 4, so the check of 1u << n below
  // catches records that change places during conversion.
  const std::string older = logtest::OldLog({{100, 10, 127.0f, 0x01, {0x01, 0, 0}},
                                             {101, 11, 126.0f, 0, {0x02, 0, 0}},
                                             {102, 12, 125.0f, 0, {0x04, 0, 0}}});
  ASSERT_EQ(older.size(), 204u);
  struct Case {
    const char* what;
    int added;
    uint32_t maxLines;
  } cases[] = {{"one record", 1, 1024}, {"a batch", 3, 1024}, {"a batch over the limit", 3, 4}};
  // The file is put back to the older form for each case, but the log object is shared, so the
  // maximum has to be set each time. In the last case 3 + 3 records meet a limit of 4: two are
  // dropped, and index 0 is the older record with time 102.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(path, older);
    log.SetMaxLines(c.maxLines);
    // Dividing 204 bytes by 72 would give 2. The count of 3 shows that the older form is
    // recognised although the caller passes the current record size.
    EXPECT_EQ(log.GetFileRegCount(68), 3);
    std::vector<int32_t> times;
    std::vector<log_struct> records;
    for (int i = 0; i < c.added; ++i) {
      times.push_back(200 + i);
      records.push_back(Record(40 + i));
    }
    if (c.added == 1) {
      ASSERT_TRUE(log.WriteReg(times[0], &records[0], 68));
    } else {
      ASSERT_TRUE(log.WriteRegs(times.data(), records.data(), c.added, 68));
    }
    const std::string bytes = *TryReadFile(path);
    const int total = std::min<int>(3 + c.added, static_cast<int>(c.maxLines));
    ASSERT_EQ(bytes.size(), 72u * total);
    auto reader = korcfg::OpenLogReader(path.c_str());
    ASSERT_EQ(korcfg::LogRecordCount(*reader), total);
    const int dropped = 3 + c.added - total;
    for (int i = 0; i < total; ++i) {
      const int n = i + dropped;  // 0..2 older, then the new ones
      int32_t t = 0;
      log_struct r;
      ASSERT_TRUE(korcfg::ReadLogRecord(*reader, i, &t, &r)) << i;
      EXPECT_EQ(r.marker, 0x55);
      if (n < 3) {
        EXPECT_EQ(t, 100 + n);
        EXPECT_EQ(r.event, 10 + n);
        EXPECT_EQ(r.version, 0);
        EXPECT_EQ(r.variaveis.vInput, 127.0f - n);
        // The bit set in the older three-byte state has to arrive at the same position in the
        // current field.
        EXPECT_EQ(NBBits(nb_estado_flags(r.estado)), 1u << n);
      } else {
        EXPECT_EQ(t, 200 + n - 3);
        EXPECT_EQ(r.event, 40 + n - 3);
        EXPECT_EQ(r.version, 2);
      }
      // The monitor's own reading of its log agrees.
      log_struct own;
      int32_t ownTime = 0;
      ASSERT_TRUE(log.ReadFileReg(i, &ownTime, &own, 68));
      EXPECT_EQ(std::memcmp(&own, &r, sizeof r), 0) << i;
    }
  }
}

TEST_F(LogClassTest, BatchAppendsAndTrimsInOneReplacement) {
  // Ten records and 4 stray bytes, then five more with a maximum of 12: the tail goes, 15 records
  // are reduced by 3, and numbers 4 to 15 remain.
  WriteFile(path, LogBytes(1, 10) + "torn");
  log.SetMaxLines(12);
  std::vector<int32_t> times;
  std::vector<log_struct> records;
  for (int n = 11; n <= 15; ++n) {
    times.push_back(1000 + n);
    records.push_back(Record(n));
  }
  ASSERT_TRUE(log.WriteRegs(times.data(), records.data(), 5, 68));
  EXPECT_EQ(*TryReadFile(path), LogBytes(4, 12));
  EXPECT_EQ(dir.List(), std::set<std::string>{"logevt.rgt"});
  // A missing log starts afresh; nothing to add still rewrites nothing wrong.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  // Only the first two of the five prepared records are passed, so the new log holds 11 and 12.
  ASSERT_TRUE(log.WriteRegs(times.data(), records.data(), 2, 68));
  EXPECT_EQ(*TryReadFile(path), LogBytes(11, 2));
  EXPECT_FALSE(LogClass().WriteRegs(times.data(), records.data(), 2, 68));
}

TEST_F(LogClassTest, NewMaximumAppliesAtTheNextWrite) {
  WriteFile(path, LogBytes(1, 100));
  log.SetMaxLines(10);
  // Setting the maximum leaves the file alone, so all 100 records are still counted. The write
  // then makes 101 and keeps the last ten, 92 to 101.
  EXPECT_EQ(log.GetFileRegCount(68), 100);
  log_struct r = Record(101);
  ASSERT_TRUE(log.WriteReg(9999, &r, sizeof r));
  std::string bytes = *TryReadFile(path);
  ASSERT_EQ(bytes.size(), 720u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(EventAt(bytes, i), 92 + i);
}

TEST_F(LogClassTest, LimitFileTrimsAndKeepsTheFileMode) {
  WriteFile(path, LogBytes(1, 50) + "xy");
  // Set before the trim, so that a rewrite into a fresh file that did not carry the permissions
  // over would be noticed.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  log.SetMaxLines(20);
  log.LimitFile(68);
  std::string bytes = *TryReadFile(path);
  EXPECT_EQ(bytes, LogBytes(31, 20));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // Under the limit nothing changes.
  log.LimitFile(68);
  EXPECT_EQ(*TryReadFile(path), bytes);
}

TEST_F(LogClassTest, ReadsRecordsFromFileAndFromMemory) {
  WriteFile(path, LogBytes(1, 3));
  int32_t t = 0;
  log_struct r;
  ASSERT_TRUE(log.ReadFileReg(2, &t, &r, 68));
  EXPECT_EQ(t, 1003);
  EXPECT_EQ(r.event, 3);
  EXPECT_FALSE(log.ReadFileReg(3, &t, &r, 68));
  // Reading from the file needs a place for the time. ReadReg, which serves the loaded copy,
  // accepts null for either output, as the calls below show.
  EXPECT_FALSE(log.ReadFileReg(0, nullptr, &r, 68));

  EXPECT_FALSE(log.ReadReg(0, &t, &r, 68));  // nothing loaded yet
  ASSERT_EQ(log.LoadFile(68), 3);
  EXPECT_EQ(log.GetLogRegSize(), 68u);
  EXPECT_EQ(log.GetRegCount(68), 3);
  t = 0;
  ASSERT_TRUE(log.ReadReg(1, &t, nullptr, 68));
  EXPECT_EQ(t, 1002);
  ASSERT_TRUE(log.ReadReg(0, nullptr, &r, 68));
  EXPECT_EQ(r.event, 1);
  EXPECT_FALSE(log.ReadReg(3, &t, &r, 68));

  // A second load replaces the first; a snapshot ignores later writes.
  WriteFile(path, LogBytes(7, 2));
  ASSERT_EQ(log.LoadFile(68), 2);
  ASSERT_TRUE(log.ReadReg(1, &t, &r, 68));
  EXPECT_EQ(r.event, 8);
  log.UnloadFile();
  EXPECT_EQ(log.GetRegCount(68), 0);
}

TEST_F(LogClassTest, EmptyOrMissingLogsLoadNothing) {
  // A result of 0 does not tell a missing log from an empty one.
  EXPECT_EQ(log.LoadFile(68), 0);  // missing
  WriteFile(path, "");
  EXPECT_EQ(log.LoadFile(68), 0);
  EXPECT_EQ(log.GetFileRegCount(68), 0);
}

TEST_F(LogClassTest, SetBufferServesRecordsFromMemory) {
  std::string bytes = LogBytes(4, 2);
  EXPECT_FALSE(log.SetBuffer(nullptr, 10));
  EXPECT_FALSE(log.SetBuffer(bytes.data(), 0));
  // The size is in bytes, not records: 144 here, which gives two.
  ASSERT_TRUE(log.SetBuffer(bytes.data(), static_cast<uint32_t>(bytes.size())));
  EXPECT_EQ(log.GetRegCount(68), 2);
  int32_t t;
  log_struct r;
  ASSERT_TRUE(log.ReadReg(1, &t, &r, 68));
  EXPECT_EQ(t, 1005);
  EXPECT_EQ(r.event, 5);
  log.SetFile(path.c_str());  // a new file unloads
  EXPECT_EQ(log.GetRegCount(68), 0);
}

TEST_F(LogClassTest, ClearFileEmptiesOrCreates) {
  // With no file yet, clearing succeeds and leaves one of zero bytes.
  EXPECT_TRUE(log.ClearFile());
  EXPECT_EQ(*TryReadFile(path), "");
  WriteFile(path, LogBytes(1, 4));
  EXPECT_TRUE(log.ClearFile());
  EXPECT_EQ(*TryReadFile(path), "");
}

// Uses no fixture, because its SetUp would give the log a file name.
TEST(LogClass, WithoutAFileEverythingFails) {
  LogClass log;
  log_struct r = Record(1);
  int32_t t;
  EXPECT_FALSE(log.WriteReg(1, &r, sizeof r));
  EXPECT_FALSE(log.WriteReg(&r, sizeof r));
  EXPECT_EQ(log.GetFileRegCount(68), 0);
  EXPECT_FALSE(log.ReadFileReg(0, &t, &r, 68));
  EXPECT_EQ(log.LoadFile(68), 0);
  EXPECT_FALSE(log.ClearFile());
}

TEST(LogClass, CurrentTimeStampsTheRecord) {
  TempDir dir;
  LogClass log;
  log.SetFile((dir / "log.rgt").c_str());
  // The clock may tick during the write, so the stored time is checked to lie between two readings
  // instead of against one value.
  const int32_t before = GetDateTime();
  log_struct r = Record(1);
  ASSERT_TRUE(log.WriteReg(&r, sizeof r));
  int32_t t = 0;
  ASSERT_TRUE(log.ReadFileReg(0, &t, &r, 68));
  EXPECT_GE(t, before);
  EXPECT_LE(t, GetDateTime());
}

TEST(TextLogClass, LineCarriesDateTimeTickAndText) {
  TempDir dir;
  std::string path = dir / "pwrsrv.log";
  TextLogClass log(path.c_str());
  const int32_t t = EncodeDateTime(2024, 3, 7, 9, 5, 1);
  ASSERT_TRUE(log.WriteLine(t, "Monitoramento iniciado"));
  ASSERT_TRUE(log.WriteLine(t, std::string("segunda linha")));
  std::string text = *TryReadFile(path);
  const std::string prefix = "07/03/2024 09:05:01 ";
  ASSERT_EQ(text.compare(0, prefix.size(), prefix), 0) << text;
  // The search starts after the prefix because the date and time contain a blank themselves. What
  // lies between the two positions is the tick, checked only for being digits since its value
  // varies.
  size_t blank = text.find(' ', prefix.size());
  ASSERT_NE(blank, std::string::npos);
  const std::string tick = text.substr(prefix.size(), blank - prefix.size());
  EXPECT_FALSE(tick.empty());
  EXPECT_EQ(tick.find_first_not_of("0123456789"), std::string::npos) << tick;
  // Starts at the blank itself, so the expected text has a leading space.
  EXPECT_EQ(text.substr(blank, text.find('\n') - blank), " Monitoramento iniciado");
  // Appended, one line each.
  EXPECT_NE(text.find("\n07/03/2024 09:05:01 "), std::string::npos);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);

  ASSERT_TRUE(log.ClearFile());
  EXPECT_EQ(*TryReadFile(path), "");
}

TEST(TextLogClass, RecordOperationsSeeNoFile) {
  TempDir dir;
  std::string path = dir / "tcpipsrv.log";
  TextLogClass log;
  EXPECT_FALSE(log.WriteLine("no file yet"));
  EXPECT_FALSE(log.ClearFile());
  log.SetFile(path.c_str());
  ASSERT_TRUE(log.WriteLine("linha"));
  log_struct r = Record(1);
  // A text log refuses records even with a file set, which keeps binary entries out of its lines.
  EXPECT_FALSE(log.WriteReg(1, &r, sizeof r));
  EXPECT_EQ(log.GetFileRegCount(68), 0);
  EXPECT_EQ(dir.List(), std::set<std::string>{"tcpipsrv.log"});
}

}  // namespace
