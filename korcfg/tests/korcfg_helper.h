// Test fixture for korcfg.so: a temporary installation directory holding a copy
// of the built library, named by a korvalent.conf that KORVALENT_CONF points
// to, a temporary HOME, and the library bound by name with dlopen/dlsym as
// every caller binds it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "korcfgapi.h"
#include "testfiles.h"

namespace kortest {

using korinst::ReadFile;
using korinst::RemoveTree;
using korinst::WriteFile;

bool FileExists(const std::string& path);
// Permission bits of a file, -1 when missing.
int FileMode(const std::string& path);
// Copies a file or a directory tree.
void CopyTree(const std::string& from, const std::string& to);
// Value of key in section of an INI text, read as the suite's files are (names
// case-insensitive, first occurrence wins); "<none>" when the key is missing.
std::string IniValue(const std::string& path, const std::string& section, const std::string& key);
// Every key of a section (upper-cased names, first occurrence wins).
std::map<std::string, std::string> IniSection(const std::string& path, const std::string& section);

// Standard error of this process while the object lives, into a file.
class CapturedStderr {
 public:
  explicit CapturedStderr(const std::string& path);
  ~CapturedStderr() { Restore(); }
  // Ends the capture and gives what was written.
  std::string Text();

 private:
  void Restore();
  std::string path_;
  int saved_ = -1;
};

// The exports of korcfg.so bound by name.
struct KorCfg {
#define KORCFG_ENTRY(name) decltype(&::name) name = nullptr;
  KORCFG_ENTRY(GetPwrSrvConfig)
  KORCFG_ENTRY(GetPwrSrvDefConfig)
  KORCFG_ENTRY(SetPwrSrvConfig)
  KORCFG_ENTRY(GetUpsListCount)
  KORCFG_ENTRY(GetUpsListItem)
  KORCFG_ENTRY(AddUpsListItem)
  KORCFG_ENTRY(RemUpsListItem)
  KORCFG_ENTRY(OpenServerList)
  KORCFG_ENTRY(GetServerListCount)
  KORCFG_ENTRY(GetServerListItem)
  KORCFG_ENTRY(GetServerListItem2)
  KORCFG_ENTRY(AddServerListItem)
  KORCFG_ENTRY(AddServerListItem2)
  KORCFG_ENTRY(RemServerListItem)
  KORCFG_ENTRY(RemServerListItem2)
  KORCFG_ENTRY(ClearServerList)
  KORCFG_ENTRY(CloseServerList)
  KORCFG_ENTRY(OpenUPSTypeList)
  KORCFG_ENTRY(GetUPSTypeListCount)
  KORCFG_ENTRY(GetUPSTypeListItem)
  KORCFG_ENTRY(GetUPSTypeListItemByType)
  KORCFG_ENTRY(CloseUPSTypeList)
  KORCFG_ENTRY(GetUPSModelName)
  KORCFG_ENTRY(GetUPSCapabilities)
  KORCFG_ENTRY(GetShutSrvConfig)
  KORCFG_ENTRY(GetShutSrvDefConfig)
  KORCFG_ENTRY(SetShutSrvConfig)
  KORCFG_ENTRY(GetShutSrvMailCaFile)
  KORCFG_ENTRY(TakeSettingsNotes)
  KORCFG_ENTRY(GetClientConfig)
  KORCFG_ENTRY(GetClientDefConfig)
  KORCFG_ENTRY(SetClientConfig)
#undef KORCFG_ENTRY
};

// One temporary installation per test. `withData` also lays out the shipped
// installation data (upstype.cfg and default/).
class KorCfgTest : public ::testing::Test {
 protected:
  explicit KorCfgTest(bool withData = false) : withData_(withData) {}
  void SetUp() override;
  void TearDown() override;

  // The installation directory, ending with '/'.
  const std::string& inst() const { return inst_; }
  const std::string& home() const { return home_; }
  std::string Path(const std::string& rel) const { return inst_ + rel; }
  // What was written on standard error while `read` ran.
  std::string StderrOf(const std::function<void()>& read);
  // The lines the library keeps for TakeSettingsNotes, taken.
  std::string TakenNotes();

  KorCfg cfg;

 private:
  bool withData_;
  korinst::TempDir root_{"korcfg"};
  std::string inst_;
  std::string home_;
  void* handle_ = nullptr;
  std::map<std::string, std::string> savedEnv_;
};

class KorCfgDataTest : public KorCfgTest {
 protected:
  KorCfgDataTest() : KorCfgTest(true) {}
};

}  // namespace kortest
