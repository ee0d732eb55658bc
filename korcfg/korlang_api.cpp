// The language exports of korcfg.so: a handle holds the user's own language file
// and the installation's file, both loaded with one language. The user's file is
// read only when it names the installation file's version, and nothing but the
// user's own texts is ever written into it.
#include <cstring>
#include <memory>
#include <string>

#include "apiframe.h"
#include "cfgclass.h"
#include "fileutils.h"
#include "korcfgapi.h"
#include "langclass.h"
#include "strutils.h"

namespace {

using korcfg::Guarded;
using korcfg::LangClass;

const char kLangFile[] = "korlang.cfg";
// The version a file without KORVALENT/VERSION counts as.
const char kNoVersion[] = "5.0-";

struct LangHandle {
  LangClass user;    // ~/.korlang.cfg: the user's own texts win when not empty
  LangClass system;  // korlang.cfg of the installation
  std::string userFile, systemFile;
  int32_t langId = 0;
};

LangHandle* AsLang(void* lang) { return static_cast<LangHandle*>(lang); }

std::string FileVersion(const std::string& path) {
  CfgClass cfg;
  std::string version = kNoVersion;
  if (cfg.OpenReadOnly(path)) version = cfg.ReadStr("KORVALENT", "VERSION", kNoVersion);
  return Trim(version);
}

}  // namespace

extern "C" {

void* OpenLang(int32_t langId) {
  return Guarded<void*>(nullptr, [&]() -> void* {
    // GetUserPath gives "~" without a '/' when HOME is unset; the copy then
    // lies in the current directory, as it always has.
    // The user's file holds what that user changed and nothing is copied into it: a copy
    // of every text would hide each later edit of the installation's file. It counts only
    // when it names the installation file's version; one of another version (an older
    // installation's texts) is left as it is and not read.
    const std::string userFile = GetUserPath() + "." + kLangFile;
    const std::string systemFile = korcfg::InstallDir() + kLangFile;
    auto handle = std::make_unique<LangHandle>();
    handle->userFile = userFile;
    handle->systemFile = systemFile;
    handle->langId = langId;
    handle->user.SetFileName(userFile);
    handle->system.SetFileName(systemFile);
    if (FileVersion(systemFile) == FileVersion(userFile)) handle->user.LoadStrings(langId);
    handle->system.LoadStrings(langId);
    return handle.release();
  });
}

void CloseLang(void* lang) { delete AsLang(lang); }

const char* GetLangStr(void* lang, int id) {
  if (lang == nullptr) return nullptr;
  return Guarded<const char*>(nullptr, [&] {
    const std::string& own = AsLang(lang)->user.GetLangStr(id);
    return own.empty() ? AsLang(lang)->system.GetLangStr(id).c_str() : own.c_str();
  });
}

const char* GetSystemLangStr(void* lang, int id) {
  if (lang == nullptr) return nullptr;
  return Guarded<const char*>(nullptr, [&] { return AsLang(lang)->system.GetLangStr(id).c_str(); });
}

uint32_t GetLangCount(void* lang) {
  if (lang == nullptr) return 0;
  return Guarded<uint32_t>(0, [&] { return AsLang(lang)->system.GetLangCount(); });
}

int GetLangDesc(void* lang, int langId, char* buf, int len) {
  // A length below 1 leaves no room for the closing NUL.
  if (lang == nullptr || buf == nullptr || len < 1) return 0;
  return Guarded(0, [&] {
    std::string name = AsLang(lang)->system.GetLangDesc(langId);
    // A UTF-8 name (under a UTF-8 locale) is cut after whole characters only.
    const size_t cut = static_cast<size_t>(len) - 1;
    if (name.size() > cut && IsUtf8(name)) name.resize(Utf8HeadBytes(name, cut));
    korcfg::CopyText(buf, static_cast<size_t>(len), name);
    return 1;
  });
}

int SetLangStr(void* lang, int id, const char* text) {
  if (lang == nullptr || text == nullptr) return 0;
  return Guarded(0, [&] {
    LangHandle* handle = AsLang(lang);
    // A handle of no language stores nothing anywhere: no file is touched for a call
    // that can only fail.
    if (handle->langId < 0) return 0;
    if (handle->user.GetCurLangId() < 0) {
      // The user's first own text: the file is made anew of the installation file's
      // version and that text alone, so that it is read from now on. What a file of
      // another version held (an older installation's copy of every text) is not taken
      // over: it would hide the installation's texts again.
      CfgClass user;
      bool made = user.Open(handle->userFile);
      for (uint32_t n = made ? user.GetSectionCount() : 0; made && n > 0; --n)
        made = user.EraseSection(user.GetSectionName(0));
      if (made && user.WriteStr("KORVALENT", "VERSION", FileVersion(handle->systemFile).c_str()) &&
          user.Close()) {
        handle->user.LoadStrings(handle->langId);
      }
    }
    return handle->user.SetLangStr(id, text) || handle->system.SetLangStr(id, text) ? 1 : 0;
  });
}

}  // extern "C"
