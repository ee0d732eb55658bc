// The device server settings routes through the plug-in loader against a
// temporary installation with the real korcfg.so and the staged type list and
// family description files: the document read, what a write leaves in
// pwrsrv.cfg and the description files, and the bodies that are refused
// without touching any file.
#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QJsonObject>
#include <QtCore/QRegularExpression>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include "cfganswers.h"
#include "korcfgdl.h"
#include "translator_helper.h"

using namespace trtest;

namespace {

// Compared byte for byte with the first read, so member order and spacing count. It is also the
// template for posted bodies, whose replacements depend on the exact spelling of its fragments.
const QByteArray kDefaults =
    "{\"nbshutdown\":1,\"nbstandby\":0,\"nbhistlog\":1,\"nbshutdowndelay\":120,\"tcpipport\":4375,"
    "\"upsfulldisch\":-1,\"upsdischdelay\":120,\"lowpowertimer\":4,\"lowpowertimerwr\":0,"
    "\"upstype\":{\"id\":0,\"name\":\"Auto\",\"libname\":\"probeups\",\"family\":-1,\"korconfig\":\"korcfg01\","
    "\"korclient\":\"korcli01\"},\"timers\":{\"manual\":20,\"opbat\":300,\"batbaixa\":20,\"falha\":20,"
    "\"contreg\":20,\"batlevel\":0},\"comm\":{\"type\":\"rs232\",\"libname\":\"rs232\",\"number\":2,\"usbid\":0},"
    "\"specific\":{\"icargabat\":\"CARGABATLO\",\"sensrede\":\"SENSNORMAL\"}}";

// The defaults with type 3 (the Lumora line, family 1), a manual timer of 30 s and the family
// settings high charge and high sensitivity.
QByteArray TypeChange() {
  QByteArray body = kDefaults;
  // QByteArray::replace changes every occurrence. The opening quote in the fragment keeps
  // "usbid":0 out of the change of "id":0. The members name, libname and family keep the values of
  // type 0.
  body.replace("\"id\":0", "\"id\":3").replace("\"manual\":20", "\"manual\":30");
  body.replace("CARGABATLO", "CARGABATHI").replace("SENSNORMAL", "SENSHI");
  return body;
}

class ServerConfig : public PluginTest {
 protected:
  void SetUp() override {
    PluginTest::SetUp();
    ASSERT_TRUE(QFile::copy(KOR_STAGE_DIR "/upstype.cfg", inst_.path("upstype.cfg")));
    ASSERT_TRUE(QDir().mkpath(inst_.path("default")));
    // Every family's description file is active in "default"; in 000 family 0
    // is active and families 1 and 2 (of type 3's line) only disabled.
    for (int family = 0; family < 16; ++family) {
      // Two digits with a leading zero: family 3 gives upscfg03.cfg. Numbers for which the stage
      // directory has no file are passed over.
      const QString name = QStringLiteral("upscfg%1.cfg").arg(family, 2, 10, QLatin1Char('0'));
      if (QFile::exists(KOR_STAGE_DIR "/default/" + name)) {
        ASSERT_TRUE(QFile::copy(KOR_STAGE_DIR "/default/" + name, inst_.path("default/" + name)));
      }
    }
    ASSERT_TRUE(QFile::copy(KOR_STAGE_DIR "/default/upscfg00.cfg", inst_.path("000/upscfg00.cfg")));
    // A family is switched off by its name: upscfg01.cfg becomes _upscfg01.cfgx with the same
    // contents.
    ASSERT_TRUE(QFile::copy(KOR_STAGE_DIR "/default/upscfg01.cfg", inst_.path("000/_upscfg01.cfgx")));
    ASSERT_TRUE(QFile::copy(KOR_STAGE_DIR "/default/upscfg02.cfg", inst_.path("000/_upscfg02.cfgx")));
    ASSERT_NO_FATAL_FAILURE(Start());
  }

  Reply Post(const QByteArray& target, const QByteArray& body) {
    return Call(plugin_, QStringLiteral("HTTP_POST"), target, body);
  }

