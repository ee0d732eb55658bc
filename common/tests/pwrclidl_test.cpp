// Client library binding, against fake client libraries built with the tests:
// one with every export, one without the two that localcli lacks, one without a
// required export.
#include "pwrclidl.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace {

// Builds the path of one fake library. KOR_PWRCLI_FIXTURES is a string literal from the build, so
// "full" gives that directory plus "/pwrclifake_full.so". The tests also pass "absent", which must
// stay without a file, since one case relies on its load failing.
std::string Fixture(const char* variant) {
  return std::string(KOR_PWRCLI_FIXTURES) + "/pwrclifake_" + variant + ".so";
}

// The start calls return a pointer, in which the fakes carry a small integer: position 3 comes
// back as address 3. The value is only converted, never dereferenced.
uintptr_t AsNumber(void* p) { return reinterpret_cast<uintptr_t>(p); }

// Calls every bound entry and returns, per position 1..33, what the export
// answered (its own position when bound to the right symbol), 0 for an empty entry.
std::vector<int> CallEach(PwrCliDL& dl) {
  std::vector<int> got;
  // An empty entry converts to false, so its lambda is never run and no null function pointer is
  // called. The cast to int brings the pointer-sized and int answers into one vector.
  auto push = [&](bool bound, auto call) { got.push_back(bound ? static_cast<int>(call()) : 0); };
  // The order of these pushes is the numbering: the first push must reach the export that answers
  // 1, the last the one that answers 33. An entry added or moved here has to change in the fake
  // and in Positions too.
  push(dl.CliStart, [&] { return AsNumber(dl.CliStart()); });
  push(dl.CliStart1, [&] { return AsNumber(dl.CliStart1(nullptr, nullptr)); });
  // The arguments from here on only satisfy the signatures. The fakes ignore them, which is what
  // makes null handles and null output pointers usable here.
  push(dl.CliStart2, [&] { return AsNumber(dl.CliStart2("127.0.0.1", 4375, "x")); });
  push(dl.CliStop, [&] { return dl.CliStop(nullptr); });
  push(dl.GetServerCount, [&] { return dl.GetServerCount(nullptr); });
  push(dl.GetServerInfoByIndex,
       [&] { return dl.GetServerInfoByIndex(nullptr, 0, nullptr, nullptr, nullptr, nullptr); });
  push(dl.GetServerInfoByIndex2, [&] { return dl.GetServerInfoByIndex2(nullptr, 0, nullptr); });
  push(dl.GetServerInfoByIndex3,
       [&] { return dl.GetServerInfoByIndex3(nullptr, 0, nullptr, nullptr, nullptr); });
  push(dl.GetServerIndexById, [&] { return dl.GetServerIndexById(nullptr, 0); });
  push(dl.PWRSrvRestart, [&] { return dl.PWRSrvRestart(nullptr, 0); });
  push(dl.PWRSrvGetState, [&] {
    return dl.PWRSrvGetState(nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr);
  });
  push(dl.PWRSrvGetSetFlags, [&] { return dl.PWRSrvGetSetFlags(nullptr, 0, nullptr, nullptr); });
  push(dl.PWRSrvGetResetFlags, [&] { return dl.PWRSrvGetResetFlags(nullptr, 0, nullptr, nullptr); });
  push(dl.PWRSrvUpdateFlags, [&] { return dl.PWRSrvUpdateFlags(nullptr, 0); });
  push(dl.PWRSrvSetUpsVar, [&] { return dl.PWRSrvSetUpsVar(nullptr, 0, 1, 0); });
  push(dl.PWRSrvSetLimitTimerManual, [&] { return dl.PWRSrvSetLimitTimerManual(nullptr, 0); });
  push(dl.PWRSrvCancelLimitTimer, [&] { return dl.PWRSrvCancelLimitTimer(nullptr, 0); });
  push(dl.PWRSrvClearLog, [&] { return dl.PWRSrvClearLog(nullptr, 0); });
  // This entry answers with text, so "19" is parsed to 19 to fit the vector.
  push(dl.PWRSrvGetVersion, [&] { return std::stoi(dl.PWRSrvGetVersion(nullptr, 0)); });
  push(dl.PWRSrvGetVersionInfo, [&] { return dl.PWRSrvGetVersionInfo(nullptr, 0, nullptr); });
  push(dl.PWRSrvParseStateFlags, [&] { return dl.PWRSrvParseStateFlags(nullptr, 0, nullptr, nullptr); });
  push(dl.PWRSrvDischargeBattery, [&] { return dl.PWRSrvDischargeBattery(nullptr, 0); });
  push(dl.PWRSrvChangeAutonomy, [&] { return dl.PWRSrvChangeAutonomy(nullptr, 0, 1); });
  push(dl.FileDownload, [&] { return dl.FileDownload(nullptr, 0, "a", "b", nullptr); });
  push(dl.FileUpload, [&] { return dl.FileUpload(nullptr, 0, "a", "b", nullptr); });
  push(dl.FileCancelDownload, [&] { return dl.FileCancelDownload(nullptr, 0, 1); });
  push(dl.FileCancelUpload, [&] { return dl.FileCancelUpload(nullptr, 0, 1); });
  push(dl.FileDownloadProgress, [&] {
    return dl.FileDownloadProgress(nullptr, 0, 1, nullptr, nullptr, nullptr, nullptr);
  });
  push(dl.FileUploadProgress, [&] {
    return dl.FileUploadProgress(nullptr, 0, 1, nullptr, nullptr, nullptr, nullptr);
  });
  push(dl.ParseUPSState, [&] { return dl.ParseUPSState(nullptr, nullptr, nullptr, nullptr); });
  push(dl.TakeClientNotes, [&] { return dl.TakeClientNotes(nullptr, 0); });
  push(dl.PWRSrvGetAnsweredState, [&] {
    return dl.PWRSrvGetAnsweredState(nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr);
  });
  push(dl.PWRSrvGetReplyAge, [&] { return dl.PWRSrvGetReplyAge(nullptr, 0, nullptr); });
  return got;
}

