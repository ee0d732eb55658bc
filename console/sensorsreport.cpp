/*
 * Fetches the newest entry of a history log, keeps a report record in a per-user cache file and
 * formats such a record as text. A caller reads the cache first and judges its time with
 * CacheIsFresh, since Read itself ignores age; otherwise it builds a new record and hands it to
 * Write. Report works on any record, even a zeroed one, and takes its wording from the state and
 * failure bits through ModeText and StatusText.
 */
#include "sensorsreport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cfgclass.h"
#include "fileutils.h"
#include "uniquefd.h"

namespace sensors {
namespace {

constexpr int32_t kFreshSeconds = 5;
const char kCacheName[] = "korsensors.tmp";

bool Bit(const void* record, int bit) {
  return (static_cast<const uint8_t*>(record)[bit / 8] >> (bit % 8)) & 1u;
}

// The flags are copied out by byte offset into a local of their own type, and the bit is then
// tested there.
bool StateBit(const log_struct& r, int bit) {
  nb_estado_flags state;
  std::memcpy(&state, reinterpret_cast<const uint8_t*>(&r) + offsetof(log_struct, estado), sizeof state);
  return Bit(&state, bit);
}

bool FailBit(const log_struct& r, int bit) { return Bit(&r.falha, bit); }

// %g keeps six significant digits and drops trailing zeros: 220.0 prints as "220", 220.5 as
// "220.5".
std::string Number(float value) {
  char text[64];
  std::snprintf(text, sizeof text, "%g", static_cast<double>(value));
  return text;
}

// A read may deliver less than asked, so it goes on until len bytes are in. End of file before
// that is a failure, with buf perhaps partly filled.
bool ReadFully(int fd, void* buf, size_t len) {
  auto* p = static_cast<char*>(buf);
  while (len > 0) {
    const ssize_t n = read(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

bool WriteFully(int fd, const void* buf, size_t len) {
  const auto* p = static_cast<const char*>(buf);
  while (len > 0) {
    const ssize_t n = write(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes counts as failure too; retrying it could loop forever.
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// True when path is a real directory (no link) of the effective user that no
// one else may enter or write.
bool IsPrivateDir(const std::string& path) {
  Fd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.Get() < 0) return false;
  struct stat st {};
  // The checks use the opened descriptor, so they concern the directory that was opened even if
  // the name changes meanwhile. Mask 077 covers all group and other bits: 0700 passes, 0750 does
  // not.
  return fstat(fd.Get(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
         (st.st_mode & 077) == 0;
}

}  // namespace

bool CacheIsFresh(int32_t t, int32_t now) {
  // Widening to 64 bits keeps the subtraction from overflowing. With now = 1000, times 995 to 1000
  // are fresh, while 994 and 1001 are stale.
  return static_cast<int64_t>(t) >= static_cast<int64_t>(now) - kFreshSeconds && t <= now;
}

bool ReadLastLogEntry(const std::string& path, int32_t* time, log_struct* record) {
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.Get() < 0) return false;
  struct stat st {};
  if (fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // The division drops an incomplete tail: 200 bytes hold 2 whole entries of 72, so the one at
  // offset 72 is read.
  const off_t entries = st.st_size / static_cast<off_t>(sizeof(newlog_struct));
  if (entries <= 0) return false;
  newlog_struct entry;
  if (lseek(fd.Get(), (entries - 1) * static_cast<off_t>(sizeof entry), SEEK_SET) < 0 ||
      !ReadFully(fd.Get(), &entry, sizeof entry))
    return false;
  *time = entry.time;
  std::memcpy(record, &entry.log, sizeof *record);
  return true;
}

// installDir must end with "/", as the file name is simply appended.
std::string UpsIdFromSettings(const std::string& installDir) {
  CfgClass cfg;
  if (!cfg.OpenReadOnly(installDir + "korsensors.cfg")) return "000";
  return cfg.ReadStr("KORSENSORS", "NOBREAK", "000");
}

SensorsCache::SensorsCache(const std::string& tmpDir)
    : dir_(tmpDir + "korsensors-" + std::to_string(geteuid()) + "/") {}

std::string SensorsCache::Dir() const {
  // An existing name is no error here; whether it is usable is decided by IsPrivateDir.
  if (mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST) return "";
  return IsPrivateDir(dir_) ? dir_ : "";
}

bool SensorsCache::Read(CacheRecord* out) const {
  const std::string dir = Dir();
  if (dir.empty()) return false;
  Fd fd(open((dir + kCacheName).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.Get() < 0) return false;
  // Filled locally first, so a short or unreadable file leaves *out untouched.
  CacheRecord c;
  if (!ReadFully(fd.Get(), &c, sizeof c)) return false;
  *out = c;
  return true;
}

bool SensorsCache::Write(const CacheRecord& record) const {
  const std::string dir = Dir();
  if (dir.empty()) return false;
  // The temporary file sits in the same directory as the cache, because rename replaces a file
  // atomically only within one file system.
  std::string temp = dir + kCacheName + ".XXXXXX";
  // mkstemp overwrites the six X's with the name it chose, so it needs a writable, NUL-terminated
  // buffer.
  std::vector<char> name(temp.begin(), temp.end());
  name.push_back('\0');
  const int raw = mkstemp(name.data());
  if (raw < 0) return false;
  bool ok;
  {
    Fd fd(raw);
    ok = WriteFully(fd.Get(), &record, sizeof record);
  }
  ok = ok && rename(name.data(), (dir + kCacheName).c_str()) == 0;
  // On failure the temporary file is removed and an earlier cache stays as it was.
  if (!ok) unlink(name.data());
  return ok;
}

std::string ModeText(const log_struct& r) {
  if (!StateBit(r, NB_ESTADO_CONNECTED)) return "(Y): Desconectado";
  if (StateBit(r, NB_ESTADO_OPSTARTUP)) return "(G): Inicializando";
  if (StateBit(r, NB_ESTADO_OPSTANDBY)) return "(G): Modo Stand-by";
  if (StateBit(r, NB_ESTADO_OPBATTERY)) return "(R): Modo Bateria";
  return "(G): Modo Rede";
}

// The first two tests match those of ModeText, so both report lines agree when disconnected or
// starting. After that the first hit wins: low battery together with absent mains gives "(R):
// Bateria Baixa".
std::string StatusText(const log_struct& r) {
  if (!StateBit(r, NB_ESTADO_CONNECTED)) return "(Y): Desconectado";
  if (StateBit(r, NB_ESTADO_OPSTARTUP)) return "(G): Inicializando";
  // Only failure byte 0 counts here.
  static const int kFailures[] = {NB_FALHA_OVERTEMP, NB_FALHA_INTERNAL, NB_FALHA_OVERLOAD,
                                  NB_FALHA_SHORTCIRCUIT, NB_FALHA_ABNORMALVOUTPUT,
                                  NB_FALHA_ABNORMALVBATTERY, NB_FALHA_INVERTER};
  for (int bit : kFailures)
    if (FailBit(r, bit)) return "(R): Falha";
  if (FailBit(r, NB_FALHA_ENDBATTERY)) return "(R): Fim de Bateria";
  if (StateBit(r, NB_ESTADO_LOWBATTERY)) return "(R): Bateria Baixa";
  if (StateBit(r, NB_ESTADO_NOVINPUT)) return "(Y): Rede Ausente";
  static const int kAbnormal[] = {NB_ESTADO_LOWFINPUT, NB_ESTADO_HIGHFINPUT, NB_ESTADO_NOSYNCINPUT,
                                  NB_ESTADO_LOWVINPUT, NB_ESTADO_HIGHVINPUT};
  for (int bit : kAbnormal)
    if (StateBit(r, bit)) return "(Y): Rede Anormal";
  return "(G): Rede Normal";
}

std::string Report(const CacheRecord& cache, const std::string& osText, const std::string& degreeText) {
  CacheRecord c = cache;
  // The texts may come from a cache file without a terminator, so both are ended here, in a copy,
  // before being used as C strings.
  c.version[sizeof c.version - 1] = '\0';
  c.model[sizeof c.model - 1] = '\0';
  const log_struct& r = c.record;
  const log_nb_variaveis& v = r.variaveis;
  const bool communicating = StateBit(r, NB_ESTADO_CONNECTED);
  std::string out = "\n";
  out += std::string("Korvalent Version: ") + c.version + "\n";
  out += "OS: " + osText + "\n";
  out += "\n";
  out += communicating ? std::string("Model: ") + c.model + "\n" : "Model: Desconectado\n";
  if (communicating && v.version != 0.0f && v.family >= 0)
    out += "Firmware Version: " + Number(v.version) + "\n";
  else
    out += "Firmware Version: Desconhecido\n";
  // Printed whether or not the UPS communicates: a zeroed record has this bit clear and gets the
  // line as well.
  if (!StateBit(r, NB_ESTADO_CALIBRATED)) out += "Nobreak descalibrado\n";
  out += "OpMode: " + ModeText(r) + "\n";
  out += "Status: " + StatusText(r) + "\n";
  out += "Vin : " + Number(v.vInput) + " V\n";
  out += "Vout: " + Number(v.vOutput) + " V\n";
  out += "Fout: " + Number(v.fOutput) + " Hz\n";
  out += "Pout: " + Number(v.pOutput) + " %\n";
  out += "Vbat: " + Number(v.vBattery) + " V\n";
  out += "LevelBat: " + Number(v.cBattery) + " %\n";
  out += "Temp: " + Number(v.temperature) + " " + degreeText + "\n";
  return out;
}

}  // namespace sensors
