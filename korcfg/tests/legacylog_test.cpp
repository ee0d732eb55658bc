/*
 * Builds event logs in the older text format, enciphers them and checks the entries
 * Load_Korvalent3x_Log makes of them. Load is the common path: it writes the enciphered text to a
 * temporary directory, has it read, copies the entries out of the returned block and closes it, so
 * the tests get a plain vector. It also checks that a failure leaves the caller's pointer alone
 * and that a success leaves the log file as it was. Flags and inserted stops depend on earlier
 * lines, so the order of lines in a test's text matters.
 */
#include "legacylog.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "testfiles.h"
#include "logtest_helper.h"
#include "upsdriver.h"

using logtest::At;
using logtest::EncipherLegacy;
using korinst::TryReadFile;
using korinst::TempDir;
using korinst::WriteFile;

namespace {

// Loads a legacy file holding the enciphered text; the entries, or nothing.
std::vector<newlog_struct> Load(const std::string& text, const std::string& passphrase = "") {
  TempDir dir;
  std::string path = dir / "eventos.cry";
  WriteFile(path, EncipherLegacy(text, passphrase));
  void* block = reinterpret_cast<void*>(0x1);  // must stay untouched on failure
  int size = Load_Korvalent3x_Log(path.c_str(), &block);
  std::vector<newlog_struct> out;
  if (size == 0) {
    EXPECT_EQ(block, reinterpret_cast<void*>(0x1));
    return out;
  }
  // The size is in bytes, 72 to an entry. The copy below fits the vector only while newlog_struct
  // has that size, so a change to the struct must change both divisors.
  EXPECT_EQ(size % 72, 0);
  out.resize(static_cast<size_t>(size) / 72);
  std::memcpy(out.data(), block, static_cast<size_t>(size));
  // The entries live in the block, so they are copied out before it is closed; closing also resets
  // the caller's pointer.
  Close_Korvalent3x_Log(&block);
  EXPECT_EQ(block, nullptr);
  EXPECT_EQ(*TryReadFile(path), EncipherLegacy(text, passphrase));  // never written
  return out;
}

uint32_t Estado(const newlog_struct& e) {
  nb_estado_flags s = e.log.estado;
  return NBBits(s);
}
uint32_t Falha(const newlog_struct& e) { return NBBits(e.log.falha); }
// Bits count from the lowest: word 4 has only bit 2 set. The NB_ constants are such positions, not
// masks, hence the shifts in the tests.
bool Bit(uint32_t word, int bit) { return (word >> bit) & 1u; }

// The code takes the first three characters, padded with blanks, with a ';' at byte 3. After the
// date (day first) come input and output voltage, output current, power and frequency, battery
// voltage, temperature and battery charge.
const char kLine3[] = "  3;x;25/12/2009 14:30:05;218.5;220;1.5;300;60;13.2;35;90\n";

TEST(LegacyLog, OneLineBecomesOneEntry) {
  auto entries = Load(kLine3);
  ASSERT_EQ(entries.size(), 1u);
  const newlog_struct& e = entries[0];
  EXPECT_EQ(e.time, At(2009, 12, 25, 14, 30, 5));
  EXPECT_EQ(e.log.event, 38);
  EXPECT_EQ(e.log.marker, 0x55);
  EXPECT_EQ(e.log.version, 0);
  const log_nb_variaveis& v = e.log.variaveis;
  EXPECT_FLOAT_EQ(v.vInput, 218.5f);
  EXPECT_FLOAT_EQ(v.vOutput, 220.0f);
  EXPECT_FLOAT_EQ(v.iOutput, 1.5f);
  EXPECT_FLOAT_EQ(v.pOutput, 300.0f);
  EXPECT_FLOAT_EQ(v.fOutput, 60.0f);
  EXPECT_FLOAT_EQ(v.vBattery, 13.2f);
  EXPECT_FLOAT_EQ(v.temperature, 35.0f);
  EXPECT_FLOAT_EQ(v.cBattery, 90.0f);
  // The line has no columns for these, so the loader fills in fixed values: -1 for the model, the
  // battery current and the timers.
  EXPECT_EQ(v.family, 1);
  EXPECT_EQ(v.model, -1);
  EXPECT_EQ(v.version, 0.0f);
  EXPECT_EQ(v.icBattery, -1);
  EXPECT_EQ(v.shutdownTimer, -1);
  EXPECT_EQ(v.powerOnTimer, -1);
  EXPECT_EQ(v.powerOffTimer, -1);
  // Event 38 leaves the words as they start: only `calibrated`.
  EXPECT_EQ(Estado(e), 1u << NB_ESTADO_CALIBRATED);
  EXPECT_EQ(Falha(e), 0u);
}

// The index into the table is the old code: code 3 becomes event 38, codes 28 to 30 all become 18,
// and 31 and 32 have no event, hence -1.
TEST(LegacyLog, EveryCodeMapsToItsCurrentEvent) {
  const int expected[] = {0,  1,  36, 38, 37, 40, 43, 42, 44, 2,  3,  4, 5,  6,  7,  8,
                          9,  16, 17, 19, 21, 22, 24, 26, 28, 11, 10, 12, 18, 18, 18, -1, -1};
  std::string text;
  // Begin with a stop so that no line with code 0 gets an extra stop before it.
  for (int code = 0; code <= 32; ++code) {
    char line[64];
    // The width of 3 keeps the ';' at byte 3 for one-digit codes too. These lines end in CR LF and
    // the stops between them in LF alone, so both endings are covered.
    std::snprintf(line, sizeof line, "%3d;;01/02/2010 10:00:00;1\r\n", code);
    text += line;
    if (code != 1) text += "  1;;01/02/2010 10:00:00;0\n";
  }
  auto entries = Load(text);
  std::vector<int> events;
  for (const auto& e : entries) {
    // Drops the separating stops. A 1 is kept only straight after a 0, so the stop behind code 0
    // lands at index 1 and the one from code 1 itself is skipped; that leaves one event per code,
    // 33 in all.
    if (e.log.event != 1 || events.empty() || events.back() == 0) events.push_back(e.log.event);
  }
  ASSERT_EQ(events.size(), 33u);
  for (int code = 0; code <= 32; ++code) EXPECT_EQ(events[code], expected[code]) << code;
  // Behind a good line, a code that is no number still gives an entry, with event -1. At the start
  // of a file it makes the whole load fail, as "abc;def" shows in NoiseAndWrongKeysGiveNothing.
  EXPECT_EQ(Load(kLine3 + std::string("x1;;01/02/2010 10:00:00\n")).at(1).log.event, -1);
}

// Code 0 is a start and code 1 a stop. No stop is inserted before the first entry of a file, nor
// after an unknown code: 99 then 0 gives -1, 0.
TEST(LegacyLog, StartAfterAnythingButAStopGetsAnInsertedStop) {
  struct Case {
    const char* text;
    std::vector<int> events;
  };
  const Case cases[] = {
      {"  1;;01/01/2010 10:00:00;5\n  0;;01/01/2010 11:00:00;5\n", {1, 0}},
      {"  9;;01/01/2010 10:00:00;5\n  0;;01/01/2010 11:00:00;5\n", {2, 1, 0}},
      {"  0;;01/01/2010 10:00:00;5\n  0;;01/01/2010 11:00:00;5\n", {0, 1, 0}},
      {"  0;;01/01/2010 10:00:00;5\n", {0}},
      {" 99;;01/01/2010 10:00:00;5\n  0;;01/01/2010 11:00:00;5\n", {-1, 0}},
  };
  for (const Case& c : cases) {
    auto entries = Load(c.text);
    std::vector<int> events;
    for (const auto& e : entries) events.push_back(e.log.event);
    EXPECT_EQ(events, c.events) << c.text;
  }
  auto entries = Load(cases[1].text);
  ASSERT_EQ(entries.size(), 3u);
  // The inserted stop takes the time of the start that caused it, 11:00 and not 10:00, and carries
  // no measurements.
  EXPECT_EQ(entries[1].time, At(2010, 1, 1, 11));
  EXPECT_EQ(entries[1].log.variaveis.vInput, 0.0f);
  EXPECT_EQ(entries[2].log.variaveis.vInput, 5.0f);
}

// The full line goes first because a file must begin with a ';' at byte 3, which "5" alone lacks.
// Later lines may be short: code 5 still maps to event 40, with time and measurements zero.
TEST(LegacyLog, LineWithOnlyTheCodeIsDatedAtTheEpoch) {
  auto entries = Load(kLine3 + std::string("5\n"));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].log.event, 40);
  EXPECT_EQ(entries[1].time, 0);
  EXPECT_EQ(entries[1].log.variaveis.vInput, 0.0f);
}

