// Shutdown-agent settings (sections of pwrcli.cfg, the mail password in
// pwrcli.pwd) and console client settings (pwrcli.cfg and the per-user ~/.korvalent).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "apiframe.h"
#include "base64.h"
#include "cfgclass.h"
#include "convutils.h"
#include "filenumbers.h"
#include "filetext.h"
#include "fileutils.h"
#include "korcfgapi.h"
#include "korcfglimits.h"
#include "mailsecret.h"
#include "serverentry.h"
#include "storefailure.h"
#include "strutils.h"

namespace korcfg {
namespace {

const char kPwrCliFile[] = "pwrcli.cfg";
const char kDefaultServer[] = "localhost;127.0.0.1;4375";
// %c and %i are the monitor's name and address (KORSRV), not this computer's: the texts
// call the computer that shuts down "this computer" and name the monitor as its UPS's.
const char kShutMessage[] = "Este computador sera' desligado em %r segundo(s)! Motivo: %m (UPS de %c, %i).";
const char kCancelMessage[] = "O desligamento deste computador foi cancelado (UPS de %c, %i)!";
const char kMailSubject[] = "Desligamento deste computador (UPS de %c, %i)";
const char kCancelSubject[] = "Cancelado o desligamento deste computador (UPS de %c, %i)";
const long kMaxInt = korcfglimits::kMaxCount;

std::string UserFile() { return GetUserPath() + ".korvalent"; }

// The switches of section SHUTSRV and their bits in the record's flags.
struct SwitchKey {
  const char* key;
  uint8_t bit;
  bool def;
};
const SwitchKey kSwitches[] = {
    {"SYSTEMSHUTDOWN", KOR_SHUT_SYSTEMSHUTDOWN, true},
    {"CLOSEANDSAVEAPP", KOR_SHUT_CLOSEANDSAVEAPP, false},
    {"POPUP", KOR_SHUT_POPUP, false},
    {"MAILSEND", KOR_SHUT_MAILSEND, false},
    {"RUNCOMMAND", KOR_SHUT_RUNCOMMAND, false},
    {"SYSTEMHIBERNATE", KOR_SHUT_SYSTEMHIBERNATE, true},
};

uint32_t ReadCount(CfgClass& cfg, const char* section, const char* key, long def) {
  return static_cast<uint32_t>(ReadNumberTold(cfg, section, key, 0, kMaxInt, def));
}

// The mail server's port: 0 is a value of its own ("no mail, no connection attempt"),
// not an out-of-range one to be replaced by the default.
uint32_t ReadMailPort(CfgClass& cfg) {
  return static_cast<uint32_t>(ReadNumberTold(cfg, "MAILSEND", "PORT", 0, korcfglimits::kMaxPort, 25));
}

int32_t ReadLangId() {
  RegCfgClass user;
  if (!user.OpenReadOnly(UserFile())) return 0;
  return ReadInt32Told(user, "KORVALENT", "LANGID", 0);
}

// The keys of pwrcli.cfg that the agent and the clients read (CLILIST's keys are ids).
const std::vector<settingsread::KnownKey> kPwrCliKeys = {
    {"SHUTSRV", "KORSRV"},          {"SHUTSRV", "SYSTEMSHUTDOWN"},   {"SHUTSRV", "CLOSEANDSAVEAPP"},
    {"SHUTSRV", "POPUP"},           {"SHUTSRV", "MAILSEND"},         {"SHUTSRV", "RUNCOMMAND"},
    {"SHUTSRV", "SYSTEMHIBERNATE"}, {"CLOSEANDSAVEAPP", "PATH"},     {"CLOSEANDSAVEAPP", "TIMELIMIT"},
    {"POPUP", "SHUTMESSAGE"},       {"POPUP", "CANCELMESSAGE"},      {"POPUP", "INTERVAL"},
    {"RUNCOMMAND", "CMDLINE"},      {"RUNCOMMAND", "DELAY"},         {"MAILSEND", "INTERVAL"},
    {"MAILSEND", "SERVER"},         {"MAILSEND", "PORT"},            {"MAILSEND", "CAFILE"},
    {"MAILSEND", "USERNAME"},       {"MAILSEND", "PASSWORD"},        {"MAILSEND", "FROM"},
    {"MAILSEND", "TO"},             {"MAILSEND", "SUBJECT"},         {"MAILSEND", "MESSAGE"},
    {"MAILSEND", "CANCELSUBJECT"},  {"MAILSEND", "CANCELMESSAGE"},   {"PWRCLI", "LIBNAME"},
};

// What keeps a server value "name;address;port" from being used: "" when nothing does
// (serverentry::ServerFault, the rule every store of such a value applies too). An
// address that cannot be taken whole would reach another host than the one meant.
std::string ServerValueFault(const std::string& value, size_t ipRoom) {
  std::vector<std::string> all;
  Tokenize(all, value.c_str(), ';');
  if (all.size() < 3) return "is \"" + value + "\", not name;address;port";
  const std::string address = all[1];
  // The port is read apart: one that is no port reads as 4375, with a line of its own.
  switch (serverentry::ServerFault(all[0], address, korcfglimits::kMinPort, ipRoom)) {
    case serverentry::Fault::kAddressTooLong:
      return "names an address of " + UIntToStr(static_cast<uint32_t>(address.size())) + " bytes, more than the " +
             UIntToStr(static_cast<uint32_t>(ipRoom)) + " it may";
    case serverentry::Fault::kAddressNotAHost:
      return "names \"" + address + "\", which is no address or host name";
    default:
      return std::string();
  }
}

// A server "name;address;port" into the record's fields. `where` names the value for
// the lines on it: a value that is not of that form or whose address cannot be taken
// whole (ServerValueFault) is not used and the default server is; a longer name is cut;
// a port that is no number from 1 to 65535 is 4375.
void ServerFields(const std::string& value, char (&name)[21], char (&ip)[16], uint32_t* port,
                  const std::string& where = std::string()) {
  std::vector<std::string> f = Fields(value, 3);
  const std::string fault = where.empty() ? std::string() : ServerValueFault(value, sizeof ip - 1);
  if (!fault.empty()) {
    TellOnce(where + '\n' + value, "korcfg: " + where + " " + fault + ": it is not used, " + kDefaultServer + " is.");
    f = Fields(kDefaultServer, 3);
  }
  CopyText(name, where.empty() ? f[0] : FitText(f[0], sizeof name - 1, false, "the name in " + where, "bytes"));
  CopyText(ip, f[1]);
  int64_t number = 4375;
  if (!settingsread::RangedNumber(f[2], korcfglimits::kMinPort, korcfglimits::kMaxPort, &number) && !where.empty()) {
    TellSettingsLine("the port of " + where + " is \"" + f[2] + "\", not a whole number from 1 to 65535: it is not "
                     "used, 4375 is.");
  }
  *port = static_cast<uint32_t>(number);
}

// Whether a server of a record may be stored as KORSRV or an entry of CLILIST: what the
// readers above would not take as it stands is refused, with a note naming the key and
// why (the store gives 0, errno EINVAL).
template <size_t N, size_t M>
bool StorableServer(const char (&name)[N], const char (&ip)[M], uint32_t port, const std::string& where) {
  const serverentry::Fault fault = serverentry::ServerFault(FieldText(name), FieldText(ip), port, M - 1);
  if (fault == serverentry::Fault::kNone) return true;
  StoreRefused(serverentry::RefusalText(fault, FieldText(name), FieldText(ip), port, M - 1, where));
  return false;
}

std::string ServerValue(const std::string& name, const std::string& ip, uint32_t port) {
  return name + ";" + ip + ";" + UIntToStr(port);
}

// The stored (Base64) password: the password file's, or, while there is none,
// PASSWORD of an older pwrcli.cfg, which the next store moves into the file.
std::string StoredPassword(const std::string& dir, CfgClass& ini) {
  std::string stored;
  const std::string path = dir + mailsecret::kFileName;
  switch (mailsecret::ReadFile(path, &stored)) {
    case mailsecret::Found::kRead:
      return stored;
    case mailsecret::Found::kMissing:
      return ini.ReadStr("MAILSEND", "PASSWORD", "");
    case mailsecret::Found::kUnreadable: {
      // An agent of another user than the file's would log in with no password and never
      // say why: told once (the agent's log takes the settings notes).
      const int err = errno;
      TellOnce("PWDUNREADABLE\n" + path,
               "korcfg: the mail password file " + path + " cannot be read by user " +
                   std::to_string(::geteuid()) + " (" + std::strerror(err) +
                   "): no mail password is used. The file must belong to the user that runs the agent "
                   "(the installation's owner, or root).");
      return std::string();
    }
    default:
      return std::string();
  }
}

// A mail password written by hand into pwrcli.cfg, which every user reads, is told once
// for each value (never the value itself): while pwrcli.pwd does not exist it is still
// the password used, and the next store moves it there; once it exists, the key is not
// read.
void WarnOfPasswordKey(const std::string& dir, CfgClass& ini) {
  const std::string value = ini.ReadStr("MAILSEND", "PASSWORD", "");
  if (value.empty()) return;
  const std::string file = dir + kPwrCliFile;
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || (st.st_mode & (S_IRGRP | S_IROTH)) == 0) return;
  struct stat pwd {};
  const bool moved = ::lstat((dir + mailsecret::kFileName).c_str(), &pwd) == 0;
  TellOnce("PASSWORD\n" + file + '\n' + value,
           "korcfg: PASSWORD of section MAILSEND in " + file + " holds a mail password in a file that every user " +
               "may read: " +
               (moved ? std::string("it is not used (the password is the one of ") + mailsecret::kFileName +
                            "); remove the key."
                      : std::string("it is used until the next store of the agent's settings moves it into ") +
                            mailsecret::kFileName + ", readable by its owner only."));
}

void DefaultShutSrvConfig(korvalent_shutsrv_config* cfg) {
  std::memset(cfg, 0, sizeof *cfg);
  cfg->langid = 0;
  ServerFields(kDefaultServer, cfg->name, cfg->ip, &cfg->port);
  cfg->flags = KOR_SHUT_SYSTEMSHUTDOWN | KOR_SHUT_SYSTEMHIBERNATE;
  CopyText(cfg->path, "/home/korvalent");
  cfg->timelimit = 60;
  cfg->popup_interval = 0;
  CopyText(cfg->shutmessage, kShutMessage);
  CopyText(cfg->cancelmessage, kCancelMessage);
  cfg->delay = 5;
  cfg->mail_interval = 0;
  cfg->mail_port = 25;
  CopyText(cfg->subject, kMailSubject);
  CopyText(cfg->message, kShutMessage);
  CopyText(cfg->cancelsubject, kCancelSubject);
  CopyText(cfg->mail_cancelmessage, kCancelMessage);
}

// How a text of the agent's settings is read into its record field: a message for
// people (decoded, kept in ISO-8859-1 and cut to the field), bytes that programs
// take as they stand (paths, addresses; cut), or the user's command (not used at all
// when it does not fit).
enum class TextKind { kMessage, kBytes, kCommand };

struct TextReader {
  CfgClass& ini;
  std::string file;

