/*
 * Checks ProgList, a schedule of date-times stored in a file as bare 4-byte values, through its
 * return codes, its entries in memory and the bytes on disk. The fixture tests run on a temporary
 * directory with the time taken from gNow, which they may move while a list is open. They seed the
 * file with Bytes, open a list on it, change it and read the file back. When the file changes
 * depends on the mode: an uncached list writes with the change itself, a cached one at FlushCache.
 */
#include "proglist.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testfiles.h"
#include "dateutils.h"

using korinst::TryReadFile;
using korinst::TempDir;
using korinst::WriteFile;

namespace {

// The schedule's clock: 2024-05-10 12:00:00 local.
int32_t gNow = 0;
int32_t FakeNow() { return gNow; }

// Offsets count from 10 May 2024 in whole days: At(-1, 9) is 9 May 09:00 and At(3, 0) is 13 May
// 00:00.
int32_t At(int dayOffset, int hour, int minute = 0, int second = 0) {
  return EncodeDateTime(2024, 5, 10, hour, minute, second) + dayOffset * 86400;
}

std::string Bytes(const std::vector<int32_t>& values) {
  std::string out;
  for (int32_t v : values) {
    // Low byte first, so 0x01020304 becomes 04 03 02 01. The unsigned cast keeps the shift well
    // defined for negative values.
    for (int i = 0; i < 4; ++i) out += static_cast<char>(static_cast<uint32_t>(v) >> (8 * i));
  }
  return out;
}

class ProgListTest : public ::testing::Test {
 protected:
  void SetUp() override { gNow = At(0, 12); }
  // A list on the test file, read with the fake clock in force.
  std::unique_ptr<ProgList> Open(bool cached = false) {
    auto list = std::make_unique<ProgList>();
    list->SetClock(FakeNow);
    list->SetCached(cached);
    EXPECT_EQ(list->SetFile(path.c_str()), 1);
    return list;
  }
  std::vector<int32_t> Entries(ProgList& list) {
    std::vector<int32_t> out;
    reg_proglist r;
    // Walks up to the first index that is refused. Reading by index does not drop past entries, so
    // the result shows the list as it stands.
    for (int i = 0; list.GetRegByIndex(i, &r); ++i) out.push_back(r);
    return out;
  }
  TempDir dir;
  std::string path = dir / "poweron.rgt";
};

TEST_F(ProgListTest, ReadsSortedWithoutPastEntriesAndWritesThemBack) {
  WriteFile(path, Bytes({At(1, 10), At(-1, 9), At(1, 8)}));
  {
    auto list = Open();
    EXPECT_EQ(Entries(*list), (std::vector<int32_t>{At(1, 8), At(1, 10)}));
    EXPECT_EQ(list->GetRegCount(), 2);
  }  // the destructor writes the list back
  EXPECT_EQ(*TryReadFile(path), Bytes({At(1, 8), At(1, 10)}));
}

TEST_F(ProgListTest, RemovesOneEntryOfTheSameDay) {
  WriteFile(path, Bytes({At(1, 10), At(-1, 9), At(1, 8)}));
  auto list = Open();
  // RemReg matches by day, not by time: 23:59:59 takes out the 08:00 entry, the first of that day
  // in sorted order, and 10:00 stays.
  reg_proglist late = At(1, 23, 59, 59);
  EXPECT_EQ(list->RemReg(&late), 1);
  EXPECT_EQ(Entries(*list), std::vector<int32_t>{At(1, 10)});
  EXPECT_EQ(*TryReadFile(path), Bytes({At(1, 10)}));  // not cached: written at once

  reg_proglist other = At(5, 8);
  EXPECT_EQ(list->RemReg(&other), 1);  // nothing matched: still the rewrite's result
  EXPECT_EQ(Entries(*list), std::vector<int32_t>{At(1, 10)});
  EXPECT_EQ(list->RemReg(nullptr), 0);
}

TEST_F(ProgListTest, PastEntriesAreAcceptedAndDroppedAtTheNextRefresh) {
  auto list = Open(true);
  reg_proglist past = At(-2, 7);
  reg_proglist future = At(3, 7);
  EXPECT_EQ(list->AddReg(&future), 1);
  EXPECT_EQ(list->AddReg(&past), 1);
  EXPECT_EQ(Entries(*list), (std::vector<int32_t>{At(3, 7), At(-2, 7)}));  // as appended
  // The count triggers the refresh that drops the past entry, so the order of these checks
  // matters.
  EXPECT_EQ(list->GetRegCount(), 1);
  EXPECT_EQ(Entries(*list), std::vector<int32_t>{At(3, 7)});
}

TEST_F(ProgListTest, NextEntryIsStrictlyLaterThanNow) {
  WriteFile(path, Bytes({gNow, At(0, 12, 0, 1), At(2, 0)}));
  auto list = Open();
  EXPECT_EQ(list->GetRegCount(), 3);  // an entry at this very second is kept...
  reg_proglist next = 0;
  ASSERT_EQ(list->GetNextReg(&next), 1);
  EXPECT_EQ(next, At(0, 12, 0, 1));  // ...but is not the next one
  gNow = At(3, 0);
  EXPECT_EQ(list->GetNextReg(&next), 0);  // every entry in the past
}

TEST_F(ProgListTest, StrayBytesAtTheEndAreIgnored) {
  WriteFile(path, Bytes({At(1, 1), At(2, 2)}) + "\x01");
  auto list = Open();
  EXPECT_EQ(Entries(*list), (std::vector<int32_t>{At(1, 1), At(2, 2)}));
}

TEST_F(ProgListTest, CachedChangesWaitForTheFlush) {
  WriteFile(path, Bytes({At(1, 1)}));
  auto list = Open(true);
  reg_proglist r = At(4, 4);
  // Add, clear and add again leave one entry in memory, while the file still holds the old one.
  ASSERT_EQ(list->AddReg(&r), 1);
  ASSERT_EQ(list->ClearList(), 1);
  ASSERT_EQ(list->AddReg(&r), 1);
  EXPECT_EQ(*TryReadFile(path), Bytes({At(1, 1)}));
  EXPECT_EQ(list->FlushCache(), 1);
  EXPECT_EQ(*TryReadFile(path), Bytes({At(4, 4)}));
  // No working file may remain beside the schedule.
  EXPECT_EQ(dir.List(), std::set<std::string>{"poweron.rgt"});
}

TEST_F(ProgListTest, MissingFileIsAnEmptyScheduleCreatedAtTheFirstWrite) {
  auto list = Open();
  EXPECT_EQ(list->GetRegCount(), 0);
  reg_proglist r = At(1, 6);
  EXPECT_EQ(list->AddReg(&r), 1);
  EXPECT_EQ(*TryReadFile(path), Bytes({At(1, 6)}));
}

TEST_F(ProgListTest, FailedWriteReportsZero) {
  // The schedule's name is taken by a directory: nothing can replace it.
  std::string blocked = dir / "poweroff.rgt";
  ASSERT_EQ(::mkdir(blocked.c_str(), 0755), 0);
  ProgList list;
  list.SetClock(FakeNow);
  list.SetFile(blocked.c_str());
  reg_proglist r = At(1, 6);
  EXPECT_EQ(list.AddReg(&r), 0);
  EXPECT_EQ(list.WriteToFile(), 0);
}

TEST(ProgList, WithoutAFileEverythingReportsZero) {
  ProgList list;
  // An hour ahead of the real clock, so the zeros below cannot come from the entry being past.
  reg_proglist r = GetDateTime() + 3600;
  EXPECT_EQ(list.SetFile(nullptr), 0);
  EXPECT_EQ(list.GetRegCount(), 0);
  EXPECT_EQ(list.AddReg(&r), 0);
  EXPECT_EQ(list.RemReg(&r), 0);
  EXPECT_EQ(list.ClearList(), 0);
  EXPECT_EQ(list.WriteToFile(), 0);
  EXPECT_EQ(list.GetNextReg(&r), 0);
  EXPECT_FALSE(list.ReadFromFile());
  EXPECT_EQ(list.GetRegByIndex(-1, &r), 0);
}

}  // namespace
