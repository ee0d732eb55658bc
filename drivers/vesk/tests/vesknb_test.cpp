// VeskNB in-process: frame checks, the spreading of a frame over the variables, the
// conversion into the state image and listening on a simulated port (simcomm.so), where
// the bytes the unit sends are fed in exactly as a test needs them.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "linerig.h"
#include "simcomm.h"
#include "vesknb.h"

namespace {

// Frame positions of the test description (tests/data/upscfg03.cfg and upscfg12.cfg).
enum Pos : size_t {
  kModel = 3, kEstados = 4, kEventos = 5, kGerais2 = 6, kGerais3 = 7, kFalhas = 8,
  kMarcaCal = 9, kVinCalib = 10, kVoutCalib = 11, kVinLento = 12, kIoutLento = 13,
  kIoutMax = 14, kTap = 15, kVoutLento = 16, kOstrimCalib = 17, kOsc = 18, kVbat = 19,
  kVbatCalib = 20, kVersao = 21, kTemper = 22, kPortB = 23, kContregress = 24,
  // kFrame is the frame length, not a position: the two check bytes lie at 28 and 29, after the
  // last named position.
  kOstrim53 = 25, kOstrim57 = 26, kFrame = 30
};

// The control object and the driver under test both load this path, which is how bytes fed through
// the one reach the port opened by the other.
const std::string kSimComm = KOR_STAGE_DIR "/simcomm.so";

// A frame of the family with the check bytes set; `set` fills positions.
std::vector<uint8_t> Frame(int family, std::vector<std::pair<size_t, uint8_t>> set, size_t n = kFrame) {
  std::vector<uint8_t> f(n, 0);
  f[0] = f[1] = 0x55;
  // The low four bits carry the family, so 3 gives 0xA3 and 12 gives 0xAC. A family above 15 would
  // spill into the 0xA0 marker.
  f[2] = static_cast<uint8_t>(0xA0 | family);
  for (auto [pos, value] : set) f[pos] = value;
  // The check bytes come last because they depend on all bytes before them; values that `set` puts
  // in the last two positions are overwritten.
  VeskNB::CheckBytes(f.data(), n, &f[n - 2], &f[n - 1]);
  return f;
}

// A frame that converts to plain values: 230 V in (class 2), 242 V out, 25 %, 60 Hz,
// 13.5 V and 100 % battery, version 3.5.
std::vector<std::pair<size_t, uint8_t>> Plain() {
  // The ratios matter more than the single bytes: input 200/100, load 50/200 = 25 %, battery
  // 100/100, version 35/10. kContregress holds 42, but kGerais2 stays 0, so no shutdown timer
  // shows until a test sets the countdown bit.
  return {{kModel, 1},      {kMarcaCal, 0xFF}, {kVinCalib, 100},   {kVoutCalib, 100},
          {kVinLento, 200}, {kIoutLento, 50},  {kIoutMax, 200},    {kTap, 2},
          {kVoutLento, 100}, {kOstrimCalib, 100}, {kOsc, 100},     {kVbat, 100},
          {kVbatCalib, 100}, {kVersao, 35},    {kTemper, 31},      {kContregress, 42}};
}

// Opens up the inner steps of VeskNB so that a test can run one alone: describe a unit without
// identifying it, convert a single frame without a port, or listen with its own acceptance rule.
class VeskUnderTest : public VeskNB {
 public:
  using VeskNB::Listen;
  // What identification leaves: a cleared image, family and model, the description.
  bool Describe(const std::string& dir, unsigned family, int model) {
    // The clear comes first, so that it cannot wipe the family and model set after it.
    ClearUpsData();
    family_ = family;
    model_ = model;
    nbVars.family = static_cast<int16_t>(family);
    nbVars.model = static_cast<int16_t>(model);
    return upsCfg.LoadUpsCfg(family, model, dir.c_str());
  }
  // Loads the simulated comm library and makes `port` the one every open uses.
  bool UsePort(int port) {
    port_ = port;
    return commDL.Load(kSimComm);
  }
  // Takes one frame the whole way: ParseData spreads it over the raw variables, UpsVarToNBVar
  // turns those into the state image, and GetNBState copies the image out. The parse is checked
  // with EXPECT because gtest's ASSERT macros need a function that returns void.
  linerig::Image Convert(const std::vector<uint8_t>& frame) {
    EXPECT_TRUE(ParseData(frame.data(), frame.size()));
    {
      // The inner block ends the guard before GetNBState is called.
      DriverGuard guard(*this);
      UpsVarToNBVar();
    }
    linerig::Image i;
    GetNBState(&i.caps, &i.vars, &i.state, &i.fail);
    return i;
  }
  std::string Raw(const char* name) {
    var_ups* v = upsCfg.GetVarByName(name);
    // A missing variable gives a text of its own, so that it is not mistaken for one that exists
    // with no bytes.
    return v ? v->raw : "<none>";
  }
  uint8_t Header(size_t i) const { return header_[i]; }
};

class VeskNBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ctl.ok());
    ctl.Reset();
    linerig::InstallDescription(dir.dir(), KOR_TEST_DATA "/upscfg03.cfg", 3);
    linerig::InstallDescription(dir.dir(), KOR_TEST_DATA "/upscfg12.cfg", 12);
    // Families 12 and 14 get the same description, so where the tests see them differ, the
    // difference comes from the family number and not from the file.
    linerig::InstallDescription(dir.dir(), KOR_TEST_DATA "/upscfg12.cfg", 14);
  }
  void Feed(int port, const std::vector<uint8_t>& bytes) {
    ctl.Feed(port, reinterpret_cast<const char*>(bytes.data()), static_cast<int32_t>(bytes.size()));
  }

  // Members are destroyed in reverse order: nb goes first, while the description directory and the
  // control object still exist.
  SimCommControl ctl{kSimComm};
  korinst::TempDir dir;
  VeskUnderTest nb;
};

