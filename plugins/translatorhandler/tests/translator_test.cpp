// The document writers of the web API: DeviceStatusJson, MonitorVersionJson,
// the log record texts, LogLinesJson and HistoryLogTsv.
#include <dlfcn.h>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QRegularExpression>
#include <QtCore/QStringList>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "korvalentprotocoltranslator.h"
#include "translator_helper.h"

namespace {

using trtest::Json;

// Compares by content only: a QJsonObject keeps its keys sorted, so two documents that differ in
// member order are equal here.
QJsonObject Parse(const std::string& text) { return Json(QByteArray::fromStdString(text)); }
// Reads the order from the text itself, since a parsed object no longer has it.
QStringList KeysInOrder(const std::string& text) { return trtest::KeysInOrder(QByteArray::fromStdString(text)); }

// Counts bits from the lowest bit of the first byte, across byte borders: bit 17 is byte 2, mask
// 0x02. It lets a test address a flag by position, whatever the bit-field member is called. There
// is no range check, so bit / 8 must stay below sizeof(Record).
template <typename Record>
void SetBit(Record* record, int bit) {
  reinterpret_cast<uint8_t*>(record)[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
}

// Builds a block in which numbers, text, samples and flags all have something to show. What is not
// assigned stays zero from the braces, which is why the expected document has empty lists for
// sampVOutput and sampIOutput.
DeviceStateBlock ConnectedBlock() {
  DeviceStateBlock b{};
  // Three bytes of 0xFF set bits 0 to 23 and the 0x03 below adds bits 24 and 25. The upper six
  // bits of the fourth byte stay clear.
  std::memset(&b.caps, 0xFF, 3);
  reinterpret_cast<uint8_t*>(&b.caps)[3] = 0x03;  // the 26 capability bits
  b.vars.family = 1;
  b.vars.model = 2;
  std::strcpy(b.vars.name, "Lumora 1200");
  // The document writes this one as quoted text, "2.5", while the measurements around it are bare
  // numbers.
  b.vars.version = 2.5f;
  b.vars.vInput = 127.5f;
  b.vars.vOutput = 120;
  b.vars.iOutput = 3.25f;
  b.vars.pOutput = 45;
  b.vars.fOutput = 60;
  b.vars.vBattery = 13.5f;
  b.vars.cBattery = 100;
  b.vars.temperature = 31;
  b.vars.icBattery = 1;
  b.vars.shutdownTimer = -1;
  b.vars.powerOnTimer = -1;
  b.vars.powerOffTimer = 30;
  b.vars.nominalVBattery = 12;
  b.vars.nominalVInput = 127;
  b.vars.nominalPOutput = 1200;
  b.vars.nominalVOutput = 120;
  b.vars.sampVInput.count = 3;
  // The samples include 128 and 255 because a reader that took them for signed bytes would print
  // negative numbers.
  b.vars.sampVInput.samples[0] = 1;
  b.vars.sampVInput.samples[1] = 128;
  b.vars.sampVInput.samples[2] = 255;
  SetBit(&b.state, 0);   // connected
  SetBit(&b.state, 1);   // on battery
  // This bit shows up inverted: with it set, the document says noCalibrated 0.
  SetBit(&b.state, 17);  // calibrated
  // The fan failure is a state bit, yet the document lists it among the failures.
  SetBit(&b.state, 19);  // fan failure
  SetBit(&b.fail, 3);    // overload
  SetBit(&b.fail, 10);   // thyristor
  b.timerId = 1;
  // One millisecond short of 300 seconds, so the expected value 299 proves that the remainder is
  // dropped and not rounded.
  b.timerMs = 299999;
  b.fullDischarge = 0;
  return b;
}

// Every key of a JSON text in the order written.
// A record whose values need each number form; no bit set.
log_struct LogRecord(int16_t event) {
  // Starts from the helper's record and overwrites the values that the expected texts name. Fields
  // not assigned here, such as shutdownTimer, keep what trtest::Record gave them.
  log_struct r = trtest::Record(event);
  log_nb_variaveis& v = r.variaveis;
  v.family = 4;
  v.model = 7;
  v.vInput = 220;
  v.vOutput = 127.5f;
  v.iOutput = 1.5f;
  // Seven digits are one more than the writers keep, so this prints as 1.23457e+06.
  v.pOutput = 1234567;
  v.fOutput = 60;
  v.vBattery = 26.25f;
  v.temperature = 40;
  v.cBattery = 80;
  v.version = 3.0f;
  v.icBattery = -2;
  v.powerOnTimer = 120;
  // Clears the whole flag set, so a test sees just the state bits it sets itself.
  r.estado = nb_estado_flags{};
  return r;
}

// Changes a copy of the flags and assigns it back whole. Earlier bits survive, so calls with 0 and
// then 17 leave both set.
void SetLogStateBit(log_struct* r, int bit) {
  nb_estado_flags state = r->estado;
  SetBit(&state, bit);
  r->estado = state;
}

}  // namespace

// Compares the complete text, so a moved, renamed or reformatted member fails even where the
// parsed content would be equal. Of the 29 capability members, 26 come from mask bits;
// hasNominalFOutput, hasSetDischargeBattery and hasChangeAutonomy have no bit and follow from
// family 1, as does the nominalFOutput of 60 that the block never sets.
TEST(DeviceStatusJson, WritesEveryMemberInTheDocumentsOrder) {
  const DeviceStateBlock block = ConnectedBlock();
  EXPECT_EQ(translateDeviceGetStatus(&block),
            "{\"id\":\"000\",\"caps\":{\"hasFamily\":1,\"hasModel\":1,\"hasVInput\":1,\"hasVOutput\":1,"
            "\"hasIOutput\":1,\"hasPOutput\":1,\"hasFOutput\":1,\"hasVBattery\":1,\"hasCBattery\":1,"
            "\"hasTemperature\":1,\"hasVersion\":1,\"hasICBattery\":1,\"hasSetICBattery\":1,"
            "\"hasShutdownTimer\":1,\"hasPowerOnTimer\":1,\"hasPowerOffTimer\":1,\"hasManualShutdown\":1,"
            "\"hasProgPowerOn\":1,\"hasProgPowerOff\":1,\"hasSampVInput\":1,\"hasSampVOutput\":1,"
            "\"hasSampIOutput\":1,\"hasNominalVInput\":1,\"hasNominalVOutput\":1,\"hasNominalPOutput\":1,"
            "\"hasNominalFOutput\":1,\"hasNominalVBattery\":1,\"hasSetDischargeBattery\":1,"
            "\"hasChangeAutonomy\":0},"
            "\"vars\":{\"family\":1,\"model\":2,\"name\":\"Lumora 1200\",\"version\":\"2.5\",\"vInput\":127.5,"
            "\"vOutput\":120,\"iOutput\":3.25,\"pOutput\":45,\"fOutput\":60,\"vBattery\":13.5,\"cBattery\":100,"
            "\"temperature\":31,\"icBattery\":1,\"shutdownTimer\":-1,\"powerOnTimer\":-1,\"powerOffTimer\":30,"
            "\"sampVInput\":[1,128,255],\"sampVOutput\":[],\"sampIOutput\":[],\"nominalVInput\":127,"
            "\"nominalVOutput\":120,\"nominalPOutput\":1200,\"nominalFOutput\":60,\"nominalVBattery\":12},"
            "\"status\":{\"connected\":1,\"opStartup\":0,\"opBattery\":1,\"opStandby\":0,\"opCheckup\":0,"
            "\"opWarning\":0,\"noVInput\":0,\"lowVInput\":0,\"highVInput\":0,\"lowFInput\":0,\"highFInput\":0,"
            "\"noSyncInput\":0,\"syncInput\":0,\"noiseInput\":0,\"highPOutput\":0,\"lowBattery\":0,"
            "\"maxBattery\":0,\"noBattery\":0,\"oldBattery\":0,\"moreBattery\":0,\"lessBattery\":0,"
            "\"shutdownTimerActive\":0,\"remoteControlActive\":0,\"noCalibrated\":0},"
            "\"failures\":{\"overTemp\":0,\"internal\":0,\"overLoad\":1,\"shortCircuit\":0,\"inverter\":0,"
            "\"fan\":1,\"tiristor\":1,\"endBattery\":0,\"lowVInput\":0,\"abnormalVOutput\":0,"
            "\"highPOutput\":0,\"abnormalVBattery\":0},"
            "\"regressiveCounter\":{\"active\":1,\"value\":299,\"cause\":1},\"fullDischargeRequired\":0}");
}

// Sets one bit at a time and compares the whole document with the all-clear one, patched at a
// single member. A bit that reaches the wrong member fails, and so does one that reaches a second
// member as well.
TEST(DeviceStatusJson, EachStateBitReachesItsOwnMember) {
  struct Case {
    int bit;
    const char* object;
    const char* key;
    int value;  // the member's value with the bit set (every other bit clear)
  };
  // Bit order and document order differ: opStartup is the second status member but bit 4, and
  // opWarning is the sixth but bit 3. Take positions from this table, not from the written text.
  const Case cases[] = {
      {0, "status", "connected", 1},      {1, "status", "opBattery", 1},
      {2, "status", "opStandby", 1},      {3, "status", "opWarning", 1},
      {4, "status", "opStartup", 1},      {5, "status", "lowFInput", 1},
      {6, "status", "highFInput", 1},     {7, "status", "noSyncInput", 1},
      {8, "status", "syncInput", 1},      {9, "status", "lowVInput", 1},
      {10, "status", "highVInput", 1},    {11, "status", "noVInput", 1},
      {12, "status", "lowBattery", 1},    {13, "status", "noiseInput", 1},
      {14, "status", "maxBattery", 1},    {15, "status", "shutdownTimerActive", 1},
      {16, "status", "remoteControlActive", 1}, {17, "status", "noCalibrated", 0},
      {18, "status", "opCheckup", 1},     {19, "failures", "fan", 1},
      {20, "status", "noBattery", 1},     {21, "status", "oldBattery", 1},
      {22, "status", "highPOutput", 1},   {23, "status", "moreBattery", 1},
      {24, "status", "lessBattery", 1},
  };
  DeviceStateBlock clear{};
  const QJsonObject base = Parse(translateDeviceGetStatus(&clear));
  // The all-clear document is not all zeros, because a device without the calibrated bit reports
  // noCalibrated 1. The case for bit 17 therefore expects 0.
  EXPECT_EQ(base["status"].toObject()["noCalibrated"].toInt(), 1);
  for (const Case& c : cases) {
    DeviceStateBlock block{};
    SetBit(&block.state, c.bit);
    QJsonObject expected = base;
    // toObject returns a copy, so the changed object has to be stored back under its key before
    // the comparison.
    QJsonObject object = expected[c.object].toObject();
    object[c.key] = c.value;
    expected[c.object] = object;
    EXPECT_EQ(Parse(translateDeviceGetStatus(&block)), expected) << "state bit " << c.bit;
  }
}

// Uses the same patched-baseline comparison as the state bits, with the array index as the bit
// number. The fan member is absent from the list because state bit 19 drives it.
TEST(DeviceStatusJson, EachFailureAndCapabilityBitReachesItsOwnMember) {
  const char* failures[] = {"overTemp", "internal", "endBattery", "overLoad", "shortCircuit", "abnormalVOutput",
                            "abnormalVBattery", "inverter", "lowVInput", "highPOutput", "tiristor"};
  // The position in this list is the bit, so a name inserted in the middle shifts all later ones.
  // For example, hasSetICBattery is bit 22 although the document writes it thirteenth.
  const char* caps[] = {"hasFamily", "hasModel", "hasVInput", "hasVOutput", "hasIOutput", "hasPOutput",
                        "hasFOutput", "hasVBattery", "hasTemperature", "hasCBattery", "hasVersion",
                        "hasICBattery", "hasShutdownTimer", "hasPowerOnTimer", "hasPowerOffTimer",
                        "hasNominalVBattery", "hasNominalVInput", "hasNominalPOutput", "hasNominalVOutput",
                        "hasManualShutdown", "hasProgPowerOff", "hasProgPowerOn", "hasSetICBattery",
                        "hasSampVInput", "hasSampVOutput", "hasSampIOutput"};
  DeviceStateBlock clear{};
  const QJsonObject base = Parse(translateDeviceGetStatus(&clear));
  // The bound must match the number of names in the list; a larger one would read past the end of
  // the array.
  for (int bit = 0; bit < 11; ++bit) {
    DeviceStateBlock block{};
    SetBit(&block.fail, bit);
    QJsonObject expected = base;
    QJsonObject object = expected["failures"].toObject();
    object[failures[bit]] = 1;
    expected["failures"] = object;
    EXPECT_EQ(Parse(translateDeviceGetStatus(&block)), expected) << "failure bit " << bit;
  }
  // The family stays 0 throughout, so the three capabilities derived from it keep their baseline
  // value and cannot blur the result.
  for (int bit = 0; bit < 26; ++bit) {
    DeviceStateBlock block{};
    SetBit(&block.caps, bit);
    QJsonObject expected = base;
    QJsonObject object = expected["caps"].toObject();
    object[caps[bit]] = 1;
    expected["caps"] = object;
    EXPECT_EQ(Parse(translateDeviceGetStatus(&block)), expected) << "capability bit " << bit;
  }
}

// Covers the values that no mask bit supplies. The capability mask stays zero in each case, so a 1
// in these members can come from the family alone.
TEST(DeviceStatusJson, DerivesFamilyCapabilitiesAndNominalFrequency) {
  struct Case {
    int16_t family;
    int16_t model;
    int nominalF;  // "hasNominalFOutput"
    int discharge;
    int autonomy;
    int frequency;
  };
  // The rows for family 3 probe both edges of its 50 Hz range: models 8 and 15 give 50, while 7
  // and 16 give 60. Model 9 under family 6 gives 60, so the model alone does not decide. Families
  // 0 and -1 get none of the three capabilities.
  const Case cases[] = {
      {0, 0, 0, 0, 0, 60},   {1, 0, 1, 1, 0, 60},   {3, 7, 1, 0, 0, 60},  {3, 8, 1, 0, 0, 50},
      {3, 15, 1, 0, 0, 50},  {3, 16, 1, 0, 0, 60},  {3, 9, 1, 0, 0, 50},  {6, 9, 1, 0, 0, 60},
      {10, 0, 1, 1, 1, 60},  {13, 0, 1, 1, 1, 60},  {11, 0, 1, 0, 0, 60}, {15, 0, 1, 1, 0, 60},
      {16, 0, 1, 0, 0, 60},  {-1, -1, 0, 0, 0, 60},
  };
  for (const Case& c : cases) {
    DeviceStateBlock block{};
    block.vars.family = c.family;
    block.vars.model = c.model;
    const QJsonObject doc = Parse(translateDeviceGetStatus(&block));
    const QJsonObject caps = doc["caps"].toObject();
    EXPECT_EQ(caps["hasNominalFOutput"].toInt(), c.nominalF) << c.family;
    EXPECT_EQ(caps["hasSetDischargeBattery"].toInt(), c.discharge) << c.family;
    EXPECT_EQ(caps["hasChangeAutonomy"].toInt(), c.autonomy) << c.family;
    EXPECT_EQ(doc["vars"].toObject()["nominalFOutput"].toInt(), c.frequency) << c.family << "/" << c.model;
  }
}

// A timer id of -1 makes the counter inactive, but its value is still written: 4294967295 ms
// divided by 1000 is 4294967. Signed arithmetic on 32 bits would show a different number.
TEST(DeviceStatusJson, CountsDownInWholeSecondsAndShowsNoTimerAsInactive) {
  DeviceStateBlock block{};
  block.timerId = -1;
  block.timerMs = 0xFFFFFFFFu;
  block.fullDischarge = 1;
  const std::string text = translateDeviceGetStatus(&block);
  EXPECT_NE(text.find("\"regressiveCounter\":{\"active\":0,\"value\":4294967,\"cause\":-1}"), std::string::npos)
      << text;
  // The expected ending is 27 characters long, closing brace included, which also proves that
  // nothing is written after this member.
  EXPECT_EQ(text.substr(text.size() - 27), ",\"fullDischargeRequired\":1}");
  // Id 0 is a running timer, not an absent one, and 1999 ms counts as 1 second because the
  // division rounds down.
  block.timerId = 0;
  block.timerMs = 1999;
  EXPECT_NE(translateDeviceGetStatus(&block).find("{\"active\":1,\"value\":1,\"cause\":0}"), std::string::npos);
}

// Checks that quotes, a backslash, a tab and a brace in the name come back unchanged after
// parsing.
TEST(DeviceStatusJson, ModelNamesThatLookLikeJsonStayText) {
  DeviceStateBlock block = ConnectedBlock();
  const char name[] = "A\"B',}\\C\tD";
  // The copy includes the terminating NUL. Without it the last "0" of "Lumora 1200" would remain
  // at the end of the name.
  std::memcpy(block.vars.name, name, sizeof name);
  const QJsonObject doc = Parse(translateDeviceGetStatus(&block));
  EXPECT_EQ(doc["vars"].toObject()["name"].toString(), QString::fromLatin1(name));
  const DeviceStateBlock plain = ConnectedBlock();
  // Equal key lists show that the name neither added a member nor ended one early.
  EXPECT_EQ(KeysInOrder(translateDeviceGetStatus(&plain)), KeysInOrder(translateDeviceGetStatus(&block)));

  // A name of 30 characters without its NUL is cut at the record's end.
  std::memset(block.vars.name, 'x', sizeof block.vars.name);
  // The array is filled to its last byte, so the writer has to take the length from the field and
  // not search for a NUL beyond it.
  EXPECT_EQ(Parse(translateDeviceGetStatus(&block))["vars"].toObject()["name"].toString(), QString(30, 'x'));
}

// The count in the block is not trusted: 100000 is limited to the 256 entries that exist, and a
// negative count gives an empty list.
TEST(DeviceStatusJson, SampleCountsBeyondTheArrayStopAtItsEnd) {
  DeviceStateBlock block{};
  block.vars.sampIOutput.count = 100000;
  block.vars.sampVOutput.count = -4;
  const QJsonObject vars = Parse(translateDeviceGetStatus(&block))["vars"].toObject();
  EXPECT_EQ(vars["sampIOutput"].toArray().size(), 256);
  EXPECT_EQ(vars["sampVOutput"].toArray().size(), 0);
}

// Keeps the translator's built-in masks equal to those of the configuration library, by asking the
// staged library for each family. A change on one side alone fails here.
TEST(CapabilityDefaults, AreTheConfigurationLibrarysMasks) {
  void* korcfg = dlopen(KOR_STAGE_DIR "/korcfg.so", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(korcfg, nullptr) << dlerror();
  // dlsym returns an untyped address, so the compiler cannot check this signature. It has to be
  // kept equal to the library's own by hand.
  auto get = reinterpret_cast<int (*)(int, uint32_t*)>(dlsym(korcfg, "GetUPSCapabilities"));
  ASSERT_NE(get, nullptr);
  for (int family = 0; family <= 17; ++family) {
    uint32_t mask = 0;
    ASSERT_EQ(get(family, &mask), 1);
    EXPECT_EQ(DefaultCapabilities(family), mask) << "family " << family;
  }
  // An unknown family of -1 gets the full mask, unlike family 0, whose mask has just bits 14, 19
  // and 20 set.
  EXPECT_EQ(DefaultCapabilities(-1), NB_CAPABILITIES_ALL);
  EXPECT_EQ(DefaultCapabilities(0), 0x0184000u);
  // Unloading comes last because get points into the library.
  dlclose(korcfg);
}

// The first two members come from the record, while apiVersion is fixed by the writer and has no
// field in it.
TEST(MonitorVersionJson, HoldsTheServersTextsAndTheApiVersion) {
  korvalent_version_info info{};
  std::strcpy(info.version, "6.3");
  std::strcpy(info.os, "Linux 6.1.0 x86_64");
  EXPECT_EQ(translateGetVersion(&info), "{\"monVersion\":\"6.3\",\"osVersion\":\"Linux 6.1.0 x86_64\",\"apiVersion\":\"1.0\"}");

  // A remote server's text can neither break the document nor add members to it.
  std::strcpy(info.os, "x\",\"apiVersion\":\"9'");
  const QJsonObject doc = Parse(translateGetVersion(&info));
  // This value check is what catches a duplicate key. A parsed object holds each key once, so the
  // size below would be 3 even with a second apiVersion in the text.
  EXPECT_EQ(doc["apiVersion"].toString(), "1.0");
  EXPECT_EQ(doc["osVersion"].toString(), QString::fromLatin1(info.os));
  EXPECT_EQ(doc.size(), 3);
}

// The text has no outer braces, so that LogLinesJson can put it behind the date and event of an
// item. Unlike the device status, nominalFOutput is written as 0 here and not derived from the
// family.
TEST(LogRecordTexts, MembersTextOfARecord) {
  log_struct record = LogRecord(10);
  nb_falha_flags fail{};
  // Sits apart from the status member of the same name, which is state bit 9 and stays 0 in the
  // expected text.
  SetBit(&fail, 8);  // lowVInput among the failures
  record.falha = fail;
  SetLogStateBit(&record, 0);
  SetLogStateBit(&record, 17);
  EXPECT_EQ(translateLog(&record),
            "\"vars\":{\"family\":4,\"model\":7,\"name\":\"\",\"version\":\"3\",\"vInput\":220,\"vOutput\":127.5,"
            "\"iOutput\":1.5,\"pOutput\":1.23457e+06,\"fOutput\":60,\"vBattery\":26.25,\"cBattery\":80,"
            "\"temperature\":40,\"icBattery\":-2,\"shutdownTimer\":-1,\"powerOnTimer\":120,\"powerOffTimer\":-1,"
            "\"sampVInput\":[],\"sampVOutput\":[],\"sampIOutput\":[],\"nominalVInput\":0,\"nominalVOutput\":0,"
            "\"nominalPOutput\":0,\"nominalFOutput\":0,\"nominalVBattery\":0},"
            "\"status\":{\"connected\":1,\"opStartup\":0,\"opBattery\":0,\"opStandby\":0,\"opCheckup\":0,"
            "\"opWarning\":0,\"noVInput\":0,\"lowVInput\":0,\"highVInput\":0,\"lowFInput\":0,\"highFInput\":0,"
            "\"noSyncInput\":0,\"syncInput\":0,\"noiseInput\":0,\"highPOutput\":0,\"lowBattery\":0,"
            "\"maxBattery\":0,\"noBattery\":0,\"oldBattery\":0,\"moreBattery\":0,\"lessBattery\":0,"
            "\"shutdownTimerActive\":0,\"remoteControlActive\":0,\"noCalibrated\":0},"
            "\"failures\":{\"overTemp\":0,\"internal\":0,\"overLoad\":0,\"shortCircuit\":0,\"inverter\":0,"
            "\"fan\":0,\"tiristor\":0,\"endBattery\":0,\"lowVInput\":1,\"abnormalVOutput\":0,"
            "\"highPOutput\":0,\"abnormalVBattery\":0}");
}

// Numbers keep at most six significant digits and lose trailing zeros. NaN and infinity become 0,
// because JSON has no form for them and the document would no longer parse.
TEST(LogRecordTexts, NumberForms) {
  struct Case {
    double value;
    const char* text;
  };
  // The pairs mark where the exponent form starts: 999999 is still plain but 1234567 is not, and
  // 0.0001 is plain but 0.00001 becomes 1e-05. The float 0.1f is slightly more than 0.1 as a
  // double, which six digits hide.
  const Case cases[] = {
      {220, "220"},         {127.5, "127.5"},     {1234567, "1.23457e+06"}, {0.0001, "0.0001"},
      {0.00001, "1e-05"},   {-3.25, "-3.25"},     {double(0.1f), "0.1"},    {999999, "999999"},
      {std::numeric_limits<double>::quiet_NaN(), "0"}, {std::numeric_limits<double>::infinity(), "0"},
  };
  for (const Case& c : cases) EXPECT_EQ(NumberText(c.value), c.text) << c.value;
}

// The full form has 15 values, 24 status flags and 12 failures, 51 columns in all. The brief form
// keeps 8 values, 14 status flags and 8 failures, 30 columns in all.
TEST(LogRecordTexts, PlainLinesInFullAndBriefForm) {
  log_struct record = LogRecord(1);
  const std::string full = translateLogPlain(&record, false);
  const QStringList columns = QString::fromStdString(full).split('\t');
  ASSERT_EQ(columns.size(), 51) << full;
  EXPECT_EQ(columns.mid(0, 15).join(','), "4,7,3,220,127.5,1.5,1.23457e+06,60,26.25,80,40,-2,-1,120,-1");
  // Every bit clear: only column 39 (noCalibrated) shows 1.
  for (int column = 16; column <= 51; ++column) {
    EXPECT_EQ(columns[column - 1], column == 39 ? "1" : "0") << "column " << column;
  }
  // The line feed is left to the caller; HistoryLogTsv adds its own after each row.
  EXPECT_EQ(full.find('\n'), std::string::npos);

  SetLogStateBit(&record, 12);  // lowBattery: in the brief form
  SetLogStateBit(&record, 22);  // highPOutput: not in it
  nb_falha_flags fail{};
  SetBit(&fail, 6);  // abnormalVBattery: the brief form's last column
  record.falha = fail;
  const QStringList brief = QString::fromStdString(translateLogPlain(&record, true)).split('\t');
  ASSERT_EQ(brief.size(), 30);
  // lowBattery is the twelfth flag after the 8 values and so fills column 20. highPOutput is set
  // too but has no column, so no further 1 appears for it.
  EXPECT_EQ(brief.join(','),
            "220,127.5,1.5,1.23457e+06,60,26.25,80,40,0,0,0,0,0,0,0,0,0,0,0,1,0,0,0,0,0,0,0,0,0,1");
}

// Dates go in as seconds and come out as milliseconds. The text is compared exactly, so the spaces
// after "lines": and before "event" belong to the format.
TEST(LogLinesJson, ItemsInLogOrderWithMillisecondDates) {
  LogLinesJson empty;
  EXPECT_EQ(empty.text(), "{\"lines\": []}");

  LogLinesJson json;
  const log_struct first = LogRecord(-1);
  const log_struct second = LogRecord(36);
  json.add(1700000000, first);
  json.add(1700000060, second);
  const std::string text = json.text();
  // Relies on translateLog for the middle of each item, whose own text is checked by
  // MembersTextOfARecord.
  EXPECT_EQ(text, "{\"lines\": [{\"datetime\":1700000000000, \"event\":-1, " + translateLog(&first) +
                      "},{\"datetime\":1700000060000, \"event\":36, " + translateLog(&second) + "}]}");
  const QJsonArray lines = Parse(text)["lines"].toArray();
  ASSERT_EQ(lines.size(), 2);
  // Read as a double because the millisecond date does not fit the int that toInt returns. A
  // double holds it exactly.
  EXPECT_EQ(lines[0].toObject()["datetime"].toDouble(), 1700000000000.0);
  EXPECT_EQ(lines[1].toObject()["event"].toInt(), 36);
}

// The header names 32 columns: date, event and the 30 of the brief plain line, in the same order.
// A column added to the brief form needs its name here too.
TEST(HistoryLogTsv, HeaderThenOneRowPerRecord) {
  const std::string header =
      "#DATETIME\tEVENT\tVARS_VINPUT\tVARS_VOUTPUT\tVARS_IOUTPUT\tVARS_POUTPUT\tVARS_FOUTPUT\tVARS_VBATTERY\t"
      "VARS_CBATTERY\tVARS_TEMPERATURE\tSTATUS_CONNECTED\tSTATUS_OPBATTERY\tSTATUS_OPSTANDBY\tSTATUS_NOVINPUT\t"
      "STATUS_LOWVINPUT\tSTATUS_HIGHVINPUT\tSTATUS_LOWFINPUT\tSTATUS_HIGHFINPUT\tSTATUS_NOSYNCINPUT\t"
      "STATUS_SYNCINPUT\tSTATUS_NOISEINPUT\tSTATUS_LOWBATTERY\tSTATUS_SHUTDOWNTIMERACTIVE\t"
      "STATUS_REMOTECONTROLACTIVE\tFAILURES_OVERTEMP\tFAILURES_INTERNAL\tFAILURES_OVERLOAD\t"
      "FAILURES_SHORTCIRCUIT\tFAILURES_INVERTER\tFAILURES_ENDBATTERY\tFAILURES_ABNORMALVOUTPUT\t"
      "FAILURES_ABNORMALVBATTERY\n";
  HistoryLogTsv tsv;
  // A log without records still has its header line, and reading the text does not close the
  // document: a row can be added afterwards.
  EXPECT_EQ(tsv.text(), header);
  const log_struct record = LogRecord(12);
  tsv.add(2000000000, record);
  EXPECT_EQ(tsv.text(), header + "2000000000000\t12\t" + translateLogPlain(&record, true) + "\n");
}