  template <size_t N>
  void Read(const char* section, const char* key, const char* def, TextKind kind, char (&field)[N]) const {
    const std::string value = ini.ReadStr(section, key, def);
    const std::string where = std::string(key) + " of section " + section + " in " + file;
    CopyText(field, kind == TextKind::kMessage ? FitMessage(value, N - 1, where)
                                               : FitText(value, N - 1, kind == TextKind::kCommand, where, "bytes"));
  }
};

// Whether each text field of a record ends within its field: one that fills it
// to the last byte is longer than the field may hold.
template <size_t... N>
bool AllEndInField(const char (&... field)[N]) {
  return ((FieldText(field).size() < N) && ...);
}

void LoadShutSrvConfig(const std::string& dir, korvalent_shutsrv_config* cfg) {
  korvalent_shutsrv_config rec;
  std::memset(&rec, 0, sizeof rec);
  RegCfgClass ini;
  ini.OpenReadOnly(dir + kPwrCliFile);  // a missing file leaves every default
  TellStrayKeys(ini, kPwrCliKeys);

  ServerFields(ini.ReadStr("SHUTSRV", "KORSRV", kDefaultServer), rec.name, rec.ip, &rec.port,
               "KORSRV of section SHUTSRV in " + dir + kPwrCliFile);
  for (const SwitchKey& s : kSwitches) {
    // Only the lowest bit of the number counts, so 2 reads as clear.
    if (ReadInt32Told(ini, "SHUTSRV", s.key, s.def ? 1 : 0) & 1) rec.flags |= s.bit;
  }
  const TextReader text{ini, dir + kPwrCliFile};
  text.Read("CLOSEANDSAVEAPP", "PATH", "/home/korvalent", TextKind::kBytes, rec.path);
  rec.timelimit = ReadCount(ini, "CLOSEANDSAVEAPP", "TIMELIMIT", 60);
  text.Read("POPUP", "SHUTMESSAGE", kShutMessage, TextKind::kMessage, rec.shutmessage);
  text.Read("POPUP", "CANCELMESSAGE", kCancelMessage, TextKind::kMessage, rec.cancelmessage);
  rec.popup_interval = ReadCount(ini, "POPUP", "INTERVAL", 0);
  text.Read("RUNCOMMAND", "CMDLINE", "", TextKind::kCommand, rec.cmdline);
  rec.delay = ReadCount(ini, "RUNCOMMAND", "DELAY", 5);
  rec.mail_interval = ReadCount(ini, "MAILSEND", "INTERVAL", 0);
  text.Read("MAILSEND", "SERVER", "", TextKind::kBytes, rec.server);
  rec.mail_port = ReadMailPort(ini);
  text.Read("MAILSEND", "USERNAME", "", TextKind::kBytes, rec.username);
  const std::string stored = StoredPassword(dir, ini);
  CopyText(rec.password, stored.empty() ? std::string() : DecodeBase64ToStr(stored));
  WarnOfPasswordKey(dir, ini);
  text.Read("MAILSEND", "FROM", "", TextKind::kBytes, rec.from);
  text.Read("MAILSEND", "TO", "", TextKind::kBytes, rec.to);
  text.Read("MAILSEND", "SUBJECT", kMailSubject, TextKind::kMessage, rec.subject);
  text.Read("MAILSEND", "MESSAGE", kShutMessage, TextKind::kMessage, rec.message);
  text.Read("MAILSEND", "CANCELSUBJECT", kCancelSubject, TextKind::kMessage, rec.cancelsubject);
  text.Read("MAILSEND", "CANCELMESSAGE", kCancelMessage, TextKind::kMessage, rec.mail_cancelmessage);
  ini.Close();

  rec.langid = ReadLangId();
  std::memcpy(cfg, &rec, sizeof rec);
}

int StoreShutSrvConfig(const std::string& dir, const korvalent_shutsrv_config* cfg) {
  const std::string password = FieldText(cfg->password);
  const std::vector<std::string> texts = {
      FieldText(cfg->name),    FieldText(cfg->ip),          FieldText(cfg->path),
      FieldText(cfg->shutmessage), FieldText(cfg->cancelmessage), FieldText(cfg->cmdline),
      FieldText(cfg->server),  FieldText(cfg->username),    password,
      FieldText(cfg->from),    FieldText(cfg->to),          FieldText(cfg->subject),
      FieldText(cfg->message), FieldText(cfg->cancelsubject), FieldText(cfg->mail_cancelmessage)};
  // Checked before anything is written, so that a refused record leaves the
  // file exactly as it was.
  if (!AllStorable(texts)) return 0;
  if (!StorableServer(cfg->name, cfg->ip, cfg->port, "KORSRV of section SHUTSRV in " + dir + kPwrCliFile)) return 0;
  if (!AllEndInField(cfg->name, cfg->ip, cfg->path, cfg->shutmessage, cfg->cancelmessage, cfg->cmdline,
                     cfg->server, cfg->username, cfg->password, cfg->from, cfg->to, cfg->subject, cfg->message,
                     cfg->cancelsubject, cfg->mail_cancelmessage))
    return 0;

  const std::string file = dir + kPwrCliFile;
  RegCfgClass ini;
  ini.SetCached(true);
  // Every user reads the server list and the client settings in it.
  ini.SetFileMode(0644);
  if (!ini.Open(file)) return StoreFailed(file, ini);
  // The password is stored before pwrcli.cfg loses its older PASSWORD key, so a
  // store that fails half-way never loses it; the file overrides the key. A password
  // that did not change keeps its stored text byte for byte: other writers (an
  // uploaded PASSWORD, an older version) encode it without the NUL byte this
  // encoder adds.
  std::string stored = StoredPassword(dir, ini);
  if (DecodeBase64ToStr(stored) != password) {
    stored = password.empty() ? std::string() : Trim(EncodeBase64FromStr(password));
  }
  if (!mailsecret::WriteFile(dir + mailsecret::kFileName, stored))
    return StoreFailed(dir + mailsecret::kFileName, errno);

  bool ok = ini.WriteStr("SHUTSRV", "KORSRV",
                         ServerValue(texts[0], texts[1], cfg->port));
  for (const SwitchKey& s : kSwitches)
    ok = ok && ini.WriteBool("SHUTSRV", s.key, (cfg->flags & s.bit) != 0);
  ok = ok && ini.WriteStr("CLOSEANDSAVEAPP", "PATH", texts[2]) &&
       ini.WriteUInt("CLOSEANDSAVEAPP", "TIMELIMIT", cfg->timelimit) &&
       ini.WriteStr("POPUP", "SHUTMESSAGE", texts[3]) &&
       ini.WriteStr("POPUP", "CANCELMESSAGE", texts[4]) &&
       ini.WriteUInt("POPUP", "INTERVAL", cfg->popup_interval) &&
       ini.WriteStr("RUNCOMMAND", "CMDLINE", texts[5]) &&
       ini.WriteUInt("RUNCOMMAND", "DELAY", cfg->delay) &&
       ini.WriteUInt("MAILSEND", "INTERVAL", cfg->mail_interval) &&
       ini.WriteStr("MAILSEND", "SERVER", texts[6]) &&
       ini.WriteUInt("MAILSEND", "PORT", cfg->mail_port) &&
       ini.WriteStr("MAILSEND", "USERNAME", texts[7]) &&
       ini.DeleteKey("MAILSEND", "PASSWORD") &&
       ini.WriteStr("MAILSEND", "FROM", texts[9]) &&
       ini.WriteStr("MAILSEND", "TO", texts[10]) &&
       ini.WriteStr("MAILSEND", "SUBJECT", texts[11]) &&
       ini.WriteStr("MAILSEND", "MESSAGE", texts[12]) &&
       ini.WriteStr("MAILSEND", "CANCELSUBJECT", texts[13]) &&
       ini.WriteStr("MAILSEND", "CANCELMESSAGE", texts[14]) && ini.FlushCache();
  if (!ok) return StoreFailed(file, ini);
  ini.Close();

  RegCfgClass user;
  if (!user.Open(UserFile())) return StoreFailed(UserFile(), user);
  return user.WriteInt("KORVALENT", "LANGID", cfg->langid) ? 1 : StoreFailed(UserFile(), user);
}

void DefaultClientConfig(korvalent_client_config* cfg) {
  std::memset(cfg, 0, sizeof *cfg);
  ServerFields(kDefaultServer, cfg->name, cfg->ip, &cfg->port);
  cfg->langid = 0;
  cfg->colorsch = 0;
  CopyText(cfg->libname, "pwrcli");
}

void LoadClientConfig(korvalent_client_config* cfg) {
  korvalent_client_config rec;
  std::memset(&rec, 0, sizeof rec);
  {
    RegCfgClass user;
    user.OpenReadOnly(UserFile());
    rec.langid = ReadInt32Told(user, "KORVALENT", "LANGID", 0);
    rec.colorsch = ReadInt32Told(user, "KORVALENT", "COLORSCH", 0);
  }
  RegCfgClass ini;
  ini.OpenReadOnly(InstallDir() + kPwrCliFile);
  std::string server = kDefaultServer;
  std::string key;
  if (ini.GetKeyCount("CLILIST") > 0) {
    key = ini.GetKeyName("CLILIST", 0);
    server = ini.ReadStr("CLILIST", key, "");
  }
  ServerFields(server, rec.name, rec.ip, &rec.port, key + " of section CLILIST in " + InstallDir() + kPwrCliFile);
  CopyText(rec.libname, LowerCase(ini.ReadStr("PWRCLI", "LIBNAME", "pwrcli")));
  std::memcpy(cfg, &rec, sizeof rec);
}

int StoreClientConfig(const korvalent_client_config* cfg) {
  const std::string name = FieldText(cfg->name);
  const std::string ip = FieldText(cfg->ip);
  const std::string libname = FieldText(cfg->libname);
  if (!AllStorable({name, ip, libname})) return 0;
  if (!StorableServer(cfg->name, cfg->ip, cfg->port, "the first entry of section CLILIST in " + InstallDir() +
                                                         kPwrCliFile))
    return 0;

  {
    RegCfgClass user;
    user.SetCached(true);
    if (!user.Open(UserFile())) return StoreFailed(UserFile(), user);
    if (!user.WriteUInt("KORVALENT", "LANGID", static_cast<uint32_t>(cfg->langid)) ||
        !user.WriteUInt("KORVALENT", "COLORSCH", static_cast<uint32_t>(cfg->colorsch)) ||
        !user.FlushCache())
      return StoreFailed(UserFile(), user);
  }
  const std::string file = InstallDir() + kPwrCliFile;
  RegCfgClass ini;
  if (!ini.Open(file)) return StoreFailed(file, ini);
  std::string key = ini.GetKeyCount("CLILIST") > 0 ? ini.GetKeyName("CLILIST", 0) : "0";
  if (!ini.WriteStr("CLILIST", key, ServerValue(name, ip, cfg->port))) return StoreFailed(file, ini);
  return ini.WriteStr("PWRCLI", "LIBNAME", libname) ? 1 : StoreFailed(file, ini);
}

}  // namespace
}  // namespace korcfg