TEST(VeskFrame, CheckBytesFollowTheSumOfTheBytesBeforeThem) {
  const uint8_t f[8] = {0x55, 0x55, 0xAC, 0x05, 0x10, 0x20, 0, 0};
  uint8_t hi, lo;
  VeskNB::CheckBytes(f, 8, &hi, &lo);  // s = 0x18B
  // The sum 0x18B splits into 0x01 and 0x8B. The first check byte is the high part; the second is
  // 0x8C, one more than the low part.
  EXPECT_EQ(hi, 0x01);
  EXPECT_EQ(lo, 0x8C);
}

TEST_F(VeskNBTest, ParseDataSpreadsTheFrameByPositionAndRefusesABadCheck) {
  ASSERT_TRUE(nb.Describe(dir.dir(), 3, 1));
  auto f = Frame(3, {{kVersao, 35}, {kTemper, 31}});
  EXPECT_TRUE(nb.ParseData(f.data(), f.size()));
  // The raw value is the frame byte itself, a one-character string with code 35; GetUpsVar below
  // returns it scaled, as 3.5.
  EXPECT_EQ(nb.Raw("VERSAO"), std::string(1, 35));
  EXPECT_EQ(nb.Raw("TEMPER"), std::string(1, 31));
  EXPECT_FLOAT_EQ(nb.GetUpsVar("VERSAO"), 3.5f);
  EXPECT_FLOAT_EQ(nb.GetUpsConst("VBATFLUT"), 13.5f);
  EXPECT_FLOAT_EQ(nb.GetUpsConst("NOSUCHCONST"), 0);
  EXPECT_FLOAT_EQ(nb.GetUpsVar("NOSUCHVAR"), 0);

  auto bad = Frame(3, {{kVersao, 99}});
  // Flipping one bit of the last check byte leaves the data intact, so only the check can refuse
  // this frame.
  bad.back() ^= 1;
  EXPECT_FALSE(nb.ParseData(bad.data(), bad.size()));
  EXPECT_EQ(nb.Raw("VERSAO"), std::string(1, 35)) << "a refused frame changes nothing";
  // Two bytes have no room for a header and check bytes, so the length alone has to be refused.
  EXPECT_FALSE(nb.ParseData(bad.data(), 2));
}

