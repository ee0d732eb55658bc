// Switching the family description files: which families a type keeps, the
// type of each family's line, renames that never replace a file, and a store
// that fails putting every file back.
#include "familyfiles.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "korcfg_helper.h"
#include "korcfgdl.h"

namespace kortest {
namespace {

// Asking for one family activates its whole line: 1 and 8 both give families 1, 2, 7, 8 and 9 and
// type 3. Negative families keep everything active under type 0, while the unknown 11 and 16 also
// give type 0 but activate nothing.
TEST(FamilyFiles, ATypeKeepsTheFamiliesOfItsLine) {
  struct Case {
    int family;
    int type;
    std::vector<int> active;
  };
  const Case cases[] = {
      {-1, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 13, 14, 15}},
      {-2, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 13, 14, 15}},
      {0, 1, {0}},
      {1, 3, {1, 2, 7, 8, 9}},
      {8, 3, {1, 2, 7, 8, 9}},
      {3, 2, {3}},
      {5, 4, {4, 5}},
      {6, 5, {6}},
      {10, 6, {10}},
      {12, 7, {12}},
      {13, 8, {13}},
      {14, 9, {14}},
      {15, 10, {15}},
      {11, 0, {}},
      {16, 0, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(familyfiles::ActiveFamilies(c.family), c.active) << c.family;
    EXPECT_EQ(familyfiles::TemplateType(c.family), c.type) << c.family;
  }
}

// Fifteen families in two directories make 30 renames. Family 3 is fourth in order, so its pair
// sits at 6 and 7, and as the chosen family it is renamed back to its plain name while family 0
// gets the disabled one.
TEST(FamilyFiles, PlanGoesFamilyByFamilyUpsDirectoryFirst) {
  const std::vector<familyfiles::Rename> plan = familyfiles::SwitchPlan("/i/000/", "/i/default/", 3);
  ASSERT_EQ(plan.size(), 30u);
  EXPECT_EQ(plan[0].from, "/i/000/upscfg00.cfg");
  EXPECT_EQ(plan[0].to, "/i/000/_upscfg00.cfgx");
  EXPECT_EQ(plan[1].from, "/i/default/upscfg00.cfg");
  EXPECT_EQ(plan[6].from, "/i/000/_upscfg03.cfgx");
  EXPECT_EQ(plan[6].to, "/i/000/upscfg03.cfg");
  EXPECT_EQ(plan[7].to, "/i/default/upscfg03.cfg");
  // Holds because neither directory name contains "11"; a match could only come from a file of
  // family 11.
  for (const familyfiles::Rename& r : plan) EXPECT_EQ(r.from.find("11"), std::string::npos) << r.from;
}

class FamilyFilesOnDisk : public KorCfgDataTest {};

TEST_F(FamilyFilesOnDisk, RenamesNeverReplaceAFileAndAreUndoneInReverse) {
  const std::string d = inst();
  WriteFile(d + "upscfg03.cfg", "active");
  WriteFile(d + "_upscfg03.cfgx", "disabled");
  WriteFile(d + "upscfg04.cfg", "four");
  const std::vector<familyfiles::Rename> plan = {
      {d + "upscfg03.cfg", d + "_upscfg03.cfgx"},  // target present: nothing happens
      {d + "upscfg05.cfg", d + "_upscfg05.cfgx"},  // source missing: nothing happens
      {d + "upscfg04.cfg", d + "_upscfg04.cfgx"},
  };
  // Returns only the renames that really took place, one of the three here.
  const std::vector<familyfiles::Rename> done = familyfiles::ApplySwitch(plan);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].to, d + "_upscfg04.cfgx");
  EXPECT_EQ(ReadFile(d + "upscfg03.cfg"), "active");
  EXPECT_EQ(ReadFile(d + "_upscfg03.cfgx"), "disabled");
  EXPECT_FALSE(FileExists(d + "_upscfg05.cfgx"));
  EXPECT_FALSE(FileExists(d + "upscfg04.cfg"));
  EXPECT_EQ(ReadFile(d + "_upscfg04.cfgx"), "four");
  // Undo takes the returned list, not the plan, so that skipped entries, whose files were never
  // moved, are left alone.
  familyfiles::UndoSwitch(done);
  EXPECT_EQ(ReadFile(d + "upscfg04.cfg"), "four");
  EXPECT_FALSE(FileExists(d + "_upscfg04.cfgx"));
}

TEST_F(FamilyFilesOnDisk, AFailedStorePutsEveryFileBack) {
  ASSERT_EQ(cfg.AddUpsListItem("0"), 1);
  korvalent_pwrsrv_config c;
  ASSERT_EQ(cfg.GetPwrSrvConfig("000", &c, 0), 1);
  // Collects full paths from both directories, so a rename left behind in either one changes the
  // set.
  auto names = [&] {
    std::set<std::string> files;
    for (const char* dir : {"000", "default"})
      for (const auto& e : std::filesystem::directory_iterator(Path(dir))) files.insert(e.path().string());
    return files;
  };
  const std::set<std::string> before = names();
  bool stored = true;
  // The callback runs between the switch and its possible undo. It looks for family 6 enabled and
  // family 3 disabled, then returns false, which must make SwitchAndStore fail and restore the
  // names.
  EXPECT_FALSE(familyfiles::SwitchAndStore(inst(), "000", 6, [&] {
    stored = FileExists(Path("000/upscfg06.cfg")) && !FileExists(Path("000/upscfg03.cfg"));
    return false;
  }));
  EXPECT_TRUE(stored) << "the type's files are switched in while the store runs";
  EXPECT_EQ(names(), before);

  // With a store that succeeds the renames stay, in the UPS directory and in the templates alike.
  EXPECT_TRUE(familyfiles::SwitchAndStore(inst(), "000", 6, [] { return true; }));
  EXPECT_TRUE(FileExists(Path("000/upscfg06.cfg")));
  EXPECT_TRUE(FileExists(Path("default/_upscfg03.cfgx")));
}

// family starts at 99, a value no row uses, to show that an unlisted type such as 11 or -1 leaves
// the output untouched. Type 0 counts as listed although its family is -1, so callers must go by
// the return value, not by the sign of the family.
TEST_F(FamilyFilesOnDisk, TheFamilyOfATypeComesFromTheInstallationsList) {
  KorCfgDL dl;
  ASSERT_TRUE(dl.Load(KorCfgDL::LibraryPath()));
  struct Case {
    int type;
    bool listed;
    int family;
  } cases[] = {{0, true, -1}, {1, true, 0}, {2, true, 3}, {3, true, 1}, {4, true, 4}, {10, true, 15}, {11, false, 99},
               {-1, false, 99}};
  for (const Case& c : cases) {
    int family = 99;
    EXPECT_EQ(familyfiles::FamilyOfType(dl, c.type, &family), c.listed) << c.type;
    EXPECT_EQ(family, c.family) << c.type;
  }
  // Type 0 is the built-in "Auto" also where the list lacks its row.
  WriteFile(Path("upstype.cfg"), "[UPSTYPE]\n1 = P;pavletdrv;a;b;0\n");
  // Set back to 99 so that the -1 below must come from this call.
  int family = 99;
  EXPECT_TRUE(familyfiles::FamilyOfType(dl, 0, &family));
  EXPECT_EQ(family, -1);
}

}  // namespace
}  // namespace kortest
