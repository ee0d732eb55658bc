// Switching the family description files: which families a type keeps, and
// renames that never replace a file.
#include "familyfiles.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "console_helper.h"

namespace fs = std::filesystem;

namespace {

TEST(FamilyFiles, ATypeKeepsTheFamiliesOfItsLine) {
  struct Case {
    int family;
    std::vector<int> active;
  };
  // Some types share a line: 1 and 8 both keep {1, 2, 7, 8, 9}, and 5 keeps {4, 5}. The value -1
  // keeps every family but 11, while 11 itself and 16, past the last family, keep none.
  const Case cases[] = {
      {-1, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 13, 14, 15}},
      {0, {0}},
      {1, {1, 2, 7, 8, 9}},
      {8, {1, 2, 7, 8, 9}},
      {3, {3}},
      {5, {4, 5}},
      {6, {6}},
      {10, {10}},
      {12, {12}},
      {15, {15}},
      {11, {}},
      {16, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(familyfiles::ActiveFamilies(c.family), c.active) << c.family;
}

TEST(FamilyFiles, PlanGoesFamilyByFamilyUpsDirectoryFirst) {
  const std::vector<familyfiles::Rename> plan = familyfiles::SwitchPlan("/i/000/", "/i/default/", 3);
  // Fifteen families (0 to 15 without 11) in two directories make 30 renames. Each family takes
  // two entries, so family 3 sits at 2 * 3 = 6 and 7. Type 3 keeps only family 3, so its files get
  // the active name back, while those of family 0 move to the disabled name.
  ASSERT_EQ(plan.size(), 30u);
  EXPECT_EQ(plan[0].from, "/i/000/upscfg00.cfg");
  EXPECT_EQ(plan[0].to, "/i/000/_upscfg00.cfgx");
  EXPECT_EQ(plan[1].from, "/i/default/upscfg00.cfg");
  EXPECT_EQ(plan[6].from, "/i/000/_upscfg03.cfgx");
  EXPECT_EQ(plan[6].to, "/i/000/upscfg03.cfg");
  EXPECT_EQ(plan[7].to, "/i/default/upscfg03.cfg");
  for (const familyfiles::Rename& r : plan) EXPECT_EQ(r.from.find("11"), std::string::npos) << r.from;
}

TEST(FamilyFiles, RenamesNeverReplaceAFile) {
  contest::Install inst;  // a private temporary directory
  const std::string d = inst.Root();
  contest::WriteFile(d + "upscfg03.cfg", "active");
  contest::WriteFile(d + "_upscfg03.cfgx", "disabled");
  contest::WriteFile(d + "upscfg04.cfg", "four");
  const std::vector<familyfiles::Rename> plan = {
      {d + "upscfg03.cfg", d + "_upscfg03.cfgx"},  // target present: nothing happens
      {d + "upscfg05.cfg", d + "_upscfg05.cfgx"},  // source missing: nothing happens
      {d + "upscfg04.cfg", d + "_upscfg04.cfgx"},
  };
  // Only the third rename has both a source and a free target, so the result is 1: it counts
  // renames done, not renames planned.
  EXPECT_EQ(familyfiles::ApplySwitch(plan), 1);
  EXPECT_EQ(contest::ReadFile(d + "upscfg03.cfg"), "active");
  EXPECT_EQ(contest::ReadFile(d + "_upscfg03.cfgx"), "disabled");
  EXPECT_FALSE(contest::Exists(d + "_upscfg05.cfgx"));
  EXPECT_FALSE(contest::Exists(d + "upscfg04.cfg"));
  EXPECT_EQ(contest::ReadFile(d + "_upscfg04.cfgx"), "four");
}

}  // namespace
