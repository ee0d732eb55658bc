/*
 * Checks how the configuration file is located, how the base directory is read from it and how
 * macros at the start of a file name expand to full paths. The steps build on each other:
 * KORVALENT_CONF selects the file, its PATH key gives the base directory, and macro expansion puts
 * that directory in front of the names it builds. The last two tests point the variable at a file
 * in a temporary directory, so their results do not depend on the machine's own configuration.
 */
#include "config.h"

#include <gtest/gtest.h>

#include "fileutils.h"
#include "testfiles.h"

using korinst::TryReadFile;
using korinst::ScopedEnv;
using korinst::TempDir;
using korinst::WriteFile;

namespace {

TEST(KorvalentConfFile, EnvironmentOverridesTheSystemFile) {
  {
    ScopedEnv conf("KORVALENT_CONF", nullptr);
    EXPECT_EQ(GetKorvalentConfFile(), "/etc/korvalent.conf");
  }
  {
    // A variable set to the empty string counts as unset, so the system file is still chosen.
    ScopedEnv conf("KORVALENT_CONF", "");
    EXPECT_EQ(GetKorvalentConfFile(), "/etc/korvalent.conf");
  }
  ScopedEnv conf("KORVALENT_CONF", "/srv/test/korvalent.conf");
  EXPECT_EQ(GetKorvalentConfFile(), "/srv/test/korvalent.conf");
}

TEST(GetKorvalentPath, FromThePathKeyElseTheProgramDirectory) {
  TempDir dir;
  const std::string confPath = dir / "korvalent.conf";
  ScopedEnv conf("KORVALENT_CONF", confPath.c_str());
  // The expected fallback is computed at run time because the test binary can sit anywhere. It
  // must not be empty, or the fallback rows would accept an empty result.
  const std::string exeDir = ExtractFilePath(GetExeName());
  ASSERT_FALSE(exeDir.empty());
  struct Case {
    const char* content;  // null: no file
    std::string result;
  };
  // The second row combines a comment line, CRLF endings, lower-case names and blanks around key
  // and value; the slash already present is not doubled. A blank PATH counts as missing, and a
  // PATH under another section or before any section is ignored.
  const Case cases[] = {
      {"[KORVALENT]\nPATH=/opt/korvalent\nVERSION=6.1\n", "/opt/korvalent/"},
      {"; installed\r\n[korvalent]\r\n  path = /opt/korvalent/ \r\n", "/opt/korvalent/"},
      {"[KORVALENT]\nPATH=   \n", exeDir},
      {"[KORVALENT]\nVERSION=6.1\n", exeDir},
      {"[OTHER]\nPATH=/opt/other\n", exeDir},
      {"PATH=/opt/unnamed\n", exeDir},
      {nullptr, exeDir},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content ? c.content : "no file");
    // Clears the previous row's file so that the null row really runs without one.
    std::remove(confPath.c_str());
    if (c.content) WriteFile(confPath, c.content);
    EXPECT_EQ(GetKorvalentPath(), c.result);
    // Reading never writes the file.
    EXPECT_EQ(TryReadFile(confPath), c.content ? std::optional<std::string>(c.content) : std::nullopt);
  }
}

TEST(ParseMacroFileName, ExpandsEveryMacroAndPrefix) {
  TempDir dir;
  const std::string confPath = dir / "korvalent.conf";
  // PATH has no trailing slash here, yet every expansion below shows one after /opt/kor.
  WriteFile(confPath, "[KORVALENT]\nPATH=/opt/kor\n");
  ScopedEnv conf("KORVALENT_CONF", confPath.c_str());
  struct Case {
    const char* macro;
    const char* dir;
    const char* result;
  };
  // A directory made only of digits becomes a subdirectory of the base: "5" gives /opt/kor/5/.
  // Other text is prepended exactly as written, so "/var/ups" without its slash yields
  // /var/upslogevt.rgt. Macros are matched case-sensitively and only at the start of the name.
  const Case cases[] = {
      {"//LOGEVTFILE//", "000", "/opt/kor/000/logevt.rgt"},
      {"//LOGHISTHORA//", "000", "/opt/kor/000/loghora.rgt"},
      {"//LOGHISTDIA//", "000", "/opt/kor/000/logdia.rgt"},
      {"//LOGHISTMES//", "000", "/opt/kor/000/logmes.rgt"},
      {"//UPSPOWEROFFFILE//", "000", "/opt/kor/000/poweroff.rgt"},
      {"//UPSPOWERONFILE//", "000", "/opt/kor/000/poweron.rgt"},
      {"//LOGDOCSAVE//", "000", "/opt/kor/logsave.rgt"},
      {"//LOGDOCCLOSE//", "000", "/opt/kor/logclose.rgt"},
      {"//PWRSRVCFG//", "000", "/opt/kor/000/pwrsrv.cfg"},
      {"//PWRCLICFG//", "000", "/opt/kor/pwrcli.cfg"},
      {"//HIDLINKCFG//", "000", "/opt/kor/hidlink.cfg"},
      {"//BASEDIR//korcfg.cfg", "000", "/opt/kor/korcfg.cfg"},
      {"//UPSCONFIGDIR//upscfg01.cfg", "000", "/opt/kor/000/upscfg01.cfg"},
      {"//UPSCONFIGDIR//upscfg01.cfg", "/var/ups/", "/var/ups/upscfg01.cfg"},
      // UPS directories given as paths or as numbers written otherwise.
      {"//LOGEVTFILE//", "/var/ups/", "/var/ups/logevt.rgt"},
      {"//LOGEVTFILE//", "/var/ups", "/var/upslogevt.rgt"},
      {"//LOGEVTFILE//", "5", "/opt/kor/5/logevt.rgt"},
      {"//LOGEVTFILE//", "-1", "-1logevt.rgt"},
      {"//LOGEVTFILE//", "abc/", "abc/logevt.rgt"},
      {"//PWRCLICFG//", "/var/ups/", "/opt/kor/pwrcli.cfg"},
      // Anything else passes unchanged.
      {"//logevtfile//", "000", "//logevtfile//"},
      {" //LOGEVTFILE//", "000", " //LOGEVTFILE//"},
      {"//LOGEVTFILE// ", "000", "//LOGEVTFILE// "},
      {"x//BASEDIR//a", "000", "x//BASEDIR//a"},
      {"logevt.rgt", "000", "logevt.rgt"},
      {"", "000", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseMacroFileName(c.macro, c.dir), c.result) << c.macro << " in " << c.dir;
  }
  EXPECT_EQ(ParseMacroFileName(std::string("//PWRSRVCFG//"), std::string("001")),
            "/opt/kor/001/pwrsrv.cfg");
  EXPECT_EQ(ParseMacroFileName(nullptr, "000"), "");
  // A null directory empties the result even for a macro that does not use the directory.
  EXPECT_EQ(ParseMacroFileName("//PWRCLICFG//", nullptr), "");
}

}  // namespace
