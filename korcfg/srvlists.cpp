// The UPS list srvlist.cfg (which UPS directories the monitor server runs) and
// the server lists through which clients find monitor servers (by default
// section CLILIST of pwrcli.cfg).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <string>
#include <vector>

#include "apiframe.h"
#include "cfgclass.h"
#include "convutils.h"
#include "fileutils.h"
#include "korcfgapi.h"
#include "korcfglimits.h"
#include "serverentry.h"
#include "storefailure.h"
#include "strutils.h"
#include "thclass.h"

namespace korcfg {
namespace {

const char kUpsListSection[] = "SRVLIST";
const uint32_t kDefaultServerPort = 4375;

std::string UpsListFile() { return InstallDir() + "srvlist.cfg"; }

// The id stored as the value of an entry, as a three-digit directory name; empty
// when the value does not name a UPS directory 000 to 099.
std::string UpsIdOfValue(const std::string& value) {
  if (value.empty()) return "";
  std::string id = FillLeft(value, 3, '0').substr(0, 3);
  return NormalizeUpsId(id.c_str()) == id ? id : "";
}

// The template of a listed file in "default": the file itself or, for a family
// description file that a device settings store switched off there (upscfgNN.cfg kept
// as _upscfgNN.cfgx, familyfiles' rule), that one; "" when there is neither.
std::string TemplateFile(const std::string& tmpl, const std::string& name) {
  for (const std::string& path : {tmpl + name, tmpl + "_" + name + "x"}) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return path;
  }
  return std::string();
}

// Makes a new UPS directory with the files that default/korcfg.cfg lists, each under
// its listed name (a new directory's settings are "Auto", which may need any family's
// description file). The directory is filled under a temporary name beside it and
// renamed into place once complete, so a failure leaves no directory behind, and a
// retry does not find a half-filled one that it would only list.
bool FillFromTemplate(const std::string& upsDir) {
  const std::string tmpl = InstallDir() + "default/";
  if (!DirExists(tmpl)) return false;
  CfgClass list;
  if (!list.OpenReadOnly(tmpl + "korcfg.cfg")) return false;
  const std::string target = upsDir.substr(0, upsDir.size() - 1);
  std::string pattern = ExtractFilePath(target) + "." + ExtractFileName(target) + ".XXXXXX";
  if (::mkdtemp(&pattern[0]) == nullptr) return false;
  const std::string building = pattern + "/";
  std::vector<std::string> made;
  bool ok = ::chmod(pattern.c_str(), 0755) == 0;
  unsigned long count = list.GetKeyCount("FILES");
  for (unsigned long i = 0; ok && i < count; ++i) {
    std::string name = list.ReadStr("FILES", list.GetKeyName("FILES", i), "");
    if (name.empty()) continue;
    const std::string from = TemplateFile(tmpl, name);
    ok = !from.empty() && CpFile(from, building + name, 0, true);
    made.push_back(building + name);
    Delay(1);
  }
  // A directory of that name made meanwhile is kept: rename does not replace a
  // directory that holds files.
  if (ok && ::rename(pattern.c_str(), target.c_str()) == 0) return true;
  for (const std::string& file : made) ::unlink(file.c_str());
  ::rmdir(pattern.c_str());
  return false;
}

// ---------------------------------------------------------------------------
// Server lists.

struct ServerEntry {
  std::string key;
  std::string name;
  std::string ip;
  uint32_t port = kDefaultServerPort;
  bool empty = true;
};

uint32_t PortOfField(const std::string& field) {
  return static_cast<uint32_t>(
      ReadRanged(field, korcfglimits::kMinPort, korcfglimits::kMaxPort, kDefaultServerPort));
}

class ServerList {
 public:
  ServerList(const std::string& file, const std::string& section) : file_(file), section_(section) {
    opened_ = cfg_.Open(file);
  }
  bool opened() const { return opened_; }

  unsigned Count() { return static_cast<unsigned>(cfg_.GetKeyCount(section_)); }

  ServerEntry Entry(unsigned index) {
    ServerEntry e;
    e.key = cfg_.GetKeyName(section_, index);
    std::string value = cfg_.ReadStr(section_, e.key, "");
    e.empty = value.empty();
    std::vector<std::string> f = Fields(value, 3);
    e.name = f[0];
    e.ip = f[1];
    e.port = PortOfField(f[2]);
    return e;
  }

  bool Get(int index, kor_srv_struct* srv, int* id) {
    if (index < 0 || static_cast<unsigned>(index) >= Count()) return false;
    ServerEntry e = Entry(static_cast<unsigned>(index));
    if (e.empty) return false;
    if (srv != nullptr) {
      CopyText(srv->ip, e.ip);
      CopyText(srv->name, e.name);
      srv->port = e.port;
    }
    if (id != nullptr) *id = StrToIntDef(e.key, 0);
    return true;
  }

  int NextId() {
    int highest = 0;
    unsigned count = Count();
    for (unsigned i = 0; i < count; ++i) {
      int id = StrToIntDef(cfg_.GetKeyName(section_, i), 0);
      if (id > highest) highest = id;
    }
    return highest + 1;
  }

  bool Add(const kor_srv_struct* srv, int id) {
    const std::string name = FieldText(srv->name);
    const std::string ip = FieldText(srv->ip);
    if (!IsStorableValue(name) || !IsStorableValue(ip)) return false;
    // The rule by which the first entry is read as the client's server: an entry that
    // would not read back as these fields is refused.
    const serverentry::Fault fault = serverentry::ServerFault(name, ip, srv->port, sizeof srv->ip - 1);
    if (fault != serverentry::Fault::kNone) {
      return StoreRefused(serverentry::RefusalText(fault, name, ip, srv->port, sizeof srv->ip - 1,
                                                   "an entry of section " + section_ + " in " + file_)) != 0;
    }
    unsigned count = Count();
    for (unsigned i = 0; i < count; ++i) {
      ServerEntry e = Entry(i);
      if (e.empty) continue;
      if (e.name == name || (e.ip == ip && e.port == srv->port)) return false;
    }
    return cfg_.WriteStr(section_, UIntToStr(static_cast<uint32_t>(id)),
                         name + ";" + ip + ";" + UIntToStr(srv->port)) ||
           StoreFailed(file_, cfg_) != 0;
  }

