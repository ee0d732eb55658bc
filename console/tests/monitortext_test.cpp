// The texts of the text-mode monitor's value fields for chosen snapshots.
#include "monitortext.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

namespace {

using monitortext::Snapshot;

// Checks the texts that monitortext builds from a Snapshot: status, countdown, firmware and the
// seven value fields. Make turns lists of bit numbers into the state and failure fields, and its
// timer defaults stand for no countdown. The value tests then add capabilities and readings, and
// ExpectTexts compares the placed results by index, so their order counts too.
Snapshot Make(std::initializer_list<int> stateBits, std::initializer_list<int> failBits, int32_t timerId = -1,
              uint32_t timerMs = 0xFFFFFFFFu) {
  Snapshot s;
  uint32_t state = 0, fail = 0;
  for (int b : stateBits) state |= 1u << b;
  for (int b : failBits) fail |= 1u << b;
  NBSetBits(s.state, state);
  NBSetBits(s.fail, fail);
  s.timerId = timerId;
  s.timerMs = timerMs;
  return s;
}

void ExpectTexts(const std::vector<monitortext::Placed>& texts, const std::vector<monitortext::Placed>& expected) {
  // Fatal, because the loop indexes both vectors by the size of texts. It leaves only this helper,
  // so the caller goes on with its next case.
  ASSERT_EQ(texts.size(), expected.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(texts[i].row, expected[i].row);
    EXPECT_EQ(texts[i].col, expected[i].col) << "row " << texts[i].row;
    EXPECT_EQ(texts[i].text, expected[i].text) << "row " << texts[i].row;
  }
}

TEST(MonitorText, StatusTellsModeConditionAndCountdown) {
  const int C = NB_ESTADO_CONNECTED;
  struct Case {
    Snapshot s;
    const char* text;
  };
  // When several bits are set, one wins: stand-by over battery mode, low battery over missing
  // input, another failure over the end of battery. 3725000 ms is 3725 s, so 1 h, 2 min and 5 s.
  // 999 ms is cut to 0 s, and timer 0 is a running timer, unlike -1.
  const Case cases[] = {
      {Make({C}, {}), "Modo Rede - Rede Eletrica Normal"},
      {Make({C, NB_ESTADO_OPBATTERY, NB_ESTADO_NOVINPUT}, {}), "Modo Bateria - Rede Eletrica Ausente"},
      {Make({C, NB_ESTADO_OPSTANDBY, NB_ESTADO_OPBATTERY}, {}), "Modo Stand-by - Rede Eletrica Normal"},
      {Make({C, NB_ESTADO_HIGHVINPUT}, {}), "Modo Rede - Rede Eletrica Anormal"},
      {Make({C, NB_ESTADO_NOSYNCINPUT}, {}), "Modo Rede - Rede Eletrica Anormal"},
      {Make({C, NB_ESTADO_LOWBATTERY, NB_ESTADO_NOVINPUT}, {}), "Modo Rede - Bateria Baixa"},
      {Make({C}, {NB_FALHA_ENDBATTERY}), "Modo Rede - Fim de Bateria"},
      {Make({C}, {NB_FALHA_ENDBATTERY, NB_FALHA_OVERTEMP}), "Modo Rede - Falha"},
      // Failure byte 1 counts here (the sensors report ignores it).
      {Make({C}, {NB_FALHA_TIRISTOR}), "Modo Rede - Falha"},
      {Make({C}, {NB_FALHA_LOWVINPUT}), "Modo Rede - Falha"},
      // While initialising no condition is shown, but a countdown is.
      {Make({C, NB_ESTADO_OPSTARTUP}, {NB_FALHA_OVERLOAD}), "Inicializando"},
      {Make({C, NB_ESTADO_OPSTARTUP}, {}, 2, 5000), "Inicializando - Cont.Regress: 00:00:05"},
      {Make({C, NB_ESTADO_OPBATTERY}, {}, 1, 3725000), "Modo Bateria - Rede Eletrica Normal - Cont.Regress: 01:02:05"},
      {Make({C}, {}, 0, 999), "Modo Rede - Rede Eletrica Normal - Cont.Regress: 00:00:00"},
  };
  for (const Case& c : cases) EXPECT_EQ(monitortext::StatusText(c.s), c.text);
}

// Milliseconds are cut, not rounded, so 59999 stays at 59 s. Hours never carry into days:
// 360000000 ms is 360000 s, exactly 100 h.
TEST(MonitorText, CountdownHasAtLeastTwoDigitsPerPart) {
  EXPECT_EQ(monitortext::CountdownText(0), "00:00:00");
  EXPECT_EQ(monitortext::CountdownText(59999), "00:00:59");
  EXPECT_EQ(monitortext::CountdownText(360000000), "100:00:00");
}

TEST(MonitorText, FirmwareTellsAnUncalibratedUnit) {
  Snapshot s = Make({NB_ESTADO_CONNECTED, NB_ESTADO_CALIBRATED}, {});
  s.vars.version = 2.0f;
  EXPECT_EQ(monitortext::FirmwareText(s), "2.0");
  s = Make({NB_ESTADO_CONNECTED}, {});
  s.vars.version = 1.5f;
  EXPECT_EQ(monitortext::FirmwareText(s), "1.5 (equipamento descalibrado)");
}

// A missing capability shows "N/A" for that value only. On battery a unit has no input
// reading and reports 0: the zero text, not "0.000 V".
TEST(MonitorText, ValueTextsShowEachReadingItsUnitOffers) {
  // A connected unit with the given state bits, every capability but the ones left out,
  // and readings (input, output, frequency, load, battery, charge, temperature).
  const auto unit = [](std::initializer_list<int> stateBits, std::initializer_list<int> missingCaps,
                       std::initializer_list<float> readings) {
    Snapshot s = Make(stateBits, {});
    uint32_t caps = NB_CAPABILITIES_ALL;
    for (int cap : missingCaps) caps &= ~(1u << cap);
    NBSetBits(s.caps, caps);
    // Same order as the readings in the cases. The loop below writes by position, so a list may
    // hold at most seven values.
    float* const fields[] = {&s.vars.vInput,   &s.vars.vOutput,  &s.vars.fOutput,    &s.vars.pOutput,
                             &s.vars.vBattery, &s.vars.cBattery, &s.vars.temperature};
    size_t i = 0;
    for (float value : readings) *fields[i++] = value;
    return s;
  };
  struct Case {
    const char* what;
    Snapshot s;
    std::vector<monitortext::Placed> expected;
  };
  // The capability decides, not the reading: an output of 120 still gives N/A. Its leading blank
  // at column 22 puts the N in column 23, where the battery voltage's N/A starts. 127.25 is exact
  // in binary, a true tie, and the expected digit is the even one, 127.2.
  const Case cases[] = {
      {"no output and no battery voltage",
       unit({NB_ESTADO_CONNECTED}, {NB_CAP_VOUTPUT, NB_CAP_VBATTERY}, {127.25f, 120, 60, 7, 12, 100, 31.5f}),
       {{12, 22, "127.2 V"}, {13, 22, " N/A    "}, {14, 23, "60.0 Hz"}, {15, 22, "7.000 %"},
        {16, 23, "N/A     "}, {17, 22, "100.0 %"}, {18, 23, "31.5 oC"}}},
      {"on battery, input 0",
       unit({NB_ESTADO_CONNECTED, NB_ESTADO_OPBATTERY}, {NB_CAP_VBATTERY}, {0, 115, 60, 42, 0, 100, 38}),
       {{12, 22, "000.0 V"}, {13, 22, "115.0 V"}, {14, 23, "60.0 Hz"}, {15, 22, "42.00 %"},
        {16, 23, "N/A     "}, {17, 22, "100.0 %"}, {18, 23, "38.0 oC"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ExpectTexts(monitortext::ValueTexts(c.s, true), c.expected);
  }
}

TEST(MonitorText, ValuesAreNarrowedOnlyByTheirDigits) {
  Snapshot s = Make({NB_ESTADO_CONNECTED}, {});
  NBSetBits(s.caps, NB_CAPABILITIES_ALL);
  s.vars.vInput = 5;        // width 5: blanks before
  s.vars.vBattery = 13.66f; // 3 digits
  const std::vector<monitortext::Placed> texts = monitortext::ValueTexts(s, true);
  // The input voltage has four digits in all, so fewer before the point leave more after it: 5
  // gives 5.000 and 12.5 gives 12.50. Index 4 is the battery voltage, row 16.
  EXPECT_EQ(texts[0].text, "5.000 V");
  EXPECT_EQ(texts[4].text, "13.7 V");
  s.vars.vInput = 12.5f;
  EXPECT_EQ(monitortext::ValueTexts(s, true)[0].text, "12.50 V");
}

TEST(MonitorText, NotCommunicatingShowsZeroTextsAtColumn22) {
  const char* expected[] = {"000.0 V", "000.0 V", " 00.0 Hz", "000.0 %", " 00.0 V", "000.0 %", " 00.0 oC"};
  const std::vector<monitortext::Placed> texts = monitortext::ValueTexts(Snapshot{}, false);
  ASSERT_EQ(texts.size(), 7u);
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(texts[i].row, static_cast<int>(12 + i));
    // The column is fixed here; the three-digit fields start with a blank instead, which puts
    // their first digit in column 23, as when connected.
    EXPECT_EQ(texts[i].col, 22);
    EXPECT_EQ(texts[i].text, expected[i]);
  }
}

}  // namespace
