// Language strings through KorCfgDL: the user's own file beside korlang.cfg and when
// it counts, per-user texts over the installation's, section "0" as the
// fallback language, and ISO-8859-1 texts delivered in UTF-8 under a UTF-8 locale.
#include <clocale>
#include <cstdlib>
#include <string>
#include <vector>

#include "bound_helper.h"

namespace kortest {
namespace {

// Installation file: version 6.3, texts in ISO-8859-1.
const char kSystemFile[] =
    "[KORVALENT]\nVERSION = 6.3\n"
    "[LANG]\n0 = Portugu\xEAs\n1 = English\n"
    "[0]\n36 = falta de energia\n37 = desligamento manual\n900 = Configura\xE7\xE3o\n"
    "[1]\n36 = power failure\n";

// The locale as a program started under LC_ALL=name has it: the environment names it
// (which the library goes by) and the process has set it, or kept the C locale where
// it is not installed here (as setlocale(LC_ALL, "") leaves it); whether it is.
bool UseLocale(const char* name) {
  ::setenv("LC_ALL", name, 1);
  if (std::setlocale(LC_ALL, name) != nullptr) return true;
  std::setlocale(LC_ALL, "C");
  return false;
}

class Lang : public KorCfgBoundTest {
 protected:
  // Whatever locale the tests were started under, texts come as the C locale has them.
  void SetUp() override {
    KorCfgBoundTest::SetUp();
    UseLocale("C");
  }
  void TearDown() override {
    UseLocale("C");
    KorCfgBoundTest::TearDown();
  }
  std::string SystemFile() const { return inst() + "korlang.cfg"; }
  std::string UserFile() const { return home() + ".korlang.cfg"; }
  std::string Text(void* lang, int id) {
    const char* t = dl.GetLangStr(lang, id);
    return t != nullptr ? t : "<null>";
  }
};

TEST_F(Lang, TheUsersFileCountsOnlyForTheInstallationsVersionAndIsNeverWritten) {
  const std::string userText = "[KORVALENT]\nVERSION = 6.3\n[0]\n36 = minha falta\n";
  struct Case {
    const char* name;
    const char* userFile;  // nullptr: none
    const char* text36;
  };
  const Case cases[] = {
      {"no file of the user's", nullptr, "falta de energia"},
      {"same version: the user's own texts", userText.c_str(), "minha falta"},
      {"file without version", "[0]\n36 = velha\n", "falta de energia"},
      {"older version", "[KORVALENT]\nVERSION = 6.2\n[0]\n36 = velha\n", "falta de energia"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RemoveTree(UserFile());
    WriteFile(SystemFile(), kSystemFile);
    if (c.userFile != nullptr) WriteFile(UserFile(), c.userFile);
    void* lang = dl.OpenLang(0);
    ASSERT_NE(lang, nullptr);
    EXPECT_EQ(Text(lang, 36), c.text36);
    dl.CloseLang(lang);
    if (c.userFile == nullptr) {
      EXPECT_FALSE(FileExists(UserFile())) << "nothing is copied for the user";
    } else {
      EXPECT_EQ(ReadFile(UserFile()), c.userFile);
    }
  }
}

TEST_F(Lang, AnEditOfTheInstallationsFileReachesEveryUser) {
  // The daemons and the configurator open the texts at every start; an edit of korlang.cfg
  // made after one of them ran is read at the next.
  WriteFile(SystemFile(), kSystemFile);
  void* lang = dl.OpenLang(0);
  EXPECT_EQ(Text(lang, 36), "falta de energia");
  dl.CloseLang(lang);
  std::string edited = kSystemFile;
  edited.replace(edited.find("falta de energia"), 16, "queda da rede");
  WriteFile(SystemFile(), edited);
  lang = dl.OpenLang(0);
  EXPECT_EQ(Text(lang, 36), "queda da rede");
  dl.CloseLang(lang);
  EXPECT_FALSE(FileExists(UserFile()));
}

TEST_F(Lang, MissingInstallationFileLeavesAVersionedUserFileUnread) {
  const std::string text = "[KORVALENT]\nVERSION = 7\n[0]\n36 = velha\n";
  WriteFile(UserFile(), text);
  void* lang = dl.OpenLang(0);
  EXPECT_EQ(Text(lang, 36), "");
  EXPECT_EQ(ReadFile(UserFile()), text);
  dl.CloseLang(lang);
}

TEST_F(Lang, NoVersionAnywhereCopiesNothing) {
  WriteFile(SystemFile(), "[0]\n36 = sem vers\xE3o\n");
  void* lang = dl.OpenLang(0);
  EXPECT_FALSE(FileExists(UserFile()));
  EXPECT_EQ(Text(lang, 36), "sem vers\xE3o");
  dl.CloseLang(lang);
}

TEST_F(Lang, TheUsersFirstOwnTextMakesTheirFileOfTheInstallationsVersion) {
  struct Case {
    const char* name;
    const char* userFile;  // nullptr: none
    int langId;
    int result;
    const char* file37;  // key 37 of section 0 of the user's file afterwards ("<none>": not there)
  };
  const Case cases[] = {
      {"no file of the user's", nullptr, 0, 1, "<none>"},
      {"older version: its copy of every text is not taken over",
       "[KORVALENT]\nVERSION = 6.2\n[LANG]\n0 = Velho\n[0]\n36 = velha\n37 = velho manual\n", 0, 1, "<none>"},
      {"file without version", "[0]\n37 = sem versao\n", 0, 1, "<none>"},
      {"no language: nothing is written", "[KORVALENT]\nVERSION = 6.2\n[0]\n37 = velho manual\n", -1, 0,
       "velho manual"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RemoveTree(UserFile());
    WriteFile(SystemFile(), kSystemFile);
    if (c.userFile != nullptr) WriteFile(UserFile(), c.userFile);
    void* lang = dl.OpenLang(c.langId);
    ASSERT_NE(lang, nullptr);
    EXPECT_EQ(dl.SetLangStr(lang, 36, "minha"), c.result);
    EXPECT_EQ(ReadFile(SystemFile()), kSystemFile);
    dl.CloseLang(lang);
    if (c.result == 0) {
      EXPECT_EQ(ReadFile(UserFile()), c.userFile) << "a call that fails changes no file";
      continue;
    }
    EXPECT_EQ(IniValue(UserFile(), "KORVALENT", "VERSION"), "6.3");
    EXPECT_EQ(IniValue(UserFile(), "0", "37"), c.file37) << "only what the user changed";
    lang = dl.OpenLang(c.langId);
    EXPECT_EQ(Text(lang, 36), "minha");
    EXPECT_EQ(Text(lang, 37), "desligamento manual") << "the installation's text, not an older copy's";
    dl.CloseLang(lang);
  }
}

TEST_F(Lang, UserTextWinsUnlessEmpty) {
  WriteFile(SystemFile(), kSystemFile);
  WriteFile(UserFile(), "[KORVALENT]\nVERSION = 6.3\n[0]\n36 = minha\n37 =\n");
  void* lang = dl.OpenLang(0);
  EXPECT_EQ(Text(lang, 36), "minha");
  EXPECT_EQ(Text(lang, 37), "desligamento manual");
  EXPECT_EQ(std::string(dl.GetSystemLangStr(lang, 36)), "falta de energia");
  EXPECT_EQ(Text(lang, 12345), "");
  dl.CloseLang(lang);
}

TEST_F(Lang, LanguageWithoutSectionFallsBackToZero) {
  WriteFile(SystemFile(), kSystemFile);
  struct Case {
    int langId;
    const char* text36;
  };
  for (const Case& c : {Case{1, "power failure"}, Case{7, "falta de energia"},
                        Case{-3, "falta de energia"}}) {
    SCOPED_TRACE(c.langId);
    void* lang = dl.OpenLang(c.langId);
    EXPECT_EQ(Text(lang, 36), c.text36);
    dl.CloseLang(lang);
  }
}

TEST_F(Lang, BadKeysAreIgnoredAndTheFirstOfOneNumberWins) {
  WriteFile(SystemFile(),
            "[0]\n-4 = negativo\nabc = palavra\n5 = primeiro\n05 = segundo\n10 = dez\n");
  void* lang = dl.OpenLang(0);
  EXPECT_EQ(Text(lang, 5), "primeiro");
  EXPECT_EQ(Text(lang, 10), "dez");
  EXPECT_EQ(Text(lang, -4), "");
  dl.CloseLang(lang);
}

TEST_F(Lang, NullArgumentsChangeNothing) {
  WriteFile(SystemFile(), kSystemFile);
  char buf[8] = "x";
  EXPECT_EQ(dl.GetLangStr(nullptr, 36), nullptr);
  EXPECT_EQ(dl.GetSystemLangStr(nullptr, 36), nullptr);
  EXPECT_EQ(dl.GetLangCount(nullptr), 0u);
  EXPECT_EQ(dl.GetLangDesc(nullptr, 0, buf, sizeof buf), 0);
  EXPECT_EQ(dl.SetLangStr(nullptr, 36, "x"), 0);
  dl.CloseLang(nullptr);
  void* lang = dl.OpenLang(0);
  EXPECT_EQ(dl.GetLangDesc(lang, 0, nullptr, 8), 0);
  EXPECT_EQ(dl.GetLangDesc(lang, 0, buf, 0), 0);
  EXPECT_EQ(dl.SetLangStr(lang, 36, nullptr), 0);
  EXPECT_EQ(ReadFile(SystemFile()), kSystemFile);
  dl.CloseLang(lang);
}

TEST_F(Lang, LanguageNamesAndCount) {
  WriteFile(SystemFile(), kSystemFile);
  void* lang = dl.OpenLang(0);
  EXPECT_EQ(dl.GetLangCount(lang), 2u);
  struct Case {
    int langId;
    int len;
    const char* name;
  };
  for (const Case& c : {Case{1, 20, "English"}, Case{1, 4, "Eng"}, Case{1, 1, ""},
                        Case{9, 20, "Portugu\xEAs"}}) {
    SCOPED_TRACE(c.langId * 100 + c.len);
    char buf[32];
    std::fill(std::begin(buf), std::end(buf), '#');
    EXPECT_EQ(dl.GetLangDesc(lang, c.langId, buf, c.len), 1);
    EXPECT_EQ(std::string(buf), c.name);
  }
  dl.CloseLang(lang);
}

TEST_F(Lang, UnderAUtf8LocaleTextsAreDeliveredInUtf8WhicheverWayTheFileSpellsThem) {
  // The file as the suite ships it (ISO-8859-1) and as an editor of today saves it
  // (UTF-8), with a text beyond ISO-8859-1 typed in.
  const std::string latin1 = std::string(kSystemFile) + "901 = 5 EUR\n";
  const std::string utf8 =
      "[KORVALENT]\nVERSION = 6.3\n[LANG]\n0 = Portugu\xC3\xAAs\n1 = English\n"
      "[0]\n36 = falta de energia\n37 = desligamento manual\n900 = Configura\xC3\xA7\xC3\xA3o\n"
      "[1]\n36 = power failure\n901 = 5 \xE2\x82\xAC\n";
  struct Case {
    const char* locale;
    const char* text900;
    const char* name;
  };
  for (const std::string& file : {latin1, utf8}) {
    for (const Case& c : {Case{"C.UTF-8", "Configura\xC3\xA7\xC3\xA3o", "Portugu\xC3\xAAs"},
                          Case{"C", "Configura\xE7\xE3o", "Portugu\xEAs"}}) {
      SCOPED_TRACE(std::string(c.locale) + (&file == &latin1 ? " ISO-8859-1" : " UTF-8"));
      WriteFile(SystemFile(), file);
      std::remove(UserFile().c_str());  // the user's copy is made anew from it
      if (!UseLocale(c.locale)) GTEST_SKIP() << "no locale " << c.locale;
      void* lang = dl.OpenLang(0);
      EXPECT_EQ(Text(lang, 900), c.text900);
      char name[32];
      dl.GetLangDesc(lang, 0, name, sizeof name);
      EXPECT_EQ(std::string(name), c.name);
      // Room for "Portugu" and half the next letter: UTF-8 is cut after whole letters.
      dl.GetLangDesc(lang, 0, name, 9);
      EXPECT_EQ(std::string(name), std::string(c.name).substr(0, std::string(c.locale) == "C" ? 8 : 7));
      dl.CloseLang(lang);
    }
  }
  ASSERT_TRUE(UseLocale("C"));
  WriteFile(SystemFile(), utf8);
  std::remove(UserFile().c_str());
  void* lang = dl.OpenLang(1);
  EXPECT_EQ(Text(lang, 901), "5 EUR");
  dl.CloseLang(lang);
  ASSERT_TRUE(UseLocale("C.UTF-8"));
  lang = dl.OpenLang(1);
  EXPECT_EQ(Text(lang, 901), "5 \xE2\x82\xAC");
  dl.CloseLang(lang);
}

// However the locale's name spells UTF-8 (as `locale -a` lists them, or a locale that is
// not installed here), texts come in UTF-8, and what is stored goes to the file in
// ISO-8859-1.
TEST_F(Lang, UnderALocaleNameSpellingUtf8AnyWayTextsAreUtf8) {
  for (const char* locale : {"C.UTF-8", "C.utf8", "en_US.utf8", "pt_BR.UTF8"}) {
    SCOPED_TRACE(locale);
    WriteFile(SystemFile(), kSystemFile);
    std::remove(UserFile().c_str());
    UseLocale(locale);
    void* lang = dl.OpenLang(0);
    EXPECT_EQ(Text(lang, 900), "Configura\xC3\xA7\xC3\xA3o");
    EXPECT_EQ(dl.SetLangStr(lang, 36, "queda de tens\xC3\xA3o"), 1);
    EXPECT_EQ(IniValue(UserFile(), "0", "36"), "queda de tens\xE3o");
    dl.CloseLang(lang);
  }
}

TEST_F(Lang, StoredTextGoesToTheUserCopyInTheFilesCharset) {
  WriteFile(SystemFile(), kSystemFile);
  ASSERT_TRUE(UseLocale("C.UTF-8"));
  void* lang = dl.OpenLang(0);
  EXPECT_EQ(dl.SetLangStr(lang, 36, "queda de tens\xC3\xA3o"), 1);
  // The handle reloads the language it holds.
  EXPECT_EQ(Text(lang, 36), "queda de tens\xC3\xA3o");
  EXPECT_EQ(IniValue(UserFile(), "0", "36"), "queda de tens\xE3o");
  EXPECT_EQ(IniValue(SystemFile(), "0", "36"), "falta de energia");

  // A text that ISO-8859-1 cannot hold is refused, not stored empty.
  const std::string before = ReadFile(UserFile());
  EXPECT_EQ(dl.SetLangStr(lang, 37, "pre\xC3\xA7o em \xE2\x82\xAC"), 0);
  EXPECT_EQ(ReadFile(UserFile()), before);
  EXPECT_EQ(ReadFile(SystemFile()), kSystemFile);
  dl.CloseLang(lang);
}

TEST_F(Lang, UnwritableUserCopyStoresIntoTheInstallationFile) {
  WriteFile(SystemFile(), kSystemFile);
  std::filesystem::create_directories(UserFile());  // a directory cannot be read as a file
  void* lang = dl.OpenLang(0);
  EXPECT_EQ(dl.SetLangStr(lang, 40, "contagem"), 1);
  EXPECT_EQ(IniValue(SystemFile(), "0", "40"), "contagem");
  EXPECT_EQ(Text(lang, 40), "contagem");
  dl.CloseLang(lang);
}

TEST_F(Lang, TextForALanguageWithoutSectionGoesToSectionZero) {
  WriteFile(SystemFile(), kSystemFile);
  void* lang = dl.OpenLang(7);
  EXPECT_EQ(dl.SetLangStr(lang, 37, "novo"), 1);
  EXPECT_EQ(IniValue(UserFile(), "0", "37"), "novo");
  // The handle holds language 7, not 0: it shows the new text only when opened again.
  EXPECT_EQ(Text(lang, 37), "desligamento manual");
  dl.CloseLang(lang);
  lang = dl.OpenLang(7);
  EXPECT_EQ(Text(lang, 37), "novo");
  dl.CloseLang(lang);

  lang = dl.OpenLang(-1);
  EXPECT_EQ(dl.SetLangStr(lang, 37, "nunca"), 0);
  dl.CloseLang(lang);
}

// The installation's korlang.cfg holds every text the programs ask for.
class ShippedLang : public KorCfgBoundDataTest {};

TEST_F(ShippedLang, HoldsTheTextsOfThePrograms) {
  EXPECT_NE(IniValue(inst() + "korlang.cfg", "KORVALENT", "VERSION"), "<none>");
  ASSERT_TRUE(UseLocale("C.UTF-8"));
  void* lang = dl.OpenLang(0);
  EXPECT_GE(dl.GetLangCount(lang), 1u);
  char name[64];
  ASSERT_EQ(dl.GetLangDesc(lang, 0, name, sizeof name), 1);
  EXPECT_EQ(std::string(name), "Portugu\xC3\xAAs");
  for (int id : {36, 37, 38, 39, 40, 47, 407, 900, 1033, 1034, 1055}) {
    SCOPED_TRACE(id);
    const std::string text = dl.GetLangStr(lang, id);
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.find('%'), std::string::npos);  // they are put into messages as they are
  }
  // The texts arrive in UTF-8: "Não" of text 407.
  EXPECT_EQ(std::string(dl.GetLangStr(lang, 407)).rfind("N\xC3\xA3o", 0), 0u);
  dl.CloseLang(lang);
  UseLocale("C");
}

}  // namespace
}  // namespace kortest