TEST(LegacyLog, FlagsAreCarriedUntilAStartStopOrUnknownEvent) {
  const std::string text =
      "  9;;01/01/2010 10:00:00\n"   // overTemp
      " 26;;01/01/2010 10:00:01\n"   // opBattery
      " 23;;01/01/2010 10:00:02\n"   // lowBattery
      " 25;;01/01/2010 10:00:03\n"   // back on mains
      "  4;;01/01/2010 10:00:04\n"   // event 37: leaves the words
      "  1;;01/01/2010 10:00:05\n"   // stop: everything cleared
      " 10;;01/01/2010 10:00:06\n";  // internal failure
  auto entries = Load(text);
  ASSERT_EQ(entries.size(), 7u);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(Bit(Falha(entries[i]), NB_FALHA_OVERTEMP)) << i;
  // A failure event also marks the device as connected, which the last entry confirms: its status
  // word is calibrated plus connected.
  EXPECT_TRUE(Bit(Estado(entries[0]), NB_ESTADO_CONNECTED));
  EXPECT_TRUE(Bit(Estado(entries[1]), NB_ESTADO_OPBATTERY));
  EXPECT_TRUE(Bit(Estado(entries[2]), NB_ESTADO_OPBATTERY));
  EXPECT_TRUE(Bit(Estado(entries[2]), NB_ESTADO_LOWBATTERY));
  EXPECT_FALSE(Bit(Estado(entries[3]), NB_ESTADO_OPBATTERY));
  // Going back on mains clears only the battery operation bit; the low battery bit stays until the
  // stop.
  EXPECT_TRUE(Bit(Estado(entries[3]), NB_ESTADO_LOWBATTERY));
  EXPECT_EQ(Estado(entries[4]), Estado(entries[3]));
  EXPECT_EQ(Falha(entries[5]), 0u);
  EXPECT_EQ(Estado(entries[5]), 1u << NB_ESTADO_CALIBRATED);
  EXPECT_EQ(Falha(entries[6]), 1u << NB_FALHA_INTERNAL);
  EXPECT_EQ(Estado(entries[6]), (1u << NB_ESTADO_CALIBRATED) | (1u << NB_ESTADO_CONNECTED));
}

