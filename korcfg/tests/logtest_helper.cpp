/*
 * Builds the log images that the reader tests write to disk: current 72-byte entries, older
 * 68-byte entries and enciphered legacy text. Each builder returns plain bytes and leaves the
 * writing to the caller.
 */
#include "logtest_helper.h"

#include <cstring>

#include "ciphermanager.h"
#include "dateutils.h"
#include "legacylog.h"
#include "logrecord.h"

namespace logtest {

log_struct Record(int16_t event) {
  log_struct r = korinst::LogRecord(event);
  r.variaveis.model = 7;
  r.variaveis.vInput = 220.5f;
  return r;
}

// Entries keep the order given and are not sorted by time, which the test of a clock set back
// needs.
std::string CurrentLog(const std::vector<std::pair<int32_t, log_struct>>& entries) {
  std::string out;
  for (const auto& [time, rec] : entries) {
    newlog_struct e{time, rec};
    out.append(reinterpret_cast<const char*>(&e), sizeof e);
  }
  return out;
}

std::string OldLog(const std::vector<OldEntry>& entries) {
  std::string out;
  for (const OldEntry& o : entries) {
    // Zeroed first, so offsets not written below read as 0. The state starts at the odd offset 65,
    // one reason to place fields with memcpy.
    unsigned char e[68] = {};
    std::memcpy(e, &o.time, 4);
    std::memcpy(e + 4, &o.event, 2);
    const int16_t family = 2, model = 5, icBattery = 1;
    const int32_t timers[3] = {30, -1, 45};
    std::memcpy(e + 8, &family, 2);
    std::memcpy(e + 10, &model, 2);
    std::memcpy(e + 12, &o.vInput, 4);
    std::memcpy(e + 48, &icBattery, 2);
    std::memcpy(e + 52, timers, 12);
    e[64] = o.falha;
    std::memcpy(e + 65, o.estado, 3);
    out.append(reinterpret_cast<const char*>(e), sizeof e);
  }
  return out;
}

std::string EncipherLegacy(const std::string& text, const std::string& passphrase) {
  CipherManager m;
  std::string pass = passphrase.empty() ? korcfg::LegacyLogPassphrase() : passphrase;
  m.InitKey(pass.c_str());
  std::string out(text.size(), '\0');
  // The output has the length of the input, and empty text skips the cipher.
  if (!text.empty()) m.EncodeBuffer(text.data(), &out[0], text.size());
  return out;
}

int32_t At(int year, int month, int day, int hour, int minute, int second) {
  return EncodeDateTime(year, month, day, hour, minute, second);
}

}  // namespace logtest