  bool Remove(const kor_srv_struct* srv) {
    const std::string name = FieldText(srv->name);
    const std::string ip = FieldText(srv->ip);
    unsigned count = Count();
    for (unsigned i = 0; i < count; ++i) {
      ServerEntry e = Entry(i);
      if (e.name == name && e.ip == ip && e.port == srv->port)
        return cfg_.DeleteKey(section_, e.key);
    }
    return false;
  }

  bool Remove(int id) {
    return cfg_.DeleteKey(section_, UIntToStr(static_cast<uint32_t>(id)));
  }

  bool Clear() { return cfg_.EraseSection(section_); }

 private:
  CfgClass cfg_;
  std::string file_;
  std::string section_;
  bool opened_ = false;
};

ServerList* AsList(void* handle) { return static_cast<ServerList*>(handle); }

}  // namespace
}  // namespace korcfg

using korcfg::AsList;
using korcfg::Guarded;

extern "C" {

unsigned int GetUpsListCount(void) {
  return Guarded(0u, [] {
    CfgClass list;
    if (!list.OpenReadOnly(korcfg::UpsListFile())) return 0u;
    return static_cast<unsigned>(list.GetKeyCount(korcfg::kUpsListSection));
  });
}

int GetUpsListItem(unsigned int index, char* id) {
  if (id == nullptr) return 0;
  return Guarded(0, [&] {
    CfgClass list;
    if (!list.OpenReadOnly(korcfg::UpsListFile())) return 0;
    if (index >= list.GetKeyCount(korcfg::kUpsListSection)) return 0;
    std::string key = list.GetKeyName(korcfg::kUpsListSection, index);
    std::string ups = korcfg::UpsIdOfValue(list.ReadStr(korcfg::kUpsListSection, key, ""));
    if (ups.empty()) return 0;
    korcfg::CopyText(id, 4, ups);
    return 1;
  });
}

int AddUpsListItem(const char* id) {
  return Guarded(0, [&] {
    std::string ups = korcfg::NormalizeUpsId(id);
    if (ups.empty()) return 0;
    const std::string upsDir = korcfg::InstallDir() + ups + "/";
    if (!DirExists(upsDir) && !korcfg::FillFromTemplate(upsDir)) return 0;
    CfgClass list;
    if (!list.Open(korcfg::UpsListFile())) return 0;
    return list.WriteStr(korcfg::kUpsListSection, IntToStr(StrToIntDef(ups, 0)), ups) ? 1 : 0;
  });
}

int RemUpsListItem(const char* id) {
  return Guarded(0, [&] {
    std::string ups = korcfg::NormalizeUpsId(id);
    if (ups.empty()) return 0;
    CfgClass list;
    if (!list.Open(korcfg::UpsListFile())) return 0;
    return list.DeleteKey(korcfg::kUpsListSection, IntToStr(StrToIntDef(ups, 0))) ? 1 : 0;
  });
}

void* OpenServerList(const char* file, const char* section) {
  return Guarded<void*>(nullptr, [&]() -> void* {
    std::string sect = (section != nullptr && section[0] != '\0') ? section : "CLILIST";
    auto list = std::make_unique<korcfg::ServerList>(korcfg::FileOrDefault(file, "pwrcli.cfg"), sect);
    return list->opened() ? list.release() : nullptr;
  });
}

unsigned int GetServerListCount(void* list) {
  if (list == nullptr) return 0;
  return Guarded(0u, [&] { return AsList(list)->Count(); });
}

int GetServerListItem(void* list, int index, kor_srv_struct* srv) {
  if (list == nullptr || srv == nullptr) return 0;
  return Guarded(0, [&] { return AsList(list)->Get(index, srv, nullptr) ? 1 : 0; });
}

int GetServerListItem2(void* list, int index, kor_srv_struct* srv, int* id) {
  if (list == nullptr) return 0;
  return Guarded(0, [&] { return AsList(list)->Get(index, srv, id) ? 1 : 0; });
}

int AddServerListItem(void* list, const kor_srv_struct* srv) {
  if (list == nullptr || srv == nullptr) return 0;
  return korcfg::GuardedStore([&] { return AsList(list)->Add(srv, AsList(list)->NextId()) ? 1 : 0; });
}

int AddServerListItem2(void* list, const kor_srv_struct* srv, int id) {
  if (list == nullptr || srv == nullptr) return 0;
  return korcfg::GuardedStore([&] { return AsList(list)->Add(srv, id) ? 1 : 0; });
}

int RemServerListItem(void* list, const kor_srv_struct* srv) {
  if (list == nullptr || srv == nullptr) return 0;
  return Guarded(0, [&] { return AsList(list)->Remove(srv) ? 1 : 0; });
}

int RemServerListItem2(void* list, int id) {
  if (list == nullptr) return 0;
  return Guarded(0, [&] { return AsList(list)->Remove(id) ? 1 : 0; });
}

int ClearServerList(void* list) {
  if (list == nullptr) return 0;
  return Guarded(0, [&] { return AsList(list)->Clear() ? 1 : 0; });
}

int CloseServerList(void* list) {
  if (list == nullptr) return 0;
  return Guarded(0, [&] {
    delete AsList(list);
    return 1;
  });
}

}  // extern "C"