// An unknown code resets both words just as a stop does: the failure bit from code 9 is gone and
// only calibrated remains.
TEST(LegacyLog, UnknownCodeClearsTheCarriedFlags) {
  auto entries = Load("  9;;01/01/2010 10:00:00\n 26;;01/01/2010 10:00:01\n 31;;01/01/2010 10:00:02\n");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_NE(Falha(entries[1]), 0u);
  EXPECT_EQ(entries[2].log.event, -1);
  EXPECT_EQ(Falha(entries[2]), 0u);
  EXPECT_EQ(Estado(entries[2]), 1u << NB_ESTADO_CALIBRATED);
}

// Code 24 (noise) comes before 22 (no input voltage) in the text, so that the noise bit is already
// set when event 24 has to clear it.
TEST(LegacyLog, InputStateEventsSetAndClearTheirBits) {
  // Codes 17, 18, 19, 20, 21, 22, 24, 28: events 16, 17, 19, 21, 22, 24, 28, 18.
  const std::string text =
      " 17;;01/01/2010 10:00:00\n"
      " 18;;01/01/2010 10:00:01\n"
      " 19;;01/01/2010 10:00:02\n"
      " 20;;01/01/2010 10:00:03\n"
      " 21;;01/01/2010 10:00:04\n"
      " 24;;01/01/2010 10:00:05\n"
      " 22;;01/01/2010 10:00:06\n"
      " 28;;01/01/2010 10:00:07\n";
  auto entries = Load(text);
  ASSERT_EQ(entries.size(), 8u);
  auto bits = [&](int i) { return Estado(entries[i]); };
  EXPECT_TRUE(Bit(bits(0), NB_ESTADO_LOWFINPUT));
  EXPECT_TRUE(Bit(bits(1), NB_ESTADO_HIGHFINPUT));
  // Low and high exclude each other, for frequency here and for voltage below: setting one clears
  // the other.
  EXPECT_FALSE(Bit(bits(1), NB_ESTADO_LOWFINPUT));
  EXPECT_TRUE(Bit(bits(2), NB_ESTADO_NOSYNCINPUT));
  EXPECT_TRUE(Bit(bits(3), NB_ESTADO_LOWVINPUT));
  EXPECT_TRUE(Bit(bits(4), NB_ESTADO_HIGHVINPUT));
  EXPECT_FALSE(Bit(bits(4), NB_ESTADO_LOWVINPUT));
  EXPECT_TRUE(Bit(bits(5), NB_ESTADO_NOISEINPUT));
  EXPECT_TRUE(Bit(bits(6), NB_ESTADO_NOVINPUT));
  EXPECT_FALSE(Bit(bits(6), NB_ESTADO_HIGHVINPUT));
  EXPECT_FALSE(Bit(bits(6), NB_ESTADO_NOISEINPUT));
  EXPECT_FALSE(Bit(bits(6), NB_ESTADO_HIGHFINPUT));
  EXPECT_FALSE(Bit(bits(6), NB_ESTADO_NOSYNCINPUT));
  // Only the seven input bits are compared, so other status bits may stay set after event 18.
  const uint32_t input = (1u << NB_ESTADO_LOWFINPUT) | (1u << NB_ESTADO_HIGHFINPUT) |
                         (1u << NB_ESTADO_NOSYNCINPUT) | (1u << NB_ESTADO_LOWVINPUT) |
                         (1u << NB_ESTADO_HIGHVINPUT) | (1u << NB_ESTADO_NOVINPUT) |
                         (1u << NB_ESTADO_NOISEINPUT);
  EXPECT_EQ(bits(7) & input, 0u);  // event 18: input normal
}

