/*
 * Builds throwaway installations and reads back what the service and the fake driver write into
 * them. TempInstall creates the directory tree and points KORVALENT_CONF at it; AddUps then fills
 * one UPS directory with settings merged from defaults and overrides, and lists it. The readers
 * open their file anew at each call, so a test can poll them while the service runs. The
 * environment is shared by the whole process, so nested installations must end in reverse order.
 */
#include "srvtest_helper.h"
#include "korinst.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace srvtest {

bool FileExists(const std::string& path) { return fs::exists(path); }

// The division drops an incomplete last record: with 72-byte records, 150 bytes give 2 records and
// 6 bytes are left out. An empty file gives an empty list and skips the copy, whose target pointer
// could be null.
std::vector<newlog_struct> ReadLog(const std::string& path) {
  std::string bytes = ReadFile(path);
  std::vector<newlog_struct> records(bytes.size() / sizeof(newlog_struct));
  if (!records.empty()) std::memcpy(records.data(), bytes.data(), records.size() * sizeof(newlog_struct));
  return records;
}

std::vector<int> Events(const std::string& path) {
  std::vector<int> events;
  for (const newlog_struct& r : ReadLog(path)) events.push_back(r.log.event);
  return events;
}

std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// Each comparison adds 0 or 1, so a line holding the text twice counts once; a file that cannot be
// opened counts 0.
int CountLines(const std::string& path, const std::string& text) {
  int n = 0;
  for (const std::string& line : Lines(path)) n += line.find(text) != std::string::npos;
  return n;
}

namespace {

Settings Defaults() {
  return {
      {"UPS.UPSTYPE", "3"},  // Lumora, families 1, 2, 7, 8 and 9
      {"UPS.UPSDL", "fakeups"},
      {"UPS.COMMDL", "rs232"},
      {"UPS.COMMPORT", "1"},
      {"UPS.HISTLOG", "0"},
      {"UPS.NBSHUTDOWN", "1"},
      {"UPS.NBSTANDBY", "0"},
      {"UPS.NBSHUTDOWNDELAY", "120"},
      {"UPS.UPSDISCHDELAY", "120"},
      {"UPS.LOWPOWERTIMER", "4"},
      {"UPS.LOWPOWERTIMERWR", "0"},
      // A date far ahead: no discharge planning unless a test asks for it.
      {"UPS.UPSFULLDISCH", "2000000000"},
      {"TIMERS.MANUAL", "20"},
      {"TIMERS.OPBAT", "300"},
      {"TIMERS.BATBAIXA", "20"},
      {"TIMERS.FALHA", "20"},
      {"TIMERS.CONTREG", "20"},
      {"TIMERS.BATLEVEL", "0"},
  };
}

// Overrides are applied after the port, so a test may set TCPIP.PORT itself. Keys are split at the
// first dot: UPS.COMMPORT with value 1 becomes "COMMPORT = 1" under [UPS]. Every key needs its
// dot, or the whole key serves as both section and name.
std::string IniText(const Settings& overrides, uint32_t port) {
  Settings all = Defaults();
  all["TCPIP.PORT"] = std::to_string(port);
  for (const auto& [key, value] : overrides) all[key] = value;
  std::map<std::string, std::vector<std::string>> sections;
  for (const auto& [key, value] : all) {
    size_t dot = key.find('.');
    sections[key.substr(0, dot)].push_back(key.substr(dot + 1) + " = " + value);
  }
  std::string text;
  for (const auto& [section, lines] : sections) {
    text += "[" + section + "]\n";
    for (const std::string& line : lines) text += line + "\n";
  }
  return text;
}

}  // namespace

TempInstall::TempInstall() {
  std::string pattern = fs::temp_directory_path().string() + "/korsrvXXXXXX";
  if (!mkdtemp(pattern.data())) std::abort();
  root_ = pattern + "/";
  dir_ = root_ + "inst/";
  fs::create_directories(dir_);
  const std::string stage = KOR_STAGE_DIR "/";
  for (const char* lib : {"korcfg.so", "fakeups.so"}) Link(lib);
  fs::copy_file(stage + "upstype.cfg", dir_ + "upstype.cfg");
  WriteFile(root_ + "korvalent.conf", "[KORVALENT]\nPATH = " + dir_ + "\n");
  // The old value is copied before setenv, which may invalidate getenv's pointer; hadConf_ tells
  // an unset variable from an empty one.
  if (const char* old = std::getenv("KORVALENT_CONF")) {
    hadConf_ = true;
    savedConf_ = old;
  }
  setenv("KORVALENT_CONF", (root_ + "korvalent.conf").c_str(), 1);
  WriteList();
}

TempInstall::~TempInstall() {
  if (hadConf_)
    setenv("KORVALENT_CONF", savedConf_.c_str(), 1);
  else
    unsetenv("KORVALENT_CONF");
  std::error_code ec;
  // Removes the links but not the staged libraries behind them; the error code keeps a failure
  // from throwing out of the destructor.
  fs::remove_all(root_, ec);
}

void TempInstall::Link(const std::string& name) {
  fs::create_symlink(std::string(KOR_STAGE_DIR "/") + name, dir_ + name);
}

void TempInstall::WriteList() {
  std::string text = "[SRVLIST]\n";
  // The id must be numeric, or stoi throws: "001" is written as "1 = 001".
  for (const std::string& id : listed_) text += std::to_string(std::stoi(id)) + " = " + id + "\n";
  WriteFile(dir_ + "srvlist.cfg", text);
}

std::string TempInstall::AddUps(const std::string& id, const Settings& overrides, bool listed) {
  fs::create_directories(UpsDir(id));
  WriteSettings(id, overrides);
  if (listed) {
    listed_.push_back(id);
    WriteList();
  }
  return UpsDir(id);
}

void TempInstall::WriteSettings(const std::string& id, const Settings& overrides) {
  // Starts from the defaults each time, so earlier overrides are lost unless passed again, and a
  // new free port is picked.
  WriteFile(UpsDir(id) + "pwrsrv.cfg", IniText(overrides, korinst::FreePort()));
}

void SetFakeState(const std::string& upsDir, const std::string& text) {
  ReplaceFile(upsDir + "fakeups.state", text);
}

std::vector<std::string> Journal(const std::string& upsDir) { return Lines(upsDir + "fakeups.journal"); }

bool JournalHas(const std::string& upsDir, const std::string& line) {
  for (const std::string& l : Journal(upsDir))
    if (l == line) return true;
  return false;
}

// Writes each value low byte first whatever the machine's byte order: 258 becomes 02 01 00 00. The
// unsigned copy keeps the shifts well defined for negative times, and no times give an empty file.
void WriteSchedule(const std::string& path, const std::vector<int32_t>& times) {
  std::string bytes(times.size() * 4, '\0');
  for (size_t i = 0; i < times.size(); ++i) {
    uint32_t v = static_cast<uint32_t>(times[i]);
    for (int b = 0; b < 4; ++b) bytes[i * 4 + b] = static_cast<char>((v >> (8 * b)) & 0xFF);
  }
  WriteFile(path, bytes);
}

}  // namespace srvtest
