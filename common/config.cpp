/*
 * Locates the installation directory and turns symbolic file names into paths. ParseMacroFileName
 * settles the directory argument first, then looks for a whole macro in the table, then replaces a
 * leading prefix. Whenever it needs the base directory it asks GetKorvalentPath, which reads the
 * installation file through RegCfgClass and otherwise uses the program's own directory.
 */
#include "config.h"

#include <cstdlib>
#include <cstring>

#include "cfgclass.h"
#include "convutils.h"
#include "fileutils.h"

namespace {

const char kDefaultConfFile[] = "/etc/korvalent.conf";
const char kBaseDirPrefix[] = "//BASEDIR//";
const char kUpsDirPrefix[] = "//UPSCONFIGDIR//";

struct MacroRow {
  const char* macro;
  bool inBaseDir;  // else in the UPS directory
  const char* file;
};

const MacroRow kMacros[] = {
    {"//LOGEVTFILE//", false, "logevt.rgt"},
    {"//LOGHISTHORA//", false, "loghora.rgt"},
    {"//LOGHISTDIA//", false, "logdia.rgt"},
    {"//LOGHISTMES//", false, "logmes.rgt"},
    {"//UPSPOWEROFFFILE//", false, "poweroff.rgt"},
    {"//UPSPOWERONFILE//", false, "poweron.rgt"},
    {"//LOGDOCSAVE//", true, "logsave.rgt"},
    {"//LOGDOCCLOSE//", true, "logclose.rgt"},
    {"//PWRSRVCFG//", false, "pwrsrv.cfg"},
    {"//PWRCLICFG//", true, "pwrcli.cfg"},
    {"//HIDLINKCFG//", true, "hidlink.cfg"},
};

bool StartsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

}  // namespace

std::string GetKorvalentConfFile() {
  const char* env = std::getenv("KORVALENT_CONF");
  return env && *env ? std::string(env) : std::string(kDefaultConfFile);
}

std::string GetKorvalentPath() {
  std::string path;
  {
    // Read-only: nothing in the suite writes the installation file.
    RegCfgClass conf;
    if (conf.OpenReadOnly(GetKorvalentConfFile())) {
      conf.SetSection("KORVALENT");
      path = conf.ReadStr("PATH", "");
    }
  }
  // An installation file that cannot be opened and a missing or blank PATH all leave path empty,
  // so one test covers them.
  if (path.empty()) path = ExtractFilePath(GetExeName());
  if (!path.empty()) path = IncludePathDelimiter(path);
  return path;
}

std::string ParseMacroFileName(const char* macro, const char* dir) {
  if (!macro || !dir) return std::string();
  std::string d(dir);
  // The default -1 marks text that is no number: "000" reads as 0 and becomes a subdirectory,
  // while "/tmp/x/" is kept as given.
  if (StrToIntDef(dir, -1) >= 0) d = IncludePathDelimiter(GetKorvalentPath() + d);

  std::string m(macro);
  for (const MacroRow& row : kMacros) {
    if (m == row.macro) {
      m = (row.inBaseDir ? GetKorvalentPath() : d) + row.file;
      break;
    }
  }
  // The prefix ends in slashes and the base path in one, so the remainder joins directly: with
  // base "/opt/k/", "//BASEDIR//a.cfg" becomes "/opt/k/a.cfg".
  if (StartsWith(m, kBaseDirPrefix)) {
    m = GetKorvalentPath() + m.substr(std::strlen(kBaseDirPrefix));
  }
  if (StartsWith(m, kUpsDirPrefix)) m = d + m.substr(std::strlen(kUpsDirPrefix));
  return m;
}

std::string ParseMacroFileName(const std::string& macro, const std::string& dir) {
  return ParseMacroFileName(macro.c_str(), dir.c_str());
}
