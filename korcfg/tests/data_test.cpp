// The installation data that korcfg ships: upstype.cfg, the template directory
// "default" with its file list, the server settings and the family description
// files that the drivers read.
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "familyfiles.h"
#include "korcfg_helper.h"

namespace kortest {
namespace {

// Keeps empty fields, because callers address fields by position and check their count. An empty
// value gives no fields at all.
std::vector<std::string> Split(const std::string& value, char sep = ';') {
  std::vector<std::string> out;
  std::string field;
  std::istringstream in(value);
  while (std::getline(in, field, sep)) out.push_back(field);
  // getline reports no field after a final separator, so it is added here: "a;b;" gives "a", "b"
  // and "", three fields instead of two.
  if (!value.empty() && value.back() == sep) out.push_back("");
  return out;
}

// The number is padded to two digits, so family 3 gives "upscfg03.cfg" and family 12
// "upscfg12.cfg".
std::string FamilyFile(int family) {
  char name[32];
  std::snprintf(name, sizeof name, "upscfg%02d.cfg", family);
  return name;
}

// What each driver looks up in its family's description file.
struct DriverNeeds {
  // Must equal the second field of the type's row in upstype.cfg.
  const char* driver;
  // Keys that must be present in the file's VAR section. A file may hold more; extra keys are no
  // failure.
  std::vector<std::string> vars;
  // Keys that must be present in the CONST section, again as a minimum.
  std::vector<std::string> consts;
};

const DriverNeeds kLumora{"lumoradrv",
                          {"MODELO", "FALHAS", "EVENTOS", "ESTADOS", "GERAIS", "GERAIS1", "GERAIS2",
                           "USUARIO", "WAKEUPLOW", "WAKEUPMID", "WAKEUPHI", "CONTREGRES", "VENTRADA",
                           "VSAIDA", "ISAIDA", "PSAIDA", "FSAIDA", "VBATERIA", "TEMPER", "CARGABAT",
                           "VERSAO", "ICARGABAT", "IKORERVREDE", "SAMPVENT", "SAMPVSAI", "SAMPISAI"},
                          {"CARGABATLO", "CARGABATHI"}};
const DriverNeeds kHalvereth{"halverethdrv",
                             {"MODELO", "FALHAS", "EVENTOS", "ESTADOS", "GERAIS3", "GERAIS2",
                              "WAKEUPLOW", "WAKEUPMID", "WAKEUPHI", "VENTRADA", "VSAIDA", "PSAIDA",
                              "FSAIDA", "TEMPER", "VERSAO", "CONTREGRES", "SAMPVENT", "SAMPVSAI",
                              "SAMPISAI"},
                             {}};
const DriverNeeds kOrvo{"orvodrv",
                        {"MODELO", "FALHAS", "EVENTOS", "USUARIO", "VENTRADA", "VSAIDA", "VSAIDAM2",
                         "ISAIDA", "ISAIDACAL", "PSAIDA", "FSAIDA", "OSC53", "OSC57", "VBATERIA",
                         "TEMPER", "CARGABAT", "VERSAO", "NVOLATIL", "WAKEUPLOW", "WAKEUPMID",
                         "WAKEUPHI", "CONTREGRES", "GERAIS2", "CAPBATREF", "CAPBATNEW", "TPOWERLO",
                         "PPOWERLO"},
                        {"CARGABATLO", "CARGABATHI", "SENSLOW", "SENSNORMAL"}};
const DriverNeeds kVesk{"veskdrv",
                        {"MODELO", "FESTADOS", "FEVENTOS", "FGERAIS2", "FGERAIS3", "FFALHAS",
                         "MARCACAL", "VINCALIB", "VOUTCALIB", "VINLENTO", "IOUTLENTO", "IOUTCALIBMAX",
                         "TAPESTAB", "VOUTLENTO", "OSTRIMCALIB", "OSC", "VBAT", "VBATCALIB", "VERSAO",
                         "TEMPER", "PORTB", "CONTREGRESS", "OSTRIM53", "OSTRIM57"},
                        {"FVECARGA", "FOSTRIMF", "VBATFLUT", "BATPORCENTO", "FVOUTTAP0", "FVOUTTAP1",
                         "FVOUTTAP2", "FVOUTTAP3"}};
// Used by family 0 alone, the one whose file is not checked for ranges and addresses below.
const DriverNeeds kPavlet{"pavletdrv",
                          {"FALTAREDE", "BATBAIXA", "REMOTECTRL", "VCC", "GND", "SHUTDOWN"},
                          {"CTS", "DSR", "RI", "DTR", "RTS", "DCONNTIME", "SHUTTIME"}};

// Returns the address of one of the shared constants above, and the tests compare these addresses
// to tell the drivers apart, so a copy would break them. Numbers without a family, such as 11 or
// the -1 of "Auto", give nullptr; callers check for that before they dereference the result.
const DriverNeeds* NeedsOf(int family) {
  switch (family) {
    case 0: return &kPavlet;
    case 3: case 12: case 14: return &kVesk;
    case 6: return &kHalvereth;
    case 10: case 13: return &kOrvo;
    case 1: case 2: case 4: case 5: case 7: case 8: case 9: case 15: return &kLumora;
    default: return nullptr;
  }
}

// There is no family 11. A family added here also needs a case in NeedsOf, a type row, and a
// description file named in the template list.
const int kFamilies[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 13, 14, 15};

class ShippedData : public KorCfgDataTest {};

TEST_F(ShippedData, TemplateListNamesExistingFiles) {
  auto files = IniSection(Path("default/korcfg.cfg"), "FILES");
  std::set<std::string> names;
  // Only the values of the FILES section matter, as names relative to "default/"; the keys are not
  // checked.
  for (const auto& [key, name] : files) {
    EXPECT_TRUE(FileExists(Path("default/" + name))) << name;
    names.insert(name);
  }
  EXPECT_TRUE(names.count("pwrsrv.cfg"));
  // The loop above proves that listed files exist; this one proves the reverse, that no family's
  // file is left off the list.
  for (int f : kFamilies) EXPECT_TRUE(names.count(FamilyFile(f))) << f;
}

TEST_F(ShippedData, TypeRowsNameDeliveredDriversAndShippedFamilies) {
  const std::set<std::string> drivers = {"probeups", "pavletdrv", "lumoradrv", "halverethdrv",
                                         "orvodrv", "veskdrv"};
  auto rows = IniSection(Path("upstype.cfg"), "UPSTYPE");
  ASSERT_FALSE(rows.empty());
  // A row holds the type's name, its driver library, two further module names and its family,
  // where -1 stands for no fixed family.
  EXPECT_EQ(rows["0"], "Auto;probeups;korcfg01;korcli01;-1");
  for (const auto& [key, row] : rows) {
    std::vector<std::string> f = Split(row);
    // This stops the test instead of only recording a failure, since f[1] and f[4] are read below.
    ASSERT_EQ(f.size(), 5u) << key;
    EXPECT_LE(f[0].size(), 40u) << key;
    EXPECT_TRUE(drivers.count(f[1])) << key << ": " << f[1];
    int family = std::stoi(f[4]);
    // A negative family, as in the "Auto" row, has no description file and no line of its own to
    // compare with.
    if (family < 0) continue;
    // Each type is numbered as settings files store it: the number of its family's line.
    EXPECT_EQ(std::to_string(familyfiles::TemplateType(family)), key) << "family " << family;
    EXPECT_TRUE(FileExists(Path("default/" + FamilyFile(family)))) << key;
  }
  // Every family is served by the type of its line, whose driver reads its file.
  for (int f : kFamilies) {
    // Several families can share one type: 1, 2, 7, 8 and 9 all lead to type 3, so its row's
    // single driver must suit each of them.
    const std::string type = std::to_string(familyfiles::TemplateType(f));
    // Checked before rows[type] is used, because operator[] on a map would quietly insert an empty
    // row for a missing key, and Split would then return no field 1.
    ASSERT_TRUE(rows.count(type)) << "no type for family " << f;
    ASSERT_NE(NeedsOf(f), nullptr) << f;
    EXPECT_EQ(Split(rows[type])[1], NeedsOf(f)->driver) << "family " << f;
  }
}

TEST_F(ShippedData, DescriptionFilesHoldWhatTheirDriversRead) {
  for (int family : kFamilies) {
    const std::string file = Path("default/" + FamilyFile(family));
    SCOPED_TRACE(file);
    // stod fails with an exception when the value does not start with a number, so a missing
    // VERSION also fails the test.
    EXPECT_GE(std::stod(IniValue(file, "UPSCFG", "VERSION")), 2.0);
    EXPECT_FALSE(IniSection(file, "MODELO").empty());
    auto vars = IniSection(file, "VAR");
    auto consts = IniSection(file, "CONST");
    const DriverNeeds* needs = NeedsOf(family);
    ASSERT_NE(needs, nullptr);
    for (const auto& v : needs->vars) EXPECT_TRUE(vars.count(v)) << "VAR " << v;
    for (const auto& c : needs->consts) EXPECT_TRUE(consts.count(c)) << "CONST " << c;
    for (const auto& [name, value] : IniSection(file, "MODELO")) EXPECT_LE(value.size(), 29u) << name;

    // INIT entries name a constant of the file and a variable (Orvo applies
    // the charge and sensitivity entries to NVOLATIL).
    for (const auto& [var, value] : IniSection(file, "INIT")) {
      std::vector<std::string> f = Split(value);
      ASSERT_FALSE(f.empty());
      // The first field of an INIT value is the name of a constant, not a number, so it is looked
      // up among the keys of CONST.
      EXPECT_TRUE(consts.count(f[0])) << "INIT " << var << " constant " << f[0];
      // For Orvo these two entries pass even if VAR has no variable of that name; for other
      // drivers the variable must exist.
      bool orvoRedirect = NeedsOf(family) == &kOrvo && (var == "ICARGABAT" || var == "ENVOLTREDE");
      EXPECT_TRUE(orvoRedirect || vars.count(var)) << "INIT " << var;
    }

    if (family == 0) continue;  // the contact-closure family reads no ranges
    auto ranges = IniSection(file, "RANGE");
    // Exactly one range is expected, which is why begin() below can stand for the whole section.
    ASSERT_EQ(ranges.size(), 1u);
    std::vector<std::string> r = Split(ranges.begin()->second);
    ASSERT_GE(r.size(), 2u);
    // The base address is written in hexadecimal but the length in decimal: fields "80" and "32"
    // mean 0x80 to 0x9F.
    const unsigned base = std::stoul(r[0], nullptr, 16);
    const unsigned length = std::stoul(r[1]);
    EXPECT_LE(length, 255u);
    for (const auto& [name, value] : vars) {
      std::vector<std::string> f = Split(value);
      // The first field of a VAR value is the variable's address, in hexadecimal like the range's
      // base.
      unsigned address = std::stoul(f[0], nullptr, 16);
      // rfind with position 0 only matches at the start of the name, so this is a prefix test.
      if (name.rfind("SAMP", 0) == 0) {
        // Waveforms are read through ranges added at run time, one read each.
        EXPECT_LE(std::stoul(f[1]), 255u) << name;
        continue;
      }
      if (NeedsOf(family) == &kVesk) {
        // Byte positions of the status frame: sync, sync, family, data..., two check bytes.
        EXPECT_GE(address, 3u) << name;
        // The last two positions, length - 2 and length - 1, belong to the check bytes. In a frame
        // of 25 bytes the highest data position is 22.
        EXPECT_LE(address, length - 3) << name;
      } else {
        EXPECT_GE(address, base) << name;
        // The end is exclusive: with base 0x80 and length 32, 0x9F passes and 0xA0 fails.
        EXPECT_LT(address, base + length) << name;
      }
    }
  }
}

// The agent's settings as a new installation ships them: a section for each of its
// switches, the texts and numbers to edit in place, all of them read as the defaults with
// no line about a setting not taken.
TEST_F(ShippedData, TheAgentTemplateHoldsEachSwitchsSectionAndReadsAsTheDefaults) {
  const std::string file = Path("default/pwrcli.cfg");
  for (const char* section : {"SHUTSRV", "POPUP", "RUNCOMMAND", "MAILSEND"}) {
    EXPECT_FALSE(IniSection(file, section).empty()) << section;
  }
  korvalent_shutsrv_config shipped;
  korvalent_shutsrv_config def;
  // Both structures start from the same filler because memcmp also compares padding and bytes that
  // a call leaves alone; stray stack contents there would make equal settings look different.
  std::memset(&shipped, 0x5a, sizeof shipped);
  std::memset(&def, 0x5a, sizeof def);
  ASSERT_EQ(cfg.GetShutSrvConfig(Path("default/").c_str(), &shipped), 1);
  ASSERT_EQ(cfg.GetShutSrvDefConfig(&def), 1);
  EXPECT_EQ(std::memcmp(&shipped, &def, sizeof def), 0);
  // Reading the shipped file must leave no note behind, so a rejected setting fails here even if
  // its default then took its place.
  EXPECT_EQ(TakenNotes(), "");
}

TEST_F(ShippedData, NewUpsDirectoryWorksWithEveryType) {
  // Adding the first item makes the directory that the calls below address as "000".
  ASSERT_EQ(cfg.AddUpsListItem("0"), 1);
  korvalent_pwrsrv_config c;
  ASSERT_EQ(cfg.GetPwrSrvConfig("000", &c, 0), 1);
  korvalent_pwrsrv_config def;
  cfg.GetPwrSrvDefConfig(&def);
  EXPECT_EQ(std::memcmp(&c, &def, sizeof c), 0);

  void* types = cfg.OpenUPSTypeList(nullptr);
  ASSERT_NE(types, nullptr);
  const unsigned count = cfg.GetUPSTypeListCount(types);
  for (unsigned i = 0; i < count; ++i) {
    upstype_struct t;
    ASSERT_EQ(cfg.GetUPSTypeListItem(types, i, &t), 1) << i;
    SCOPED_TRACE(t.name);
    // The same structure is stored again for each type, with the charge and sensitivity fields set
    // anew, so that only the type differs between rounds. What comes back then shows which fields
    // the type's family lets a caller change.
    c.upstype = t.upstype;
    c.icargabat = 1;
    c.envoltrede = 0;
    ASSERT_EQ(cfg.SetPwrSrvConfig("000", &c, 0), 1);
    korvalent_pwrsrv_config back;
    ASSERT_EQ(cfg.GetPwrSrvConfig("000", &back, 0), 1);
    // The caller sets only the type number; family, library and name must come back as the type
    // list has them.
    EXPECT_EQ(back.family, t.family);
    EXPECT_STREQ(back.upsdl, t.upsdl);
    EXPECT_STREQ(back.name, t.name);
    // From the stored 1 and 0, icargabat and envoltrede come back as 1 and 0 for Lumora, 1 and 1
    // for Orvo, and 0 and 0 for Halvereth. The others give 0 and 2, among them "Auto", for which
    // needs is nullptr.
    const DriverNeeds* needs = NeedsOf(t.family);
    const bool editable = needs == &kLumora || needs == &kOrvo;
    EXPECT_EQ(back.icargabat, editable ? 1u : 0u);
    // Orvo units know only two sensitivities; "low" covers the lowest two.
    EXPECT_EQ(back.envoltrede, needs == &kOrvo ? 1 : (editable || needs == &kHalvereth) ? 0 : 2);

    char model[64];
    // "Auto" has no family and so no model list to ask.
    if (t.family >= 0) {
      EXPECT_EQ(cfg.GetUPSModelName(t.family, 0, model, sizeof model), 1);
      EXPECT_STRNE(model, "AUTO");
    }
  }
  cfg.CloseUPSTypeList(types);

  char model[64];
  // Model 8 of family 1 must be found whichever type the loop stored last, although storing a type
  // switches description files on and off.
  ASSERT_EQ(cfg.GetUPSModelName(1, 8, model, sizeof model), 1);
  EXPECT_STREQ(model, "Lumora 1600 110V");
}

}  // namespace
}  // namespace kortest
