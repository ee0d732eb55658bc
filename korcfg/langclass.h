// The numbered texts of one language from one language file (korlang.cfg or a
// user's own ~/.korlang.cfg). The language exports combine two of these, the user's
// file first, behind a language handle; the shutdown agent and the console
// programs fetch their messages through them.
//
// The file is an INI file in ISO-8859-1: section LANG maps language ids to
// their names, KORVALENT/VERSION tells the file's version, and one section per
// language id maps string ids to texts; section "0" stands in for a language
// that has no section. A text typed in UTF-8 is read as UTF-8. Texts are
// delivered in UTF-8 when the process's locale is a UTF-8 one, else in ISO-8859-1.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace korcfg {

class LangClass {
 public:
  LangClass() = default;
  virtual ~LangClass() = default;
  LangClass(const LangClass&) = delete;
  LangClass& operator=(const LangClass&) = delete;

  // toFile false: a text of the file (well-formed UTF-8 taken as UTF-8, any other
  // as ISO-8859-1) in the locale's UTF-8, or in ISO-8859-1 when the locale's name
  // holds no "UTF-8" (any letter case). toFile true: back from UTF-8 to ISO-8859-1
  // under such a locale ("" when the text cannot be recoded), else unchanged.
  virtual std::string LocaleRecodeStr(const std::string& text, bool toFile);
  // Only names the file; nothing is read until LoadStrings.
  virtual void SetFileName(const std::string& file);
  virtual void SetFileName(const char* file);
  // Number of keys of section LANG, read from the file now.
  virtual uint32_t GetLangCount();
  // Name of language langId (that of "0" when it has none), read from the file now.
  virtual std::string GetLangDesc(int32_t langId);
  // Loads the texts of langId (or of section "0"); false without a file name or
  // when neither section exists. Records langId as the current language.
  virtual bool LoadStrings(int32_t langId);
  virtual void ClearStrings();
  // The loaded text of id; an empty text for an unknown id. The reference stays
  // valid until the texts are cleared or reloaded.
  virtual const std::string& GetLangStr(int32_t id);
  // Writes text as string id of language langId ("0" when that section is
  // missing) into the file at once; reloads when that is the loaded language.
  virtual bool SetLangStr(int32_t id, const char* text, int32_t langId);
  virtual bool SetLangStr(int32_t id, const std::string& text, int32_t langId);
  // As above for the current language; false while none is set (negative id).
  virtual bool SetLangStr(int32_t id, const char* text);
  virtual bool SetLangStr(int32_t id, const std::string& text);

  int32_t GetCurLangId() const { return curLangId_; }
  const std::string& GetCurLangName() const { return curLangName_; }

 private:
  std::string fileName_;
  int32_t curLangId_ = -1;
  std::string curLangName_;
  std::map<int32_t, std::string> texts_;
  const std::string empty_;
};

}  // namespace korcfg