TEST_F(VeskNBTest, AVariableReachingPastTheFrameGetsOnlyTheBytesThere) {
  // A description whose last variable is wider than what is left of a 12-byte frame.
  korinst::WriteFile(dir / "upscfg05.cfg",
                       "[UPSCFG]\nVERSION=2\n[RANGE]\nA=0;12;0\n[VAR]\nWIDE=0008;4\nZERO=0004;0\n");
  ASSERT_TRUE(nb.Describe(dir.dir(), 5, 0));
  auto f = Frame(5, {{4, 0x11}, {8, 0x21}, {9, 0x22}}, 12);
  ASSERT_TRUE(nb.ParseData(f.data(), f.size()));
  // The last two expected bytes are the frame's own check bytes at 10 and 11, taken from f because
  // Frame computes them. ZERO has width 0 and so exists with an empty value.
  EXPECT_EQ(nb.Raw("WIDE"), std::string({0x21, 0x22, static_cast<char>(f[10]), static_cast<char>(f[11])}));
  EXPECT_EQ(nb.Raw("ZERO"), "");
}

TEST_F(VeskNBTest, ConvertsAFrameOfFamilyThree) {
  ASSERT_TRUE(nb.Describe(dir.dir(), 3, 1));
  auto plain = Plain();
  plain.push_back({kEstados, 0x08});   // on battery
  plain.push_back({kEventos, 0x40});   // low battery
  plain.push_back({kGerais2, 0x11});   // synchronised, countdown running
  plain.push_back({kFalhas, 0x04});    // overload
  linerig::Image i = nb.Convert(Frame(3, plain));
  EXPECT_FLOAT_EQ(i.vars.vInput, 230);
  EXPECT_FLOAT_EQ(i.vars.vOutput, 242);
  EXPECT_FLOAT_EQ(i.vars.pOutput, 25);
  EXPECT_FLOAT_EQ(i.vars.fOutput, 60);
  EXPECT_FLOAT_EQ(i.vars.vBattery, 13.5);
  EXPECT_NEAR(i.vars.cBattery, 100, 1e-3);
  EXPECT_FLOAT_EQ(i.vars.version, 3.5);
  EXPECT_FLOAT_EQ(i.vars.temperature, 31);
  EXPECT_FLOAT_EQ(i.vars.nominalVInput, 220);
  EXPECT_FLOAT_EQ(i.vars.nominalVOutput, 220);
  EXPECT_FLOAT_EQ(i.vars.nominalVBattery, 12);
  EXPECT_EQ(i.vars.shutdownTimer, 42);
  EXPECT_EQ(i.vars.powerOnTimer, -1);
  // Comparing the whole word also proves that no other condition is set: bits 1, 8, 12, 15 and 17
  // make 0x29102. The calibrated bit comes from kMarcaCal = 0xFF in the plain frame.
  EXPECT_EQ(NBBits(i.state),
            (1u << NB_ESTADO_OPBATTERY) | (1u << NB_ESTADO_LOWBATTERY) |
                (1u << NB_ESTADO_SYNCINPUT) | (1u << NB_ESTADO_SHUTDOWNTIMERACTIVE) |
                (1u << NB_ESTADO_CALIBRATED));
  EXPECT_EQ(NBBits(i.fail), 1u << NB_FALHA_OVERLOAD);
}

