// Per-UPS server settings: defaults, the keys of pwrsrv.cfg, values taken from
// upstype.cfg, hidlink.cfg and the family description files, and storing.
#include <algorithm>
#include <cerrno>
#include <ctime>
#include <cstring>
#include <string>
#include <vector>

#include "korcfg_helper.h"

namespace kortest {
namespace {

// Works on one UPS directory, 000, which starts empty for each test. Tests write the files they
// need, then go through cfg by the name "000" or by path.
class PwrSrvConfig : public KorCfgTest {
 protected:
  void SetUp() override {
    KorCfgTest::SetUp();
    dir_ = Path("000/");
    std::filesystem::create_directories(dir_);
  }
  korvalent_pwrsrv_config Read(int localFiles = 0) {
    korvalent_pwrsrv_config c;
    // The record starts as a non-zero pattern, so a field that the read leaves alone shows up as
    // garbage instead of passing for a zero default.
    std::memset(&c, 0x5a, sizeof c);
    EXPECT_EQ(cfg.GetPwrSrvConfig("000", &c, localFiles), 1);
    return c;
  }
  std::string dir_;
};

TEST_F(PwrSrvConfig, EmptyDirectoryGivesDefaultsAndCreatesTheFile) {
  // Port 2 is the default port and has a binding here, yet usbid must come out 0, because the
  // default library is rs232 and bindings count for hidlink alone.
  WriteFile(Path("hidlink.cfg"), "[HIDLINK]\n2 = 77\n[USBCDC]\n1 = 5\n[OTHER]\nX = 1\n");
  korvalent_pwrsrv_config c = Read();
  EXPECT_EQ(c.upstype, 0);
  EXPECT_EQ(c.family, -1);
  EXPECT_STREQ(c.name, "Auto");
  EXPECT_STREQ(c.upsdl, "probeups");
  EXPECT_STREQ(c.cfgprog, "korcfg01");
  EXPECT_STREQ(c.cliprog, "korcli01");
  EXPECT_EQ(c.nbshutdown, 1);
  EXPECT_EQ(c.nbstandby, 0);
  EXPECT_EQ(c.histlog, 1);
  EXPECT_EQ(c.nbshutdowndelay, 120);
  EXPECT_EQ(c.port, 4375u);
  EXPECT_EQ(c.upsfulldisch, -1);
  EXPECT_EQ(c.upsdischdelay, 120);
  EXPECT_EQ(c.manual, 20000u);
  // Timers are milliseconds in the record and seconds in the file: 300000 here is OPBAT = 300
  // below.
  EXPECT_EQ(c.opbat, 300000u);
  EXPECT_EQ(c.batbaixa, 20000u);
  EXPECT_EQ(c.falha, 20000u);
  EXPECT_EQ(c.contreg, 20000u);
  EXPECT_EQ(c.batlevel, 0u);
  EXPECT_EQ(c.commtype, 0u);
  EXPECT_EQ(c.commport, 2);
  EXPECT_STREQ(c.commdl, "rs232");
  EXPECT_EQ(c.usbid, 0u);
  EXPECT_EQ(c.icargabat, 0u);
  EXPECT_EQ(c.envoltrede, 2);
  EXPECT_EQ(c.lowpowertimer, 4);
  EXPECT_EQ(c.lowpowertimerwr, 0);

  // Text fields are NUL-padded to their end.
  for (size_t i = 4; i < sizeof c.name; ++i) EXPECT_EQ(c.name[i], '\0');

  // The read itself has created the file, so a get on a new directory is also a write.
  const std::string file = dir_ + "pwrsrv.cfg";
  ASSERT_TRUE(FileExists(file));
  EXPECT_EQ(IniValue(file, "UPS", "UPSDL"), "probeups");
  EXPECT_EQ(IniValue(file, "UPS", "COMMDL"), "rs232");
  EXPECT_EQ(IniValue(file, "TIMERS", "OPBAT"), "300");
  EXPECT_EQ(IniValue(file, "TCPIP", "PORT"), "4375");
  // The defaults of a new directory name no USB port: no binding is its own.
  EXPECT_EQ(ReadFile(Path("hidlink.cfg")), "[HIDLINK]\n2 = 77\n[USBCDC]\n1 = 5\n[OTHER]\nX = 1\n");

  korvalent_pwrsrv_config def;
  ASSERT_EQ(cfg.GetPwrSrvDefConfig(&def), 1);
  // Compares raw bytes. As c began as 0x5a throughout, this holds just when both calls fill the
  // whole record, tails of text fields included.
  EXPECT_EQ(std::memcmp(&def, &c, sizeof c), 0);
}

TEST_F(PwrSrvConfig, NullArgumentsTouchNothing) {
  korvalent_pwrsrv_config c;
  EXPECT_EQ(cfg.GetPwrSrvConfig(nullptr, &c, 0), 0);
  EXPECT_EQ(cfg.GetPwrSrvConfig("000", nullptr, 0), 0);
  EXPECT_EQ(cfg.SetPwrSrvConfig(nullptr, &c, 0), 0);
  EXPECT_EQ(cfg.SetPwrSrvConfig("000", nullptr, 0), 0);
  EXPECT_EQ(cfg.GetPwrSrvDefConfig(nullptr), 0);
  // A refused call returns before the step that would create the settings file with defaults.
  EXPECT_FALSE(FileExists(dir_ + "pwrsrv.cfg"));
}

TEST_F(PwrSrvConfig, DirectoryArgumentForms) {
  WriteFile(dir_ + "pwrsrv.cfg", "[UPS]\nCOMMPORT = 7\n");
  // The directory may be given as a bare name, which is looked up below the configuration root, or
  // as a path with or without the final slash. COMMPORT 7 differs from the default 2, so a lookup
  // in the wrong place would show.
  korvalent_pwrsrv_config byName, byPath, byPathNoSlash;
  ASSERT_EQ(cfg.GetPwrSrvConfig("000", &byName, 0), 1);
  ASSERT_EQ(cfg.GetPwrSrvConfig(dir_.c_str(), &byPath, 0), 1);
  std::string noSlash = dir_.substr(0, dir_.size() - 1);
  ASSERT_EQ(cfg.GetPwrSrvConfig(noSlash.c_str(), &byPathNoSlash, 0), 1);
  EXPECT_EQ(byName.commport, 7);
  EXPECT_EQ(byPath.commport, 7);
  EXPECT_EQ(byPathNoSlash.commport, 7);
}

TEST_F(PwrSrvConfig, ReadsTheKeysOfTheFile) {
  using Getter = int64_t (*)(const korvalent_pwrsrv_config&);
  // One key per case, alone in its section; get picks the field that the key should end up in.
  struct Case {
    const char* section;
    const char* key;
    const char* value;
    Getter get;
    int64_t expected;
  };
// A lambda without captures converts to the plain function pointer in Case. Widening to int64_t
// lets signed and unsigned fields share one expected column, so -1 and 4294967295 stay distinct.
#define F(field) [](const korvalent_pwrsrv_config& r) -> int64_t { return r.field; }
  // Values out of range fall back to the default instead of being clipped. For a timer the limit
  // comes from the conversion to milliseconds: 4294967 s still fits 32 bits, while 4294968 s would
  // be 4294968000 ms, above 4294967295. Flags accept any whole number and turn non-zero into 1, so
  // HISTLOG = 7 reads as 1, whereas "yes" gives 1 because that is the default.
  const Case cases[] = {
      {"UPS", "UPSTYPE", "3", F(upstype), 3},
      {"UPS", "COMMPORT", "5", F(commport), 5},
      {"UPS", "HISTLOG", "0", F(histlog), 0},
      {"UPS", "HISTLOG", "7", F(histlog), 1},
      {"UPS", "HISTLOG", "yes", F(histlog), 1},
      {"UPS", "NBSHUTDOWN", "0", F(nbshutdown), 0},
      {"UPS", "NBSTANDBY", "1", F(nbstandby), 1},
      {"UPS", "NBSHUTDOWNDELAY", "45", F(nbshutdowndelay), 45},
      {"UPS", "NBSHUTDOWNDELAY", "-5", F(nbshutdowndelay), 120},
      {"UPS", "UPSFULLDISCH", "0", F(upsfulldisch), 0},
      {"UPS", "UPSFULLDISCH", "1700000000", F(upsfulldisch), 1700000000},
      {"UPS", "UPSDISCHDELAY", "30", F(upsdischdelay), 30},
      {"UPS", "UPSDISCHDELAY", "-1", F(upsdischdelay), 120},
      {"UPS", "LOWPOWERTIMER", "9", F(lowpowertimer), 9},
      {"UPS", "LOWPOWERTIMER", "260", F(lowpowertimer), 4},
      {"UPS", "LOWPOWERTIMERWR", "1", F(lowpowertimerwr), 1},
      {"TIMERS", "MANUAL", "3", F(manual), 3000},
      {"TIMERS", "OPBAT", "7", F(opbat), 7000},
      {"TIMERS", "OPBAT", "-7", F(opbat), 300000},
      {"TIMERS", "OPBAT", "4294968", F(opbat), 300000},
      {"TIMERS", "OPBAT", "abc", F(opbat), 300000},
      {"TIMERS", "BATBAIXA", "1", F(batbaixa), 1000},
      {"TIMERS", "FALHA", "2", F(falha), 2000},
      {"TIMERS", "CONTREG", "0", F(contreg), 0},
      {"TIMERS", "BATLEVEL", "40", F(batlevel), 40},
      {"TIMERS", "BATLEVEL", "140", F(batlevel), 0},
      {"TCPIP", "PORT", "5000", F(port), 5000},
      {"TCPIP", "PORT", "70000", F(port), 4375},
      {"TCPIP", "PORT", "0", F(port), 4375},
  };
#undef F
  for (const Case& c : cases) {
    // Replaces the whole file, so a key from the previous case cannot carry over.
    WriteFile(dir_ + "pwrsrv.cfg", std::string("[") + c.section + "]\n" + c.key + " = " + c.value + "\n");
    EXPECT_EQ(c.get(Read()), c.expected) << c.section << "/" << c.key << " = " << c.value;
  }
}

// A value that cannot be read keeps the key's default, and the reader hears of it once
// per value: on standard error and in the lines a daemon takes for its log.
TEST_F(PwrSrvConfig, AValueNotTakenKeepsItsDefaultWithOneLineNamingFileSectionKeyAndValue) {
  const std::string file = dir_ + "pwrsrv.cfg";
  // An empty line means the text must be accepted without a word; otherwise it is the message
  // without its "korcfg: " prefix.
  struct Case {
    const char* text;
    uint32_t (*get)(const korvalent_pwrsrv_config&);
    uint32_t expected;
    std::string line;
  };
#define F(field) [](const korvalent_pwrsrv_config& r) -> uint32_t { return static_cast<uint32_t>(r.field); }
  const std::string timers = "OPBAT of section TIMERS in " + file + " is ";
  // Section and key names match without regard to case, and the first of two equal keys wins. An
  // unknown key gets one of three endings: a near miss such as OPBATT names OPBAT if that key is
  // absent, a key that belongs elsewhere names its section, and the rest, such as SHUTDOWN, get no
  // hint. A delay of 300 with lumoradrv is a different kind of case: the value is taken as it is
  // and the line just warns about the unit's limit.
  const Case cases[] = {
      {"[TIMERS]\nOPBAT = 3O\n", F(opbat), 300000,
       timers + "\"3O\", not a whole number from 0 to 4294967: it is not used, 300 is."},
      {"[TIMERS]\nOPBAT = 30s\n", F(opbat), 300000,
       timers + "\"30s\", not a whole number from 0 to 4294967: it is not used, 300 is."},
      {"[TIMERS]\nOPBAT = -5\n", F(opbat), 300000,
       timers + "\"-5\", not a whole number from 0 to 4294967: it is not used, 300 is."},
      {"[timers]\nopbat = 30\n", F(opbat), 30000, ""},
      {"[TIMER]\nOPBAT = 30\n", F(opbat), 300000,
       "OPBAT stands in section TIMER of " + file +
           ", a section that is not read: it is not used; OPBAT is read from section TIMERS."},
      {"OPBAT = 30\n[TIMERS]\nMANUAL = 5\n", F(opbat), 300000,
       "OPBAT stands above the first section header of " + file +
           ": it is not used; OPBAT is read from section TIMERS."},
      {"[NOTES]\nWHO = me\n", F(opbat), 300000, ""},
      // A misspelt key of a section that is read, and a key given twice.
      {"[TIMERS]\nOPBATT = 30\n", F(opbat), 300000,
       "OPBATT stands in section TIMERS of " + file +
           ", which has no key of that name: it is not used; OPBAT, not given in that section, keeps its default."},
      {"[TIMERS]\nOPBAT = 30\nOPBATT = 60\n", F(opbat), 30000,
       "OPBATT stands in section TIMERS of " + file + ", which has no key of that name: it is not used."},
      {"[TIMERS]\nBATLEVL = 30\n", F(batlevel), 0,
       "BATLEVL stands in section TIMERS of " + file +
           ", which has no key of that name: it is not used; BATLEVEL, not given in that section, keeps its default."},
      {"[TIMERS]\nSHUTDOWN = 30\n", F(opbat), 300000,
       "SHUTDOWN stands in section TIMERS of " + file + ", which has no key of that name: it is not used."},
      {"[UPS]\nNBSHUTDOWNDELAY = 300\nUPSDL = lumoradrv\n", F(nbshutdowndelay), 300,
       "NBSHUTDOWNDELAY of section UPS in " + file +
           " is 300, more than a Lumora unit (UPSDL = lumoradrv) takes: it switches off 254 s after the order."},
      {"[UPS]\nNBSHUTDOWNDELAY = 254\nUPSDL = lumoradrv\n", F(nbshutdowndelay), 254, ""},
      {"[UPS]\nNBSHUTDOWNDELAY = 300\nUPSDL = veskdrv\n", F(nbshutdowndelay), 300, ""},
      {"[UPS]\nOPBAT = 30\n", F(opbat), 300000,
       "OPBAT stands in section UPS of " + file +
           ", which has no key of that name: it is not used; OPBAT is read from section TIMERS."},
      {"[TIMERS]\nOPBAT = 30\nMANUAL = 5\nopbat = 60\n", F(opbat), 30000,
       "OPBAT is given again in section TIMERS of " + file + " (\"60\"): it is not used; the first one (\"30\") is."},
      {"[TCPIP]\nPORT = 4375x\n", F(port), 4375,
       "PORT of section TCPIP in " + file + " is \"4375x\", not a whole number from 1 to 65535: it is not used, 4375 is."},
      {"[UPS]\nHISTLOG = yes\n", F(histlog), 1,
       "HISTLOG of section UPS in " + file + " is \"yes\", not a whole number: it is not used, 1 is."},
      {"[UPS]\nCOMMPORT = ttyS1\n", F(commport), 2,
       "COMMPORT of section UPS in " + file + " is \"ttyS1\", not a whole number: it is not used, 2 is."},
      {"[UPS]\nLOWPOWERTIMER = 300\n", F(lowpowertimer), 4,
       "LOWPOWERTIMER of section UPS in " + file +
           " is \"300\", not a whole number from 0 to 255: it is not used, 4 is."},
  };
#undef F
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    WriteFile(file, c.text);
    korvalent_pwrsrv_config first;
    const std::string told = c.line.empty() ? "" : "korcfg: " + c.line + "\n";
    // Reads twice and expects the line once, which shows that an unchanged bad value is not
    // reported again. The record of the first read is kept for the check of the field.
    EXPECT_EQ(StderrOf([&] {
                first = Read();
                Read();
              }),
              told);
    EXPECT_EQ(c.get(first), c.expected);
    // The same text must also wait in the notes. Taking them here, case by case, keeps one case's
    // line out of the next comparison.
    EXPECT_EQ(TakenNotes(), told);
  }
}

// A UPS directory without its settings file gets one with the defaults, and a line.
TEST_F(PwrSrvConfig, AMissingSettingsFileIsMadeWithTheDefaultsAndALine) {
  // The directory exists but is empty, so the message has to list the defaults actually used. A
  // change to one of these four defaults changes this text too.
  const std::string line = "korcfg: " + dir_ + "pwrsrv.cfg does not exist: the defaults are used (UPSDL probeups, "
                           "COMMDL rs232, COMMPORT 2, PORT 4375) and written to it.\n";
  EXPECT_EQ(StderrOf([&] { Read(); }), line);
  EXPECT_TRUE(FileExists(dir_ + "pwrsrv.cfg"));
  EXPECT_EQ(TakenNotes(), line);
}

TEST_F(PwrSrvConfig, CommLibraryKindIsAnExactMatch) {
  // Kind 0 is exactly "rs232" and kind 1 exactly "hidlink"; any other name is kind 2. Unlike key
  // names, the value is case-sensitive, so "RS232" counts as another library.
  struct Case { const char* commdl; uint32_t type; } cases[] = {
      {"rs232", 0}, {"hidlink", 1}, {"RS232", 2}, {"simcomm", 2}};
  for (const Case& c : cases) {
    WriteFile(dir_ + "pwrsrv.cfg", std::string("[UPS]\nCOMMDL = ") + c.commdl + "\n");
    korvalent_pwrsrv_config rec = Read();
    EXPECT_EQ(rec.commtype, c.type) << c.commdl;
    EXPECT_STREQ(rec.commdl, c.commdl);
  }
  // Storing a record of kind "other" keeps the library named in the file.
  WriteFile(dir_ + "pwrsrv.cfg", "[UPS]\nCOMMDL = RS232\n");
  korvalent_pwrsrv_config rec = Read();
  ASSERT_EQ(cfg.SetPwrSrvConfig("000", &rec, 0), 1);
  EXPECT_EQ(IniValue(dir_ + "pwrsrv.cfg", "UPS", "COMMDL"), "RS232");
  // For kinds 0 and 1 the stored name follows from commtype, not from the text field: rec.commdl
  // still says RS232 here, yet hidlink is written.
  rec.commtype = 1;
  ASSERT_EQ(cfg.SetPwrSrvConfig("000", &rec, 0), 1);
  EXPECT_EQ(IniValue(dir_ + "pwrsrv.cfg", "UPS", "COMMDL"), "hidlink");
}

TEST_F(PwrSrvConfig, UsbIdentifierComesFromTheBindingOfThePort) {
  // Port 0 reads the same key as port 1, hence 111 for both. A port without a binding gives 0, and
  // so does a bound port when the library is not hidlink.
  struct Case { const char* commdl; int port; uint32_t usbid; } cases[] = {
      {"hidlink", 2, 222}, {"hidlink", 0, 111}, {"hidlink", 1, 111},
      {"hidlink", 3, 0}, {"rs232", 2, 0}};
  for (const Case& c : cases) {
    WriteFile(Path("hidlink.cfg"), "[HIDLINK]\n1 = 111\n2 = 222\n");
    WriteFile(dir_ + "pwrsrv.cfg", std::string("[UPS]\nCOMMDL = ") + c.commdl +
                                       "\nCOMMPORT = " + std::to_string(c.port) + "\n");
    EXPECT_EQ(Read().usbid, c.usbid) << c.commdl << " port " << c.port;
  }
  // localFiles takes hidlink.cfg from the UPS directory instead.
  WriteFile(dir_ + "hidlink.cfg", "[HIDLINK]\n2 = 999\n");
  WriteFile(dir_ + "pwrsrv.cfg", "[UPS]\nCOMMDL = hidlink\nCOMMPORT = 2\n");
  // 999 stands in the UPS directory's own file and 222 in the shared one, so the number tells
  // which file was read.
  EXPECT_EQ(Read(1).usbid, 999u);
}

// Two UPS directories on USB units: 000 on port 1, 001 on port 2, their units bound in
// an order that differs from the order in which the units are found.
TEST_F(PwrSrvConfig, AStoreDropsOnlyTheBindingsOfItsOwnChangedUsbPort) {
  // The comment line and the CDC section are there to show that a store removes single keys and
  // leaves the rest of the file standing.
  const std::string bindings = "; bound by hand\n[HIDLINK]\n1 = 222\n2 = 111\n3 = 333\n[USBCDC]\n4 = 444\n";
  // Moving a UPS drops the binding of the port it leaves and that of the port it enters, so that
  // neither keeps a stale unit. The entered port is spared if another UPS directory uses it: going
  // from 2 to 3 drops both keys, but going from 2 to 1 drops key 2 alone, as 000 sits on port 1.
  struct Case {
    const char* what;
    const char* commdl;  // stored for 001 (nullptr: as read)
    int port;            // stored for 001 (-1: as read)
    std::vector<const char*> dropped;  // "SECTION/key"
  } cases[] = {
      {"stored unchanged", nullptr, -1, {}},
      {"the same USB port", "hidlink", 2, {}},
      {"onto another port", "hidlink", 3, {"HIDLINK/2", "HIDLINK/3"}},
      {"onto a port bound to a CDC unit", "hidlink", 4, {"HIDLINK/2", "USBCDC/4"}},
      {"onto the port of 000", "hidlink", 1, {"HIDLINK/2"}},
      {"onto port 0, which shares the key of 000's port 1", "hidlink", 0, {"HIDLINK/2"}},
      {"off USB", "rs232", 2, {"HIDLINK/2"}},
  };
  std::filesystem::create_directories(Path("001"));
  // An untouched copy, so the expected values below can be looked up with the same IniValue call
  // as the real ones.
  WriteFile(Path("bindings.orig"), bindings);
  for (const Case& c : cases) {
    WriteFile(Path("hidlink.cfg"), bindings);
    // Both directories are reset for each case, since the store rewrites 001's settings and may
    // remove bindings.
    WriteFile(dir_ + "pwrsrv.cfg", "[UPS]\nCOMMDL = hidlink\nCOMMPORT = 1\n");
    WriteFile(Path("001/pwrsrv.cfg"), "[UPS]\nCOMMDL = hidlink\nCOMMPORT = 2\n");
    korvalent_pwrsrv_config rec;
    ASSERT_EQ(cfg.GetPwrSrvConfig("001", &rec, 0), 1);
    EXPECT_EQ(rec.usbid, 111u);
    // Changes just the kind and the port in a record that was read, as a caller editing settings
    // would. The usbid of 111 from the old port stays in it and must not save the old binding.
    if (c.commdl != nullptr) rec.commtype = std::string(c.commdl) == "hidlink" ? KOR_COMM_HIDLINK : KOR_COMM_RS232;
    if (c.port >= 0) rec.commport = c.port;
    ASSERT_EQ(cfg.SetPwrSrvConfig("001", &rec, 0), 1) << c.what;
    // Looks at all eight section and key pairs, not just the dropped ones, so a removal from the
    // wrong section or port is caught as well.
    for (const char* section : {"HIDLINK", "USBCDC"}) {
      for (const char* key : {"1", "2", "3", "4"}) {
        const std::string name = std::string(section) + "/" + key;
        const std::string was = IniValue(Path("hidlink.cfg"), section, key);
        bool dropped = false;
        for (const char* d : c.dropped) dropped = dropped || name == d;
        if (dropped) {
          EXPECT_EQ(was, "<none>") << c.what << ": " << name;
        } else {
          EXPECT_EQ(was, IniValue(Path("bindings.orig"), section, key)) << c.what << ": " << name;
        }
      }
    }
    // With nothing to drop, the file must stay the same to the byte, not merely in its values.
    if (c.dropped.empty()) { EXPECT_EQ(ReadFile(Path("hidlink.cfg")), bindings) << c.what; }
    EXPECT_NE(ReadFile(Path("hidlink.cfg")).find("; bound by hand"), std::string::npos) << c.what;
    // The other directory still reads its own unit.
    korvalent_pwrsrv_config other;
    ASSERT_EQ(cfg.GetPwrSrvConfig("000", &other, 0), 1);
    // 000 is on port 1, whose binding is 222. This is what would break if a move onto port 1, or
    // onto port 0 with the same key, removed the binding.
    EXPECT_EQ(other.usbid, 222u) << c.what;
  }
}

TEST_F(PwrSrvConfig, WithLocalFilesTheDirectorysOwnBindingFileIsUsed) {
  WriteFile(Path("hidlink.cfg"), "[HIDLINK]\n2 = 111\n");
  WriteFile(dir_ + "hidlink.cfg", "[HIDLINK]\n1 = 7\n2 = 8\n");
  WriteFile(dir_ + "pwrsrv.cfg", "[UPS]\nCOMMDL = hidlink\nCOMMPORT = 2\n");
  korvalent_pwrsrv_config rec = Read(1);
  EXPECT_EQ(rec.usbid, 8u);
  // Moving from port 2 to port 1 drops keys 2 and 1 of the local file, which leaves the bare
  // section header. The shared file also has a key 2, and that one must survive.
  rec.commport = 1;
  ASSERT_EQ(cfg.SetPwrSrvConfig("000", &rec, 1), 1);
  EXPECT_EQ(ReadFile(dir_ + "hidlink.cfg"), "[HIDLINK]\n");
  EXPECT_EQ(ReadFile(Path("hidlink.cfg")), "[HIDLINK]\n2 = 111\n");
}

TEST_F(PwrSrvConfig, TypeRowGivesNameProgramsAndFamilyButNotTheDriver) {
  // The fields of a row are name, driver, configuration program, client program and family. Row 6
  // stops after four, which is allowed and gives family -1.
  WriteFile(Path("upstype.cfg"), "[UPSTYPE]\n5 = Lumora X;lumoradrv;cfgx;clix;1\n6 = Four;drv;a;b\n");
  WriteFile(dir_ + "pwrsrv.cfg", "[UPS]\nUPSTYPE = 5\nUPSDL = probeups\n");
  korvalent_pwrsrv_config c = Read();
  EXPECT_STREQ(c.name, "Lumora X");
  EXPECT_STREQ(c.cfgprog, "cfgx");
  EXPECT_STREQ(c.cliprog, "clix");
  EXPECT_EQ(c.family, 1);
  // On a read the driver comes from UPSDL in the settings file, even though row 5 names lumoradrv.
  // The row's driver comes into play on a store.
  EXPECT_STREQ(c.upsdl, "probeups");

  WriteFile(dir_ + "pwrsrv.cfg", "[UPS]\nUPSTYPE = 6\n");
  c = Read();
  EXPECT_STREQ(c.name, "Four");
  EXPECT_EQ(c.family, -1);

  // No row has number 9, so name and family go back to their defaults, and the read still
  // succeeds.
  WriteFile(dir_ + "pwrsrv.cfg", "[UPS]\nUPSTYPE = 9\n");
  c = Read();
  EXPECT_STREQ(c.name, "Auto");
  EXPECT_EQ(c.family, -1);
}

TEST_F(PwrSrvConfig, DescriptionFileGivesChargeCurrentAndSensitivity) {
  // The last field, family 7, decides which description file is read: upscfg07.cfg.
  WriteFile(Path("upstype.cfg"), "[UPSTYPE]\n1 = L;lumoradrv;a;b;7\n");
  // The word before the semicolon counts and the number after it is ignored: "SENSLOW;2" gives 1,
  // not 2. The match is on the full word, so "CARGABATH" falls back to charge 0 and "SENS" to
  // sensitivity 2.
  struct Case { const char* icarga; const char* envolt; uint32_t charge; int sens; } cases[] = {
      {"CARGABATHI", "SENSVLOW", 1, 0},
      {"CARGABATLO", "SENSLOW;2", 0, 1},
      {"CARGABATHI;2", "SENSNORMAL;1", 1, 2},
      {"NADA", "SENSHI", 0, 3},
      {"other", "SENSVHI", 0, 4},
      {"CARGABATH", "SENS", 0, 2},
  };
  for (const Case& c : cases) {
    WriteFile(dir_ + "pwrsrv.cfg", "[UPS]\nUPSTYPE = 1\n");
    WriteFile(dir_ + "upscfg07.cfg", std::string("[UPSCFG]\nVERSION = 2\n[INIT]\nICARGABAT = ") +
                                         c.icarga + "\nENVOLTREDE = " + c.envolt + "\n");
    korvalent_pwrsrv_config rec = Read();
    EXPECT_EQ(rec.icargabat, c.charge) << c.icarga;
    EXPECT_EQ(rec.envoltrede, c.sens) << c.envolt;
  }
  // A type set by hand whose description a store of another type switched off: its copy
  // is read, as the driver reads it.
  std::filesystem::remove(dir_ + "upscfg07.cfg");
  // Its values differ from the fallbacks of 0 and 2, so the checks below can pass only if the copy
  // was read.
  WriteFile(dir_ + "_upscfg07.cfgx", "[UPSCFG]\nVERSION = 2\n[INIT]\nICARGABAT = CARGABATHI\nENVOLTREDE = SENSLOW\n");
  const korvalent_pwrsrv_config rec = Read();
  EXPECT_EQ(rec.icargabat, 1u);
  EXPECT_EQ(rec.envoltrede, 1);
}

TEST_F(PwrSrvConfig, StoreWritesTheKeysAndKeepsComments) {
  // The file lacks a TIMERS section, which the store must add, and holds two keys that the record
  // knows nothing of, EXTRA and ALLOW, which it must keep.
  WriteFile(dir_ + "pwrsrv.cfg",
            "; settings of this UPS\n[UPS]\n# the driver\nUPSDL = veskdrv\nEXTRA = kept\n[TCPIP]\nALLOW = 10.0.0.0/8\n");
  korvalent_pwrsrv_config c;
  cfg.GetPwrSrvDefConfig(&c);
  c.upstype = 0;
  c.commport = 4;
  c.nbstandby = 1;
  c.histlog = 0;
  c.nbshutdowndelay = 60;
  c.upsdischdelay = 30;
  c.upsfulldisch = 0;
  // Milliseconds are cut down to whole seconds, not rounded: 7999 is stored as 7 and reads back as
  // 7000.
  c.manual = 7999;
  c.opbat = 61000;
  c.batlevel = 25;
  c.port = 4400;
  c.lowpowertimer = 200;
  c.lowpowertimerwr = 1;
  ASSERT_EQ(cfg.SetPwrSrvConfig("000", &c, 0), 1);
  const std::string file = dir_ + "pwrsrv.cfg";
  std::string text = ReadFile(file);
  EXPECT_NE(text.find("; settings of this UPS"), std::string::npos);
  EXPECT_NE(text.find("# the driver"), std::string::npos);
  // UPSDL changes from veskdrv to probeups because the store derives the driver from the type, and
  // type 0 has no row here. The timers left at 20000 ms come out as 20.
  struct Expect { const char* section; const char* key; const char* value; } expected[] = {
      {"UPS", "UPSTYPE", "0"}, {"UPS", "UPSDL", "probeups"}, {"UPS", "COMMDL", "rs232"},
      {"UPS", "COMMPORT", "4"}, {"UPS", "HISTLOG", "0"}, {"UPS", "NBSHUTDOWN", "1"},
      {"UPS", "NBSTANDBY", "1"}, {"UPS", "NBSHUTDOWNDELAY", "60"}, {"UPS", "UPSDISCHDELAY", "30"},
      {"UPS", "LOWPOWERTIMER", "200"}, {"UPS", "LOWPOWERTIMERWR", "1"}, {"UPS", "UPSFULLDISCH", "0"},
      {"UPS", "EXTRA", "kept"}, {"TIMERS", "MANUAL", "7"}, {"TIMERS", "OPBAT", "61"},
      {"TIMERS", "BATBAIXA", "20"}, {"TIMERS", "FALHA", "20"}, {"TIMERS", "CONTREG", "20"},
      {"TIMERS", "BATLEVEL", "25"}, {"TCPIP", "PORT", "4400"}, {"TCPIP", "ALLOW", "10.0.0.0/8"}};
  for (const Expect& e : expected)
    EXPECT_EQ(IniValue(file, e.section, e.key), e.value) << e.section << "/" << e.key;
  // Derived fields are never stored.
  EXPECT_EQ(IniValue(file, "UPS", "NAME"), "<none>");
  EXPECT_EQ(IniValue(file, "UPS", "USBID"), "<none>");

  // A full round trip: what was lost on the way to the file, such as the 999 ms of manual, stays
  // lost.
  korvalent_pwrsrv_config back = Read();
  EXPECT_EQ(back.manual, 7000u);
  EXPECT_EQ(back.port, 4400u);
  EXPECT_EQ(back.lowpowertimer, 200);
}

TEST_F(PwrSrvConfig, FullDischargeDateIsPulledInByAShorterInterval) {
  const int32_t now = static_cast<int32_t>(std::time(nullptr));  // rough: local offset below a day
  // The date may lie at most upsdischdelay days ahead. With 120 days, now + 400 days is pulled in
  // to about now + 120, and now + 10 days is left exactly as it was. The values -1 and 0 are
  // markers, not dates, and pass through unchanged. The window of one day on either side allows
  // for the local offset and the running clock.
  struct Case { int32_t stored; int32_t delayDays; int64_t lo, hi; } cases[] = {
      {-1, 120, -1, -1},
      {0, 120, 0, 0},
      {now + 400 * 86400, 120, now + 119 * 86400, now + 121 * 86400},
      {now + 10 * 86400, 120, now + 10 * 86400, now + 10 * 86400},
  };
  for (const Case& c : cases) {
    korvalent_pwrsrv_config rec;
    cfg.GetPwrSrvDefConfig(&rec);
    rec.upsfulldisch = c.stored;
    rec.upsdischdelay = c.delayDays;
    ASSERT_EQ(cfg.SetPwrSrvConfig("000", &rec, 0), 1);
    int64_t written = std::stoll(IniValue(dir_ + "pwrsrv.cfg", "UPS", "UPSFULLDISCH"));
    EXPECT_GE(written, c.lo) << c.stored;
    EXPECT_LE(written, c.hi) << c.stored;
  }
}

TEST_F(PwrSrvConfig, DriverStemAndFamilyComeFromTheTypeList) {
  WriteFile(Path("upstype.cfg"), "[UPSTYPE]\n2 = Vesk;veskdrv;a;b;3\n3 = Empty;;a;b;-1\n");
  // Type 2 takes the driver of its row. Type 3 has a row with an empty driver field and type 42
  // has no row; both fall back to probeups.
  struct Case { int32_t type; const char* upsdl; } cases[] = {
      {2, "veskdrv"}, {3, "probeups"}, {42, "probeups"}};
  for (const Case& c : cases) {
    korvalent_pwrsrv_config rec;
    cfg.GetPwrSrvDefConfig(&rec);
    rec.upstype = c.type;
    // A value that must not reach the file: the driver text in the record has no say in a store.
    std::strcpy(rec.upsdl, "ignored");
    ASSERT_EQ(cfg.SetPwrSrvConfig("000", &rec, 0), 1);
    EXPECT_EQ(IniValue(dir_ + "pwrsrv.cfg", "UPS", "UPSDL"), c.upsdl) << c.type;
  }
  // localFiles reads the type list of the UPS directory.
  WriteFile(dir_ + "upstype.cfg", "[UPSTYPE]\n2 = Local;localdrv;a;b;3\n");
  korvalent_pwrsrv_config rec;
  cfg.GetPwrSrvDefConfig(&rec);
  rec.upstype = 2;
  // The same type number gives veskdrv in the shared list, so localdrv proves that the local list
  // was used.
  ASSERT_EQ(cfg.SetPwrSrvConfig("000", &rec, 1), 1);
  EXPECT_EQ(IniValue(dir_ + "pwrsrv.cfg", "UPS", "UPSDL"), "localdrv");
}

TEST_F(PwrSrvConfig, FamilyKeysGoOnlyIntoExistingFilesAndKeys) {
  // Three types whose families are 1, 13 and 4; the family decides which description files a store
  // touches and how it spells the values.
  WriteFile(Path("upstype.cfg"), "[UPSTYPE]\n1 = L;lumoradrv;a;b;1\n2 = O;orvodrv;a;b;13\n3 = G;lumoradrv;a;b;4\n");
  const char* full = "[UPSCFG]\nVERSION = 2\n[INIT]\n; initial values\nICARGABAT = CARGABATLO;0\nENVOLTREDE = SENSNORMAL;0\n";
  for (const char* f : {"upscfg01.cfg", "upscfg02.cfg", "upscfg08.cfg", "upscfg13.cfg", "upscfg05.cfg"})
    WriteFile(dir_ + f, full);
  // Has no ENVOLTREDE, to show that a store changes keys that are present but adds none.
  WriteFile(dir_ + "upscfg07.cfg", "[UPSCFG]\nVERSION = 2\n[INIT]\nICARGABAT = CARGABATLO;0\n");
  WriteFile(dir_ + "upscfg03.cfg", full);

  korvalent_pwrsrv_config rec;
  cfg.GetPwrSrvDefConfig(&rec);
  rec.upstype = 1;
  rec.icargabat = 1;
  rec.envoltrede = 4;
  // A family 1 type reaches files 01, 02, 07 and 08, for the unit may turn out to be any of these
  // families. The values go in as bare words, so the old ";0" ending disappears.
  ASSERT_EQ(cfg.SetPwrSrvConfig("000", &rec, 0), 1);
  for (const char* f : {"upscfg01.cfg", "upscfg02.cfg", "upscfg08.cfg"}) {
    EXPECT_EQ(IniValue(dir_ + f, "INIT", "ICARGABAT"), "CARGABATHI") << f;
    EXPECT_EQ(IniValue(dir_ + f, "INIT", "ENVOLTREDE"), "SENSVHI") << f;
    EXPECT_NE(ReadFile(dir_ + f).find("; initial values"), std::string::npos) << f;
  }
  EXPECT_EQ(IniValue(dir_ + "upscfg07.cfg", "INIT", "ICARGABAT"), "CARGABATHI");
  EXPECT_EQ(IniValue(dir_ + "upscfg07.cfg", "INIT", "ENVOLTREDE"), "<none>");
  // 09 was not there before the store, and a store does not create description files.
  EXPECT_FALSE(FileExists(dir_ + "upscfg09.cfg"));
  // Families that a family-1 type cannot be stay as they were.
  EXPECT_EQ(ReadFile(dir_ + "upscfg03.cfg"), full);
  EXPECT_EQ(ReadFile(dir_ + "upscfg13.cfg"), full);
  EXPECT_EQ(ReadFile(dir_ + "upscfg05.cfg"), full);

  rec.upstype = 2;
  rec.icargabat = 0;
  rec.envoltrede = 1;
  ASSERT_EQ(cfg.SetPwrSrvConfig("000", &rec, 0), 1);
  // Family 13 spells its values with a number of its own after the semicolon: the charge current
  // is 1 for low and 2 for high, and sensitivity 1 is written as "SENSLOW;2".
  EXPECT_EQ(IniValue(dir_ + "upscfg13.cfg", "INIT", "ICARGABAT"), "CARGABATLO;1");
  EXPECT_EQ(IniValue(dir_ + "upscfg13.cfg", "INIT", "ENVOLTREDE"), "SENSLOW;2");
  // Sensitivity 3 has no word of its own in family 13 and is written as the normal level.
  rec.envoltrede = 3;
  rec.icargabat = 1;
  ASSERT_EQ(cfg.SetPwrSrvConfig("000", &rec, 0), 1);
  EXPECT_EQ(IniValue(dir_ + "upscfg13.cfg", "INIT", "ICARGABAT"), "CARGABATHI;2");
  EXPECT_EQ(IniValue(dir_ + "upscfg13.cfg", "INIT", "ENVOLTREDE"), "SENSNORMAL;1");

  rec.upstype = 3;
  // Outside the levels 0 to 4, so the normal level is stored. The type is of family 4, and file 05
  // is among those it reaches.
  rec.envoltrede = 9;
  ASSERT_EQ(cfg.SetPwrSrvConfig("000", &rec, 0), 1);
  EXPECT_EQ(IniValue(dir_ + "upscfg05.cfg", "INIT", "ENVOLTREDE"), "SENSNORMAL");

  // A type without a family (and a type without a row) writes no family file.
  const std::string before = ReadFile(dir_ + "upscfg01.cfg");
  // With no row there is no family, so charge and sensitivity have nowhere to go. The store still
  // succeeds, as the settings file can be written.
  rec.upstype = 77;
  ASSERT_EQ(cfg.SetPwrSrvConfig("000", &rec, 0), 1);
  EXPECT_EQ(ReadFile(dir_ + "upscfg01.cfg"), before);
}

TEST_F(PwrSrvConfig, FailedStoreReportsFailure) {
  // The UPS directory is a file: nothing can be written below it.
  std::filesystem::remove_all(dir_);
  WriteFile(Path("000"), "not a directory");
  korvalent_pwrsrv_config rec;
  cfg.GetPwrSrvDefConfig(&rec);
  // The failure has to come back as 0, and the plain file in the directory's place must be neither
  // replaced nor removed.
  EXPECT_EQ(cfg.SetPwrSrvConfig("000", &rec, 0), 0);
  EXPECT_EQ(ReadFile(Path("000")), "not a directory");
}


// A store changes all of its files or none: pwrsrv.cfg, hidlink.cfg and the description
// files are prepared beside their targets first and renamed only when all are ready, so a
// file that cannot be written leaves every other one as it was.
TEST_F(PwrSrvConfig, AStoreThatCannotWriteOneOfItsFilesChangesNone) {
  WriteFile(Path("upstype.cfg"), "[UPSTYPE]\n1 = L;lumoradrv;a;b;1\n");
  const std::string settings = "[UPS]\nUPSTYPE = 1\nCOMMDL = rs232\nCOMMPORT = 2\n[TIMERS]\nOPBAT = 300\n";
  const std::string description = "[UPSCFG]\nVERSION = 2\n[INIT]\nICARGABAT = CARGABATLO\n";
  WriteFile(dir_ + "pwrsrv.cfg", settings);
  WriteFile(dir_ + "upscfg01.cfg", description);
  // hidlink.cfg cannot be written (here: a directory), and the store moves the UPS onto USB.
  std::filesystem::create_directories(Path("hidlink.cfg"));
  korvalent_pwrsrv_config rec = Read();
  // These changes involve all three files: commtype, commport and opbat go to pwrsrv.cfg, the move
  // onto USB port 1 concerns its binding in hidlink.cfg, and icargabat goes to upscfg01.cfg. A
  // single blocked file must therefore hold back the other two.
  rec.commtype = KOR_COMM_HIDLINK;
  rec.commport = 1;
  rec.opbat = 60000;
  rec.icargabat = 1;
  // Cleared so that an error left over from an earlier call cannot satisfy the check below.
  errno = 0;
  EXPECT_EQ(cfg.SetPwrSrvConfig("000", &rec, 0), 0);
  // The cause must still be in errno when the call returns, after the prepared files have been
  // cleared away.
  EXPECT_EQ(errno, EISDIR);
  EXPECT_EQ(ReadFile(dir_ + "pwrsrv.cfg"), settings);
  EXPECT_EQ(ReadFile(dir_ + "upscfg01.cfg"), description);
  // Nothing prepared is left beside the files.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) names.push_back(entry.path().filename());
  // directory_iterator gives entries in no fixed order, so the names are sorted before the
  // comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"pwrsrv.cfg", "upscfg01.cfg"}));

  // Once it can be written, the same store changes them all.
  std::filesystem::remove(Path("hidlink.cfg"));
  WriteFile(Path("hidlink.cfg"), "[HIDLINK]\n1 = 77\n");
  // The record is the same one as before, so the failed store has not used up or altered the
  // request.
  ASSERT_EQ(cfg.SetPwrSrvConfig("000", &rec, 0), 1);
  EXPECT_EQ(IniValue(dir_ + "pwrsrv.cfg", "TIMERS", "OPBAT"), "60");
  EXPECT_EQ(IniValue(dir_ + "upscfg01.cfg", "INIT", "ICARGABAT"), "CARGABATHI");
  // Port 1 is the port the UPS enters, and its binding to 77 belonged to whatever was there
  // before, so it is dropped.
  EXPECT_EQ(IniValue(Path("hidlink.cfg"), "HIDLINK", "1"), "<none>");
}

}  // namespace
}  // namespace kortest
