// Translation of the client library's snapshot into the cloud records.
#include "kor6trans.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// A snapshot as PWRSrvGetState fills it.
struct Snapshot {
  // The flag groups are held as raw bytes, so a test can set a bit by its position without naming
  // the library's field for it.
  uint8_t caps[4] = {};
  uint8_t fail[2] = {};
  uint8_t state[4] = {};
  nb_variaveis vars{};
  // With -1 no countdown is running: the record then gets active 0 and cause -1.
  int32_t timerId = -1;
  uint32_t timerMs = 0;
  char full = 0;

  // Works on a copy of the given record and returns it, so a test can feed an earlier result back
  // in, as SamplesAreReplacedByEachSnapshot does.
  DeviceStatus translate(DeviceStatus device = DeviceStatus()) const {
    nb_capabilities c;
    nb_falha_flags f;
    nb_estado_flags s;
    // memcpy gives the bytes the library's struct types without breaking the aliasing rules. The
    // sizes 4, 2 and 4 must stay equal to those of the arrays above.
    std::memcpy(&c, caps, 4);
    std::memcpy(&f, fail, 2);
    std::memcpy(&s, state, 4);
    Kor6Translator::translate(device, &c, &f, &s, &vars, &timerId, &timerMs, &full);
    return device;
  }
};

// The client library's snapshot of a server that is not connected.
Snapshot Disconnected() {
  Snapshot s;
  std::memset(s.caps, 0xFF, 4);
  // noCalibrated is the inverse of this bit, so leaving it clear would report the server as
  // uncalibrated.
  s.state[2] = 0x02;  // calibrated
  s.vars.model = -1;
  s.vars.shutdownTimer = s.vars.powerOnTimer = s.vars.powerOffTimer = -1;
  std::strcpy(s.vars.name, "AUTO");
  return s;
}

// The three keys picked out in the loop depend on the family number, which Snapshot leaves at 0.
// Setting all 32 capability bits must turn on the other keys and not these.
TEST(Kor6Translator, AllCapabilityBitsWithFamilyZeroLeaveTheFamilyFlagsClear) {
  Snapshot s;
  std::memset(s.caps, 0xFF, 4);
  const QJsonObject caps = s.translate().getCaps().toJson();
  for (auto it = caps.begin(); it != caps.end(); ++it) {
    const bool familyDerived = it.key() == "hasNominalFOutput" ||
                               it.key() == "hasSetDischargeBattery" ||
                               it.key() == "hasChangeAutonomy";
    EXPECT_EQ(it.value().toInt(), familyDerived ? 0 : 1) << it.key().toStdString();
  }
}

// One bit is set per round and the whole caps object is checked, so a bit that reaches a wrong key
// or a second key fails just like one that is lost.
TEST(Kor6Translator, EachCapabilityComesFromItsOwnBit) {
  struct Case {
    int byte, bit;
    const char* key;
  } cases[] = {
      {0, 0, "hasFamily"},        {0, 7, "hasVBattery"},       {1, 0, "hasTemperature"},
      {1, 1, "hasCBattery"},      {1, 3, "hasICBattery"},      {1, 7, "hasNominalVBattery"},
      {2, 0, "hasNominalVInput"}, {2, 1, "hasNominalPOutput"}, {2, 2, "hasNominalVOutput"},
      {2, 3, "hasManualShutdown"}, {2, 4, "hasProgPowerOff"},  {2, 5, "hasProgPowerOn"},
      {2, 6, "hasSetICBattery"},  {2, 7, "hasSampVInput"},     {3, 0, "hasSampVOutput"},
      {3, 1, "hasSampIOutput"},
  };
  for (const Case& c : cases) {
    Snapshot s;
    // For the row {2, 3} this stores 0x08 in caps[2], which must give 1 for hasManualShutdown and
    // 0 for the other keys.
    s.caps[c.byte] = static_cast<uint8_t>(1u << c.bit);
    const QJsonObject caps = s.translate().getCaps().toJson();
    for (auto it = caps.begin(); it != caps.end(); ++it)
      EXPECT_EQ(it.value().toInt(), it.key() == c.key ? 1 : 0)
          << "bit " << c.byte << "." << c.bit << " key " << it.key().toStdString();
  }
}