// Builds the vector that CallEach should return. The missing positions count from 1 and must lie
// within 1..33, because each is used as an index without a check.
std::vector<int> Positions(std::initializer_list<int> missing) {
  std::vector<int> want;
  for (int i = 1; i <= 33; ++i) want.push_back(i);
  // Position 22 is at index 21, hence the minus one; 0 is what CallEach records for an empty
  // entry.
  for (int m : missing) want[m - 1] = 0;
  return want;
}

TEST(PwrCliDL, StartsWithAnEmptyTable) {
  PwrCliDL dl;
  EXPECT_EQ(dl.BoundCount(), 0);
  EXPECT_FALSE(dl.IsLoaded());
}

TEST(PwrCliDL, FullLibraryBindsEveryExportToItsOwnName) {
  PwrCliDL dl;
  ASSERT_TRUE(dl.Load(Fixture("full"))) << dl.GetLastErrorStr();
  EXPECT_EQ(dl.BoundCount(), 33);
  // The count alone would still be 33 if two entries had each other's symbols. Comparing the
  // answers catches that, since the two positions would come back swapped.
  EXPECT_EQ(CallEach(dl), Positions({}));
}

TEST(PwrCliDL, InProcessLibraryBindsWithDischargeAutonomyNotesAndAnsweredStateEmpty) {
  PwrCliDL dl;
  ASSERT_TRUE(dl.Load(Fixture("local")));
  EXPECT_EQ(dl.GetLastErrorStr(), "") << "the five optional exports missing are no error of the load";
  // 33 entries less the five optional ones checked below.
  EXPECT_EQ(dl.BoundCount(), 28);
  EXPECT_EQ(dl.PWRSrvDischargeBattery, nullptr);
  EXPECT_EQ(dl.PWRSrvChangeAutonomy, nullptr);
  EXPECT_EQ(dl.TakeClientNotes, nullptr);
  EXPECT_EQ(dl.PWRSrvGetAnsweredState, nullptr);
  EXPECT_EQ(dl.PWRSrvGetReplyAge, nullptr);
  // The same five entries by position, which also shows that the 28 others still reach their own
  // exports and have not shifted.
  EXPECT_EQ(CallEach(dl), Positions({22, 23, 31, 32, 33}));
}

