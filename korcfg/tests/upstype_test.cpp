// UPS type list, model display names and capability masks.
#include <cstring>
#include <string>

#include "korcfg_helper.h"

namespace kortest {
namespace {

// Type lists, model names and capability masks are checked through the exports in cfg, against an
// upstype.cfg that SetUp writes. Its rows are mostly edge cases: a padded key, an empty row, a
// missing or unreadable family and a name too long for the record. The type list tests read those
// rows by position and by type, and the model name test reaches the same rows again as the
// fallback behind a description file. Changing a row therefore affects expectations in more than
// one test.
class UpsTypes : public KorCfgTest {
 protected:
  void SetUp() override {
    KorCfgTest::SetUp();
    WriteFile(Path("upstype.cfg"),
              "[UPSTYPE]\n0 = Auto;probeups;korcfg01;korcli01;-1\n"
              "2 = Lumora;lumoradrv;cfg2;cli2;1\n"
              "10 = Four fields;drv10;c;d\n"
              "07 = Padded key;drv7;c;d;7\n"
              "11 =\n"
              "12 = Bad family;drv12;c;d;x\n"
              "13 = " + std::string(50, 'N') + ";drv13;c;d;3\n");
  }
};

TEST_F(UpsTypes, RowsByPositionFollowKeyTextOrder) {
  void* l = cfg.OpenUPSTypeList(nullptr);
  ASSERT_NE(l, nullptr);
  // The count includes the padded key and the empty row, although neither can be fetched by
  // position.
  EXPECT_EQ(cfg.GetUPSTypeListCount(l), 7u);
  // Text order of the keys: 0, 07, 10, 11, 12, 13, 2.
  struct Case { unsigned index; int result; int32_t type; int16_t family; const char* name; } cases[] = {
      {0, 1, 0, -1, "Auto"},
      {1, 0, 0, 0, ""},  // "07" is looked up as 7, which has no row
      {2, 1, 10, -1, "Four fields"},
      {3, 0, 0, 0, ""},  // empty row
      {4, 1, 12, -1, "Bad family"},
      {5, 1, 13, 3, "NNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNN"},
      {6, 1, 2, 1, "Lumora"},
      {7, 0, 0, 0, ""},
  };
  for (const Case& c : cases) {
    upstype_struct t;
    // With the record filled beforehand, the check of name[40] proves that the call wrote that
    // byte itself, even for a short name such as "Auto".
    std::memset(&t, 0x33, sizeof t);
    EXPECT_EQ(cfg.GetUPSTypeListItem(l, c.index, &t), c.result) << c.index;
    // A failed fetch promises nothing about the record, so its fields are not compared.
    if (c.result != 1) continue;
    EXPECT_EQ(t.upstype, c.type);
    EXPECT_EQ(t.family, c.family);
    EXPECT_STREQ(t.name, c.name);
    EXPECT_EQ(t.name[40], '\0');
  }
  upstype_struct t;
  ASSERT_EQ(cfg.GetUPSTypeListItemByType(l, 2, &t), 1);
  EXPECT_STREQ(t.upsdl, "lumoradrv");
  EXPECT_STREQ(t.cfgprog, "cfg2");
  EXPECT_STREQ(t.cliprog, "cli2");
  // The list does have a row for family 7, but its key is the text "07" and the lookup asks for
  // "7".
  EXPECT_EQ(cfg.GetUPSTypeListItemByType(l, 7, &t), 0);
  EXPECT_EQ(cfg.GetUPSTypeListItemByType(l, 99, &t), 0);
  EXPECT_EQ(cfg.GetUPSTypeListItemByType(l, 2, nullptr), 0);
  EXPECT_EQ(cfg.CloseUPSTypeList(l), 1);
}

TEST_F(UpsTypes, MissingListIsEmptyButValid) {
  std::string other = Path("none.cfg");
  void* l = cfg.OpenUPSTypeList(other.c_str());
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(cfg.GetUPSTypeListCount(l), 0u);
  upstype_struct t;
  EXPECT_EQ(cfg.GetUPSTypeListItem(l, 0, &t), 0);
  EXPECT_EQ(cfg.GetUPSTypeListItemByType(l, 0, &t), 0);
  EXPECT_EQ(cfg.CloseUPSTypeList(l), 1);
  EXPECT_EQ(cfg.CloseUPSTypeList(nullptr), 0);
  EXPECT_EQ(cfg.GetUPSTypeListCount(nullptr), 0u);
  // Opening a missing list must not create it.
  EXPECT_FALSE(FileExists(other));
}

TEST_F(UpsTypes, ModelNamesFallBackFromDescriptionToTypeListToAuto) {
  std::filesystem::create_directories(Path("default"));
  WriteFile(Path("default/upscfg07.cfg"), "[UPSCFG]\nVERSION = 2\n[MODELO]\n3 = Lumora 3000\n");
  // Family 3 has no description file, so the walk over the type list passes the two rows that
  // cannot be fetched and stops at key 13, whose 50 letters were cut to 40. A result of 0 still
  // comes with the name "AUTO", whereas a negative family gives "AUTO" with 1.
  struct Case { int family; int model; unsigned len; int result; const char* name; } cases[] = {
      {7, 3, 64, 1, "Lumora 3000"},
      {7, 4, 64, 0, "AUTO"},         // not in the file; the row keyed 07 cannot be fetched
      {3, 9, 64, 1, "NNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNN"},  // first type row of family 3
      {1, 0, 64, 1, "Lumora"},       // no description file
      {3, 0, 5, 1, "NNNN"},          // cut to len - 1
      {5, 0, 64, 0, "AUTO"},
      {-1, 0, 64, 1, "AUTO"},
      {-1, 0, 3, 1, "AU"},
  };
  for (const Case& c : cases) {
    char name[64];
    std::memset(name, 'z', sizeof name);
    EXPECT_EQ(cfg.GetUPSModelName(c.family, c.model, name, c.len), c.result) << c.family << "/" << c.model;
    EXPECT_STREQ(name, c.name);
  }
  char name[4] = "zzz";
  // One byte holds only the terminator, so the call refuses and must leave the buffer as it was.
  EXPECT_EQ(cfg.GetUPSModelName(7, 3, name, 1), 0);
  EXPECT_EQ(cfg.GetUPSModelName(7, 3, nullptr, 10), 0);
  EXPECT_STREQ(name, "zzz");
}


class Capabilities : public KorCfgTest {};

TEST_F(Capabilities, FamilyMasks) {
  // The masks are written out here instead of being taken from the library, so a change to its
  // table shows up as a failure.
  const uint32_t expected[] = {0x184000,  0x3ffffff, 0x3bff7ff, 0x15d6ef,  0x3bff7ff, 0x3bff7ff,
                               0x3bf756f, 0x3bff7ff, 0x3ffffff, 0x3ffffff, 0x3ffffff, 0x3ffffff,
                               0x15d7ef,  0x3ffffff, 0x15d7ef,  0x3bff7ff};
  for (int f = 0; f < 16; ++f) {
    uint32_t caps = 0;
    EXPECT_EQ(cfg.GetUPSCapabilities(f, &caps), 1);
    EXPECT_EQ(caps, expected[f]) << "family " << f;
  }
  // 16 is the first value past the known families; it and negative values share one default mask,
  // and the call still succeeds.
  for (int f : {16, 99, -1, -100}) {
    uint32_t caps = 0;
    EXPECT_EQ(cfg.GetUPSCapabilities(f, &caps), 1);
    EXPECT_EQ(caps, 0x3ffffffu) << "family " << f;
  }
  EXPECT_EQ(cfg.GetUPSCapabilities(1, nullptr), 0);
}

}  // namespace
}  // namespace kortest