// In these rows the three capabilities follow the family, while the frequency needs family and
// model together. Family 3 gives 50 for models 8 and 15 but 60 for their outer neighbours 7 and
// 16, and model 8 under family 4 stays at 60.
TEST(Kor6Translator, FamilyDerivedCapabilitiesAndNominalFrequency) {
  struct Case {
    int16_t family, model;
    int nominalF, discharge, autonomy;
    float frequency;
  } cases[] = {
      {13, 0, 1, 1, 1, 60}, {3, 8, 1, 0, 0, 50},  {3, 15, 1, 0, 0, 50}, {3, 7, 1, 0, 0, 60},
      {3, 16, 1, 0, 0, 60}, {4, 8, 1, 1, 0, 60},  {10, 1, 1, 1, 1, 60}, {-1, 0, 0, 0, 0, 60},
      {16, 0, 1, 0, 0, 60}, {0, 0, 0, 0, 0, 60},  {1, 0, 1, 1, 0, 60},  {6, 0, 1, 0, 0, 60},
  };
  for (const Case& c : cases) {
    Snapshot s;
    s.vars.family = c.family;
    s.vars.model = c.model;
    const DeviceStatus d = s.translate();
    EXPECT_EQ(d.getCaps().getHasNominalFOutput(), c.nominalF) << c.family;
    EXPECT_EQ(d.getCaps().getHasSetDischargeBattery(), c.discharge) << c.family;
    EXPECT_EQ(d.getCaps().getHasChangeAutonomy(), c.autonomy) << c.family;
    EXPECT_EQ(d.getVars().getNominalFOutput(), c.frequency) << c.family << "/" << c.model;
  }
}

TEST(Kor6Translator, FailuresAndStatusComeFromTheirBits) {
  Snapshot s;
  // This state byte carries a failure bit next to the calibrated bit, so the failures record draws
  // on both the state and the fail bytes.
  s.state[2] = 0x08 | 0x02;  // fan failure, calibrated
  s.fail[0] = 0x08;          // overload
  s.fail[1] = 0x04;          // thyristor
  s.state[0] = 0x01 | 0x02;  // communicating, on battery
  s.state[3] = 0x01;         // less battery
  const DeviceStatus d = s.translate();
  EXPECT_EQ(d.getFailures().getFan(), 1);
  EXPECT_EQ(d.getFailures().getOverLoad(), 1);
  EXPECT_EQ(d.getFailures().getTiristor(), 1);
  EXPECT_EQ(d.getFailures().getOverTemp(), 0);
  EXPECT_EQ(d.getStatus().getConnected(), 1);
  EXPECT_EQ(d.getStatus().getOpBattery(), 1);
  EXPECT_EQ(d.getStatus().getLessBattery(), 1);
  EXPECT_EQ(d.getStatus().getNoCalibrated(), 0);
  // All state bytes are zero here, so the calibrated bit is clear and noCalibrated must come out
  // as 1.
  Snapshot uncalibrated;
  EXPECT_EQ(uncalibrated.translate().getStatus().getNoCalibrated(), 1);
}

TEST(Kor6Translator, CountdownAndFullDischarge) {
  Snapshot none;
  RegressiveCounter r = none.translate().getRegressiveCounter();
  EXPECT_EQ(r.getActive(), 0);
  EXPECT_EQ(r.getCause(), -1);
  EXPECT_EQ(r.getValue(), 0);
  Snapshot running;
  running.timerId = 1;
  running.timerMs = 300000;
  // Any value would do that is neither 0 nor 1: the record reduces the byte to a flag, so 5 is
  // reported as 1.
  running.full = 5;
  const DeviceStatus d = running.translate();
  EXPECT_EQ(d.getRegressiveCounter().getActive(), 1);
  EXPECT_EQ(d.getRegressiveCounter().getCause(), 1);
  EXPECT_EQ(d.getRegressiveCounter().getValue(), 300000);
  EXPECT_EQ(d.getFullDischargeRequired(), 1);
  EXPECT_EQ(none.translate().getFullDischargeRequired(), 0);
}