extern "C" {

int GetShutSrvConfig(const char* dir, korvalent_shutsrv_config* cfg) {
  if (cfg == nullptr) return 0;
  return korcfg::Guarded(0, [&] {
    korcfg::LoadShutSrvConfig(korcfg::DirOrInstallDir(dir), cfg);
    return 1;
  });
}

int GetShutSrvDefConfig(korvalent_shutsrv_config* cfg) {
  if (cfg == nullptr) return 0;
  korcfg::DefaultShutSrvConfig(cfg);
  return 1;
}

int SetShutSrvConfig(const char* dir, const korvalent_shutsrv_config* cfg) {
  if (cfg == nullptr) return 0;
  return korcfg::GuardedStore([&] {
    return korcfg::StoreShutSrvConfig(korcfg::DirOrInstallDir(dir), cfg);
  });
}

int GetShutSrvMailCaFile(const char* dir, char* path, uint32_t size) {
  if (path == nullptr || size == 0) return 0;
  return korcfg::Guarded(0, [&] {
    RegCfgClass ini;
    ini.OpenReadOnly(korcfg::DirOrInstallDir(dir) + korcfg::kPwrCliFile);
    const std::string value = ini.ReadStr("MAILSEND", "CAFILE", "");
    if (value.size() >= size) return 0;
    std::memcpy(path, value.c_str(), value.size() + 1);
    return 1;
  });
}

int TakeSettingsNotes(char* text, uint32_t size) {
  return korcfg::Guarded(0, [&] { return korcfg::TakeNotesInto(text, size); });
}

int GetClientConfig(korvalent_client_config* cfg) {
  if (cfg == nullptr) return 0;
  return korcfg::Guarded(0, [&] {
    korcfg::LoadClientConfig(cfg);
    return 1;
  });
}

int GetClientDefConfig(korvalent_client_config* cfg) {
  if (cfg == nullptr) return 0;
  korcfg::DefaultClientConfig(cfg);
  return 1;
}

int SetClientConfig(const korvalent_client_config* cfg) {
  if (cfg == nullptr) return 0;
  return korcfg::GuardedStore([&] { return korcfg::StoreClientConfig(cfg); });
}

}  // extern "C"
