/*
 * Turns the flag bits and readings of one snapshot into the strings for a text screen. The status
 * line joins a mode, a condition and a countdown, where the first matching bit in a fixed order
 * picks the wording. The readings go through a table that pairs each field with its capability
 * bit, position and fallback texts. Nothing is kept between calls, and ValueTexts takes the
 * communication state as an argument instead of testing the snapshot.
 */
#include "monitortext.h"

#include <cstdio>

#include "convutils.h"

namespace monitortext {
namespace {

// Bits count from the lowest bit of byte 0, so bit 17 is byte 2, bit 1. No size is checked: bit
// must lie inside the record.
bool Bit(const void* record, int bit) {
  return (static_cast<const uint8_t*>(record)[bit / 8] >> (bit % 8)) & 1u;
}

struct ValueRow {
  int row;
  int col;
  int capBit;
  int width;
  unsigned digits;
  const char* unit;
  const char* missing;  // the capability is not there
  const char* zero;     // no reading: the UPS does not communicate, or it reads 0 (column 22)
  float nb_variaveis::*field;
};

// Zero texts are written at column 22 whatever col says, so rows with col 23 begin theirs with a
// blank and the digits still start at 23.
const ValueRow kRows[] = {
    {12, 22, NB_CAP_VINPUT, 5, 4, " V", " N/A    ", "000.0 V", &nb_variaveis::vInput},
    {13, 22, NB_CAP_VOUTPUT, 5, 4, " V", " N/A    ", "000.0 V", &nb_variaveis::vOutput},
    {14, 23, NB_CAP_FOUTPUT, 4, 3, " Hz", "N/A     ", " 00.0 Hz", &nb_variaveis::fOutput},
    {15, 22, NB_CAP_POUTPUT, 5, 4, " %", " N/A    ", "000.0 %", &nb_variaveis::pOutput},
    {16, 23, NB_CAP_VBATTERY, 4, 3, " V", "N/A     ", " 00.0 V", &nb_variaveis::vBattery},
    {17, 22, NB_CAP_CBATTERY, 5, 4, " %", " N/A    ", "000.0 %", &nb_variaveis::cBattery},
    {18, 23, NB_CAP_TEMPERATURE, 4, 3, " oC", "N/A     ", " 00.0 oC", &nb_variaveis::temperature},
};

std::string ModeText(const Snapshot& s) {
  if (Bit(&s.state, NB_ESTADO_OPSTARTUP)) return "Inicializando";
  if (Bit(&s.state, NB_ESTADO_OPSTANDBY)) return "Modo Stand-by";
  if (Bit(&s.state, NB_ESTADO_OPBATTERY)) return "Modo Bateria";
  return "Modo Rede";
}

// The order is the priority: a failure hides an exhausted battery, which hides a low one, and
// mains trouble comes last.
std::string ConditionText(const Snapshot& s) {
  static const int kFailures[] = {NB_FALHA_OVERTEMP, NB_FALHA_INTERNAL, NB_FALHA_OVERLOAD,
                                  NB_FALHA_SHORTCIRCUIT, NB_FALHA_ABNORMALVOUTPUT,
                                  NB_FALHA_ABNORMALVBATTERY, NB_FALHA_INVERTER,
                                  NB_FALHA_LOWVINPUT, NB_FALHA_HIGHPOUTPUT, NB_FALHA_TIRISTOR};
  for (int bit : kFailures)
    if (Bit(&s.fail, bit)) return " - Falha";
  if (Bit(&s.fail, NB_FALHA_ENDBATTERY)) return " - Fim de Bateria";
  if (Bit(&s.state, NB_ESTADO_LOWBATTERY)) return " - Bateria Baixa";
  if (Bit(&s.state, NB_ESTADO_NOVINPUT)) return " - Rede Eletrica Ausente";
  static const int kAbnormal[] = {NB_ESTADO_LOWFINPUT, NB_ESTADO_HIGHFINPUT, NB_ESTADO_NOSYNCINPUT,
                                  NB_ESTADO_LOWVINPUT, NB_ESTADO_HIGHVINPUT};
  for (int bit : kAbnormal)
    if (Bit(&s.state, bit)) return " - Rede Eletrica Anormal";
  return " - Rede Eletrica Normal";
}

}  // namespace

bool Communicating(const Snapshot& s) { return Bit(&s.state, NB_ESTADO_CONNECTED); }

// Fractions of a second are dropped: 3725999 ms gives 3725 s, "01:02:05". Hours are not wrapped at
// 24.
std::string CountdownText(uint32_t ms) {
  const uint32_t seconds = ms / 1000;
  char text[32];
  std::snprintf(text, sizeof text, "%02u:%02u:%02u", seconds / 3600, seconds % 3600 / 60,
                seconds % 60);
  return text;
}

std::string StatusText(const Snapshot& s) {
  std::string text = ModeText(s);
  if (!Bit(&s.state, NB_ESTADO_OPSTARTUP)) text += ConditionText(s);
  // A negative timerId means that no countdown runs.
  if (s.timerId >= 0) text += " - Cont.Regress: " + CountdownText(s.timerMs);
  return text;
}

std::string FirmwareText(const Snapshot& s) {
  std::string text = FloatToStr(s.vars.version, 3, 2, ' ');
  if (!Bit(&s.state, NB_ESTADO_CALIBRATED)) text += " (equipamento descalibrado)";
  return text;
}

std::vector<Placed> ValueTexts(const Snapshot& s, bool communicating) {
  std::vector<Placed> out;
  for (const ValueRow& r : kRows) {
    // A unit that has no reading (the input voltage on battery) reports 0, which the
    // general notation would show as "0.000 V": it gets the zero text instead.
    if (!communicating || (Bit(&s.caps, r.capBit) && s.vars.*r.field == 0.0f)) {
      out.push_back({r.row, 22, r.zero});
    } else if (Bit(&s.caps, r.capBit)) {
      out.push_back({r.row, r.col, FloatToStr(s.vars.*r.field, r.width, r.digits, ' ') + r.unit});
    } else {
      // Reached only while communicating; without communication even a row lacking its capability
      // gets the zero text.
      out.push_back({r.row, r.col, r.missing});
    }
  }
  return out;
}

}  // namespace monitortext
