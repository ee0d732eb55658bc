// UpsClass over the description fixtures in tests/data/upscfg (file upscfgNN.cfg per case).
#include "upsclass.h"

#include <gtest/gtest.h>

#include <string>

#include "testfiles.h"

namespace {

const char* kDir = KOR_TEST_DATA "/upscfg";

// Each case uses a fresh object, so a refused file cannot hide behind variables left by an earlier
// load. Family 6 shows that a bare VERSION is enough: the other sections may be absent.
TEST(UpsClass, AcceptsOnlyVersionTwoOrLater) {
  struct Case {
    unsigned family;
    bool loads;
    const char* why;
  } cases[] = {{1, false, "VERSION 1.9"},      {2, true, "VERSION 2.0"},
               {3, false, "UPSCFG without keys"}, {4, false, "no file"},
               {5, false, "VERSION missing"},  {6, true, "VERSION 2, nothing else"}};
  for (const auto& c : cases) {
    UpsClass ups;
    EXPECT_EQ(ups.LoadUpsCfg(c.family, -1, kDir), c.loads) << c.why;
    if (!c.loads) {
      // The version check comes before any row is read, so a refusal leaves the lists empty.
      EXPECT_EQ(ups.GetVarCount(), 0u) << c.why;
    }
  }
}

// Family 3 is padded to 03 while 12 stays as it is, and a directory that already ends in a slash
// does not get a second one.
TEST(UpsClass, FileNameHasTwoDigitsAndOneSlash) {
  EXPECT_EQ(UpsClass::FileName(3, "/x/000"), "/x/000/upscfg03.cfg");
  EXPECT_EQ(UpsClass::FileName(12, "/x/000/"), "/x/000/upscfg12.cfg");
}

// A type set by hand in pwrsrv.cfg may name a family whose description a store of
// another type switched off (_upscfgNN.cfgx): the driver reads that copy rather than
// none, and a switched-on file always wins over it.
TEST(UpsClass, AFamilySwitchedOffIsReadFromItsSwitchedOffCopy) {
  // The two texts differ just in the name of model 4, so the name returned tells which of the
  // files was read.
  const std::string on = "[UPSCFG]\nVERSION=2\n[MODELO]\n4=LIGADO\n";
  const std::string off = "[UPSCFG]\nVERSION=2\n[MODELO]\n4=DESLIGADO\n";
  struct Case {
    const char* what;
    bool cfg, cfgx;
    bool loads;
    const char* model;
  };
  const Case cases[] = {
      {"switched on", true, false, true, "LIGADO"},
      {"switched off", false, true, true, "DESLIGADO"},
      {"both: the switched-on file", true, true, true, "LIGADO"},
      {"neither", false, false, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new directory for each case keeps the files of the previous case from deciding this one.
    korinst::TempDir dir;
    if (c.cfg) korinst::WriteFile(dir / "upscfg07.cfg", on);
    if (c.cfgx) korinst::WriteFile(dir / "_upscfg07.cfgx", off);
    UpsClass ups;
    // Model 4 has no sections of its own here, so the load also passes through the fallback to the
    // plain ones, which are absent too, and must still succeed.
    ASSERT_EQ(ups.LoadUpsCfg(7, 4, dir.dir().c_str()), c.loads);
    if (c.model) {
      EXPECT_STREQ(ups.GetModeloStr(4), c.model);
    }
  }
}

// The order is that of the rows in the file, not of the addresses: 0x000 comes third, after 0x200.
// A row whose fields cannot be read still makes a range, with address and length 0, instead of
// being dropped.
TEST(UpsClass, RangesComeInKeyOrderWithTheirDefaults) {
  UpsClass ups;
  ASSERT_TRUE(ups.LoadUpsCfg(2, -1, kDir));
  struct Want {
    uint32_t address, length;
    int variant;
  } want[] = {{0x100, 32, 1}, {0x200, 16, 0}, {0x000, 0, 0}, {0x300, 8, 0}};  // a, B, BAD, C
  ASSERT_EQ(ups.GetRangeCount(), 4u);
  for (uint32_t i = 0; i < 4; ++i) {
    const range_ups* r = ups.GetRangeByIndex(i);
    EXPECT_EQ(r->address, want[i].address) << i;
    EXPECT_EQ(r->length, want[i].length) << i;
    EXPECT_EQ(r->variant, want[i].variant) << i;
    EXPECT_EQ(r->fromFile, 1);
  }
  // Index 4 is one past the last of the four ranges and must give null.
  EXPECT_EQ(ups.GetRangeByIndex(4), nullptr);
}

// A missing multiplier must become 1 and not 0, or scaling would turn each reading into zero. A
// missing size does become 0, as the SHORTFIELDS row shows.
TEST(UpsClass, VarFieldsTakeTheirDefaults) {
  UpsClass ups;
  ASSERT_TRUE(ups.LoadUpsCfg(2, -1, kDir));
  struct Case {
    const char* name;
    uint32_t address, size;
    float offset, multiplier, offset2, multiplier2;
    int reverse, fill, mirror;
  } cases[] = {
      {"VSAIDA", 0x85, 1, 0, 1, 0, 1, 0, 0, 0},
      {"VENTRADA", 0x100, 1, -10, 2.5f, 3, 4, 1, 2, 1},
      {"SHORTFIELDS", 0x102, 0, 0, 1, 0, 1, 0, 0, 0},
      {"SURPLUS", 0x103, 1, 0, 1, 0, 1, 0, 0, 0},
  };
  for (const auto& c : cases) {
    const var_ups* v = ups.GetVarByName(c.name);
    ASSERT_TRUE(v) << c.name;
    EXPECT_EQ(v->address, c.address) << c.name;
    EXPECT_EQ(v->size, c.size) << c.name;
    EXPECT_FLOAT_EQ(v->offset, c.offset) << c.name;
    EXPECT_FLOAT_EQ(v->multiplier, c.multiplier) << c.name;
    EXPECT_FLOAT_EQ(v->offset2, c.offset2) << c.name;
    EXPECT_FLOAT_EQ(v->multiplier2, c.multiplier2) << c.name;
    EXPECT_EQ(v->reverse, c.reverse) << c.name;
    EXPECT_EQ(v->fill, c.fill) << c.name;
    EXPECT_EQ(v->mirror, c.mirror) << c.name;
    // A load describes variables but reads nothing from a UPS, so there are no bytes yet.
    EXPECT_TRUE(v->raw.empty());
  }
  EXPECT_EQ(ups.GetVarByName("vsaida"), nullptr) << "names compare byte by byte";
  EXPECT_EQ(ups.GetVarByName("MISSING"), nullptr);
}

TEST(UpsClass, ConstantsInitEndAndModels) {
  UpsClass ups;
  ASSERT_TRUE(ups.LoadUpsCfg(2, -1, kDir));
  EXPECT_FLOAT_EQ(ups.GetConstByName("VOLTREDE")->value, 120.5f);
  EXPECT_FLOAT_EQ(ups.GetConstByName("MASCARA")->value, 0) << "not a number: default";
  EXPECT_FLOAT_EQ(ups.GetConstByName("PLAIN")->value, 7);
  // EXTRA belongs to the sections of model 3, and a load with model -1 does not apply those; the
  // next test finds it with the value 9.
  EXPECT_EQ(ups.GetConstByName("EXTRA"), nullptr);
  // ASSERT rather than EXPECT, because the lines below dereference the entries at these indexes.
  ASSERT_EQ(ups.GetInitCount(), 2u);
  EXPECT_EQ(ups.GetInitByIndex(0)->varName, "ENVOLTREDE");
  EXPECT_EQ(ups.GetInitByIndex(0)->constName, "VOLTREDE");
  EXPECT_EQ(ups.GetInitByIndex(0)->operation, 0);
  EXPECT_EQ(ups.GetInitByIndex(1)->varName, "GERAIS");
  EXPECT_EQ(ups.GetInitByIndex(1)->operation, 2);
  ASSERT_EQ(ups.GetEndCount(), 1u);
  EXPECT_EQ(ups.GetEndByIndex(0)->operation, 1);
  EXPECT_STREQ(ups.GetModeloStr(1), "MODEL ONE");
  EXPECT_STREQ(ups.GetModeloStr(3), "MODEL THREE");
  // The numbers 1 and 3 are defined and 2 is not; a gap gives null, not the name of a neighbour.
  EXPECT_EQ(ups.GetModeloStr(2), nullptr);
}

TEST(UpsClass, ModelSectionsOverrideInPlaceAndAppendNewNames) {
  UpsClass ups;
  ASSERT_TRUE(ups.LoadUpsCfg(2, -1, kDir));
  // The byte is stored at the plain address 0x85 before model 3 moves VSAIDA to 0x90, so finding
  // it afterwards proves that the object was updated and not replaced.
  ups.SetVarByAddr(0x85, "\x7F", 1);
  const uint32_t before = ups.GetVarCount();
  ASSERT_TRUE(ups.LoadModeloUpsCfg(2, 3, kDir));
  var_ups* v = ups.GetVarByName("VSAIDA");
  EXPECT_EQ(v, ups.GetVarByAddr(0x90, 0)) << "same place in the list";
  EXPECT_EQ(v->size, 2u);
  EXPECT_FLOAT_EQ(v->offset, 1);
  EXPECT_FLOAT_EQ(v->multiplier, 3);
  EXPECT_EQ(v->raw, "\x7F") << "raw bytes survive an override";
  // One more variable, NEWNAME: the overridden VSAIDA must not be counted twice.
  EXPECT_EQ(ups.GetVarCount(), before + 1);
  EXPECT_EQ(ups.GetVarByName("NEWNAME")->address, 0x110u);
  EXPECT_FLOAT_EQ(ups.GetConstByName("PLAIN")->value, 8);
  EXPECT_FLOAT_EQ(ups.GetConstByName("EXTRA")->value, 9);

  UpsClass model4;
  // Here the model is given to LoadUpsCfg, which runs the plain load and the model load in one
  // call.
  ASSERT_TRUE(model4.LoadUpsCfg(2, 4, kDir));
  EXPECT_EQ(model4.GetVarByName("VSAIDA")->address, 0x85u) << "no VAR4: plain VAR stands";
  EXPECT_EQ(model4.GetVarByName("NEWNAME"), nullptr);
  EXPECT_FLOAT_EQ(model4.GetConstByName("PLAIN")->value, 7);
}

TEST(UpsClass, VariablesSharingAnAddress) {
  UpsClass ups;
  ASSERT_TRUE(ups.LoadUpsCfg(2, -1, kDir));
  EXPECT_EQ(ups.GetVarByAddr(0x101, 0)->name, "GERAIS");
  EXPECT_EQ(ups.GetVarByAddr(0x101, 1)->name, "GERAIS2");
  EXPECT_EQ(ups.GetVarByAddr(0x101, 2), nullptr);
  // One write reaches both variables at 0x101, although a lookup by address returns them one at a
  // time through k.
  ups.SetVarByAddr(0x101, "\x01\x02", 2);
  EXPECT_EQ(ups.GetVarByName("GERAIS")->raw, std::string("\x01\x02", 2));
  EXPECT_EQ(ups.GetVarByName("GERAIS2")->raw, std::string("\x01\x02", 2));
}

TEST(UpsClass, RunTimeRangesNeverDisplaceTheFilesRanges) {
  UpsClass ups;
  ASSERT_TRUE(ups.LoadUpsCfg(2, -1, kDir));
  // The start address alone decides: length 4 differs from the file's 32, yet the call adds
  // nothing and the file's range keeps its length.
  ups.AddRange(0x100, 4, 1);  // the file already reads there
  EXPECT_EQ(ups.GetRangeCount(), 4u);
  ups.RemoveRange(0x100);
  EXPECT_EQ(ups.GetRangeCount(), 4u) << "a range from the file stays";
  ups.AddRange(0x500, 64, 1);
  // The repeated call must not add a second entry, hence five ranges and not six.
  ups.AddRange(0x500, 64, 1);
  ASSERT_EQ(ups.GetRangeCount(), 5u);
  EXPECT_EQ(ups.GetRangeByIndex(4)->fromFile, 0);
  ups.RemoveRange(0x500);
  EXPECT_EQ(ups.GetRangeCount(), 4u);
  // Removing an address that was never added is harmless and leaves the count alone.
  ups.RemoveRange(0x999);
  EXPECT_EQ(ups.GetRangeCount(), 4u);
  // Added again so that the following load has a run-time range to drop.
  ups.AddRange(0x500, 64, 1);
  ASSERT_TRUE(ups.LoadUpsCfg(2, -1, kDir));
  EXPECT_EQ(ups.GetRangeCount(), 4u) << "a load drops run-time ranges";
}

}  // namespace
