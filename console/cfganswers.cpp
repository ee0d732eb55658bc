/*
 * Turns typed answers into changes of a settings record held by the caller, and finally stores
 * that record. The Take functions wrap the Apply functions: they treat a blank answer as "keep",
 * and turn a refusal into the text to show, so an empty string means the dialogue can go on.
 * Numeric answers pass through one strict decimal parser, which is why its -1 must fall outside
 * each accepted range. Nothing reaches the disk until StoreSettings runs; before that, abandoning
 * the record abandons the changes.
 */
#include "cfganswers.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "config.h"
#include "familyfiles.h"
#include "korcfgdl.h"
#include "serialdevice.h"
#include "strutils.h"

namespace cfganswers {
namespace {

// The answer as a non-negative decimal number of at most 9 digits; -1 otherwise.
long DecimalAnswer(const std::string& answer) {
  const std::string text = Trim(answer);
  // Nine digits at most keep the value at or below 999999999, which fits even a 32-bit long, so
  // the loop needs no overflow check.
  if (text.empty() || text.size() > 9) return -1;
  long value = 0;
  for (char c : text) {
    // A sign is not a digit, so "-5" is refused here and -1 can only mean a bad answer. The cast
    // matters because isdigit is undefined for negative char values.
    if (!std::isdigit(static_cast<unsigned char>(c))) return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

template <size_t N>
void CopyField(char (&field)[N], const char* text) {
  // Clearing the whole field leaves no tail of a longer earlier text, and copying at most N - 1
  // bytes keeps the last one as terminator.
  std::memset(field, 0, N);
  std::memcpy(field, text, strnlen(text, N - 1));
}

}  // namespace

std::string FirstWord(const std::string& text) {
  const char* blanks = " \t\r\n";
  const size_t start = text.find_first_not_of(blanks);
  if (start == std::string::npos) return "";
  const size_t end = text.find_first_of(blanks, start);
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

uint32_t TcpPort(const std::string& text) {
  const long value = DecimalAnswer(text);
  // Both a typed 0 and the parser's -1 come out as 0, as does 65536.
  return value >= 1 && value <= 65535 ? static_cast<uint32_t>(value) : 0;
}

bool ValidLibraryStem(const std::string& stem) {
  if (stem.empty() || stem.size() > 32) return false;
  // Neither '/' nor '.' passes, so a stem carries no directory and no extension.
  for (char c : stem)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
  return true;
}

bool ApplyPortAnswer(const std::string& answer, korvalent_pwrsrv_config& cfg) {
  const uint32_t port = TcpPort(answer);
  if (port == 0) return false;
  cfg.port = port;
  return true;
}

int ModelAnswer(const std::string& answer, unsigned count) {
  const long n = DecimalAnswer(answer);
  // With count 5, "1" gives 0 and "5" gives 4, while "0" and "6" give -1. An empty list refuses
  // every answer.
  return n >= 1 && static_cast<unsigned long>(n) <= count ? static_cast<int>(n - 1) : -1;
}

void ApplyModel(const upstype_struct& type, korvalent_pwrsrv_config& cfg) {
  // CopyField bounds its read by the size of the destination, not of the source, so each source
  // text must end inside its own array. The terminators go into a copy because the caller's entry
  // is const.
  upstype_struct t = type;
  t.name[sizeof t.name - 1] = '\0';
  t.upsdl[sizeof t.upsdl - 1] = '\0';
  t.cfgprog[sizeof t.cfgprog - 1] = '\0';
  t.cliprog[sizeof t.cliprog - 1] = '\0';
  cfg.upstype = t.upstype;
  cfg.family = t.family;
  CopyField(cfg.name, t.name);
  CopyField(cfg.upsdl, t.upsdl);
  CopyField(cfg.cfgprog, t.cfgprog);
  CopyField(cfg.cliprog, t.cliprog);
}

bool ApplyCommAnswer(const std::string& answer, korvalent_pwrsrv_config& cfg) {
  // A malformed answer is -1 here and misses both branches. "0" is stored as commport 1 and "99"
  // as commport 100.
  const long n = DecimalAnswer(answer);
  if (n == 100) {
    cfg.commtype = KOR_COMM_HIDLINK;
    cfg.commport = 1;
    CopyField(cfg.commdl, "hidlink");
  } else if (n >= 0 && n <= 99) {
    cfg.commtype = KOR_COMM_RS232;
    cfg.commport = static_cast<int32_t>(n + 1);
    CopyField(cfg.commdl, "rs232");
  } else {
    return false;
  }
  // Cleared for both kinds of port, so no usbid from the previous choice survives.
  cfg.usbid = 0;
  return true;
}

bool ApplyHistAnswer(const std::string& answer, korvalent_pwrsrv_config& cfg) {
  // The whole trimmed answer is compared, so "s" is taken but "Sim" is refused.
  const std::string a = UpperCase(Trim(answer));
  if (a == "S") {
    cfg.histlog = 1;
  } else if (a == "N") {
    cfg.histlog = 0;
  } else {
    return false;
  }
  return true;
}

namespace {

std::string Refused(const std::string& what, const std::string& answer, const std::string& hint) {
  return " " + what + " invalida: \"" + Trim(answer) + "\"; " + hint + ".";
}

}  // namespace

std::string LengthRefusal(const std::string& answer, int maxChars) {
  // The untrimmed size is measured, so typed blanks count towards the limit although the message
  // shows the answer without them.
  if (static_cast<int>(answer.size()) <= maxChars) return "";
  return " Resposta longa demais: \"" + Trim(answer) + "\"; digite no maximo " + std::to_string(maxChars) +
         (maxChars == 1 ? " caractere." : " caracteres.");
}

std::string TakePortAnswer(const std::string& answer, korvalent_pwrsrv_config& cfg) {
  // Blank is tested first because ApplyPortAnswer would refuse it.
  if (Trim(answer).empty() || ApplyPortAnswer(answer, cfg)) return "";
  return Refused("Porta TCP", answer, "digite um numero de 1 a 65535");
}

std::string TakeModelAnswer(const std::string& answer, const std::vector<upstype_struct>& types,
                            korvalent_pwrsrv_config& cfg) {
  if (Trim(answer).empty()) return "";
  const int model = ModelAnswer(answer, static_cast<unsigned>(types.size()));
  if (model < 0) return " Modelo invalido: \"" + Trim(answer) + "\"; digite um numero de 1 a " +
                        std::to_string(types.size()) + ".";
  ApplyModel(types[static_cast<size_t>(model)], cfg);
  return "";
}

std::string TakeCommAnswer(const std::string& answer, korvalent_pwrsrv_config& cfg) {
  if (Trim(answer).empty()) return "";
  // The choice is tried on a copy, since ApplyCommAnswer has already written the port by the time
  // the device is looked up; cfg changes only when both checks pass.
  korvalent_pwrsrv_config chosen = cfg;
  if (!ApplyCommAnswer(answer, chosen)) return Refused("Porta de comunicacao", answer, "digite 0..99 ou 100");
  if (chosen.commtype == KOR_COMM_RS232) {
    const std::string device = SerialDevicePath(chosen.commport);
    struct stat st {};
    // Only these two errors prove that the path does not exist. Another failure, such as a denied
    // directory search, leaves the question open and the port is accepted.
    if (::stat(device.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
      return " A porta serial " + device + " nao existe; escolha outra.";
    }
  }
  cfg = chosen;
  return "";
}

std::string MissingPortNote(const korvalent_pwrsrv_config& cfg) {
  if (cfg.commtype != KOR_COMM_RS232) return "";
  const std::string device = SerialDevicePath(cfg.commport);
  struct stat st {};
  // errno is read only after stat has failed, as a success leaves it without meaning.
  if (::stat(device.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR)) return "";
  // One row of the screen: the monitor would not open it.
  return " Atencao: a porta serial " + device + " nao existe.";
}

std::string TakeHistAnswer(const std::string& answer, korvalent_pwrsrv_config& cfg) {
  if (Trim(answer).empty() || ApplyHistAnswer(answer, cfg)) return "";
  return Refused("Resposta", answer, "digite S ou N");
}

Confirm ConfirmAnswer(const std::string& answer) {
  const std::string a = UpperCase(Trim(answer));
  if (a == "N") return Confirm::kCancel;
  if (a.empty() || a == "S") return Confirm::kSave;
  return Confirm::kAskAgain;
}

std::vector<std::string> SummaryLines(const korvalent_pwrsrv_config& cfg) {
  korvalent_pwrsrv_config c = cfg;
  c.name[sizeof c.name - 1] = '\0';
  // Subtracting 1 undoes the shift made by ApplyCommAnswer, so commport 1 is shown as /dev/ttyS0.
  // Any commtype other than KOR_COMM_HIDLINK is shown as serial.
  const std::string comm = c.commtype == KOR_COMM_HIDLINK
                               ? std::string("USB")
                               : "Serial (/dev/ttyS" + std::to_string(c.commport - 1) + ")";
  return {
      "   Porta TCP: " + std::to_string(c.port),
      std::string("   Modelo do equipamento: ") + c.name,
      "   Porta de comunicacao: " + comm,
      c.histlog ? "   Log de Historico habilitado" : "   Log de Historico desabilitado",
  };
}

bool StoreSettings(KorCfgDL& korcfg, const char* upsId, korvalent_pwrsrv_config& cfg, int* reason) {
  // The stored type's description files are switched on for every store,
  // whether or not the model was changed, so the files always match the type.
  int family = cfg.family;
  familyfiles::FamilyOfType(korcfg, cfg.upstype, &family);
  *reason = 0;
  return familyfiles::SwitchAndStore(GetKorvalentPath(), upsId, family, [&] {
    // Cleared so that an error left by an earlier call is not reported as the cause; a failure
    // that sets no errno is reported as EIO.
    errno = 0;
    const bool stored = korcfg.SetPwrSrvConfig(upsId, &cfg, 0) != 0;
    // Taken at once: putting the renamed files back sets errno again.
    if (!stored) *reason = errno != 0 ? errno : EIO;
    return stored;
  });
}

std::vector<std::string> StoreFailureLines(const std::string& failed, int reason, const std::string& permissionHint) {
  // The text is copied into a string at once, because a later strerror call may overwrite its
  // buffer.
  std::vector<std::string> lines = {failed, std::string(std::strerror(reason)) + "."};
  if (reason == EACCES || reason == EPERM) lines.push_back(permissionHint);
  return lines;
}

}  // namespace cfganswers
