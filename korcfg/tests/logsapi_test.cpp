// The schedule and log-reader exports, called as every caller calls them: by
// name from korcfg.so opened at run time.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "testfiles.h"
#include "dateutils.h"
#include "korcfgapi.h"
#include "logtest_helper.h"

using logtest::At;
using logtest::CurrentLog;
using logtest::Record;
using korinst::TryReadFile;
using korinst::TempDir;
using korinst::WriteFile;

namespace {

// One pointer for each export, null until SetUp binds it. The tests call through these, so they
// depend on the symbols in the library and not on linking against it.
struct LogsApi {
// The type is taken from the declaration in the header, so a changed signature reaches the tests
// by itself. The :: is needed because the member has the same name as the function, and decltype
// does not evaluate its operand, so the function is not referenced.
#define LOGS_ENTRY(name) decltype(&::name) name = nullptr;
  LOGS_ENTRY(OpenProgList)
  LOGS_ENTRY(CloseProgList)
  LOGS_ENTRY(GetProgListRegCount)
  LOGS_ENTRY(GetProgListRegByIndex)
  LOGS_ENTRY(AddProgListReg)
  LOGS_ENTRY(RemProgListReg)
  LOGS_ENTRY(ClearProgList)
  LOGS_ENTRY(DecodeProgDateTime)
  LOGS_ENTRY(EncodeProgDateTime)
  LOGS_ENTRY(LogReaderOpen)
  LOGS_ENTRY(LogReaderClose)
  LOGS_ENTRY(LogReaderRegCount)
  LOGS_ENTRY(LogReaderReadReg)
  LOGS_ENTRY(LogReaderCountEvents)
  LOGS_ENTRY(LogReaderTimeEvents)
  LOGS_ENTRY(LogReaderTimeEvents2)
#undef LOGS_ENTRY
};

// Loads the library afresh for each test and unloads it afterwards. Lists and readers therefore
// have to be closed within the test, while their code is still mapped.
class LogsApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // RTLD_NOW makes an unresolved reference fail here instead of at some later call, and
    // RTLD_LOCAL keeps the exports out of the global scope, so they are reached through the
    // handle.
    handle_ = ::dlopen(KOR_STAGE_DIR "/korcfg.so", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << ::dlerror();
// Looks the export up by the spelling of its name. The first one missing ends SetUp, and the test
// body is then not run, so no test calls a null pointer.
#define BIND(name)                                                              \
  api.name = reinterpret_cast<decltype(api.name)>(::dlsym(handle_, #name)); \
  ASSERT_NE(api.name, nullptr) << #name;
    BIND(OpenProgList) BIND(CloseProgList) BIND(GetProgListRegCount) BIND(GetProgListRegByIndex)
    BIND(AddProgListReg) BIND(RemProgListReg) BIND(ClearProgList) BIND(DecodeProgDateTime)
    BIND(EncodeProgDateTime) BIND(LogReaderOpen) BIND(LogReaderClose) BIND(LogReaderRegCount)
    BIND(LogReaderReadReg) BIND(LogReaderCountEvents) BIND(LogReaderTimeEvents)
    BIND(LogReaderTimeEvents2)
#undef BIND
  }
  void TearDown() override {
    // TearDown runs even when SetUp has failed, so the handle may be null.
    if (handle_) ::dlclose(handle_);
  }
  LogsApi api;
  TempDir dir;

 private:
  void* handle_ = nullptr;
};

TEST_F(LogsApiTest, NullHandlesAndPointersGiveZero) {
  reg_proglist r = 0;
  int32_t t = 0;
  log_struct rec;
  const int16_t ends[] = {11};
  EXPECT_EQ(api.OpenProgList(nullptr), nullptr);
  EXPECT_EQ(api.CloseProgList(nullptr), 0);
  EXPECT_EQ(api.GetProgListRegCount(nullptr), 0);
  EXPECT_EQ(api.GetProgListRegByIndex(nullptr, 0, &r), 0);
  EXPECT_EQ(api.AddProgListReg(nullptr, &r), 0);
  EXPECT_EQ(api.RemProgListReg(nullptr, &r), 0);
  EXPECT_EQ(api.ClearProgList(nullptr), 0);
  EXPECT_EQ(api.LogReaderOpen(nullptr), nullptr);
  EXPECT_EQ(api.LogReaderOpen(""), nullptr);
  EXPECT_EQ(api.LogReaderOpen((dir / "missing").c_str()), nullptr);
  EXPECT_EQ(api.LogReaderClose(nullptr), 0);
  EXPECT_EQ(api.LogReaderRegCount(nullptr), 0);
  EXPECT_EQ(api.LogReaderReadReg(nullptr, 0, &t, &rec), 0);
  EXPECT_EQ(api.LogReaderCountEvents(nullptr, 10, 0, 0), 0);
  EXPECT_EQ(api.LogReaderTimeEvents(nullptr, 10, 11, 12, 0, 0), 0);
  EXPECT_EQ(api.LogReaderTimeEvents2(nullptr, 10, ends, 1, 0, 0), 0);

  // A schedule may be opened before its file exists, whereas opening a missing log gave null
  // above. With a valid handle, it is now the null entry that is refused.
  void* list = api.OpenProgList((dir / "poweron.rgt").c_str());
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(api.GetProgListRegByIndex(list, 0, nullptr), 0);
  EXPECT_EQ(api.AddProgListReg(list, nullptr), 0);
  EXPECT_EQ(api.RemProgListReg(list, nullptr), 0);
  EXPECT_EQ(api.CloseProgList(list), 1);
}

TEST_F(LogsApiTest, ScheduleEditsStayInMemoryUntilClose) {
  const std::string path = dir / "poweroff.rgt";
  // Read once, so that the values added and the values expected later agree to the second.
  const int32_t now = GetDateTime();
  const int32_t day = 86400;
  void* list = api.OpenProgList(path.c_str());
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(api.GetProgListRegCount(list), 0);
  std::vector<reg_proglist> adds = {now + 3 * day, now - day, now + day, now + 2 * day};
  // The time a day in the past is accepted with 1 but not kept, so four additions leave three
  // entries. A result of 1 is thus no proof that the entry is in the list.
  for (reg_proglist& r : adds) EXPECT_EQ(api.AddProgListReg(list, &r), 1);
  EXPECT_FALSE(TryReadFile(path).has_value());
  ASSERT_EQ(api.GetProgListRegCount(list), 3);
  std::vector<reg_proglist> got;
  reg_proglist r;
  for (int i = 0; api.GetProgListRegByIndex(list, i, &r); ++i) got.push_back(r);
  // Entries come back in ascending order although they were added out of order.
  EXPECT_EQ(got, (std::vector<reg_proglist>{now + day, now + 2 * day, now + 3 * day}));
  EXPECT_EQ(api.GetProgListRegByIndex(list, 3, &r), 0);
  EXPECT_EQ(api.GetProgListRegByIndex(list, -1, &r), 0);
  reg_proglist sameDay = now + 2 * day;
  EXPECT_EQ(api.RemProgListReg(list, &sameDay), 1);
  // Closing is the step that writes the file; until then the edits exist only in the list.
  EXPECT_EQ(api.CloseProgList(list), 1);

  std::string bytes = *TryReadFile(path);
  // The file is just the entries, 4 bytes each with no header, so the two that remain take 8
  // bytes.
  ASSERT_EQ(bytes.size(), 8u);
  int32_t stored[2];
  std::memcpy(stored, bytes.data(), 8);
  EXPECT_EQ(stored[0], now + day);
  EXPECT_EQ(stored[1], now + 3 * day);

  list = api.OpenProgList(path.c_str());
  EXPECT_EQ(api.GetProgListRegCount(list), 2);
  EXPECT_EQ(api.ClearProgList(list), 1);
  EXPECT_EQ(api.CloseProgList(list), 1);
  // Clearing and closing leaves an empty file behind; it is not deleted.
  EXPECT_EQ(*TryReadFile(path), "");
}

TEST_F(LogsApiTest, EmptyScheduleNameRefusesEverything) {
  // An empty name still yields a handle, so the refusal appears only in the later calls, including
  // the close, which returns 0.
  void* list = api.OpenProgList("");
  ASSERT_NE(list, nullptr);
  reg_proglist r = GetDateTime() + 3600;
  EXPECT_EQ(api.AddProgListReg(list, &r), 0);
  EXPECT_EQ(api.GetProgListRegCount(list), 0);
  EXPECT_EQ(api.ClearProgList(list), 0);
  EXPECT_EQ(api.CloseProgList(list), 0);
}

TEST_F(LogsApiTest, ScheduleDatesConvert) {
  // An impossible date gives -1 instead of rolling over into March, while 29 February passes in a
  // leap year.
  EXPECT_EQ(api.EncodeProgDateTime(2023, 2, 31, 10, 0, 0), -1);
  EXPECT_EQ(api.EncodeProgDateTime(2024, 2, 29, 10, 0, 0), At(2024, 2, 29, 10));
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  ASSERT_EQ(api.DecodeProgDateTime(At(2024, 3, 7, 9, 5, 1), &y, &mo, &d, &h, &mi, &s), 1);
  EXPECT_EQ(std::vector<int>({y, mo, d, h, mi, s}), std::vector<int>({2024, 3, 7, 9, 5, 1}));
  // Outputs that the caller does not want may be null.
  EXPECT_EQ(api.DecodeProgDateTime(At(2024, 3, 7), nullptr, &mo, nullptr, nullptr, nullptr,
                                   nullptr),
            1);
  EXPECT_EQ(api.DecodeProgDateTime(-1, &y, &mo, &d, &h, &mi, &s), 0);
}

TEST_F(LogsApiTest, LogReaderServesALoadedLog) {
  const int32_t day = At(2024, 1, 10);
  const std::string path = dir / "logevt.kor";
  WriteFile(path, CurrentLog({{day + 36000, Record(10)},
                              {day + 37800, Record(11)},
                              {day + 40000, Record(10)},
                              {day + 40600, Record(12)}}));
  void* log = api.LogReaderOpen(path.c_str());
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(api.LogReaderRegCount(log), 4);
  int32_t t = 0;
  log_struct rec;
  ASSERT_EQ(api.LogReaderReadReg(log, 1, &t, &rec), 1);
  EXPECT_EQ(t, day + 37800);
  EXPECT_EQ(rec.event, 11);
  EXPECT_EQ(api.LogReaderReadReg(log, 4, &t, &rec), 0);
  EXPECT_EQ(api.LogReaderCountEvents(log, 10, day + 5, day + 5), 2);
  // Two intervals, 36000 to 37800 and 40000 to 40600, one ended by event 11 and the other by 12.
  EXPECT_EQ(api.LogReaderTimeEvents(log, 10, 11, 12, day, day), 1800 + 600);
  // The same sum by another route: -1 stands for no second end code, so the second interval stays
  // open up to the last record, which is also at 40600.
  EXPECT_EQ(api.LogReaderTimeEvents(log, 10, 11, -1, day, day), 1800 + 600);
  const int16_t ends[] = {12};
  // With 12 as the only end, event 11 closes nothing and the second start changes nothing: 40600 -
  // 36000 = 4600.
  EXPECT_EQ(api.LogReaderTimeEvents2(log, 10, ends, 1, day, day), 4600);
  EXPECT_EQ(api.LogReaderClose(log), 1);
}

// A start event the day after the range opened an interval that closed at the
// range's end, before it began: -1801 seconds.
TEST_F(LogsApiTest, StartAfterTheRangeCountsNothing) {
  const int32_t day = At(2024, 1, 10);
  const std::string path = dir / "logevt.kor";
  WriteFile(path, CurrentLog({{day + 36000, Record(10)},
                              {day + 37800, Record(11)},
                              {day + 86400 + 3600, Record(10)}}));
  void* log = api.LogReaderOpen(path.c_str());
  ASSERT_NE(log, nullptr);
  // The late start is at 90000 seconds, past the day's last second, 86399. Closing it there would
  // add -3601 to 1800 and give -1801, so a start beyond the range must open nothing.
  EXPECT_EQ(api.LogReaderTimeEvents(log, 10, 11, -1, day, day), 1800);
  const int16_t ends[] = {11};
  EXPECT_EQ(api.LogReaderTimeEvents2(log, 10, ends, 1, day, day + 3600), 1800);
  EXPECT_EQ(api.LogReaderClose(log), 1);
}

}  // namespace