TEST(PwrCliDL, LibraryWithoutARequiredExportIsRefusedWithAnEmptyTable) {
  PwrCliDL dl;
  EXPECT_FALSE(dl.Load(Fixture("nostop")));
  // The load is all or nothing: one required export missing leaves no entry bound, although the
  // library has others that could be.
  EXPECT_EQ(dl.BoundCount(), 0);
  // The error text has to name the export that was not found.
  EXPECT_NE(dl.GetLastErrorStr().find("CliStop"), std::string::npos);
  // After a failed load, the next one that succeeds starts without an error.
  ASSERT_TRUE(dl.Load(Fixture("local")));
  EXPECT_EQ(dl.GetLastErrorStr(), "");
  EXPECT_TRUE(dl.Unload());
  EXPECT_FALSE(dl.IsLoaded());
}

TEST(PwrCliDL, MissingFileLeavesTheTableEmpty) {
  PwrCliDL dl;
  EXPECT_FALSE(dl.Load(Fixture("absent")));
  EXPECT_FALSE(dl.IsLoaded());
  EXPECT_EQ(dl.BoundCount(), 0);
}

TEST(PwrCliDL, UnloadEmptiesTheTable) {
  PwrCliDL dl;
  ASSERT_TRUE(dl.Load(Fixture("full")));
  EXPECT_TRUE(dl.Unload());
  // Entries kept past the unload would point into code that may no longer be mapped.
  EXPECT_EQ(dl.BoundCount(), 0);
  // A new load replaces the table with the new library's exports.
  ASSERT_TRUE(dl.Load(Fixture("local")));
  // 28 and not 33 shows that no entry of the full library survived into the new table.
  EXPECT_EQ(dl.BoundCount(), 28);
}

TEST(PwrCliDL, CopyCallsIntoTheSourceLibraryWithoutOwningIt) {
  PwrCliDL source;
  ASSERT_TRUE(source.Load(Fixture("full")));
  PwrCliDL copy;
  copy = source;
  // Assignment copies the table but not the ownership, so the copy counts 33 bound entries and
  // still reports no library loaded. Its entries point into the source's library, so the source
  // has to stay loaded while the copy is called.
  EXPECT_FALSE(copy.IsLoaded());
  EXPECT_EQ(copy.BoundCount(), 33);
  EXPECT_EQ(CallEach(copy), Positions({}));

  // Through the base class, as a holder of any binding would assign it.
  PwrCliDL viaBase;
  // The casts select the assignment of DLClass instead of that of PwrCliDL. The count below shows
  // that it still fills the derived object's table.
  static_cast<DLClass&>(viaBase) = static_cast<const DLClass&>(source);
  EXPECT_EQ(viaBase.BoundCount(), 33);

  // The copy's Unload closes nothing; dropping its table leaves the source working.
  EXPECT_TRUE(copy.Unload());
  // The table is emptied by a call of its own here, after the Unload of an object that owns no
  // library.
  copy.ClearAllSymbols();
  EXPECT_EQ(copy.BoundCount(), 0);
  EXPECT_TRUE(source.IsLoaded());
  // Calling through the source again proves more than IsLoaded does: its table must be whole and
  // its library still mapped.
  EXPECT_EQ(CallEach(source), Positions({}));
}

}  // namespace