  // Every file of the installation below the directories 000 and default,
  // with a digest of its bytes.
  std::map<std::string, std::string> Files() {
    // Keys look like 000/pwrsrv.cfg. QDir::Files lists neither directories nor hidden files, so a
    // directory named like a settings file does not count. Two maps are equal only if the same
    // names have the same digests.
    std::map<std::string, std::string> files;
    for (const char* sub : {"000", "default"}) {
      for (const QString& name : QDir(inst_.path(sub)).entryList(QDir::Files)) {
        files[sub + ("/" + name.toStdString())] =
            QCryptographicHash::hash(ReadFile(inst_.path(QString(sub) + "/" + name)), QCryptographicHash::Md5)
                .toHex()
                .toStdString();
      }
    }
    return files;
  }
};

// What the driver of each shipped UPS type reads: the description files of its
// family's line (type 0, auto-detection, may need any family but 11).
const std::map<int, std::set<int>> kDriverFamilies = {
    {0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 13, 14, 15}},
    {1, {0}},
    {2, {3}},
    {3, {1, 2, 7, 8, 9}},
    {4, {4, 5}},
    {5, {6}},
    {6, {10}},
    {7, {12}},
    {8, {13}},
    {9, {14}},
    {10, {15}},
};

// The type numbers of the shipped upstype.cfg, in file order.
std::vector<int> ShippedTypes() {
  std::vector<int> types;
  for (const QByteArray& line : ReadFile(KOR_STAGE_DIR "/upstype.cfg").split('\n')) {
    const QByteArray text = line.trimmed();
    if (text.isEmpty() || text.startsWith(';') || text.startsWith('[') || !text.contains('=')) continue;
    // The number left of the equals sign is the type, so a line opening with "10 =" gives 10. A
    // key that is no number would come out as 0, toInt's answer on failure.
    types.push_back(text.left(text.indexOf('=')).trimmed().toInt());
  }
  return types;
}

QString FamilyFile(const char* dir, int family, bool active) {
  // Family 2 in 000 is 000/upscfg02.cfg when active and 000/_upscfg02.cfgx when disabled.
  const QString nn = QStringLiteral("%1").arg(family, 2, 10, QLatin1Char('0'));
  return QLatin1String(dir) + (active ? QStringLiteral("/upscfg") + nn + QStringLiteral(".cfg")
                                      : QStringLiteral("/_upscfg") + nn + QStringLiteral(".cfgx"));
}

// Sets KEY = value in a settings text written by the configuration library.
QByteArray WithKey(const QByteArray& text, const char* key, const char* value) {
  // Group 1 keeps the line start and group 2 the key with its blanks, so only the value is
  // exchanged. A key that does not occur leaves the text as it is, so a caller has to check that
  // the value took hold.
  const QRegularExpression line(QStringLiteral("(^|\n)(%1 *= *)[^\n]*").arg(QLatin1String(key)));
  // Qt reads \2 followed by 100000 as group 2 and the text 100000: a second digit joins the
  // reference only if a group of that number exists, and the pattern has two.
  return QString::fromLatin1(text).replace(line, QStringLiteral("\\1\\2") + QLatin1String(value)).toLatin1();
}

bool HasKey(const QByteArray& text, const QString& key, const QString& value) {
  return QRegularExpression(QStringLiteral("(^|\\n)%1 *= *%2").arg(key, value),
                            QRegularExpression::MultilineOption)
      .match(QString::fromLatin1(text))
      .hasMatch();
}

}  // namespace

TEST_F(ServerConfig, FirstReadAnswersTheDefaultsAndCreatesTheSettingsFile) {
  ASSERT_FALSE(QFile::exists(inst_.path("000/pwrsrv.cfg")));
  const Reply reply = Get("/mon/1.0/device/000/config");
  EXPECT_TRUE(reply.handled);
  EXPECT_EQ(reply.status, 0);
  EXPECT_EQ(reply.body, kDefaults);
  EXPECT_TRUE(QFile::exists(inst_.path("000/pwrsrv.cfg")));
}