TEST_F(VeskNBTest, ConversionCases) {
  struct Case {
    const char* what;
    unsigned family;
    int model;
    std::vector<std::pair<size_t, uint8_t>> set;
    std::function<void(const linerig::Image&)> check;
  };
  const Case cases[] = {
      {"no input voltage hides a low one", 3, 1, {{kGerais3, 0x01}, {kEventos, 0x10}},
       [](const linerig::Image& i) {
         EXPECT_EQ(i.state.noVInput, 1u);
         EXPECT_EQ(i.state.lowVInput, 0u);
         // The frame still carries 200 in kVinLento; the missing-input bit overrides the measured
         // value.
         EXPECT_FLOAT_EQ(i.vars.vInput, 0);
       }},
      {"family 3, model 9: 50 Hz", 3, 9, {{kOstrimCalib, 100}, {kOsc, 100}},
       [](const linerig::Image& i) { EXPECT_FLOAT_EQ(i.vars.fOutput, 50); }},
      {"family 3, model 2: 60 Hz", 3, 2, {{kOstrimCalib, 100}, {kOsc, 100}},
       [](const linerig::Image& i) { EXPECT_FLOAT_EQ(i.vars.fOutput, 60); }},
      {"family 3, model 2, class 0: 115 V", 3, 2, {},
       [](const linerig::Image& i) {
         // The factor 2 is kVinLento / kVinCalib = 200/100. The output below uses 1.1 at tap 2,
         // the same factor that gives 242 V from 220 V for model 1.
         EXPECT_FLOAT_EQ(i.vars.vInput, 115 * 2);
         EXPECT_FLOAT_EQ(i.vars.nominalVInput, 115);
         EXPECT_FLOAT_EQ(i.vars.nominalVOutput, 115);
         EXPECT_FLOAT_EQ(i.vars.vOutput, 1.1f * 115);
       }},
      {"battery calibration 0: no battery values", 3, 1, {{kVbatCalib, 0}},
       [](const linerig::Image& i) {
         EXPECT_FLOAT_EQ(i.vars.vBattery, 0);
         EXPECT_FLOAT_EQ(i.vars.cBattery, 0);
       }},
      {"battery below the empty mark: 0 %", 3, 1, {{kVbat, 70}},
       [](const linerig::Image& i) { EXPECT_FLOAT_EQ(i.vars.cBattery, 0); }},
      {"tap outside 0-3: no output voltage", 3, 1, {{kTap, 4}},
       [](const linerig::Image& i) { EXPECT_FLOAT_EQ(i.vars.vOutput, 0); }},
      {"stand-by: no output voltage", 3, 1, {{kEstados, 0x10}},
       [](const linerig::Image& i) {
         EXPECT_EQ(i.state.opStandby, 1u);
         EXPECT_FLOAT_EQ(i.vars.vOutput, 0);
       }},
      {"family 3 without the calibration mark", 3, 1, {{kMarcaCal, 0x00}},
       [](const linerig::Image& i) { EXPECT_EQ(i.state.calibrated, 0u); }},
      {"countdown not running: no shutdown timer", 3, 1, {{kGerais2, 0x00}},
       [](const linerig::Image& i) { EXPECT_EQ(i.vars.shutdownTimer, -1); }},
      {"family 12, model 3 (class 0) with a high input on PORTB bit 3", 12, 3,
       {{kPortB, 0x08}, {kIoutLento, 100}, {kIoutMax, 200}},
       [](const linerig::Image& i) {
         // The 0.5 is the load ratio kIoutLento / kIoutMax = 100/200, which enters squared: 2 x
         // 230 x 1.25 = 575 V. The case sets both bytes itself because the plain frame has a ratio
         // of 0.25.
         EXPECT_FLOAT_EQ(i.vars.vInput, 200.0f / 100 * 230 * (0.5f * 0.5f + 1));
         EXPECT_FLOAT_EQ(i.vars.nominalVInput, 220);
         EXPECT_EQ(i.state.calibrated, 1u) << "other families are always calibrated";
       }},
      {"family 14 reads the high input on PORTB bit 2", 14, 3, {{kPortB, 0x04}},
       [](const linerig::Image& i) { EXPECT_FLOAT_EQ(i.vars.nominalVInput, 220); }},
      {"family 12 on battery ignores the high input", 12, 3, {{kPortB, 0x08}, {kEstados, 0x08}},
       [](const linerig::Image& i) { EXPECT_FLOAT_EQ(i.vars.vInput, 230); }},
      {"family 12 frequency from the oscillator trims", 12, 1,
       {{kOsc, 120}, {kOstrim53, 100}, {kOstrim57, 140}},
       [](const linerig::Image& i) { EXPECT_NEAR(i.vars.fOutput, 55 * 0.9806 + 1.46, 1e-4); }},
      {"family 12 with equal trims: no frequency", 12, 1, {{kOstrim53, 100}, {kOstrim57, 100}},
       [](const linerig::Image& i) { EXPECT_FLOAT_EQ(i.vars.fOutput, 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new object for each case keeps values converted for one case out of the next.
    VeskUnderTest fresh;
    ASSERT_TRUE(fresh.Describe(dir.dir(), c.family, c.model));
    auto set = Plain();
    set.insert(set.end(), c.set.begin(), c.set.end());  // later entries win
    c.check(fresh.Convert(Frame(static_cast<int>(c.family), set)));
  }
}

TEST_F(VeskNBTest, FamilyThreeWithoutAFrequencyFactorHasNoFrequency) {
  std::string text = *korinst::TryReadFile(KOR_TEST_DATA "/upscfg03.cfg");
  // The 11 characters are the length of "FOSTRIMF=20". If the test description no longer holds
  // that text, find returns npos and replace throws std::out_of_range. Only the copy in the
  // temporary directory is rewritten, and it has to be there before Describe loads it.
  text.replace(text.find("FOSTRIMF=20"), 11, "FOSTRIMF=0");
  korinst::WriteFile(dir / "upscfg03.cfg", text);
  ASSERT_TRUE(nb.Describe(dir.dir(), 3, 9));
  EXPECT_FLOAT_EQ(nb.Convert(Frame(3, Plain())).vars.fOutput, 0);
}

TEST_F(VeskNBTest, CapabilitiesFollowTheFamily) {
  // The two words differ only in bit 8, NB_CAP_TEMPERATURE, which families 12 and 14 have and
  // family 3 lacks.
  for (auto [family, caps] : {std::pair<unsigned, uint32_t>{3, 0x0015D6EF}, {12, 0x0015D7EF},
                              {14, 0x0015D7EF}, {5, 0x0015D6EF}}) {
    VeskUnderTest fresh;
    // The result is ignored on purpose: SetUp installs no description for family 5, and its
    // capabilities must follow from the family number alone.
    fresh.Describe(dir.dir(), family, 0);
    fresh.SetCapabilities();
    linerig::Image i;
    fresh.GetNBState(&i.caps, &i.vars, &i.state, &i.fail);
    EXPECT_EQ(NBBits(i.caps), caps) << "family " << family;
  }
}

TEST_F(VeskNBTest, IdentifiesFromAHeaderBehindNoise) {
  ASSERT_TRUE(nb.UsePort(4));
  ASSERT_EQ(nb.ConfigPortToNextParam(), 1);
  // Noise, a lone sync byte, then the header of family 12, model 5.
  Feed(4, {0xAA, 0x55, 0x00, 0x55, 0x55, 0xAC, 0x05, 0x10, 0x20});
  // 99 is no possible family, so the check below shows that GetFamilia really wrote the value.
  unsigned family = 99;
  ASSERT_EQ(nb.GetFamilia(&family), 1);
  EXPECT_EQ(family, 12u);
  EXPECT_EQ(nb.Header(3), 0x05);
  ASSERT_TRUE(nb.Describe(dir.dir(), 12, -1));
  int model = -1;
  // Nothing more was fed since the header, so model 5 has to come from the bytes already received;
  // it equals header byte 3.
  ASSERT_EQ(nb.GetModelo(&model), 1);
  EXPECT_EQ(model, 5);
}

TEST_F(VeskNBTest, ListeningSlidesPastASyncByteAmongTheData) {
  ASSERT_TRUE(nb.Describe(dir.dir(), 3, 1));
  ASSERT_TRUE(nb.UsePort(5));
  ASSERT_EQ(nb.ConfigPortToNextParam(), 1);
  // The tail of a frame whose data bytes are 0x55 0x55 0x55, then a whole frame. Read from
  // its first 0x55, the window holds the next frame's header at an odd offset.
  auto whole = Frame(3, {{kVersao, 35}, {25, 0x55}, {26, 0x55}, {27, 0x55}});
  // The tail is positions 20 to 29, so its first 0x55 is at stream index 5 and the whole frame
  // starts at index 10. A 30-byte window from index 5 therefore holds the real header at offset 5,
  // and skipping that window as a whole would lose the frame.
  std::vector<uint8_t> stream(whole.begin() + 20, whole.end());
  stream.insert(stream.end(), whole.begin(), whole.end());
  Feed(5, stream);
  std::vector<uint8_t> got;
  ASSERT_TRUE(nb.Listen(kFrame, GetMonotonicTick(), [&](const uint8_t* f) {
    // Returning false makes Listen go on to a later window; true ends it. The three 0x55 data
    // bytes can pass for sync bytes, so the family byte and the check bytes decide.
    if (f[1] != 0x55 || f[2] != 0xA3 || !nb.ParseData(f, kFrame)) return false;
    got.assign(f, f + kFrame);
    return true;
  }));
  EXPECT_EQ(got, whole);
}

TEST_F(VeskNBTest, PortSettingsRotateAndAFailedOpenRetriesTheSameSetting) {
  ASSERT_TRUE(nb.UsePort(6));
  // One open fails. The next one must still use the first setting, which is why the list below
  // begins with 4900 and the journal with 2560 baud.
  ctl.Fail("OpenPort", 1);
  EXPECT_EQ(nb.ConfigPortToNextParam(), 0);
  // For a 30-byte frame, the settings with 50 give 30 x 50 x 3 + 200 x 2 = 4900 ms and the one
  // with 60 gives 30 x 60 x 3 + 240 x 2 = 5880 ms. The fourth open is the first setting again.
  const uint32_t expected[] = {4900, 5880, 4900, 4900};
  for (uint32_t listen : expected) {
    ASSERT_EQ(nb.ConfigPortToNextParam(), 1);
    EXPECT_EQ(nb.ListenTimeout(), listen);
  }
  const std::string j = ctl.Journal();
  const size_t first = j.find("ConfigPort 2560 8 0 N 50");
  const size_t second = j.find("ConfigPort 2048 8 0 N 60");
  const size_t third = j.find("ConfigPort 2400 8 0 N 50");
  ASSERT_NE(first, std::string::npos) << j;
  EXPECT_LT(first, second);
  // A missing line yields npos, the largest value: without the 2048 line this comparison fails,
  // and without the 2400 line the search that starts at `third` finds nothing.
  EXPECT_LT(second, third);
  EXPECT_NE(j.find("ConfigPort 2560 8 0 N 50", third), std::string::npos) << "back to the first";
  EXPECT_NE(j.find("SetPortDTR 0"), std::string::npos);
  EXPECT_NE(j.find("SetPortRTS 1"), std::string::npos);
}

TEST_F(VeskNBTest, AFrameLengthOutsideSixTo256IsRefusedAndKeepsTheListenTimeOutBounded) {
  for (const char* length : {"5", "257", "100000"}) {
    SCOPED_TRACE(length);
    korinst::WriteFile(dir / "upscfg03.cfg", std::string("[UPSCFG]\nVERSION=2\n[RANGE]\nA=0;") +
                                                   length + ";0\n[VAR]\nMODELO=3;1\n");
    VeskUnderTest fresh;
    ASSERT_TRUE(fresh.UsePort(7));
    ASSERT_EQ(fresh.ConfigPortToNextParam(), 1);  // an open port that a listen would read
    ASSERT_TRUE(fresh.Describe(dir.dir(), 3, 0));
    // Only the journal written after this point is searched, so that calls made while opening the
    // port do not count.
    const size_t before = ctl.Journal().size();
    EXPECT_EQ(fresh.ReadFromNB(), 0);
    const std::string calls = ctl.Journal().substr(before);
    EXPECT_EQ(calls.find("PurgePort"), std::string::npos) << "refused without listening: " << calls;
    EXPECT_EQ(calls.find("ReadPort"), std::string::npos) << "refused without listening: " << calls;
  }
  // A reading cycle takes the frame length from the description; later opens listen for
  // that length.
  korinst::WriteFile(dir / "upscfg03.cfg", "[UPSCFG]\nVERSION=2\n[RANGE]\nA=0;256;0\n");
  ASSERT_TRUE(nb.UsePort(8));
  ASSERT_EQ(nb.ConfigPortToNextParam(), 1);
  ASSERT_TRUE(nb.Describe(dir.dir(), 3, 0));  // the open clears the description
  // Counts the purges in the journal; ++at steps past each match so that the next search does not
  // find it again.
  auto purges = [&] {
    const std::string j = ctl.Journal();
    size_t n = 0;
    for (size_t at = 0; (at = j.find("PurgePort", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  const size_t before = purges();
  std::thread unit([&] {
    // The unit's frame comes after the cycle's purge, as a broadcast would.
    if (linerig::Eventually([&] { return purges() > before; })) Feed(8, Frame(3, {}, 256));
  });
  EXPECT_EQ(nb.ReadFromNB(), 1);
  // The thread uses locals by reference and the control object, so it has to end before the test
  // goes on.
  unit.join();
  ASSERT_EQ(nb.ConfigPortToNextParam(), 1);
  // This is the second open, so the setting with 60 applies: 46080 + 480 = 46560 ms, against 5880
  // ms for a 30-byte frame.
  EXPECT_EQ(nb.ListenTimeout(), 256u * 60 * 3 + 240 * 2);
}

}  // namespace
