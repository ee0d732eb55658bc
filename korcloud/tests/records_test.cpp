// The cloud records and their JSON text.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>

#include "computer.h"
#include "devstatus.h"
#include "jsonwriter.h"

namespace {

// Builds the cloud records in memory and checks their JSON form in two ways. Where indentation and
// number format matter, the record goes through this helper and is compared as text; where key
// sets and flag values matter, the QJsonObject is examined directly.
std::string Text(const QJsonObject& o) { return KorJson::toIndentedText(o).toStdString(); }

TEST(DeviceStatus, NewRecordIsWrittenWithItsConstructionValues) {
  // The first check below uses rfind with position 0, which can match only at the beginning, so it
  // is a prefix test.
  const std::string text = Text(DeviceStatus().toJson());
  // Members in key order, nested objects indented one more level.
  EXPECT_EQ(text.rfind("{\n    \"caps\": {\n        \"hasCBattery\": 0,\n", 0), 0u);
  EXPECT_NE(text.find("    \"failures\": {\n        \"abnormalVBattery\": 0,"), std::string::npos);
  EXPECT_NE(text.find("    \"fullDischargeRequired\": -1,\n"), std::string::npos);
  // A new counter has cause 0; the -1 for no countdown appears only after a translation.
  EXPECT_NE(text.find("    \"regressiveCounter\": {\n        \"active\": 0,\n        \"cause\": 0,\n"
                      "        \"value\": 0\n    },\n"),
            std::string::npos);
  EXPECT_NE(text.find("        \"family\": -1,\n"), std::string::npos);
  EXPECT_NE(text.find("        \"model\": -1,\n"), std::string::npos);
  // version is the last key of vars, and vars the last of the record, so this piece runs through
  // to the closing braces.
  EXPECT_NE(text.find("        \"version\": \"\"\n    }\n}\n"), std::string::npos);
  EXPECT_EQ(text.find("samp"), std::string::npos) << "empty sample vectors are left out";
}

TEST(DeviceStatus, MembersAreWrittenInKeyOrder) {
  const QJsonObject json = DeviceStatus().toJson();
  // QJsonObject keeps its keys sorted, so this order does not depend on the order in which toJson
  // inserts them.
  EXPECT_EQ(json.keys(), (QStringList{"caps", "failures", "fullDischargeRequired",
                                      "regressiveCounter", "status", "vars"}));
  // The sizes catch a flag that was added or dropped, and also two flags written under one key,
  // which would leave the object one member short.
  EXPECT_EQ(json.value("caps").toObject().size(), 29);
  EXPECT_EQ(json.value("failures").toObject().size(), 12);
  EXPECT_EQ(json.value("status").toObject().size(), 24);
  const QStringList caps = json.value("caps").toObject().keys();
  // Sorting goes by character code: "hasFOutput" comes before "hasFamily" because a capital O
  // precedes a small a.
  EXPECT_EQ(caps.mid(0, 5), (QStringList{"hasCBattery", "hasChangeAutonomy", "hasFOutput",
                                         "hasFamily", "hasICBattery"}));
  EXPECT_EQ(json.value("status").toObject().keys().last(), "syncInput");
}

TEST(Variables, FloatsAndSamplesAreWrittenAsShortNumbers) {
  Variables vars;
  // Widened to double this is about 127.300003; six significant digits bring it back to 127.3.
  vars.setVInput(127.3f);
  vars.setPOutput(1234567.0f);
  vars.setSampVOutput({1, 128, 255});
  const std::string text = Text(vars.toJson());
  EXPECT_NE(text.find("\"vInput\": 127.3,"), std::string::npos);
  EXPECT_NE(text.find("\"pOutput\": 1.23457e+06,"), std::string::npos);
  EXPECT_NE(text.find("\"sampVOutput\": [\n        1,\n        128,\n        255\n    ],"),
            std::string::npos);
  // A sample vector that was not set is left out, not written as an empty array.
  EXPECT_EQ(text.find("sampVInput"), std::string::npos);
}

TEST(FlagRecords, AllAndClearSetEveryFlag) {
  Capabilities caps;
  caps.all();
  // Going through toJson covers every written flag, so one forgotten in all() or clear() is found
  // without calling each getter.
  for (const QJsonValue v : caps.toJson()) EXPECT_EQ(v.toInt(), 1);
  EXPECT_EQ(caps.getHasIcBattery(), 1);
  caps.clear();
  for (const QJsonValue v : caps.toJson()) EXPECT_EQ(v.toInt(), 0);
  Status status;
  status.all();
  EXPECT_EQ(status.getNoCalibrated(), 1);
  Failures failures;
  failures.setTiristor(1);
  EXPECT_EQ(failures.toJson().value("tiristor").toInt(), 1);
}

TEST(Computer, RecordHasItsFourStrings) {
  Computer c;
  c.setOs("Linux");
  c.setVer("6.3");
  EXPECT_EQ(c.toJson().keys(), (QStringList{"id", "name", "os", "ver"}));
  c.clear();
  EXPECT_TRUE(c.getOs().isEmpty());
}

}  // namespace