TEST_F(ServerConfig, TypeChangeStoresTheSettingsInTheFamilyFilesItSwitchesIn) {
  // The read creates pwrsrv.cfg with the defaults, so the post is a change from type 0 to type 3.
  ASSERT_EQ(Get("/mon/1.0/device/000/config").status, 0);
  const Reply reply = Post("/mon/1.0/device/000/config", TypeChange());
  EXPECT_EQ(reply.status, 0);
  EXPECT_EQ(reply.body, "{\"status\":1}");

  const QByteArray settings = ReadFile(inst_.path("000/pwrsrv.cfg"));
  EXPECT_TRUE(HasKey(settings, "UPSTYPE", "3")) << settings.toStdString();
  EXPECT_TRUE(HasKey(settings, "MANUAL", "30"));
  // The family file of type 3 was switched in before the store, so it holds the posted settings.
  ASSERT_TRUE(QFile::exists(inst_.path("000/upscfg02.cfg")));
  EXPECT_FALSE(QFile::exists(inst_.path("000/_upscfg02.cfgx")));
  const QByteArray family = ReadFile(inst_.path("000/upscfg02.cfg"));
  EXPECT_TRUE(HasKey(family, "ICARGABAT", "CARGABATHI")) << family.toStdString();
  EXPECT_TRUE(HasKey(family, "ENVOLTREDE", "SENSHI"));
  // Families of other types keep only their disabled copy, in 000 and in default.
  EXPECT_TRUE(QFile::exists(inst_.path("000/_upscfg00.cfgx")));
  EXPECT_FALSE(QFile::exists(inst_.path("000/upscfg00.cfg")));
  for (const char* family : {"00", "03", "04", "05", "06", "10", "12", "13", "14", "15"}) {
    EXPECT_TRUE(QFile::exists(inst_.path(QString("default/_upscfg") + family + ".cfgx"))) << family;
    EXPECT_FALSE(QFile::exists(inst_.path(QString("default/upscfg") + family + ".cfg"))) << family;
  }
  for (const char* family : {"01", "02", "07", "08", "09"}) {
    EXPECT_TRUE(QFile::exists(inst_.path(QString("default/upscfg") + family + ".cfg"))) << family;
  }

  const QJsonObject read = Json(Get("/mon/1.0/device/000/config").body);
  EXPECT_EQ(read["upstype"].toObject()["id"].toInt(), 3);
  // The posted body still said family -1, so this 1 is not an echo of the post.
  EXPECT_EQ(read["upstype"].toObject()["family"].toInt(), 1);
  EXPECT_EQ(read["timers"].toObject()["manual"].toInt(), 30);
  EXPECT_EQ(read["specific"].toObject()["icargabat"].toString(), "CARGABATHI");
  EXPECT_EQ(read["specific"].toObject()["sensrede"].toString(), "SENSHI");

  // The same type again moves nothing.
  const std::map<std::string, std::string> before = Files();
  EXPECT_EQ(Post("/mon/1.0/device/000/config", TypeChange()).status, 0);
  std::map<std::string, std::string> after = Files();
  // Equal counts and each old name still present mean the same set of names. The digests are left
  // out, so contents are not compared here.
  EXPECT_EQ(before.size(), after.size());
  for (const auto& [name, digest] : before) EXPECT_EQ(after.count(name), 1u) << name;
}

