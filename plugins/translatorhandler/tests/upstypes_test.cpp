// The UPS type catalogue route through the plug-in loader against a
// temporary installation: the type list with its stand-in lines, the family
// filter, the settings each family file offers and the ports.
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "translator_helper.h"

using namespace trtest;

namespace {

// Gives each test a started plug-in on a small installation of known files. Tests ask the
// catalogue route through Types or Get and compare the parsed answer with what those files hold.
class UpsTypes : public PluginTest {
 protected:
  // The files and the device variable are set up before Start, so the plug-in never runs on a
  // half-filled installation.
  void SetUp() override {
    PluginTest::SetUp();
    // Families 2, 5, 7, 8, 9 and 11 have no type of their own.
    WriteFile(inst_.path("upstype.cfg"),
          "; types\n[UPSTYPE]\n0 = Auto;probeups;korcfg01;korcli01;-1\n1 = Pavlet;pavletdrv;korcfg01;korcli01;0\n"
          "2 = Name;drv;cfgprog;cliprog;3\n3 = Lumora;lumoradrv;korcfg01;korcli01;1\n4 = L4;lumoradrv;c;k;4\n"
          "5 = L5;lumoradrv;c;k;6\n6 = O;orvodrv;c;k;10\n7 = V;veskdrv;c;k;12\n8 = O2;orvodrv;c;k;13\n"
          "9 = V2;veskdrv;c;k;14\n10 = L6;lumoradrv;c;k;15\nshort = x;y\n");
    ASSERT_TRUE(QDir().mkpath(inst_.path("default")));
    // SENSLOW under INIT must be ignored. Within CONST, SENSLOW equals SENSNORMAL and SENSHI
    // equals SENSVLOW, which exercises the dropping of equal settings.
    WriteFile(inst_.path("default/upscfg01.cfg"),
          "[INIT]\nSENSLOW = 1\n[CONST]\nCARGABATHI = 1\nSENSNORMAL = 10\nSENSLOW = 10\nSENSVLOW = 8\n"
          "SENSHI = 8\nSENSVHI = 12\n");
    WriteFile(inst_.path("default/upscfg04.cfg"), "[CONST]\nCARGABATLO = 0\nSENSNORMAL = 1\n");
    // A value of "-" counts as not set, so this file offers no SENSLOW.
    WriteFile(inst_.path("default/_upscfg04.cfgx"), "[CONST]\nCARGABATHI = 1\nSENSLOW = -\n");
    WriteFile(inst_.path("default/upscfg03.cfg"), "[CONST]\nSENSLOW = 1\nSENSHI = 2\n");
    // Serial devices that do not answer the modem-status query.
    ::setenv("KOR_RS232_DEVICE", QFile::encodeName(inst_.path("tty%d")).constData(), 1);
    // This path exists and can be opened, but a plain file refuses the modem-status query, so the
    // port has to be left out.
    WriteFile(inst_.path("tty0"), "not a terminal");
    ASSERT_NO_FATAL_FAILURE(Start());
  }
  void TearDown() override {
    // The variable belongs to the whole process and would otherwise reach later tests.
    PluginTest::TearDown();
    ::unsetenv("KOR_RS232_DEVICE");
  }
  QJsonArray Types(const QByteArray& query = QByteArray()) {
    const Reply reply = Get("/mon/1.0/config/mon" + query);
    EXPECT_EQ(reply.status, 0) << query.toStdString();
    return Json(reply.body)["types"].toArray();
  }
  static QStringList Ids(const QJsonArray& settings) {
    QStringList ids;
    for (const QJsonValue& s : settings) ids << s.toObject()["id"].toString();
    return ids;
  }
  // Fetches the list anew and takes the first match. It reports a missing family with ADD_FAILURE
  // and an empty object, since the fatal ASSERT macros cannot be used in a function that returns a
  // value.
  QJsonObject TypeOfFamily(int family) {
    for (const QJsonValue& t : Types()) {
      if (t.toObject()["family"].toInt() == family) return t.toObject();
    }
    ADD_FAILURE() << "no type of family " << family;
    return QJsonObject();
  }
};

}  // namespace

