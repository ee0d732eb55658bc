// Per-UPS server settings: pwrsrv.cfg of a UPS directory, with the type row of
// upstype.cfg, the USB binding of hidlink.cfg and the INIT keys ICARGABAT and
// ENVOLTREDE of the family description files.
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "apiframe.h"
#include "descfile.h"
#include "cfgclass.h"
#include "convutils.h"
#include "dateutils.h"
#include "familyfiles.h"
#include "filegroup.h"
#include "filenumbers.h"
#include "korcfgapi.h"
#include "korcfglimits.h"
#include "storefailure.h"
#include "upstypes.h"

namespace korcfg {
namespace {

const char kPwrSrvFile[] = "pwrsrv.cfg";
const long kMaxInt = korcfglimits::kMaxCount;
const long kMaxTimerSeconds = korcfglimits::kMaxTimerSeconds;
const long kMaxDischargeDays = korcfglimits::kMaxDischargeDays;

const char* const kSensitivity[] = {"SENSVLOW", "SENSLOW", "SENSNORMAL", "SENSHI", "SENSVHI"};

bool StartsWith(const std::string& s, const char* prefix) {
  return s.compare(0, std::strlen(prefix), prefix) == 0;
}

uint32_t CommTypeOf(const std::string& commdl) {
  if (commdl == "rs232") return KOR_COMM_RS232;
  if (commdl == "hidlink") return KOR_COMM_HIDLINK;
  return KOR_COMM_OTHER;
}

// The key under which hidlink.cfg binds a port: the same convention as the USB
// port library, ports below 1 sharing key "1".
std::string HidlinkKey(int32_t port) { return IntToStr(port < 1 ? 1 : port); }

// The key of hidlink.cfg that holds the USB binding of a UPS directory's settings;
// "" for a directory on any other comm library, which has no binding.
std::string BindingKey(const std::string& commdl, int32_t port) {
  return commdl == "hidlink" ? HidlinkKey(port) : std::string();
}

std::string BindingKeyOf(CfgClass& pwrsrv) {
  return BindingKey(pwrsrv.ReadStr("UPS", "COMMDL", "rs232"), pwrsrv.ReadInt("UPS", "COMMPORT", 2));
}

// The binding keys that the UPS directories of the installation other than `dir` use:
// those directories share hidlink.cfg of the installation directory.
std::set<std::string> KeysOfOtherDirectories(const std::string& dir) {
  std::set<std::string> keys;
  struct stat own {};
  const bool ownKnown = ::stat(dir.c_str(), &own) == 0;
  for (int n = 0; n <= 99; ++n) {
    char name[8];
    std::snprintf(name, sizeof name, "%03d/", n);
    const std::string other = InstallDir() + name;
    struct stat st {};
    if (::stat(other.c_str(), &st) != 0) continue;
    if (ownKnown && st.st_dev == own.st_dev && st.st_ino == own.st_ino) continue;
    CfgClass ini;
    if (!ini.OpenReadOnly(other + kPwrSrvFile)) continue;
    const std::string key = BindingKeyOf(ini);
    if (!key.empty()) keys.insert(key);
  }
  return keys;
}

// A directory whose USB port changed (another port, or onto or off the USB library)
// loses the bindings of its former and of its new port, so that the new port binds the
// first unit that answers; a key that another directory uses is that directory's
// binding and stays. Nothing else of hidlink.cfg changes: the bindings of the other
// directories keep each unit with its directory.
int DropOwnBinding(const std::string& dir, const std::string& shared, int localFiles, const std::string& before,
                   const std::string& after, FileGroup& group) {
  if (before == after) return 1;
  const std::set<std::string> others = localFiles ? std::set<std::string>() : KeysOfOtherDirectories(dir);
  std::vector<std::string> drop;
  for (const std::string& key : {before, after}) {
    if (!key.empty() && others.count(key) == 0) drop.push_back(key);
  }
  if (drop.empty()) return 1;
  const std::string path = shared + "hidlink.cfg";
  CfgClass hid;
  hid.SetCached(true);
  if (!hid.Open(path)) return StoreFailed(path, hid);
  for (const std::string& key : drop) {
    for (const char* section : {"HIDLINK", "USBCDC"}) {
      if (hid.KeyExists(section, key) && !hid.DeleteKey(section, key)) {
        group.Add(hid);  // dropped with the group: nothing is saved
        return StoreFailed(path, hid);
      }
    }
  }
  return group.Add(hid) ? 1 : 0;
}

// Switches read as set for any integer other than 0, the default otherwise.
uint8_t ReadSwitch(CfgClass& cfg, const char* section, const char* key, bool def) {
  return ReadInt32Told(cfg, section, key, def ? 1 : 0) != 0 ? 1 : 0;
}

// The keys of pwrsrv.cfg: those of this library and ALLOW, ALLOWUSERS of the request server.
const std::vector<settingsread::KnownKey> kPwrSrvKeys = {
    {"UPS", "UPSTYPE"},        {"UPS", "UPSDL"},          {"UPS", "COMMDL"},          {"UPS", "COMMPORT"},
    {"UPS", "HISTLOG"},        {"UPS", "NBSHUTDOWN"},     {"UPS", "NBSTANDBY"},       {"UPS", "NBSHUTDOWNDELAY"},
    {"UPS", "UPSDISCHDELAY"},  {"UPS", "UPSFULLDISCH"},   {"UPS", "LOWPOWERTIMER"},   {"UPS", "LOWPOWERTIMERWR"},
    {"TIMERS", "MANUAL"},      {"TIMERS", "OPBAT"},       {"TIMERS", "BATBAIXA"},     {"TIMERS", "FALHA"},
    {"TIMERS", "CONTREG"},     {"TIMERS", "BATLEVEL"},    {"TCPIP", "PORT"},          {"TCPIP", "ALLOW"},
    {"TCPIP", "ALLOWUSERS"},
};

void ReadDescriptionKeys(const std::string& dir, int family, korvalent_pwrsrv_config* cfg) {
  cfg->icargabat = 0;
  cfg->envoltrede = 2;
  CfgClass desc;
  if (family < 0 || !desc.OpenReadOnly(ReadableDescriptionFile(dir, static_cast<unsigned>(family)))) return;
  std::string charge = desc.ReadStr("INIT", "ICARGABAT", "NADA");
  if (charge != "NADA") {
    std::string head = charge.substr(0, 10);
    if (head == "CARGABATHI") cfg->icargabat = 1;
  }
  std::string sens = desc.ReadStr("INIT", "ENVOLTREDE", "NADA");
  if (sens != "NADA") {
    // Prefix order matters: "SENSVLOW" must win before "SENSLOW" is tried.
    for (int i = 0; i < 5; ++i) {
      if (StartsWith(sens, kSensitivity[i])) {
        cfg->envoltrede = i;
        break;
      }
    }
  }
}

// Writes the charging-current and sensitivity keys into one family's
// description file; keys that the file lacks are never added. 1 when the file
// is missing or everything was written.
int writeSpecificConfigByFamilia(int family, const std::string& dir, const korvalent_pwrsrv_config* cfg,
                                 FileGroup& group) {
  std::string path = dir + DescriptionFileName(family);
  {
    CfgClass probe;
    if (!probe.OpenReadOnly(path)) return 1;
  }
  CfgClass desc;
  desc.SetCached(true);
  if (!desc.Open(path)) return StoreFailed(path, desc);
  const bool orvo = family == 10 || family == 13;
  bool ok = true;
  if (desc.KeyExists("INIT", "ICARGABAT")) {
    const char* value = cfg->icargabat == 1 ? (orvo ? "CARGABATHI;2" : "CARGABATHI")
                                            : (orvo ? "CARGABATLO;1" : "CARGABATLO");
    ok = desc.WriteStr("INIT", "ICARGABAT", value);
  }
  std::string sens;
  if (orvo)
    sens = static_cast<uint32_t>(cfg->envoltrede) <= 1 ? "SENSLOW;2" : "SENSNORMAL;1";
  else
    sens = (cfg->envoltrede >= 0 && cfg->envoltrede <= 4) ? kSensitivity[cfg->envoltrede]
                                                            : "SENSNORMAL";
  ok = ok && (!desc.KeyExists("INIT", "ENVOLTREDE") || desc.WriteStr("INIT", "ENVOLTREDE", sens));
  // Prepared also when a write failed, so that nothing is saved: the group is dropped then.
  const bool prepared = group.Add(desc);
  return prepared && ok ? 1 : StoreFailed(path, desc);
}

// The date stored for UPSFULLDISCH: a planned date never lies further ahead
// than one interval from now, so that a shortened interval pulls it in.
int32_t FullDischargeToStore(const korvalent_pwrsrv_config* cfg) {
  if (cfg->upsfulldisch <= 0) return cfg->upsfulldisch;
  int64_t limit = static_cast<int64_t>(GetDateTime()) +
                  static_cast<int64_t>(cfg->upsdischdelay) * 86400;
  return limit < cfg->upsfulldisch ? static_cast<int32_t>(limit) : cfg->upsfulldisch;
}

int StorePwrSrvConfig(const std::string& dir, const korvalent_pwrsrv_config* cfg,
                      int localFiles) {
  const std::string shared = SharedFilesDir(dir, localFiles);

  std::string row;
  {
    CfgClass types;
    types.OpenReadOnly(shared + "upstype.cfg");
    row = types.ReadStr("UPSTYPE", IntToStr(cfg->upstype), kBuiltinTypeRow);
  }
  std::vector<std::string> f = Fields(row, 5);
  const std::string upsdl = f[1].empty() ? "probeups" : f[1];
  const int family = StrToIntDef(f[4], -1);

  // pwrsrv.cfg, hidlink.cfg and the description files change together or not at all.
  FileGroup group;
  const std::string file = dir + kPwrSrvFile;
  CfgClass ini;
  ini.SetCached(true);
  if (!ini.Open(file)) return StoreFailed(file, ini);
  const std::string bindingBefore = BindingKeyOf(ini);
  std::string commdl;
  switch (cfg->commtype) {
    case KOR_COMM_RS232: commdl = "rs232"; break;
    case KOR_COMM_HIDLINK: commdl = "hidlink"; break;
    default: commdl = ini.ReadStr("UPS", "COMMDL", "rs232"); break;
  }
  bool ok = ini.WriteInt("UPS", "UPSTYPE", cfg->upstype) &&
            ini.WriteStr("UPS", "UPSDL", upsdl) &&
            ini.WriteStr("UPS", "COMMDL", commdl) &&
            ini.WriteInt("UPS", "COMMPORT", cfg->commport) &&
            ini.WriteBool("UPS", "HISTLOG", cfg->histlog != 0) &&
            ini.WriteBool("UPS", "NBSHUTDOWN", cfg->nbshutdown != 0) &&
            ini.WriteBool("UPS", "NBSTANDBY", cfg->nbstandby != 0) &&
            ini.WriteInt("UPS", "NBSHUTDOWNDELAY", cfg->nbshutdowndelay) &&
            ini.WriteUInt("UPS", "UPSDISCHDELAY", static_cast<uint32_t>(cfg->upsdischdelay)) &&
            ini.WriteUInt("UPS", "LOWPOWERTIMER", cfg->lowpowertimer) &&
            ini.WriteBool("UPS", "LOWPOWERTIMERWR", cfg->lowpowertimerwr != 0) &&
            ini.WriteInt("UPS", "UPSFULLDISCH", FullDischargeToStore(cfg)) &&
            ini.WriteUInt("TIMERS", "MANUAL", cfg->manual / 1000) &&
            ini.WriteUInt("TIMERS", "OPBAT", cfg->opbat / 1000) &&
            ini.WriteUInt("TIMERS", "BATBAIXA", cfg->batbaixa / 1000) &&
            ini.WriteUInt("TIMERS", "FALHA", cfg->falha / 1000) &&
            ini.WriteUInt("TIMERS", "CONTREG", cfg->contreg / 1000) &&
            ini.WriteUInt("TIMERS", "BATLEVEL", cfg->batlevel) &&
            ini.WriteUInt("TCPIP", "PORT", cfg->port);
  // Prepared also when a write failed, so that nothing is saved: the group is dropped then.
  if (!group.Add(ini) || !ok) return StoreFailed(file, ini);
  ini.Close();

  if (!DropOwnBinding(dir, shared, localFiles, bindingBefore, BindingKey(commdl, cfg->commport), group)) return 0;

  if (family >= 0) {
    if (!writeSpecificConfigByFamilia(family, dir, cfg, group)) return 0;
    // Description files of the families that a unit of this type may turn out to be.
    for (int other : familyfiles::ActiveFamilies(family))
      if (other != family && !writeSpecificConfigByFamilia(other, dir, cfg, group)) return 0;
  }
  return group.Commit() ? 1 : 0;
}

void DefaultPwrSrvConfig(korvalent_pwrsrv_config* cfg) {
  std::memset(cfg, 0, sizeof *cfg);
  cfg->upstype = 0;
  cfg->family = -1;
  CopyText(cfg->name, "Auto");
  CopyText(cfg->upsdl, "probeups");
  CopyText(cfg->cfgprog, "korcfg01");
  CopyText(cfg->cliprog, "korcli01");
  cfg->nbshutdown = 1;
  cfg->nbstandby = 0;
  cfg->histlog = 1;
  cfg->nbshutdowndelay = 120;
  cfg->port = 4375;
  cfg->upsfulldisch = -1;
  cfg->upsdischdelay = 120;
  cfg->manual = 20000;
  cfg->opbat = 300000;
  cfg->batbaixa = 20000;
  cfg->falha = 20000;
  cfg->contreg = 20000;
  cfg->batlevel = 0;
  cfg->commtype = KOR_COMM_RS232;
  cfg->commport = 2;
  CopyText(cfg->commdl, "rs232");
  cfg->usbid = 0;
  cfg->icargabat = 0;
  cfg->envoltrede = 2;
  cfg->lowpowertimer = 4;
  cfg->lowpowertimerwr = 0;
}

int LoadPwrSrvConfig(const std::string& dir, korvalent_pwrsrv_config* cfg, int localFiles) {
  korvalent_pwrsrv_config rec;
  DefaultPwrSrvConfig(&rec);
  CfgClass ini;
  const std::string path = dir + kPwrSrvFile;
  if (!ini.OpenReadOnly(path)) {
    // A new UPS directory: hand out the defaults and leave them in a file.
    std::memcpy(cfg, &rec, sizeof rec);
    struct stat st {};
    const bool missing = ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
    const bool stored = StorePwrSrvConfig(dir, cfg, 0) != 0;
    TellSettingsLine(path + (missing ? " does not exist" : " cannot be read") + ": the defaults are used (UPSDL " +
                     rec.upsdl + ", COMMDL " + rec.commdl + ", COMMPORT " + IntToStr(rec.commport) + ", PORT " +
                     UIntToStr(rec.port) + ")" + (stored ? " and written to it." : ", and cannot be written to it."));
    return 1;
  }
  TellStrayKeys(ini, kPwrSrvKeys);
  rec.upstype = ReadInt32Told(ini, "UPS", "UPSTYPE", 0);
  CopyText(rec.upsdl, ini.ReadStr("UPS", "UPSDL", "probeups"));
  std::string commdl = ini.ReadStr("UPS", "COMMDL", "rs232");
  CopyText(rec.commdl, commdl);
  rec.commtype = CommTypeOf(commdl);
  rec.commport = ReadInt32Told(ini, "UPS", "COMMPORT", 2);
  rec.histlog = ReadSwitch(ini, "UPS", "HISTLOG", true);
  rec.nbshutdown = ReadSwitch(ini, "UPS", "NBSHUTDOWN", true);
  rec.nbstandby = ReadSwitch(ini, "UPS", "NBSTANDBY", false);
  rec.nbshutdowndelay = ReadNumberTold(ini, "UPS", "NBSHUTDOWNDELAY", 0, kMaxInt, 120);
  rec.upsfulldisch = ReadNumberTold(ini, "UPS", "UPSFULLDISCH", -1, kMaxInt, -1);
  rec.upsdischdelay = ReadNumberTold(ini, "UPS", "UPSDISCHDELAY", 0, kMaxDischargeDays, 120);
  rec.lowpowertimer = static_cast<uint8_t>(ReadNumberTold(ini, "UPS", "LOWPOWERTIMER", 0, 255, 4));
  rec.lowpowertimerwr = ReadSwitch(ini, "UPS", "LOWPOWERTIMERWR", false);
  rec.manual = ReadNumberTold(ini, "TIMERS", "MANUAL", 0, kMaxTimerSeconds, 20) * 1000;
  rec.opbat = ReadNumberTold(ini, "TIMERS", "OPBAT", 0, kMaxTimerSeconds, 300) * 1000;
  rec.batbaixa = ReadNumberTold(ini, "TIMERS", "BATBAIXA", 0, kMaxTimerSeconds, 20) * 1000;
  rec.falha = ReadNumberTold(ini, "TIMERS", "FALHA", 0, kMaxTimerSeconds, 20) * 1000;
  rec.contreg = ReadNumberTold(ini, "TIMERS", "CONTREG", 0, kMaxTimerSeconds, 20) * 1000;
  rec.batlevel = ReadNumberTold(ini, "TIMERS", "BATLEVEL", 0, korcfglimits::kMaxBatLevel, 0);
  rec.port = ReadNumberTold(ini, "TCPIP", "PORT", korcfglimits::kMinPort, korcfglimits::kMaxPort, 4375);
  ini.Close();
  if (std::strcmp(rec.upsdl, "lumoradrv") == 0 && rec.nbshutdowndelay > NB_LUMORA_MAX_SHUTDOWN_DELAY) {
    TellSettingsLine("NBSHUTDOWNDELAY of section UPS in " + path + " is " + IntToStr(rec.nbshutdowndelay) +
                     ", more than a Lumora unit (UPSDL = lumoradrv) takes: it switches off " +
                     IntToStr(NB_LUMORA_MAX_SHUTDOWN_DELAY) + " s after the order.");
  }

  const std::string shared = SharedFilesDir(dir, localFiles);
  {
    UpsTypeList types(shared + "upstype.cfg");
    upstype_struct type;
    // The row's driver stem is not taken: UPSDL stays as the file has it.
    if (types.ItemByType(rec.upstype, &type)) {
      rec.family = type.family;
      std::memcpy(rec.name, type.name, sizeof rec.name);
      std::memcpy(rec.cfgprog, type.cfgprog, sizeof rec.cfgprog);
      std::memcpy(rec.cliprog, type.cliprog, sizeof rec.cliprog);
    }
  }

  rec.usbid = 0;
  if (rec.commtype == KOR_COMM_HIDLINK) {
    CfgClass hid;
    if (hid.OpenReadOnly(shared + "hidlink.cfg"))
      rec.usbid = static_cast<uint32_t>(ReadInt32Told(hid, "HIDLINK", HidlinkKey(rec.commport).c_str(), 0));
  }

  ReadDescriptionKeys(dir, rec.family, &rec);
  std::memcpy(cfg, &rec, sizeof rec);
  return 1;
}

}  // namespace
}  // namespace korcfg

extern "C" {

int GetPwrSrvConfig(const char* dir, korvalent_pwrsrv_config* cfg, int localFiles) {
  if (dir == nullptr || cfg == nullptr) return 0;
  return korcfg::Guarded(0, [&] {
    return korcfg::LoadPwrSrvConfig(korcfg::ResolveUpsDir(dir), cfg, localFiles);
  });
}

int GetPwrSrvDefConfig(korvalent_pwrsrv_config* cfg) {
  if (cfg == nullptr) return 0;
  korcfg::DefaultPwrSrvConfig(cfg);
  return 1;
}

int SetPwrSrvConfig(const char* dir, const korvalent_pwrsrv_config* cfg, int localFiles) {
  if (dir == nullptr || cfg == nullptr) return 0;
  return korcfg::GuardedStore([&] {
    return korcfg::StorePwrSrvConfig(korcfg::ResolveUpsDir(dir), cfg, localFiles);
  });
}

}  // extern "C"