TEST_F(ServerConfig, EveryTypeKeepsExactlyTheFilesItsDriverReadsThroughTheApiAndTheConsole) {
  // Every family starts switched on in 000 as in default.
  ASSERT_TRUE(QFile::rename(inst_.path("000/_upscfg01.cfgx"), inst_.path("000/upscfg01.cfg")));
  ASSERT_TRUE(QFile::rename(inst_.path("000/_upscfg02.cfgx"), inst_.path("000/upscfg02.cfg")));
  for (int family : kDriverFamilies.at(0)) {
    // QFile::copy does not overwrite: for families 0, 1 and 2, already active in 000, it returns
    // false, and so its result is not checked.
    QFile::copy(inst_.path(FamilyFile("default", family, true)), inst_.path(FamilyFile("000", family, true)));
  }
  const std::vector<int> types = ShippedTypes();
  // With the check in the loop below, this ties kDriverFamilies to the shipped list: a type added
  // to upstype.cfg fails here until its families are written down.
  ASSERT_EQ(types.size(), kDriverFamilies.size());
  auto expectFiles = [&](int type, const char* how) {
    for (const char* dir : {"000", "default"}) {
      for (int family : kDriverFamilies.at(0)) {
        // For type 2 only family 3 is on, so its active file must exist and its disabled one not,
        // and the reverse for the other fourteen families, in both directories.
        const bool on = kDriverFamilies.at(type).count(family) > 0;
        EXPECT_EQ(QFile::exists(inst_.path(FamilyFile(dir, family, true))), on) << how << " type " << type << " " << dir << " " << family;
        EXPECT_EQ(QFile::exists(inst_.path(FamilyFile(dir, family, false))), !on) << how << " type " << type << " " << dir << " " << family;
      }
    }
  };
  // The types follow one another in the same installation, so a post also has to bring back
  // families that an earlier type switched off: from type 1 to type 2, family 0 goes and family 3
  // returns.
  for (int type : types) {
    ASSERT_TRUE(kDriverFamilies.count(type)) << "no expectation for type " << type;
    QByteArray body = kDefaults;
    // Starts from the defaults each time; the fragment would no longer be found in a body already
    // changed. For type 0 the text stays the same.
    body.replace("\"id\":0", "\"id\":" + QByteArray::number(type));
    ASSERT_EQ(Post("/mon/1.0/device/000/config", body).status, 0) << type;
    expectFiles(type, "API");
    EXPECT_EQ(Json(Get("/mon/1.0/device/000/config").body)["upstype"].toObject()["id"].toInt(), type);
  }

  // The console configurator's store, the types in the other order.
  KorCfgDL korcfg;
  ASSERT_TRUE(korcfg.Load(KorCfgDL::LibraryPath()));
  void* list = korcfg.OpenUPSTypeList(nullptr);
  ASSERT_NE(list, nullptr);
  // Backwards, so the switches between types run the other way. The first round stores the type
  // that the last post left in place.
  for (auto it = types.rbegin(); it != types.rend(); ++it) {
    korvalent_pwrsrv_config settings{};
    // The order matters: the stored settings are read, the row of the type list is applied to
    // them, and the result is stored. Reading first gives the store a full set of settings instead
    // of zeros.
    ASSERT_EQ(korcfg.GetPwrSrvConfig("000", &settings, 0), 1);
    upstype_struct row{};
    ASSERT_EQ(korcfg.GetUPSTypeListItemByType(list, *it, &row), 1);
    cfganswers::ApplyModel(row, settings);
    int reason = 0;
    ASSERT_TRUE(cfganswers::StoreSettings(korcfg, "000", settings, &reason)) << *it << ": " << std::strerror(reason);
    expectFiles(*it, "console");
  }
  korcfg.CloseUPSTypeList(list);
}

TEST_F(ServerConfig, ADocumentReadIsTakenBackUnchangedAndChangesNoFile) {
  ASSERT_EQ(Post("/mon/1.0/device/000/config", TypeChange()).status, 0);
  // Values that the configuration library reads back, beyond what the API once allowed.
  QByteArray settings = ReadFile(inst_.path("000/pwrsrv.cfg"));
  // Written past the routes, straight into the file, so that the next read meets values no post
  // has checked.
  settings = WithKey(settings, "OPBAT", "100000");
  settings = WithKey(settings, "NBSHUTDOWNDELAY", "100000");
  settings = WithKey(settings, "UPSDISCHDELAY", "5000");
  settings = WithKey(settings, "COMMPORT", "150");
  WriteFile(inst_.path("000/pwrsrv.cfg"), settings);
  // Taken after the hand edit: from here on neither the read nor the post may change a byte.
  const std::map<std::string, std::string> before = Files();
  const Reply read = Get("/mon/1.0/device/000/config");
  // Without this the round trip could pass on values that the edit never reached.
  ASSERT_EQ(Json(read.body)["timers"].toObject()["opbat"].toInt(), 100000) << read.body.toStdString();
  const Reply reply = Post("/mon/1.0/device/000/config", read.body);
  EXPECT_EQ(reply.status, 0) << reply.body.toStdString();
  EXPECT_EQ(Files(), before);
  EXPECT_EQ(Get("/mon/1.0/device/000/config").body, read.body);
}

