// The sensors report's texts for chosen records, and the life of its cache.
#include "sensorsreport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>

namespace {

// Checks the sensors report against hand-made log records: the mode and status texts with their
// colour marks, the firmware and calibration lines, and the age limit of the cache. Record zeroes
// a whole log_struct and copies the state and failure bits in as raw words, so a case sets just
// the bits it names. The report test wraps such a record in a zeroed CacheRecord before calling
// Report.
log_struct Record(std::initializer_list<int> stateBits, std::initializer_list<int> failBits) {
  log_struct r;
  std::memset(&r, 0, sizeof r);
  uint32_t state = 0;
  uint16_t fail = 0;
  for (int b : stateBits) state |= 1u << b;
  for (int b : failBits) fail = static_cast<uint16_t>(fail | (1u << b));
  std::memcpy(reinterpret_cast<uint8_t*>(&r) + offsetof(log_struct, estado), &state, 4);
  std::memcpy(&r.falha, &fail, 2);
  return r;
}

TEST(SensorsReport, ModeAndStatusCarryTheirColourMarks) {
  const int C = NB_ESTADO_CONNECTED;
  struct Case {
    log_struct r;
    const char* mode;
    const char* status;
  };
  // The order of precedence shows where bits compete: a disconnected unit hides its overload,
  // initialising hides battery mode and overload, and low battery hides the missing input. The end
  // of battery has its own text only while no other failure counted here is set.
  const Case cases[] = {
      {Record({}, {NB_FALHA_OVERLOAD}), "(Y): Desconectado", "(Y): Desconectado"},
      {Record({C}, {}), "(G): Modo Rede", "(G): Rede Normal"},
      {Record({C, NB_ESTADO_OPSTARTUP, NB_ESTADO_OPBATTERY}, {NB_FALHA_OVERLOAD}), "(G): Inicializando",
       "(G): Inicializando"},
      {Record({C, NB_ESTADO_OPSTANDBY}, {}), "(G): Modo Stand-by", "(G): Rede Normal"},
      {Record({C, NB_ESTADO_OPBATTERY, NB_ESTADO_NOVINPUT}, {}), "(R): Modo Bateria", "(Y): Rede Ausente"},
      {Record({C}, {NB_FALHA_ENDBATTERY}), "(G): Modo Rede", "(R): Fim de Bateria"},
      {Record({C}, {NB_FALHA_ENDBATTERY, NB_FALHA_OVERTEMP}), "(G): Modo Rede", "(R): Falha"},
      {Record({C, NB_ESTADO_LOWBATTERY, NB_ESTADO_NOVINPUT}, {}), "(G): Modo Rede", "(R): Bateria Baixa"},
      {Record({C, NB_ESTADO_LOWVINPUT}, {}), "(G): Modo Rede", "(Y): Rede Anormal"},
      {Record({C, NB_ESTADO_HIGHFINPUT}, {}), "(G): Modo Rede", "(Y): Rede Anormal"},
      // Failure byte 1 is not consulted here.
      {Record({C}, {NB_FALHA_TIRISTOR, NB_FALHA_LOWVINPUT}), "(G): Modo Rede", "(G): Rede Normal"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sensors::ModeText(c.r), c.mode);
    EXPECT_EQ(sensors::StatusText(c.r), c.status);
  }
}

TEST(SensorsReport, FirmwareAndCalibrationLines) {
  struct Case {
    std::initializer_list<int> state;
    int16_t family;
    float version;
    const char* firmware;
    bool uncalibrated;
  };
  // The version is shown only for a connected unit with a known family and a version other than 0;
  // each later case breaks one of these. The calibration line depends on its own bit, so the third
  // case has both.
  const Case cases[] = {
      {{NB_ESTADO_CONNECTED, NB_ESTADO_CALIBRATED}, 3, 2.5f, "Firmware Version: 2.5\n", false},
      {{NB_ESTADO_CONNECTED, NB_ESTADO_CALIBRATED}, 3, 0.0f, "Firmware Version: Desconhecido\n", false},
      {{NB_ESTADO_CONNECTED}, -1, 2.5f, "Firmware Version: Desconhecido\n", true},
      {{NB_ESTADO_CALIBRATED}, 3, 2.5f, "Firmware Version: Desconhecido\n", false},
  };
  for (const Case& c : cases) {
    sensors::CacheRecord cache;
    std::memset(&cache, 0, sizeof cache);
    cache.record = Record(c.state, {});
    cache.record.variaveis.family = c.family;
    cache.record.variaveis.version = c.version;
    const std::string report = sensors::Report(cache, "os", "oC");
    EXPECT_NE(report.find(c.firmware), std::string::npos) << report;
    EXPECT_EQ(report.find("Nobreak descalibrado\n") != std::string::npos, c.uncalibrated) << report;
  }
}

TEST(SensorsReport, CacheLivesFiveSecondsAndNotInTheFuture) {
  const int32_t now = 1700000000;
  struct Case {
    int32_t t;
    bool fresh;
  };
  // Ages from 0 to 5 s are fresh, both ends included; 6 s is too old and -1 s lies in the future.
  const Case cases[] = {{now, true}, {now - 5, true}, {now - 6, false}, {now + 1, false}, {-1, false}};
  for (const Case& c : cases) EXPECT_EQ(sensors::CacheIsFresh(c.t, now), c.fresh) << c.t;
  // Both times are negative, near the lowest int32_t, yet the age is 5 - 3 = 2 s: the difference
  // counts, not the sign.
  EXPECT_TRUE(sensors::CacheIsFresh(-2147483647 - 1 + 3, -2147483647 - 1 + 5));
}

}  // namespace