// Load checks in each of these cases that the caller's pointer was not touched.
TEST(LegacyLog, NoiseAndWrongKeysGiveNothing) {
  struct Case {
    std::string text;
    std::string passphrase;
  };
  const Case cases[] = {
      {kLine3, "another passphrase"},                                 // wrong key
      {"3;x;25/12/2009 14:30:05;1\n", ""},                            // code in one character
      {"  3;x;25/12/2009\x01 14:30:05;1\n", ""},                      // control byte
      {"abc;def\n", ""},                                              // not a code
      {"", ""},                                                       // empty file
      {"\n\n\n", ""},                                                 // no ';' at byte 3
  };
  for (const Case& c : cases) EXPECT_TRUE(Load(c.text, c.passphrase).empty()) << c.text;
}

TEST(LegacyLog, NulBytesAfterTheTextPass) {
  // The length 9 is given because a string built from the bare literal would end at its first NUL.
  // The text counts up to that NUL, so what follows adds no entry.
  auto entries = Load(std::string(kLine3) + std::string("\0\0garbage", 9));
  EXPECT_EQ(entries.size(), 1u);
}

TEST(LegacyLog, BadArgumentsAndMissingFiles) {
  void* block = nullptr;
  EXPECT_EQ(Load_Korvalent3x_Log(nullptr, &block), 0);
  EXPECT_EQ(Load_Korvalent3x_Log("", &block), 0);
  EXPECT_EQ(Load_Korvalent3x_Log("/nonexistent/x.cry", &block), 0);
  TempDir dir;
  WriteFile(dir / "a.cry", EncipherLegacy(kLine3));
  // The file is a good one, so the null result pointer alone causes the 0.
  EXPECT_EQ(Load_Korvalent3x_Log((dir / "a.cry").c_str(), nullptr), 0);
  EXPECT_EQ(block, nullptr);
  // Closing accepts both a null argument and a pointer that is already null.
  Close_Korvalent3x_Log(nullptr);
  Close_Korvalent3x_Log(&block);
}

TEST(LegacyLog, PassphraseIsTwentyEightBytesWithHighBytes) {
  std::string p = korcfg::LegacyLogPassphrase();
  ASSERT_EQ(p.size(), 28u);
  // Some bytes lie above 0x7F, so the passphrase must be handled as raw bytes; converting it to
  // another charset would change its length or content.
  EXPECT_NE(std::count_if(p.begin(), p.end(), [](char c) { return (c & 0x80) != 0; }), 0);
}

}  // namespace