// The digits are counted across the decimal point and trailing zeros are kept. 10 uses up both
// digits before the point and leaves it bare, as "10.", while 2 becomes "2.0".
TEST(Kor6Translator, VersionIsWrittenWithTwoSignificantDigits) {
  struct Case {
    float version;
    const char* text;
  } cases[] = {{1.5f, "1.5"}, {2.0f, "2.0"}, {10.0f, "10."}, {0.0f, "0.0"}};
  for (const Case& c : cases) {
    Snapshot s;
    s.vars.version = c.version;
    EXPECT_EQ(s.translate().getVars().getVersion().toStdString(), c.text);
  }
}

TEST(Kor6Translator, DisconnectedServerGivesTheDefaultsRecord) {
  // The capability bits are all ones, yet hasNominalFOutput is expected to be 0 because the family
  // is still 0. The nominal frequency falls back to 60 for the same snapshot.
  const DeviceStatus d = Disconnected().translate();
  EXPECT_EQ(d.getStatus().getConnected(), 0);
  EXPECT_EQ(d.getStatus().getNoCalibrated(), 0);
  EXPECT_EQ(d.getCaps().getHasFamily(), 1);
  EXPECT_EQ(d.getCaps().getHasNominalFOutput(), 0);
  EXPECT_EQ(d.getVars().getName(), "AUTO");
  EXPECT_EQ(d.getVars().getModel(), -1);
  EXPECT_EQ(d.getVars().getShutdownTimer(), -1);
  EXPECT_EQ(d.getVars().getNominalFOutput(), 60.0f);
  EXPECT_TRUE(d.getVars().getSampVInput().isEmpty());
  EXPECT_EQ(d.getRegressiveCounter().getCause(), -1);
}

TEST(Kor6Translator, SamplesAreReplacedByEachSnapshot) {
  Snapshot first;
  first.vars.sampVInput.count = 3;
  first.vars.sampVInput.samples[0] = 1;
  first.vars.sampVInput.samples[1] = 2;
  first.vars.sampVInput.samples[2] = 255;
  // The sample itself stays 0; the count alone makes the vector non-empty, so that its emptying by
  // the second snapshot can be seen.
  first.vars.sampIOutput.count = 1;
  const DeviceStatus once = first.translate();
  EXPECT_EQ(once.getVars().getSampVInput(), (QVector<float>{1, 2, 255}));

  Snapshot second;
  second.vars.sampVInput.count = 1;
  second.vars.sampVInput.samples[0] = 9;
  // Translates into the record that the first snapshot filled. Appending would give {1, 2, 255,
  // 9}, and skipping a count of 0 would leave the old output sample in place.
  const DeviceStatus twice = second.translate(once);
  EXPECT_EQ(twice.getVars().getSampVInput(), (QVector<float>{9}));
  EXPECT_TRUE(twice.getVars().getSampIOutput().isEmpty());
}

// The count is not taken on trust as a loop limit, since a bad one would lead the copy outside the
// sample block: 100000 is cut to 256 and -4 gives an empty vector.
TEST(Kor6Translator, SampleCountsOutsideTheBlockAreBounded) {
  Snapshot s;
  s.vars.sampVInput.count = 100000;
  s.vars.sampVOutput.count = -4;
  const DeviceStatus d = s.translate();
  EXPECT_EQ(d.getVars().getSampVInput().size(), 256);
  EXPECT_TRUE(d.getVars().getSampVOutput().isEmpty());
}

TEST(Kor6Translator, NullInputsLeaveTheRecordsAlone) {
  DeviceStatus d;
  Snapshot s;
  int32_t id = 1;
  uint32_t ms = 5;
  char full = 1;
  Kor6Translator::translate(d, nullptr, nullptr, nullptr, &s.vars, &id, &ms, &full);
  // The full byte is 1 and its pointer is valid, yet the field keeps its construction value of -1,
  // because the flag pointers are null.
  EXPECT_EQ(d.getFullDischargeRequired(), -1);
  Computer c;
  c.setOs("kept");
  Kor6Translator::translate(c, nullptr);
  EXPECT_EQ(c.getOs(), "kept");
  korvalent_version_info info{};
  std::strcpy(info.version, "6.3");
  std::strcpy(info.os, "Linux");
  // The id is set beforehand to show that a valid version info replaces os and ver and leaves the
  // id alone.
  c.setId("id");
  Kor6Translator::translate(c, &info);
  EXPECT_EQ(c.getVer(), "6.3");
  EXPECT_EQ(c.getOs(), "Linux");
  EXPECT_EQ(c.getId(), "id");
}

}  // namespace