TEST_F(UpsTypes, ListsEveryTypeThenStandInsForFamiliesWithoutOne) {
  const QJsonArray types = Types();
  ASSERT_EQ(types.size(), 16);
  struct Stand {
    int id, family;
  };
  const Stand stands[] = {{3, 2}, {4, 5}, {3, 7}, {3, 8}, {3, 9}};
  for (int i = 0; i < 5; ++i) {
    const QJsonObject t = types[11 + i].toObject();
    EXPECT_EQ(t["id"].toInt(), stands[i].id) << i;
    EXPECT_EQ(t["family"].toInt(), stands[i].family) << i;
  }
  const Reply reply = Get("/mon/1.0/config/mon");
  // The family of this first type is -1, which has no description file, so all settings are
  // offered.
  EXPECT_TRUE(reply.body.startsWith(
      "{\"types\":[{\"id\":0,\"name\":\"Auto\",\"libname\":\"probeups\",\"family\":-1,\"korconfig\":\"korcfg01\","
      "\"korclient\":\"korcli01\",\"bcharge\":[{\"id\":\"CARGABATLO\",\"name\":\"-\"},{\"id\":\"CARGABATHI\","
      "\"name\":\"-\"}],\"linesens\":[{\"id\":\"SENSVLOW\",\"name\":\"-\"},{\"id\":\"SENSLOW\",\"name\":\"-\"},"
      "{\"id\":\"SENSNORMAL\",\"name\":\"-\"},{\"id\":\"SENSHI\",\"name\":\"-\"},{\"id\":\"SENSVHI\",\"name\":\"-\"}]},"))
      << reply.body.toStdString();
}

// The filter compares text, not numbers: "03" does not match 3, and "3&x=1" is taken as one value.
// An empty value lists everything. The encoded case decodes to {"family": "3"}, which the route
// reduces to family=3.
TEST_F(UpsTypes, FamilyQueryFiltersOnTheExactText) {
  struct Case {
    QByteArray query;
    int count;
  };
  const Case cases[] = {
      {"?family=3", 1},
      {"?family=03", 0},
      {"?family=", 16},
      {"?%7B%22family%22:%20%223%22%7D", 1},
      {"?family=3&x=1", 0},
      {"?family=42", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(Types(c.query).size(), c.count) << c.query.toStdString();
  EXPECT_EQ(Types("?family=3")[0].toObject()["id"].toInt(), 2);
  const Reply refused = Get("/mon/1.0/config/mon?type=1");
  EXPECT_EQ(refused.status, 400);
  EXPECT_FALSE(refused.hasBody);
  // The filter applies to the types alone; the USB port is listed even when no type matches.
  EXPECT_EQ(Json(Get("/mon/1.0/config/mon?family=42").body)["ports"].toArray().size(), 1);
}

TEST_F(UpsTypes, SettingsComeFromTheFamilyFile) {
  const QJsonObject one = TypeOfFamily(1);
  // CARGABATLO is missing from the file of family 1, so just the other charge setting is offered.
  EXPECT_EQ(Ids(one["bcharge"].toArray()), QStringList{"CARGABATHI"});
  EXPECT_EQ(Ids(one["linesens"].toArray()), QStringList({"SENSVLOW", "SENSNORMAL", "SENSVHI"}));
  // The disabled copy wins over the active file.
  const QJsonObject four = TypeOfFamily(4);
  EXPECT_EQ(Ids(four["bcharge"].toArray()), QStringList{"CARGABATHI"});
  EXPECT_EQ(Ids(four["linesens"].toArray()), QStringList());
  // Without SENSNORMAL no sensitivity is offered.
  EXPECT_EQ(Ids(TypeOfFamily(3)["linesens"].toArray()), QStringList());
  // Without any file, everything.
  EXPECT_EQ(Ids(TypeOfFamily(12)["bcharge"].toArray()), QStringList({"CARGABATLO", "CARGABATHI"}));
}

TEST_F(UpsTypes, PortsHoldUsbAndOnlySerialDevicesThatAnswer) {
  const QJsonArray ports = Json(Get("/mon/1.0/config/mon").body)["ports"].toArray();
  ASSERT_EQ(ports.size(), 1);
  // The USB entry is fixed and is there without a device being looked for.
  EXPECT_EQ(ports[0].toObject(),
            QJsonObject({{"type", "usb"}, {"devname", ""}, {"libname", "hidlink"}, {"number", 0}}));
}

TEST_F(UpsTypes, TheShippedListServesEveryFamilyByTheTypeOfItsLine) {
  // Families 2, 5, 7, 8 and 9 have no row of their own: they are served by the
  // type of their line, as settings files store it.
  ASSERT_TRUE(QFile::remove(inst_.path("upstype.cfg")));
  // The old file has to go first because QFile::copy does not overwrite. The running plug-in sees
  // the new list, as the route reads the file on each request.
  ASSERT_TRUE(QFile::copy(KOR_STAGE_DIR "/upstype.cfg", inst_.path("upstype.cfg")));
  const std::map<int, int> typeOfFamily = {{-1, 0}, {0, 1},  {1, 3},  {2, 3},  {3, 2},  {4, 4},  {5, 4},  {6, 5},
                                           {7, 3},  {8, 3},  {9, 3},  {10, 6}, {12, 7}, {13, 8}, {14, 9}, {15, 10}};
  std::map<int, int> listed;
  for (const QJsonValue& t : Types()) {
    const int family = t.toObject()["family"].toInt();
    EXPECT_FALSE(listed.count(family)) << "family " << family << " twice";
    listed[family] = t.toObject()["id"].toInt();
  }
  EXPECT_EQ(listed, typeOfFamily);
}
