/*
 * Exercises the configuration file class on real files: how lines are read, where a write puts its
 * line, which error code each cause gives, and how a save replaces the file. The tests write a
 * small text into a temporary directory, open it, make a few calls and compare the bytes on disk
 * or the values read back. Without caching a write reaches the disk before it returns, so files
 * can be compared while the object is still open. The error code describes the latest call and has
 * to be read before the next one. The last tests fork, so that a writer can be limited or killed
 * without harming the test process.
 */
#include "cfgclass.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "convutils.h"
#include "testfiles.h"

using korinst::TryReadFile;
using korinst::ReadFile;
using korinst::TempDir;
using korinst::WriteFile;

namespace {

std::string Fixture(const std::string& name) {
  return TryReadFile(std::string(KOR_TEST_DATA) + "/" + name).value_or("<missing fixture>");
}

// --- Golden files -------------------------------------------------------

class GoldenFile : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ / "pwrsrv.cfg";
    WriteFile(path_, Fixture("golden_in.cfg"));
  }
  TempDir dir_;
  std::string path_;
};

TEST_F(GoldenFile, LoadsDespiteSyntaxErrorsAndReportsTheFirstBadLine) {
  CfgClass cfg;
  ASSERT_TRUE(cfg.Open(path_));
  // Code 7 marks a syntax error. Open succeeds all the same and keeps the lines it could read, so
  // a caller has to look at the code to learn of the bad line.
  EXPECT_EQ(cfg.GetErrorCode(), 7u);
  EXPECT_EQ(cfg.GetErrorLine(), 7u);

  struct Case {
    const char* section;
    const char* key;
    const char* value;
  };
  const Case cases[] = {
      {"UPS", "UPSDL", "probeups"},          // the first of two equal keys wins
      {"ups", "commport", "1 ; serial"},     // no inline comments
      {"UPS", "NBSHUTDOWN", "1"},            // from the repeated header
      {"UPS", "PORT", "4375"},               // a bad header does not open a section
      {"TIMERS", "BATBAIXA", "60"},
      {"TCPIP", "PORT", "<none>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cfg.ReadStr(c.section, c.key, "<none>"), c.value) << c.section << "/" << c.key;
  }
  // These are UPS and TIMERS: the repeated header adds to the existing section, and the bad header
  // adds none.
  EXPECT_EQ(cfg.GetSectionCount(), 2u);
}

TEST_F(GoldenFile, OneWriteChangesOnlyItsLine) {
  struct Case {
    const char* name;
    std::function<bool(CfgClass&)> write;
    const char* expected;
  };
  const Case cases[] = {
      {"rewrite an indented CRLF key", [](CfgClass& c) { return c.WriteStr("ups", "commport", "2"); },
       "golden_rewrite.cfg"},
      {"new key after the section's last key line",
       [](CfgClass& c) { return c.WriteInt("timers", "FALHA", 30); }, "golden_newkey.cfg"},
      {"new section at the end", [](CfgClass& c) { return c.WriteBool("Sched", "next", true); },
       "golden_newsect.cfg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(path_, Fixture("golden_in.cfg"));
    CfgClass cfg;
    ASSERT_TRUE(cfg.Open(path_));
    EXPECT_TRUE(c.write(cfg));
    // The syntax error that Open reported no longer shows here, because the write has set its own
    // result.
    EXPECT_EQ(cfg.GetErrorCode(), 0u);
    EXPECT_EQ(TryReadFile(path_), Fixture(c.expected));
    // Nothing is left behind beside the file.
    EXPECT_EQ(dir_.List(), std::set<std::string>{"pwrsrv.cfg"});
  }
}

TEST_F(GoldenFile, OpenAndCloseWithoutChangesLeavesTheBytes) {
  {
    // The inner block destroys the object before the bytes are compared, so a save made on
    // destruction would show.
    CfgClass cfg;
    ASSERT_TRUE(cfg.Open(path_));
    cfg.SetSection("UPS");
    EXPECT_EQ(cfg.ReadStr("UPSDL", ""), "probeups");
  }
  EXPECT_EQ(TryReadFile(path_), Fixture("golden_in.cfg"));
}

// --- Interpretation of lines ---------------------------------------------

TEST(CfgFileFormat, InterpretsLinesAsTheFormatSays) {
  struct Case {
    const char* content;
    const char* section;
    const char* key;
    const char* value;  // "<none>" when the key must not exist
    uint32_t code;
    uint32_t line;
  };
  // A header must stand alone on its line: "[S] ; c" is an error and opens nothing, so K lands in
  // the unnamed section. A name of blanks, "[  ]", means the unnamed section without an error,
  // while "[]" is an error. The value starts after the first equals sign and loses surrounding
  // blanks and the CR, but keeps quotes and semicolons; brackets in it make the line bad. When [s]
  // returns as [S], its K=2 loses to the earlier k=1, but J=3 joins the section.
  const Case cases[] = {
      {"K=v ; c", "", "K", "v ; c", 0, 0},
      {"[S]\nK = \"q\" = x ", "S", "K", "\"q\" = x", 0, 0},
      {"[S]\nK=", "S", "K", "", 0, 0},
      {"[S]\n\tK\t=\tv\r", "S", "k", "v", 0, 0},
      {"=x\n[S]\nK=1", "S", "K", "1", 7, 1},
      {"[S]\nnoequals\nK=1", "S", "K", "1", 7, 2},
      {"[S]\nx", "S", "x", "<none>", 7, 2},
      {"[S] ; c\nK=1", "", "K", "1", 7, 1},
      {"[]\nK=1", "", "K", "1", 7, 1},
      {"[S]\nK=a[b]", "S", "K", "<none>", 7, 2},
      {"[  ]\nK=v", "", "K", "v", 0, 0},
      {"[Ups]\nPort=1", "uPS", "PORT", "1", 0, 0},
      {"[s]\nk=1\n[T]\n[S]\nK=2\nJ=3", "S", "K", "1", 0, 0},
      {"[s]\nk=1\n[T]\n[S]\nK=2\nJ=3", "s", "j", "3", 0, 0},
      {"; c\n# c\n' c\n\n[S]\nK=1", "S", "K", "1", 0, 0},
      {"[ S ]\nK=1", "S", "K", "1", 0, 0},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    WriteFile(dir / "f.cfg", c.content);
    CfgClass cfg;
    ASSERT_TRUE(cfg.Open(dir / "f.cfg"));
    EXPECT_EQ(cfg.GetErrorCode(), c.code);
    EXPECT_EQ(cfg.GetErrorLine(), c.line);
    EXPECT_EQ(cfg.ReadStr(c.section, c.key, "<none>"), c.value);
    CfgClass ro;
    ASSERT_TRUE(ro.OpenReadOnly(dir / "f.cfg"));
    EXPECT_EQ(ro.ReadStr(c.section, c.key, "<none>"), c.value);
  }
}

TEST(CfgFileFormat, EnumeratesUpperCasedNamesInByteOrder) {
  TempDir dir;
  WriteFile(dir / "f.cfg", "top=1\n[beta]\nzed=1\nAlpha=2\n[Alpha]\n");
  for (bool reg : {false, true}) {
    std::unique_ptr<CfgClass> cfg(reg ? new RegCfgClass : new CfgClass);
    ASSERT_TRUE(cfg->Open(dir / "f.cfg"));
    ASSERT_EQ(cfg->GetSectionCount(), 3u);
    EXPECT_EQ(cfg->GetSectionName(0), "");
    EXPECT_EQ(cfg->GetSectionName(1), "ALPHA");
    EXPECT_EQ(cfg->GetSectionName(2), "BETA");
    // A position past the end gives an empty name, just like the unnamed section at position 0, so
    // a loop has to stop at GetSectionCount and not at an empty name.
    EXPECT_EQ(cfg->GetSectionName(3), "");
    EXPECT_EQ(cfg->GetKeyCount("beta"), 2u);
    EXPECT_EQ(cfg->GetKeyName("beta", 0), "ALPHA");
    EXPECT_EQ(cfg->GetKeyName("beta", 1), "ZED");
    EXPECT_EQ(cfg->GetKeyCount("alpha"), 0u);
    EXPECT_EQ(cfg->GetKeyCount("missing"), 0u);
    cfg->SetSection("BETA");
    // Positions follow the sorted names and not the file: ALPHA is 0 and ZED is 1. The explicit
    // uint32_t selects the overload by position; a plain 0 could also be taken as a null key
    // pointer.
    EXPECT_EQ(cfg->ReadStr(uint32_t{1}, ""), "1");
    EXPECT_EQ(cfg->ReadInt(uint32_t{0}, -1), 2);
    // A position beyond the end is an empty key name: code 1 and the default.
    EXPECT_EQ(cfg->ReadStr(uint32_t{2}, "d"), "d");
    EXPECT_EQ(cfg->GetErrorCode(), 1u);
  }
}

// --- Writing ----------------------------------------------------------------

TEST(CfgClassWrite, PlacesAndRewritesLinesAsExpected) {
  struct Case {
    const char* name;
    const char* before;
    std::function<void(CfgClass&)> change;
    const char* after;
    bool reg = false;
  };
  // A new key goes after the section's last key line, or after its header when it has none, so
  // trailing comments stay below it. A new section puts one LF before its header: after "K=1" this
  // ends the line, after a final LF it leaves a blank line. Deleting removes the line that is in
  // force, so a duplicate such as K=2 or K=hidden stays in the file and takes effect at the next
  // load.
  const Case cases[] = {
      {"new key before trailing comments", "[A]\nK1=1\n; c\n\n[B]\nX=1",
       [](CfgClass& c) { c.WriteStr("a", "k2", "2"); }, "[A]\nK1=1\nK2 = 2\n; c\n\n[B]\nX=1"},
      {"first key right after the header", "[A]\n; c\n[B]",
       [](CfgClass& c) { c.WriteStr("A", "K", "v"); }, "[A]\nK = v\n; c\n[B]"},
      {"after deleting the last key the next goes after its predecessor",
       "[A]\nK1=1\nK2=2\n;c",
       [](CfgClass& c) {
         c.DeleteKey("A", "K2");
         c.WriteStr("A", "K3", "3");
       },
       "[A]\nK1=1\nK3 = 3\n;c"},
      {"new section after a final LF", "[A]\nK=1\n",
       [](CfgClass& c) { c.WriteStr("B", "K", "1"); }, "[A]\nK=1\n\n[B]\nK = 1"},
      {"new section without a final LF", "[A]\nK=1",
       [](CfgClass& c) { c.WriteStr("B", "K", "1"); }, "[A]\nK=1\n[B]\nK = 1"},
      {"CfgClass writes new names upper-cased", "",
       [](CfgClass& c) { c.WriteStr("Sect", "Key", "Val"); }, "[SECT]\nKEY = Val"},
      {"RegCfgClass writes them as spelled", "",
       [](CfgClass& c) { c.WriteStr("Sect", "Key", "Val"); }, "[Sect]\nKey = Val", true},
      {"rewritten key keeps its case, loses indentation and CR", "[A]\n  kEy  =  old  \r\n",
       [](CfgClass& c) { c.WriteStr("A", "KEY", "new"); }, "[A]\nkEy = new\n"},
      {"deleting a duplicate key removes the first line only", "[A]\nK=1\nK=2",
       [](CfgClass& c) { c.DeleteKey("A", "k"); }, "[A]\nK=2"},
      {"erasing a section keeps its second header and comments",
       "[A]\nK=1\n[B]\nX=1\n[A]\nJ=2\n;c\nK=hidden",
       [](CfgClass& c) { c.EraseSection("a"); }, "[B]\nX=1\n[A]\n;c\nK=hidden"},
      {"unnamed section goes to the start without a header", "; top\n[A]\nK=1",
       [](CfgClass& c) { c.WriteStr("", "TOP", "1"); }, "TOP = 1\n; top\n[A]\nK=1"},
      {"unnamed section keys are erased without touching others", "T=1\n[A]\nK=1",
       [](CfgClass& c) { c.EraseSection(""); }, "[A]\nK=1"},
      {"an unchanged value is still written", "[A]\nK = 1 ",
       [](CfgClass& c) { c.WriteStr("A", "K", "1"); }, "[A]\nK = 1"},
      {"typed writers", "",
       [](CfgClass& c) {
         c.SetSection("T");
         c.WriteInt("I", -5);
         c.WriteUInt("U", 4294967295u);
         c.WriteBool("B", false);
         // The last argument counts significant digits, so two of them give 2.0 and not 2.00.
         c.WriteFloat("F", 2.0, 0, 2);
         // 86400 seconds are one full day after the epoch, hence 1970-01-02.
         c.WriteDateTime("D", "yyyy-mm-dd", 86400);
       },
       "[T]\nI = -5\nU = 4294967295\nB = 0\nF = 2.0\nD = 1970-01-02"},
      {"writes by position", "[A]\nb=1\na=2",
       [](CfgClass& c) {
         c.SetSection("A");
         // Position 0 is a, the first of the sorted names, although b stands first in the file.
         // Position 1 is then b, and deleting it leaves just the rewritten line.
         c.WriteStr(uint32_t{0}, "x");
         c.DeleteKey(uint32_t{1});
       },
       "[A]\na = x"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(dir / "f.cfg", c.before);
    std::unique_ptr<CfgClass> cfg(c.reg ? new RegCfgClass : new CfgClass);
    ASSERT_TRUE(cfg->Open(dir / "f.cfg"));
    c.change(*cfg);
    EXPECT_EQ(cfg->GetErrorCode(), 0u);
    EXPECT_EQ(TryReadFile(dir / "f.cfg"), c.after);
  }
}

TEST(CfgClassWrite, TypedValuesReadBack) {
  TempDir dir;
  CfgClass cfg;
  ASSERT_TRUE(cfg.Open(dir / "t.cfg"));
  cfg.SetSection("T");
  ASSERT_TRUE(cfg.WriteUInt("U", 4294967295u));
  ASSERT_TRUE(cfg.WriteStr("BOOL7", "7"));
  ASSERT_TRUE(cfg.WriteStr("WORD", "yes"));
  ASSERT_TRUE(cfg.WriteFloat("F", 1.25, 0, 3));
  ASSERT_TRUE(cfg.WriteDateTime("D", "dd/mm/yyyy hh:nn:ss", 1000000000));
  // Closing and opening again makes the checks below read what the file holds, not values kept in
  // memory.
  ASSERT_TRUE(cfg.Close());

  ASSERT_TRUE(cfg.OpenReadOnly(dir / "t.cfg"));
  cfg.SetSection("t");
  EXPECT_EQ(cfg.ReadInt("U", 0), -1);  // the 32-bit pattern survives
  // 7 reads as true, not just 1. The text "yes" is no number, so the default decides, which is why
  // it is read with both defaults.
  EXPECT_TRUE(cfg.ReadBool("BOOL7", false));
  EXPECT_TRUE(cfg.ReadBool("WORD", true));
  EXPECT_FALSE(cfg.ReadBool("WORD", false));
  EXPECT_DOUBLE_EQ(cfg.ReadFloat("F", 0), 1.25);
  EXPECT_EQ(cfg.ReadDateTime("D", "dd/mm/yyyy hh:nn:ss", -1), 1000000000);
  EXPECT_EQ(cfg.ReadInt("MISSING", 42), 42);
  EXPECT_EQ(cfg.GetErrorCode(), 0u);
}

TEST(CfgClassWrite, EveryFloatWrittenReadsBack) {
  // Values whose general notation ends in its point ("100.", "1.e+03": the rounding
  // carried, or no digit is left after the point), negative values filled to a width, and
  // plain ones: what WriteFloat stores, ReadFloat takes back as the rounded value.
  TempDir dir;
  CfgClass cfg;
  ASSERT_TRUE(cfg.Open(dir / "f.cfg"));
  struct Case {
    double value;
    unsigned width, digits;
  };
  std::vector<Case> cases;
  for (const double value : {999.5, -999.5, 100.0, 99.96, 2.5, 9.5, 1e300, 0.00001, 1.25, -1.5, 0.0, 12345.678})
    for (const unsigned width : {0u, 3u, 9u})
      for (const unsigned digits : {0u, 1u, 2u, 3u, 4u, 6u}) cases.push_back({value, width, digits});
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    ASSERT_TRUE(cfg.WriteFloat("F", ("K" + std::to_string(i)).c_str(), c.value, c.width, c.digits));
  }
  ASSERT_TRUE(cfg.Close());
  ASSERT_TRUE(cfg.OpenReadOnly(dir / "f.cfg"));
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string stored = cfg.ReadStr("F", ("K" + std::to_string(i)).c_str(), "");
    SCOPED_TRACE(stored + " for " + std::to_string(c.value) + ", width " + std::to_string(c.width) + ", " +
                 std::to_string(c.digits) + " digits");
    // The expected number is the value rounded to the same digits, formatted without a width
    // because the fill is no part of it; 99.96 at 3 digits is 100. strtod converts it, so the
    // class under test does not supply its own expected value.
    const double rounded = strtod(FloatToStr(c.value, 0, c.digits, ' ').c_str(), nullptr);
    // The default is a number that none of the cases can produce, so a stored text that cannot be
    // read does not pass by accident.
    EXPECT_EQ(cfg.ReadFloat("F", ("K" + std::to_string(i)).c_str(), 12345e100), rounded);
  }
}

TEST(CfgClassWrite, ValueIsKeptAsPassedUntilReloaded) {
  TempDir dir;
  CfgClass cfg;
  ASSERT_TRUE(cfg.Open(dir / "f.cfg"));
  ASSERT_TRUE(cfg.WriteStr("A", "K", "  v  "));
  EXPECT_EQ(cfg.ReadStr("A", "K", ""), "  v  ");
  // Opening the same path again parses the file, where the blanks around a value are stripped.
  // Until then the object returns what it was given.
  ASSERT_TRUE(cfg.Open(dir / "f.cfg"));
  EXPECT_EQ(cfg.ReadStr("A", "K", ""), "v");
}

TEST(CfgClassWrite, RefusesLineBreaksAndNulInNamesAndValues) {
  TempDir dir;
  const std::string before = "[A]\nK=1\n";
  WriteFile(dir / "f.cfg", before);
  CfgClass cfg;
  ASSERT_TRUE(cfg.Open(dir / "f.cfg"));
  struct Case {
    std::string section, key, value;
  };
  // A line break written as given would change the structure of the file: "1\nINJECTED=1" would
  // add a second key, and "A\n[B]" would split the header. The strings with a NUL are built with
  // an explicit length, because a plain literal would end at it.
  const Case cases[] = {
      {"A", "K", "1\nINJECTED=1"}, {"A", "K", "1\r"},           {"A", "K", std::string("1\0x", 3)},
      {"A", "NEW", "x\ny"},       {"A\n[B]", "K", "1"},         {"A", "K\nX", "1"},
      {"A", std::string("K\0X", 3), "1"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(cfg.WriteStr(c.section, c.key, c.value));
    EXPECT_EQ(cfg.GetErrorCode(), 1u);
  }
  EXPECT_FALSE(cfg.WriteStr("A", "K", "a\r\nb"));
  EXPECT_TRUE(cfg.Close());
  EXPECT_EQ(TryReadFile(dir / "f.cfg"), before);
}

// --- Error codes --------------------------------------------------------

TEST(CfgClassErrors, EveryCodeFromItsCause) {
  TempDir dir;
  const std::string good = dir / "good.cfg";
  const std::string bad = dir / "bad.cfg";
  WriteFile(good, "[A]\nK=1\n");
  WriteFile(bad, "[A]\njunk\n");
  struct Case {
    const char* what;
    std::function<bool(CfgClass&)> act;
    bool result;
    uint32_t code;
  };
  auto openGood = [good](CfgClass& c) { return c.Open(good); };
  // The result and the code are independent. A missing file, a syntax error and closing an object
  // without a file return true with codes 2, 7 and 5, so a caller that tests just the result does
  // not notice them. Code 1 is a bad argument, 2 a file that could not be read or written, 4 a
  // SaveAs onto the open file, 5 no open file, 6 an object opened read-only and 7 a syntax error.
  const Case cases[] = {
      {"0: a missing key is no error", [&](CfgClass& c) {
         openGood(c);
         return c.ReadStr("A", "NOPE", "d") == "d";
       }, true, 0},
      {"0: a present key", [&](CfgClass& c) {
         openGood(c);
         return c.KeyExists("a", "k");
       }, true, 0},
      {"1: null path", [](CfgClass& c) { return c.Open(static_cast<const char*>(nullptr)); },
       false, 1},
      {"1: empty path", [](CfgClass& c) { return c.Open(""); }, false, 1},
      {"1: empty key", [&](CfgClass& c) {
         openGood(c);
         return c.WriteStr("A", "", "v");
       }, false, 1},
      {"1: null section", [&](CfgClass& c) {
         openGood(c);
         return c.KeyExists(static_cast<const char*>(nullptr), "K");
       }, false, 1},
      {"1: null value", [&](CfgClass& c) {
         openGood(c);
         return c.WriteStr("A", "K", static_cast<const char*>(nullptr));
       }, false, 1},
      {"2: missing file opens empty", [&](CfgClass& c) { return c.Open(dir / "none.cfg"); },
       true, 2},
      {"2: missing file read-only", [&](CfgClass& c) { return c.OpenReadOnly(dir / "none.cfg"); },
       false, 2},
      {"2: save into a missing directory", [&](CfgClass& c) {
         // Open treats the missing path as an empty file, and its result is ignored here. The
         // failure comes with the save that the write triggers.
         c.Open(dir / "nodir/x.cfg");
         return c.WriteStr("A", "K", "1");
       }, false, 2},
      {"2: SaveAs into a missing directory", [&](CfgClass& c) {
         openGood(c);
         return c.SaveAs(dir / "nodir/x.cfg");
       }, false, 2},
      {"4: SaveAs onto itself", [&](CfgClass& c) {
         openGood(c);
         return c.SaveAs(good);
       }, false, 4},
      {"5: read with no file", [](CfgClass& c) { return c.ReadStr("A", "K", "d") != "d"; },
       false, 5},
      {"5: write with no file", [](CfgClass& c) { return c.WriteStr("A", "K", "1"); }, false, 5},
      {"5: close a closed object", [](CfgClass& c) { return c.Close(); }, true, 5},
      {"5: flush a closed object", [](CfgClass& c) { return c.Flush(); }, true, 5},
      {"6: write read-only", [&](CfgClass& c) {
         c.OpenReadOnly(good);
         return c.WriteStr("A", "K", "2");
       }, false, 6},
      {"6: delete read-only", [&](CfgClass& c) {
         c.OpenReadOnly(good);
         return c.DeleteKey("A", "K");
       }, false, 6},
      {"6: close read-only", [&](CfgClass& c) {
         c.OpenReadOnly(good);
         return c.Close();
       }, true, 6},
      {"7: syntax error", [&](CfgClass& c) { return c.Open(bad); }, true, 7},
      {"7: syntax error read-only", [&](CfgClass& c) { return c.OpenReadOnly(bad); }, true, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CfgClass cfg;
    EXPECT_EQ(c.act(cfg), c.result);
    EXPECT_EQ(cfg.GetErrorCode(), c.code);
    // IsFail follows the code and not the returned value, so it is true even after a Close that
    // returned true with code 5.
    EXPECT_EQ(cfg.IsFail(), c.code != 0);
  }
  EXPECT_EQ(TryReadFile(good), "[A]\nK=1\n");
}

TEST(CfgClassErrors, RegisteringTwiceGivesCodeThree) {
  // The registrations are internal; a subclass reaches them.
  struct Probe : CfgClass {
    uint32_t Twice() {
      // Section names ignore case, so "s" names the section already registered as "S" and the
      // second call sets code 3.
      InsertSection("S", std::nullopt, true);
      InsertSection("s", std::nullopt, true);
      return GetErrorCode();
    }
  } probe;
  TempDir dir;
  ASSERT_TRUE(probe.Open(dir / "p.cfg"));
  EXPECT_EQ(probe.Twice(), 3u);
}

// --- Files ------------------------------------------------------------------

TEST(CfgClassFiles, MissingFileIsCreatedByTheFirstWrite) {
  TempDir dir;
  CfgClass cfg;
  ASSERT_TRUE(cfg.Open(dir / "new.cfg"));
  // Code 2 tells that there was no file, yet the object is usable; Open itself creates nothing on
  // disk.
  EXPECT_EQ(cfg.GetErrorCode(), 2u);
  EXPECT_FALSE(TryReadFile(dir / "new.cfg"));
  ASSERT_TRUE(cfg.WriteStr("Ups", "Port", "4375"));
  EXPECT_EQ(TryReadFile(dir / "new.cfg"), "[UPS]\nPORT = 4375");
}

TEST(CfgClassFiles, AFileThatCannotBeReadIsNeverWrittenOver) {
  TempDir dir;
  // A directory in place of the file: it opens but every read fails, for root too.
  ASSERT_EQ(::mkdir((dir / "isdir.cfg").c_str(), 0755), 0);
  CfgClass cfg;
  EXPECT_FALSE(cfg.Open(dir / "isdir.cfg"));
  EXPECT_EQ(cfg.GetErrorCode(), 2u);
  // No file is attached after the failed Open, so the write ends with code 5 and does not reach
  // the path.
  EXPECT_EQ(cfg.GetFileName(), "");
  EXPECT_FALSE(cfg.WriteStr("A", "K", "1"));
  EXPECT_EQ(cfg.GetErrorCode(), 5u);

  // Root may read a file whatever its mode, so this part would prove nothing for root. Mode 0200
  // leaves the file writable but not readable, the case where a save could replace contents that
  // were never seen.
  if (::geteuid() != 0) {
    WriteFile(dir / "locked.cfg", "[A]\nK=1\n");
    ::chmod((dir / "locked.cfg").c_str(), 0200);
    EXPECT_FALSE(cfg.Open(dir / "locked.cfg"));
    EXPECT_FALSE(cfg.WriteStr("A", "K", "2"));
    ::chmod((dir / "locked.cfg").c_str(), 0600);
    EXPECT_EQ(TryReadFile(dir / "locked.cfg"), "[A]\nK=1\n");
  }
}

TEST(CfgClassFiles, ReadOnlyChangesNothing) {
  TempDir dir;
  WriteFile(dir / "f.cfg", "[A]\nK=1\n");
  CfgClass cfg;
  ASSERT_TRUE(cfg.OpenReadOnly(dir / "f.cfg"));
  EXPECT_EQ(cfg.ReadInt("A", "K", 0), 1);
  EXPECT_FALSE(cfg.WriteStr("A", "K", "2"));
  EXPECT_FALSE(cfg.EraseSection("A"));
  EXPECT_EQ(cfg.GetErrorCode(), 6u);
  // The refused calls must leave the values in memory alone too, not just the file.
  EXPECT_EQ(cfg.ReadInt("A", "K", 0), 1);
  EXPECT_TRUE(cfg.Close());
  EXPECT_EQ(TryReadFile(dir / "f.cfg"), "[A]\nK=1\n");
}

TEST(CfgClassFiles, SaveAsWritesTheSortedModelAndLeavesTheOpenFile) {
  TempDir dir;
  const std::string text = "; comment\nz=1\n[b]\ny=2\nX=3\n[A]\nk=4\n";
  WriteFile(dir / "f.cfg", text);
  CfgClass cfg;
  ASSERT_TRUE(cfg.Open(dir / "f.cfg"));
  // Caching keeps W in memory, so the checks below can tell the copy, which has it, from the open
  // file, which does not have it yet.
  cfg.SetCached(true);
  ASSERT_TRUE(cfg.WriteStr("b", "w", "5"));
  ASSERT_TRUE(cfg.SaveAs(dir / "copy.cfg"));
  // SaveAs writes from memory and not from the file's lines: names are upper-cased and sorted, the
  // comment is lost, each section ends with a blank line, and the unnamed one comes first without
  // a header.
  EXPECT_EQ(TryReadFile(dir / "copy.cfg"), "Z = 1\n\n[A]\nK = 4\n\n[B]\nW = 5\nX = 3\nY = 2\n\n");
  EXPECT_EQ(TryReadFile(dir / "f.cfg"), text);
  EXPECT_EQ(cfg.GetFileName(), dir / "f.cfg");

  // Rename moves the object to the new path with its contents; the old file stays and is read
  // again below.
  ASSERT_TRUE(cfg.Rename((dir / "renamed.cfg").c_str()));
  EXPECT_EQ(cfg.GetFileName(), dir / "renamed.cfg");
  // The Close inside Open saved the pending change into the old file.
  EXPECT_EQ(cfg.ReadStr("B", "W", ""), "5");
  EXPECT_EQ(TryReadFile(dir / "f.cfg"), "; comment\nz=1\n[b]\ny=2\nX=3\nW = 5\n[A]\nk=4\n");
}

TEST(CfgClassFiles, CachingDefersTheSave) {
  TempDir dir;
  const std::string path = dir / "f.cfg";
  WriteFile(path, "[A]\nK=1");
  struct Case {
    const char* how;
    std::function<void(std::unique_ptr<CfgClass>&)> flush;
  };
  const Case cases[] = {
      {"Flush", [](std::unique_ptr<CfgClass>& c) { EXPECT_TRUE(c->Flush()); }},
      {"FlushCache", [](std::unique_ptr<CfgClass>& c) { EXPECT_TRUE(c->FlushCache()); }},
      {"caching off", [](std::unique_ptr<CfgClass>& c) { c->SetCached(false); }},
      {"Close", [](std::unique_ptr<CfgClass>& c) { EXPECT_TRUE(c->Close()); }},
      {"destruction", [](std::unique_ptr<CfgClass>& c) { c.reset(); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    auto cfg = std::make_unique<CfgClass>();
    cfg->SetCached(true);
    ASSERT_TRUE(cfg->Open(path));
    std::string before = ReadFile(path);
    std::string value = std::to_string(++n + 1);
    ASSERT_TRUE(cfg->WriteStr("A", "K", value.c_str()));
    ASSERT_TRUE(cfg->WriteStr("A", "J", value.c_str()));
    EXPECT_EQ(TryReadFile(path), before);
    c.flush(cfg);
    EXPECT_EQ(TryReadFile(path), "[A]\nK = " + value + "\nJ = " + value);
    // Except in the destruction case the object still exists here and is destroyed at the end of
    // the round. With nothing pending it does not write over this reset.
    WriteFile(path, "[A]\nK=1");
  }
}

TEST(CfgClassFiles, KeepsModeOwnerAndSymbolicLinks) {
  TempDir dir;
  WriteFile(dir / "real.cfg", "[A]\nK=1\n");
  ASSERT_EQ(::chmod((dir / "real.cfg").c_str(), 0640), 0);
  // The link is relative, so it names real.cfg in its own directory. A save that replaced the link
  // itself would leave a plain file there and the target unchanged, which the lstat check and the
  // comparison of real.cfg would show.
  ASSERT_EQ(::symlink("real.cfg", (dir / "link.cfg").c_str()), 0);
  {
    CfgClass cfg;
    ASSERT_TRUE(cfg.Open(dir / "link.cfg"));
    ASSERT_TRUE(cfg.WriteStr("A", "K", "2"));
  }
  struct stat st;
  ASSERT_EQ(::lstat((dir / "link.cfg").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(::stat((dir / "real.cfg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(TryReadFile(dir / "real.cfg"), "[A]\nK = 2\n");

  // A file that holds a secret is saved with the mode its owner asks for.
  CfgClass secret;
  // The mode is set before the first save, since this file does not exist yet and has no mode to
  // keep.
  secret.SetFileMode(0600);
  ASSERT_TRUE(secret.Open(dir / "secret.cfg"));
  ASSERT_TRUE(secret.WriteStr("MAIL", "PASSWORD", "c2VjcmV0AA=="));
  ASSERT_EQ(::stat((dir / "secret.cfg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// --- Atomic save ------------------------------------------------------------

// Runs body in a child process and returns its exit status (-1 when it did not exit).
int RunInChild(const std::function<int()>& body) {
  pid_t pid = ::fork();
  // _exit ends the child at once. Returning instead would run the rest of the test program a
  // second time in the child.
  if (pid == 0) ::_exit(body());
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(CfgClassAtomicSave, AFailedSaveLeavesTheOldFileWhole) {
  TempDir dir;
  const std::string path = dir / "f.cfg";
  const std::string before = "[A]\nK=1\n";
  WriteFile(path, before);
  // The child may write only small files: the save runs out of room half-way.
  int status = RunInChild([&]() {
    // A write past 4096 bytes fails, and the value of 100000 bytes goes far beyond that. The
    // signal sent at the limit would kill the process, so it is ignored and the write returns an
    // error instead. The hard limit is lowered too, and an ordinary process cannot raise it again,
    // which is one reason for the child.
    struct rlimit lim = {4096, 4096};
    ::signal(SIGXFSZ, SIG_IGN);
    // Assertions made in the child would not reach the parent's test result, so each step that can
    // fail has its own exit status.
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return 10;
    CfgClass cfg;
    if (!cfg.Open(path)) return 11;
    bool ok = cfg.WriteStr("A", "BIG", std::string(100000, 'x'));
    if (ok) return 12;
    if (cfg.GetErrorCode() != 2) return 13;
    cfg.SetCached(true);  // the destructor must not try again
    return 0;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(TryReadFile(path), before);
  // Any partial file written beside the old one must be gone as well.
  EXPECT_EQ(dir.List(), std::set<std::string>{"f.cfg"});
}

TEST(CfgClassAtomicSave, AKilledWriterNeverLeavesAHalfWrittenFile) {
  TempDir dir;
  const std::string path = dir / "f.cfg";
  const std::string a(200000, 'a');
  const std::string b(200000, 'b');
  const std::string fileA = "[S]\nK = " + a;
  const std::string fileB = "[S]\nK = " + b;
  WriteFile(path, fileA);

  pid_t pid = ::fork();
  // A failed fork must end the test here: with a pid of -1 the kill below would go to every
  // process the user may signal.
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    CfgClass cfg;
    if (!cfg.Open(path)) ::_exit(1);
    // The values alternate, starting with b, so each save changes the file and the reader can
    // notice it. The loop is much longer than the parent needs, as the kill is meant to interrupt
    // it.
    for (int i = 0; i < 100000; ++i) cfg.WriteStr("S", "K", (i % 2) ? a : b);
    ::_exit(0);
  }
  // Read the file while it is being replaced, then kill the writer mid-way.
  int changes = 0;
  std::string previous = fileA;
  bool torn = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int reads = 0; reads < 1000000 && changes < 6 && !torn &&
                      std::chrono::steady_clock::now() < deadline;
       ++reads) {
    // An unreadable path counts as torn, because the name must lead to a whole file at each moment
    // of the replacement.
    std::string now = TryReadFile(path).value_or("<unreadable>");
    torn = now != fileA && now != fileB;
    EXPECT_FALSE(torn) << "torn file of " << now.size() << " bytes";
    // Two saves between two reads bring back the same text and go unnoticed, so the count is a
    // lower bound of the saves made.
    if (now != previous) ++changes;
    previous = now;
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  std::string last = TryReadFile(path).value_or("<unreadable>");
  EXPECT_TRUE(last == fileA || last == fileB);
  // Without this check the test would also pass with a writer that saved nothing, for example one
  // whose Open failed.
  EXPECT_GE(changes, 6);
}

}  // namespace
