#include "langclass.h"

#include <vector>

#include "cfgclass.h"
#include "convutils.h"
#include "filecfg.h"
#include "strutils.h"

namespace korcfg {
namespace {

const char kLangSection[] = "LANG";
const char kFileCharset[] = "ISO_8859-1";
const char kLocaleCharset[] = "UTF-8";

}  // namespace

std::string LangClass::LocaleRecodeStr(const std::string& text, bool toFile) {
  // The suite's one rule for whether the locale uses UTF-8, however its name spells it.
  const bool utf8 = LocaleIsUtf8();
  if (toFile) return utf8 ? RecodeStr(text, kLocaleCharset, kFileCharset) : text;
  // A text typed into the file in UTF-8 is read as such, any other as the file's
  // ISO-8859-1 (the rule of every reader of the suite's files); it is delivered in
  // the locale's UTF-8 or, elsewhere, in ISO-8859-1 as stored.
  const std::string decoded = Latin1ToUtf8(text);
  return utf8 ? decoded : Utf8ToCharset(decoded, kFileCharset);
}

void LangClass::SetFileName(const std::string& file) { fileName_ = file; }

void LangClass::SetFileName(const char* file) { fileName_ = file != nullptr ? file : ""; }

uint32_t LangClass::GetLangCount() {
  if (fileName_.empty()) return 0;
  CfgClass cfg;
  if (!cfg.OpenReadOnly(fileName_)) return 0;
  return cfg.GetKeyCount(kLangSection);
}

std::string LangClass::GetLangDesc(int32_t langId) {
  if (fileName_.empty()) return "";
  CfgClass cfg;
  if (!cfg.OpenReadOnly(fileName_)) return "";
  std::string name = cfg.ReadStr(kLangSection, IntToStr(langId).c_str(), "");
  if (name.empty()) name = cfg.ReadStr(kLangSection, "0", "");
  return LocaleRecodeStr(name, false);
}

void LangClass::ClearStrings() {
  curLangId_ = -1;
  curLangName_.clear();
  texts_.clear();
}

bool LangClass::LoadStrings(int32_t langId) {
  ClearStrings();
  if (fileName_.empty()) return false;
  curLangId_ = langId;
  FileOrderCfg cfg;
  // A missing file opens empty; one that cannot be read gives no texts either.
  cfg.Open(fileName_);
  std::string section = IntToStr(langId);
  if (!cfg.SectionExists(section)) {
    section = "0";
    if (!cfg.SectionExists(section)) return false;
  }
  for (const std::string& key : cfg.KeysInFileOrder(section)) {
    int32_t id = StrToIntDef(key, -1);
    if (id < 0 || texts_.count(id)) continue;
    texts_.emplace(id, LocaleRecodeStr(cfg.ReadStr(section, key, std::string()), false));
  }
  curLangName_ = LocaleRecodeStr(cfg.ReadStr(kLangSection, section, std::string()), false);
  return true;
}

const std::string& LangClass::GetLangStr(int32_t id) {
  auto it = texts_.find(id);
  return it == texts_.end() ? empty_ : it->second;
}

bool LangClass::SetLangStr(int32_t id, const char* text, int32_t langId) {
  if (text == nullptr || fileName_.empty()) return false;
  CfgClass cfg;
  if (!cfg.Open(fileName_)) return false;
  std::string section = IntToStr(langId);
  if (!cfg.SectionExists(section)) {
    section = "0";
    langId = 0;
  }
  std::string stored = LocaleRecodeStr(text, true);
  // A text the file's character set cannot hold is refused rather than stored empty.
  if (stored.empty() && text[0] != '\0') return false;
  if (!cfg.WriteStr(section.c_str(), IntToStr(id).c_str(), stored.c_str())) return false;
  if (langId != curLangId_) return true;
  ClearStrings();
  return LoadStrings(langId);
}

bool LangClass::SetLangStr(int32_t id, const std::string& text, int32_t langId) {
  return SetLangStr(id, text.c_str(), langId);
}

bool LangClass::SetLangStr(int32_t id, const char* text) {
  if (curLangId_ < 0) return false;
  return SetLangStr(id, text, curLangId_);
}

bool LangClass::SetLangStr(int32_t id, const std::string& text) {
  return SetLangStr(id, text.c_str());
}

}  // namespace korcfg