TEST_F(ServerConfig, RefusedBodiesLeaveEveryFileUnchanged) {
  // Creates pwrsrv.cfg, so that the snapshot holds it and a write by a refused body would show.
  ASSERT_EQ(Get("/mon/1.0/device/000/config").status, 0);
  const std::map<std::string, std::string> before = Files();
  // Each case built with this starts from a fresh valid body with one fragment exchanged. A
  // fragment that is not found would leave the body valid, and the 400 below would fail to come.
  auto with = [](const char* from, const QByteArray& to) { return TypeChange().replace(from, to); };
  // Each refusal names the member refused and why.
  const std::pair<QByteArray, const char*> cases[] = {
      {"", ""},
      {"{nbshutdown:1}", ""},
      {"[1,2]", ""},
      {"{}", "upstype"},
      {with("\"tcpipport\":4375,", ""), "tcpipport"},
      {with("\"timers\":{", "\"timerz\":{"), "timers"},
      {with("\"timers\":{", "\"timers\":5,\"x\":{"), "timers"},
      {with("\"tcpipport\":4375", "\"tcpipport\":70000"), "tcpipport"},
      {with("\"nbshutdowndelay\":120", "\"nbshutdowndelay\":-5"), "nbshutdowndelay"},
      {with("\"manual\":30", "\"manual\":1.5"), "timers.manual"},
      {with("\"manual\":30", "\"manual\":\"abc\""), "timers.manual"},
      {with("\"manual\":30", "\"manual\":4294968"), "timers.manual"},
      {with("\"lowpowertimer\":4", "\"lowpowertimer\":300"), "lowpowertimer"},
      {with("\"batlevel\":0", "\"batlevel\":101"), "timers.batlevel"},
      {with("\"nbstandby\":0", "\"nbstandby\":2"), "nbstandby"},
      {with("\"number\":2", "\"number\":\"2a\""), "comm.number"},
      {with("\"type\":\"rs232\"", "\"type\":true"), "comm.type"},
      {with("\"name\":\"Auto\"", "\"name\":\"" + QByteArray(41, 'x') + "\""), "upstype.name"},
      {with("\"libname\":\"rs232\"", "\"libname\":\"" + QByteArray(21, 'x') + "\""), "comm.libname"},
      // A type that upstype.cfg does not list, a family outside the families.
      {with("\"id\":3", "\"id\":11"), "upstype.id"},
      {with("\"id\":3", "\"id\":-1"), "upstype.id"},
      {with("\"family\":-1", "\"family\":16"), "upstype.family"},
  };
  // Nested members are named by their path, as timers.manual. A body that is no JSON object has no
  // member to name. The timers cases cover a missing object as well as a number in its place.
  for (const auto& [body, member] : cases) {
    const Reply reply = Post("/mon/1.0/device/000/config", body);
    EXPECT_EQ(reply.status, 400) << body.toStdString();
    EXPECT_EQ(Json(reply.body)["member"].toString(), member) << body.toStdString();
    EXPECT_FALSE(Json(reply.body)["reason"].toString().isEmpty()) << body.toStdString();
  }
  EXPECT_EQ(Files(), before);
}

TEST_F(ServerConfig, AcceptsNumbersAsDigitTextsAndTrueAsOne) {
  QByteArray body = TypeChange();
  body.replace("\"manual\":30", "\"manual\":\"45\"").replace("\"nbstandby\":0", "\"nbstandby\":true");
  ASSERT_EQ(Post("/mon/1.0/device/000/config", body).status, 0);
  const QByteArray settings = ReadFile(inst_.path("000/pwrsrv.cfg"));
  EXPECT_TRUE(HasKey(settings, "MANUAL", "45")) << settings.toStdString();
  EXPECT_TRUE(HasKey(settings, "NBSTANDBY", "1"));
}

