/*
 * Gives each korcfg test its own installation and the means to look at what the library did to it.
 * SetUp builds the directories, copies the library and points the environment there before loading
 * it and binding its functions into cfg; TearDown unloads it and puts the environment back. The
 * INI functions parse files independently of the library, so a test does not check the library
 * against itself. The environment and standard error belong to the whole process, so both are
 * saved before they change and restored afterwards.
 */
#include "korcfg_helper.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace kortest {

CapturedStderr::CapturedStderr(const std::string& path) : path_(path) {
  // Flushing first sends text buffered before the capture to the old destination instead of the
  // file.
  std::fflush(stderr);
  // Keeps a duplicate of the original descriptor, without which standard error could not be put
  // back.
  saved_ = ::dup(2);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, 2);
  ::close(fd);
}

// Restoring before reading makes sure that buffered text has reached the file. It also ends the
// capture, so later output is not included.
std::string CapturedStderr::Text() {
  Restore();
  return ReadFile(path_);
}

void CapturedStderr::Restore() {
  // A negative descriptor means the capture has already ended, so the destructor does nothing
  // after Text().
  if (saved_ < 0) return;
  std::fflush(stderr);
  ::dup2(saved_, 2);
  ::close(saved_);
  saved_ = -1;
}

bool FileExists(const std::string& path) { return fs::exists(path); }

int FileMode(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  return st.st_mode & 07777;
}

void CopyTree(const std::string& from, const std::string& to) {
  // When the target directory exists, the contents of the source are merged into it and files of
  // the same name are replaced.
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

static std::string TrimText(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

static std::string Upper(std::string s) {
  // The unsigned char parameter matters, because toupper is undefined for negative values other
  // than EOF, which bytes above 127 become where char is signed.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

std::map<std::string, std::string> IniSection(const std::string& path, const std::string& section) {
  std::map<std::string, std::string> keys;
  std::istringstream in(ReadFile(path));
  std::string line, current;
  // Keys ahead of the first header belong to the unnamed section, which is asked for with an empty
  // section name.
  bool inUnnamed = true;
  while (std::getline(in, line)) {
    std::string t = TrimText(line);
    if (t.empty() || t[0] == ';' || t[0] == '#' || t[0] == '\'') continue;
    if (t.size() >= 3 && t.front() == '[' && t.back() == ']') {
      current = Upper(TrimText(t.substr(1, t.size() - 2)));
      inUnnamed = false;
      continue;
    }
    // Only the first equals sign splits the line, so "A = b=c" gives the value "b=c". A line
    // without one, or starting with one, is skipped.
    size_t eq = t.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    if ((inUnnamed ? std::string() : current) != Upper(section)) continue;
    // emplace leaves an existing key alone, so the first occurrence wins even when a section
    // header is repeated.
    keys.emplace(Upper(TrimText(t.substr(0, eq))), TrimText(t.substr(eq + 1)));
  }
  return keys;
}

std::string IniValue(const std::string& path, const std::string& section, const std::string& key) {
  auto keys = IniSection(path, section);
  auto it = keys.find(Upper(key));
  return it == keys.end() ? "<none>" : it->second;
}

// The variables are set before dlopen, so the library finds the temporary installation at load
// time as well as later. A failed assertion here skips the test body, but TearDown still runs.
void KorCfgTest::SetUp() {
  inst_ = root_ / "inst/";
  home_ = root_ / "home/";
  fs::create_directories(inst_);
  fs::create_directories(home_);
  fs::copy_file(std::string(KOR_STAGE_DIR) + "/korcfg.so", inst_ + "korcfg.so");
  if (withData_) CopyTree(std::string(KOR_SOURCE_DIR) + "/korcfg/data", inst_);
  WriteFile(root_ / "korvalent.conf", "[KORVALENT]\nPATH = " + inst_ + "\n");

  for (const char* name : {"KORVALENT_CONF", "HOME", "LC_ALL"}) {
    const char* old = std::getenv(name);
    // The marker tells a variable that was unset from one that was set but empty.
    savedEnv_[name] = old != nullptr ? old : std::string("\x01unset");
  }
  ::setenv("KORVALENT_CONF", (root_ / "korvalent.conf").c_str(), 1);
  ::setenv("HOME", home_.c_str(), 1);

  handle_ = ::dlopen((inst_ + "korcfg.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle_, nullptr) << ::dlerror();
#define KORCFG_BIND(name)                                                         \
  cfg.name = reinterpret_cast<decltype(cfg.name)>(::dlsym(handle_, #name));      \
  ASSERT_NE(cfg.name, nullptr) << #name;
  KORCFG_BIND(GetPwrSrvConfig)
  KORCFG_BIND(GetPwrSrvDefConfig)
  KORCFG_BIND(SetPwrSrvConfig)
  KORCFG_BIND(GetUpsListCount)
  KORCFG_BIND(GetUpsListItem)
  KORCFG_BIND(AddUpsListItem)
  KORCFG_BIND(RemUpsListItem)
  KORCFG_BIND(OpenServerList)
  KORCFG_BIND(GetServerListCount)
  KORCFG_BIND(GetServerListItem)
  KORCFG_BIND(GetServerListItem2)
  KORCFG_BIND(AddServerListItem)
  KORCFG_BIND(AddServerListItem2)
  KORCFG_BIND(RemServerListItem)
  KORCFG_BIND(RemServerListItem2)
  KORCFG_BIND(ClearServerList)
  KORCFG_BIND(CloseServerList)
  KORCFG_BIND(OpenUPSTypeList)
  KORCFG_BIND(GetUPSTypeListCount)
  KORCFG_BIND(GetUPSTypeListItem)
  KORCFG_BIND(GetUPSTypeListItemByType)
  KORCFG_BIND(CloseUPSTypeList)
  KORCFG_BIND(GetUPSModelName)
  KORCFG_BIND(GetUPSCapabilities)
  KORCFG_BIND(GetShutSrvConfig)
  KORCFG_BIND(GetShutSrvDefConfig)
  KORCFG_BIND(SetShutSrvConfig)
  KORCFG_BIND(GetShutSrvMailCaFile)
  KORCFG_BIND(TakeSettingsNotes)
  KORCFG_BIND(GetClientConfig)
  KORCFG_BIND(GetClientDefConfig)
  KORCFG_BIND(SetClientConfig)
#undef KORCFG_BIND
}

std::string KorCfgTest::StderrOf(const std::function<void()>& read) {
  CapturedStderr err(Path("stderr.txt"));
  read();
  return err.Text();
}

std::string KorCfgTest::TakenNotes() {
  std::string all;
  // Notes are collected in pieces of up to one buffer until the library reports that none are
  // left.
  char notes[1024];
  while (cfg.TakeSettingsNotes(notes, sizeof notes) != 0) all += notes;
  return all;
}

void KorCfgTest::TearDown() {
  // The handle is null when loading failed, and dlclose must not be given that.
  if (handle_ != nullptr) ::dlclose(handle_);
  handle_ = nullptr;
  for (const auto& [name, value] : savedEnv_) {
    if (value == "\x01unset")
      ::unsetenv(name.c_str());
    else
      ::setenv(name.c_str(), value.c_str(), 1);
  }
}

}  // namespace kortest