TEST_F(ServerConfig, CommTypeOtherThanRs232SelectsTheUsbLibrary) {
  QByteArray body = TypeChange();
  body.replace("\"type\":\"rs232\"", "\"type\":\"usb\"");
  ASSERT_EQ(Post("/mon/1.0/device/000/config", body).status, 0);
  // The body's comm.libname still says rs232, so the library stored is chosen by the type and not
  // by the posted name.
  EXPECT_TRUE(HasKey(ReadFile(inst_.path("000/pwrsrv.cfg")), "COMMDL", "hidlink"));
  EXPECT_EQ(Json(Get("/mon/1.0/device/000/config").body)["comm"].toObject()["type"].toString(), "usb");
}

TEST_F(ServerConfig, UnnamedFamilySettingsKeepTheirStoredValues) {
  ASSERT_EQ(Post("/mon/1.0/device/000/config", TypeChange()).status, 0);
  QByteArray body = TypeChange();
  // Neither the empty text nor the lower-case spelling names a setting. The post succeeds all the
  // same, and the values of the first post stay.
  body.replace("\"CARGABATHI\"", "\"\"").replace("\"SENSHI\"", "\"senshi\"");
  ASSERT_EQ(Post("/mon/1.0/device/000/config", body).status, 0);
  const QJsonObject specific = Json(Get("/mon/1.0/device/000/config").body)["specific"].toObject();
  EXPECT_EQ(specific["icargabat"].toString(), "CARGABATHI");
  EXPECT_EQ(specific["sensrede"].toString(), "SENSHI");
}

TEST_F(ServerConfig, PathsOtherThanAThreeDigitIdAreRefused) {
  for (const QByteArray& target : {QByteArray("/mon/1.0/device/0a0/config"), QByteArray("/mon/1.0/device/../config"),
                                   QByteArray("/mon/1.0/device/000/x/config")}) {
    EXPECT_EQ(Get(target).status, 400) << target.toStdString();
    EXPECT_EQ(Post(target, TypeChange()).status, 400) << target.toStdString();
  }
  // An accepted read would have created the file, so its absence shows that the path is refused
  // before the settings are touched.
  EXPECT_FALSE(QFile::exists(inst_.path("000/pwrsrv.cfg")));
}

TEST_F(ServerConfig, FailedStoreAnswers500WithTheReasonAndSwitchesNoFamilyFile) {
  // A directory in the place of pwrsrv.cfg: the library cannot rename its new
  // file into place, after the route has switched the family files.
  ASSERT_TRUE(QDir().mkpath(inst_.path("000/pwrsrv.cfg")));
  // Files() passes over the directory that takes the place of pwrsrv.cfg and sees just the real
  // files.
  const std::map<std::string, std::string> before = Files();
  const Reply reply = Post("/mon/1.0/device/000/config", TypeChange());
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body.toStdString(), std::string("{\"status\":1,\"reason\":\"") + std::strerror(EISDIR) + "\"}");
  // The switched family files have to be back under their old names, so a change of type is either
  // complete or undone.
  EXPECT_EQ(Files(), before);
  EXPECT_TRUE(QFile::exists(inst_.path("000/_upscfg02.cfgx")));
}

TEST_F(ServerConfig, AStoreOnAFullOrReadOnlyFileSystemAnswersTheReason) {
  for (const korinst::Medium medium : {korinst::Medium::kFull, korinst::Medium::kReadOnly}) {
    const std::string text = PostInMedium(plugin_, medium, inst_.path("000").toStdString(), "/mon/1.0/device/000/config",
                                          TypeChange(), [&] {
                                            // The map is ordered, so joining names and digests
                                            // gives the same text for the same files and another
                                            // when a name or content changes.
                                            std::string all;
                                            for (const auto& [name, digest] : Files()) all += name + digest;
                                            return all;
                                          });
    // GTEST_SKIP leaves the test at once, so a medium after a skipped one is not tried.
    if (text.compare(0, 5, "SKIP:") == 0) GTEST_SKIP() << text;
    EXPECT_EQ(text, StoreFailedAnswer(medium)) << korinst::MediumName(medium);
  }
}
