// The client, shutdown agent and battery manager settings routes through the
// plug-in loader against a temporary installation with the real korcfg.so, a
// temporary HOME and a temporary system settings scope: what each write leaves
// in its files, round trips, and refused bodies that leave the files as they were.
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QRegularExpression>
#include <QtCore/QSettings>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

#include "translator_helper.h"

using namespace trtest;

namespace {

// A test whose HOME is a temporary directory (the user's .korvalent lives there).
class SettingsTest : public PluginTest {
 protected:
  void SetUp() override {
    PluginTest::SetUp();
    // The old value is copied before setenv, which may change the text that getenv's pointer
    // shows. HOME is already the temporary directory when the plug-in starts.
    const char* home = std::getenv("HOME");
    if (home) oldHome_ = home;
    ::setenv("HOME", QFile::encodeName(home_.path()).constData(), 1);
    ASSERT_NO_FATAL_FAILURE(Start());
  }
  void TearDown() override {
    PluginTest::TearDown();
    // An empty oldHome_ stands for a HOME that was not set, so it is removed again rather than set
    // to an empty text.
    if (oldHome_.empty()) {
      ::unsetenv("HOME");
    } else {
      ::setenv("HOME", oldHome_.c_str(), 1);
    }
  }
  Reply Post(const QByteArray& target, const QByteArray& body) {
    return Call(plugin_, QStringLiteral("HTTP_POST"), target, body);
  }
  QByteArray UserFile() { return ReadFile(home_.filePath(".korvalent")); }

  QTemporaryDir home_;
  std::string oldHome_;
};

bool HasKey(const QByteArray& text, const QString& key, const QString& value) {
  // escape() makes the dots of an address literal, and the end of the pattern ties the value to
  // the end of its line, so 1 does not match 10.
  return QRegularExpression(QStringLiteral("(^|\\n)%1 *= *%2 *(\\n|$)").arg(key, QRegularExpression::escape(value)))
      .match(QString::fromLatin1(text))
      .hasMatch();
}

using ClientSettings = SettingsTest;

}  // namespace

TEST_F(ClientSettings, DefaultsAreAnsweredWithTheirBlanks) {
  const Reply reply = Get("/mon/1.0/config/cli");
  EXPECT_EQ(reply.status, 0);
  // Compared as text: the blanks after server and before the last brace are part of the answer.
  EXPECT_EQ(reply.body,
            "{\"langid\":0,\"server\": {\"ip\":\"127.0.0.1\",\"hostname\":\"localhost\",\"tcpipport\":4375},"
            "\"colorsch\":0,\"libname\":\"pwrcli\" }");
}

TEST_F(ClientSettings, WriteTakesOnlyLanguageAndColourScheme) {
  // The members server and libname are in the body but are ignored, not refused, which lets a
  // client post back a whole document it has read.
  const Reply reply = Post("/mon/1.0/config/cli",
                           "{\"langid\": 2, \"server\": {\"ip\": \"10.1.1.1\"}, \"colorsch\": 1, \"libname\": \"x\"}");
  EXPECT_EQ(reply.status, 0);
  // hasBody tells an empty body from none at all: this write answers with a body of no bytes.
  EXPECT_TRUE(reply.hasBody);
  EXPECT_TRUE(reply.body.isEmpty());
  EXPECT_TRUE(HasKey(UserFile(), "LANGID", "2")) << UserFile().toStdString();
  EXPECT_TRUE(HasKey(UserFile(), "COLORSCH", "1"));
  const QByteArray servers = ReadFile(inst_.path("pwrcli.cfg"));
  // The default server entry, stored as host name, address and port parted by semicolons.
  EXPECT_TRUE(servers.contains("localhost;127.0.0.1;4375")) << servers.toStdString();
  EXPECT_FALSE(servers.contains("10.1.1.1"));
  const QJsonObject read = Json(Get("/mon/1.0/config/cli").body);
  EXPECT_EQ(read["langid"].toInt(), 2);
  EXPECT_EQ(read["colorsch"].toInt(), 1);
  EXPECT_EQ(read["libname"].toString(), "pwrcli");

  // One member alone changes only that one.
  ASSERT_EQ(Post("/mon/1.0/config/cli", "{\"colorsch\":\"3\"}").status, 0);
  // LANGID keeps the 2 of the first post, while the digit text "3" is taken as a number.
  EXPECT_TRUE(HasKey(UserFile(), "LANGID", "2"));
  EXPECT_TRUE(HasKey(UserFile(), "COLORSCH", "3"));
}

TEST_F(ClientSettings, ADocumentReadIsTakenBackUnchanged) {
  // Numbers the library keeps, beyond what the API once allowed.
  WriteFile(home_.filePath(".korvalent"), "[KORVALENT]\nLANGID = 70000\nCOLORSCH = 300\n");
  const Reply read = Get("/mon/1.0/config/cli");
  // Shows that the hand-written file is the one being read; otherwise the round trip would only
  // prove the defaults.
  ASSERT_EQ(Json(read.body)["colorsch"].toInt(), 300) << read.body.toStdString();
  EXPECT_EQ(Post("/mon/1.0/config/cli", read.body).status, 0);
  EXPECT_EQ(Get("/mon/1.0/config/cli").body, read.body);
  EXPECT_TRUE(HasKey(UserFile(), "LANGID", "70000")) << UserFile().toStdString();
  EXPECT_TRUE(HasKey(UserFile(), "COLORSCH", "300"));
}

TEST_F(ClientSettings, RefusedBodiesWriteNothing) {
  ASSERT_EQ(Post("/mon/1.0/config/cli", "{\"langid\":1,\"colorsch\":1}").status, 0);
  const QByteArray before = UserFile();
  const std::pair<QByteArray, const char*> cases[] = {
      {"", ""},
      {"langid:2", ""},
      {"[2]", ""},
      {"{\"langid\":\"abc\"}", "langid"},
      {"{\"langid\":-1}", "langid"},
      {"{\"langid\":1.5}", "langid"},
      {"{\"colorsch\":4294967296}", "colorsch"},
  };
  // An empty member means that the body as a whole is refused. 4294967296 is 2^32, one above the
  // largest unsigned 32-bit number.
  for (const auto& [body, member] : cases) {
    const Reply reply = Post("/mon/1.0/config/cli", body);
    EXPECT_EQ(reply.status, 400) << body.toStdString();
    EXPECT_EQ(Json(reply.body)["member"].toString(), member) << body.toStdString();
  }
  EXPECT_EQ(UserFile(), before);
}

namespace {

class AgentSettings : public SettingsTest {
 protected:
  // The document read, with a few values changed and a password set.
  QJsonObject Edited() {
    QJsonObject doc = Json(Get("/mon/1.0/config/shutdown").body);
    // toObject() returns a copy, so each nested object is changed apart and then assigned back;
    // without that step the change would be lost.
    QJsonObject server = doc["server"].toObject();
    server["ip"] = "192.168.0.10";
    server["hostname"] = "ups-host";
    server["tcpipport"] = 4380;
    doc["server"] = server;
    QJsonObject flags = doc["flags"].toObject();
    flags["popup"] = 1;
    flags["systemhibernate"] = 0;
    doc["flags"] = flags;
    QJsonObject command = doc["runcommand"].toObject();
    command["cmdline"] = "/usr/local/bin/save \"all\"";
    command["delay"] = 9;
    doc["runcommand"] = command;
    QJsonObject mail = doc["mailsend"].toObject();
    mail["server"] = "smtp.example.org";
    mail["tcpipport"] = 587;
    // One letter here is two bytes in UTF-8, so the user name tests the change of encoding on the
    // way to the file and back.
    mail["username"] = QString::fromUtf8("jo\xc3\xa3o");
    mail["password"] = "s3cret";
    mail["to"] = "ops@example.org";
    doc["mailsend"] = mail;
    return doc;
  }
  // QJsonObject keeps its keys sorted, so two documents with equal members give equal texts
  // whatever order they were built in.
  QByteArray Text(const QJsonObject& doc) { return QJsonDocument(doc).toJson(QJsonDocument::Compact); }
  QByteArray Settings() { return ReadFile(inst_.path("pwrcli.cfg")); }
  QByteArray Password() { return ReadFile(inst_.path("pwrcli.pwd")); }
};

}  // namespace

TEST_F(AgentSettings, ReadWriteReadRoundTripsWithoutThePassword) {
  const Reply first = Get("/mon/1.0/config/shutdown");
  ASSERT_EQ(first.status, 0);
  // Checked on the raw answer, since a parsed object loses the order. The names popup, runcommand
  // and mailsend come twice, first as flags and then as objects.
  EXPECT_EQ(KeysInOrder(first.body),
            QStringList({"langid", "server", "ip", "hostname", "tcpipport", "flags", "systemshutdown", "popup",
                         "mailsend", "runcommand", "systemhibernate", "popup", "interval", "shutmessage",
                         "cancelmessage", "runcommand", "delay", "cmdline", "mailsend", "interval", "server",
                         "tcpipport", "username", "password", "from", "subject", "to", "message", "cancelsubject",
                         "cancelmessage"}));
  const QJsonObject posted = Edited();
  const Reply reply = Post("/mon/1.0/config/shutdown", Text(posted));
  EXPECT_EQ(reply.status, 0);
  EXPECT_EQ(reply.body, "{\"status\":1}");

  QJsonObject expected = posted;
  QJsonObject mail = expected["mailsend"].toObject();
  // A read answers an empty text in place of the stored password.
  mail["password"] = "";
  expected["mailsend"] = mail;
  EXPECT_EQ(Text(Json(Get("/mon/1.0/config/shutdown").body)).toStdString(), Text(expected).toStdString());

  // The password reached its own file, encoded, which only its owner reads; the
  // settings stay readable by every user (their server list is the clients').
  const QByteArray stored = Settings();
  // Length 7 takes in the closing NUL after the six letters, as the library's encoder does. Seven
  // bytes give twelve base64 characters; without the NUL it would be eight and the comparison
  // would fail.
  const QByteArray encoded = QByteArray("s3cret", 7).toBase64();
  EXPECT_FALSE(stored.contains("s3cret"));
  EXPECT_FALSE(stored.contains(encoded)) << stored.toStdString();
  EXPECT_EQ(Password(), encoded + "\n");
  EXPECT_TRUE(HasKey(stored, "KORSRV", "ups-host;192.168.0.10;4380"));
  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(inst_.path("pwrcli.cfg")).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(QFile::encodeName(inst_.path("pwrcli.pwd")).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Posting the document read back (empty password) keeps the password; null clears it.
  ASSERT_EQ(Post("/mon/1.0/config/shutdown", Text(expected)).status, 0);
  EXPECT_EQ(Settings(), stored);
  EXPECT_EQ(Password(), encoded + "\n");
  mail["password"] = QJsonValue::Null;
  expected["mailsend"] = mail;
  ASSERT_EQ(Post("/mon/1.0/config/shutdown", Text(expected)).status, 0);
  // A cleared password leaves the file in place with just the line end.
  EXPECT_EQ(Password(), "\n");
}

TEST_F(AgentSettings, RefusedBodiesStoreNothing) {
  ASSERT_EQ(Post("/mon/1.0/config/shutdown", Text(Edited())).status, 0);
  const QByteArray before = Settings();
  // Edited() is built anew for each case, so one change at a time reaches the route. An undefined
  // value stands for leaving the member out.
  auto change = [&](const char* object, const char* key, const QJsonValue& value) {
    QJsonObject doc = Edited();
    QJsonObject inner = doc[object].toObject();
    if (value.isUndefined()) {
      inner.remove(key);
    } else {
      inner[key] = value;
    }
    doc[object] = inner;
    return Text(doc);
  };
  QJsonObject withoutMail = Edited();
  withoutMail.remove("mailsend");
  // Each refusal names the member refused and why.
  const std::pair<QByteArray, const char*> cases[] = {
      {"", ""},
      {"not json", ""},
      {"[]", ""},
      {Text(withoutMail), "mailsend"},
      {change("server", "tcpipport", 0), "server.tcpipport"},
      {change("server", "tcpipport", 65536), "server.tcpipport"},
      {change("server", "ip", "1234567890123456"), "server.ip"},
      {change("flags", "popup", 2), "flags.popup"},
      {change("flags", "mailsend", QJsonValue(QJsonValue::Undefined)), "flags.mailsend"},
      {change("popup", "interval", -1), "popup.interval"},
      {change("runcommand", "delay", 2147483648.0), "runcommand.delay"},
      {change("mailsend", "tcpipport", "x"), "mailsend.tcpipport"},
      {change("mailsend", "tcpipport", 65536), "mailsend.tcpipport"},
      {change("mailsend", "password", QString(21, 'p')), "mailsend.password"},
      {change("runcommand", "cmdline", "rm\n-rf"), "runcommand.cmdline"},
      {change("popup", "shutmessage", QString(101, 'm')), "popup.shutmessage"},
  };
  // Several values lie just past a limit: 65536 is one above the highest port, 2147483648 one
  // above the largest signed 32-bit number, and 101 letters one above the 100 of the message. Port
  // 0 is refused for the agent's server, though the mail port may be 0.
  for (const auto& [body, member] : cases) {
    const Reply reply = Post("/mon/1.0/config/shutdown", body);
    EXPECT_EQ(reply.status, 400) << body.toStdString();
    EXPECT_EQ(Json(reply.body)["member"].toString(), member) << body.toStdString();
    EXPECT_FALSE(Json(reply.body)["reason"].toString().isEmpty()) << body.toStdString();
  }
  EXPECT_EQ(Settings(), before);
}

// The agent's server is refused as the configuration library would not read it back:
// stored, "10.0.0.300", "bad host" or "" would read as localhost, and a name "a;b" as
// the host "b". A server it reads is taken and reads back as stored.
TEST_F(AgentSettings, AServerTheLibraryWouldNotReadBackIsRefusedWithTheReason) {
  ASSERT_EQ(Post("/mon/1.0/config/shutdown", Text(Edited())).status, 0);
  const QByteArray before = Settings();
  auto withServer = [&](const char* key, const QString& value) {
    QJsonObject doc = Edited();
    QJsonObject server = doc["server"].toObject();
    server[key] = value;
    doc["server"] = server;
    return doc;
  };
  struct Case {
    const char* key;
    const char* value;
    const char* member;  // empty: taken
    const char* reason;
  };
  // The order of the cases counts. The accepted ones come last because they rewrite pwrcli.cfg; a
  // refused case after them would be compared with a text that no longer holds.
  const Case cases[] = {
      {"ip", "10.0.0.300", "server.ip", "no address or host name"},
      {"ip", "bad host", "server.ip", "no address or host name"},
      {"ip", "", "server.ip", "no address or host name"},
      {"ip", "10.0.0.1;80", "server.ip", "no address or host name"},
      {"hostname", "a;b", "server.hostname", "holds ';'"},
      {"ip", "10.0.0.30", "", ""},
      {"ip", "ups-room.lan", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.value);
    const QJsonObject doc = withServer(c.key, QString::fromLatin1(c.value));
    const Reply reply = Post("/mon/1.0/config/shutdown", Text(doc));
    if (*c.member == '\0') {
      EXPECT_EQ(reply.status, 0) << reply.body.toStdString();
      // The whole server object is compared, so a changed address must not disturb the host name
      // or the port.
      EXPECT_EQ(Json(Get("/mon/1.0/config/shutdown").body)["server"].toObject(), doc["server"].toObject());
      continue;
    }
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(Json(reply.body)["member"].toString(), c.member);
    EXPECT_EQ(Json(reply.body)["reason"].toString(), c.reason);
    EXPECT_EQ(Settings(), before);
  }
}

TEST_F(AgentSettings, TextsCountInCharactersWhicheverWayTheFileSpellsThem) {
  // A hand-edited file in UTF-8 reads as the same text as one in ISO-8859-1.
  for (const QByteArray& spelled : {QByteArray("Aten\xC3\xA7\xC3\xA3o: ser\xC3\xA1 desligado"),
                                    QByteArray("Aten\xE7\xE3o: ser\xE1 desligado")}) {
    // The file is replaced by this one section, so the text read can come from nowhere else. The
    // byte E7 of ISO-8859-1 is the two bytes C3 A7 in UTF-8, so the reader has to tell the two
    // spellings apart.
    WriteFile(inst_.path("pwrcli.cfg"), "[POPUP]\nSHUTMESSAGE = " + spelled + "\n");
    EXPECT_EQ(Json(Get("/mon/1.0/config/shutdown").body)["popup"].toObject()["shutmessage"].toString(),
              QString::fromUtf8("Aten\xC3\xA7\xC3\xA3o: ser\xC3\xA1 desligado"))
        << spelled.toStdString();
  }
  // 100 accented characters fit the 100 of the field; 101 are refused with the reason.
  auto withMessage = [&](const QString& text) {
    QJsonObject doc = Edited();
    QJsonObject popup = doc["popup"].toObject();
    popup["shutmessage"] = text;
    doc["popup"] = popup;
    return Text(doc);
  };
  // In UTF-8 this text takes 200 bytes, so a limit counted in bytes of the posted body would
  // refuse it.
  const QString fits(100, QChar(0xE7));
  ASSERT_EQ(Post("/mon/1.0/config/shutdown", withMessage(fits)).status, 0);
  // HasKey decodes the file as ISO-8859-1, where each byte is one character, so a match means 100
  // bytes were stored, not 200.
  EXPECT_TRUE(HasKey(Settings(), "SHUTMESSAGE", fits)) << "one byte a character";
  EXPECT_EQ(Json(Get("/mon/1.0/config/shutdown").body)["popup"].toObject()["shutmessage"].toString(), fits);
  const QByteArray before = Settings();
  const Reply refused = Post("/mon/1.0/config/shutdown", withMessage(fits + QChar(0xE7)));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(Json(refused.body)["member"].toString(), "popup.shutmessage");
  EXPECT_EQ(Json(refused.body)["reason"].toString(), "longer than 100 characters");
  EXPECT_EQ(Settings(), before);
}

TEST_F(AgentSettings, ADocumentReadIsTakenBackUnchanged) {
  // Values the configuration library reads back, beyond what the API once allowed.
  ASSERT_EQ(Post("/mon/1.0/config/shutdown", Text(Edited())).status, 0);
  QByteArray file = Settings();
  for (const auto& [key, value] : {std::pair<const char*, const char*>{"DELAY", "90000"}, {"INTERVAL", "100000"}}) {
    const QRegularExpression line(QStringLiteral("(^|\n)(%1 *= *)[0-9]+").arg(key));
    // The pattern is not tied to a section, so each line with the key changes, wherever INTERVAL
    // occurs. Only digits are exchanged, and the rest of the file keeps its bytes.
    file = QString::fromLatin1(file).replace(line, QStringLiteral("\\1\\2") + value).toLatin1();
  }
  WriteFile(inst_.path("pwrcli.cfg"), file);
  // A password stored without the NUL byte that the configuration library's encoder adds
  // (an uploaded one): unchanged, it stays as it was.
  WriteFile(inst_.path("pwrcli.pwd"), "c2VjcmV0\n");
  // The mode the store itself gives this file, 0600, so the hand-made one differs only in its
  // contents.
  ASSERT_EQ(::chmod(QFile::encodeName(inst_.path("pwrcli.pwd")).constData(), 0600), 0);
  const Reply read = Get("/mon/1.0/config/shutdown");
  ASSERT_EQ(Json(read.body)["runcommand"].toObject()["delay"].toInt(), 90000) << read.body.toStdString();
  const Reply reply = Post("/mon/1.0/config/shutdown", read.body);
  EXPECT_EQ(reply.status, 0) << reply.body.toStdString();
  // Compared with the edited text, not a new snapshot, so even a rewrite in another layout would
  // fail.
  EXPECT_EQ(Settings(), file);
  EXPECT_EQ(Password(), "c2VjcmV0\n");
  EXPECT_EQ(Get("/mon/1.0/config/shutdown").body, read.body);
}

TEST_F(AgentSettings, MailPortZeroMeansNoMailAndIsKept) {
  QJsonObject doc = Edited();
  QJsonObject mail = doc["mailsend"].toObject();
  mail["tcpipport"] = 0;
  doc["mailsend"] = mail;
  ASSERT_EQ(Post("/mon/1.0/config/shutdown", Text(doc)).status, 0);
  EXPECT_TRUE(HasKey(Settings(), "PORT", "0")) << Settings().toStdString();
  // The fallback -1 tells a stored 0 from a member that is missing or no number, for which plain
  // toInt() would also give 0.
  EXPECT_EQ(Json(Get("/mon/1.0/config/shutdown").body)["mailsend"].toObject()["tcpipport"].toInt(-1), 0);
}

TEST_F(AgentSettings, AStoreOnAFullOrReadOnlyFileSystemAnswersTheReason) {
  std::string dir = inst_.dir().toStdString();
  // Cuts the closing separator, so that the path is passed in the same form as that of 000 in the
  // device settings test.
  dir.pop_back();
  for (const korinst::Medium medium : {korinst::Medium::kFull, korinst::Medium::kReadOnly}) {
    // Edited() reads the document through the route, and as an argument it is evaluated before
    // PostInMedium starts, so it does not depend on the medium.
    const std::string text = PostInMedium(plugin_, medium, dir, "/mon/1.0/config/shutdown", Text(Edited()),
                                          [&] { return Settings().toStdString(); });
    if (text.compare(0, 5, "SKIP:") == 0) GTEST_SKIP() << text;
    EXPECT_EQ(text, StoreFailedAnswer(medium)) << korinst::MediumName(medium);
  }
}

TEST_F(ClientSettings, AStoreOnAFullFileSystemAnswersTheReason) {
  // This route writes .korvalent, so the full file system takes the place of the home directory
  // and not of the installation.
  const std::string text =
      PostInMedium(plugin_, korinst::Medium::kFull, QFile::encodeName(home_.path()).toStdString(), "/mon/1.0/config/cli",
                   "{\"langid\":1,\"colorsch\":2}", [&] { return UserFile().toStdString(); });
  if (text.compare(0, 5, "SKIP:") == 0) GTEST_SKIP() << text;
  EXPECT_EQ(text, StoreFailedAnswer(korinst::Medium::kFull));
}

TEST_F(AgentSettings, OtherMethodsAndLongerPathsFollowTheRouteTable) {
  // Path components after the route's own are accepted on a read.
  EXPECT_EQ(Get("/mon/1.0/config/shutdown/more").status, 0);
  EXPECT_FALSE(Get("/mon/1.0/config/shutdown/more").body.isEmpty());
  const Reply put = Call(plugin_, QStringLiteral("HTTP_PUT"), "/mon/1.0/config/shutdown", Text(Edited()));
  EXPECT_TRUE(put.handled);
  // PUT is handled but gives no body, and stores nothing though the document would be valid for a
  // POST.
  EXPECT_FALSE(put.hasBody);
  // Holds for the reads as well: unlike the device settings, this document is answered without
  // creating its file.
  EXPECT_FALSE(QFile::exists(inst_.path("pwrcli.cfg")));
}

namespace {

class BatterySettings : public SettingsTest {
 protected:
  void SetUp() override {
    SettingsTest::SetUp();
    // setPath counts for the whole process and for QSettings objects made after the call. It comes
    // after the plug-in's start, so settings opened while starting would miss it.
    QSettings::setPath(QSettings::NativeFormat, QSettings::SystemScope, scope_.path());
  }
  // Where QSettings puts the system scope settings of the organisation korvalent and the
  // application korbat000: one file per device id.
  QString Store(const QString& id) { return scope_.filePath("korvalent/korbat" + id + ".conf"); }
  QTemporaryDir scope_;
};

// Nine different values, so two members exchanged on the way in or out would show.
const QByteArray kNine =
    "{\"tmpDischargeTime\":1,\"tmpDischargeLoad\":2,\"tmpDischargeSamples\":3,\"lastTestDateTime\":4,"
    "\"dischargeTime\":5,\"dischargeLoad\":6,\"shutdownBatLevel\":7,\"shutdownAutonomia\":8,\"dischargeDelay\":9}";

}  // namespace

TEST_F(BatterySettings, NeverWrittenReadsAsZeros) {
  const Reply reply = Get("/mon/1.0/device/000/config/bat");
  EXPECT_EQ(reply.status, 0);
  EXPECT_EQ(reply.body,
            "{\"tmpDischargeTime\":0,\"tmpDischargeLoad\":0, \"tmpDischargeSamples\":0,\"lastTestDateTime\":0, "
            "\"dischargeTime\":0,\"dischargeLoad\":0, \"shutdownBatLevel\":0,\"shutdownAutonomia\":0, "
            "\"dischargeDelay\":0}");
}

TEST_F(BatterySettings, WrittenValuesAreStoredPerDevice) {
  QByteArray body = kNine;
  body.replace("\"shutdownBatLevel\":7", "\"shutdownBatLevel\":\"7\"");
  const Reply reply = Post("/mon/1.0/device/000/config/bat", body);
  EXPECT_EQ(reply.status, 0);
  EXPECT_EQ(reply.body, "{\"status\":1}");
  EXPECT_EQ(Get("/mon/1.0/device/000/config/bat").body,
            "{\"tmpDischargeTime\":1,\"tmpDischargeLoad\":2, \"tmpDischargeSamples\":3,\"lastTestDateTime\":4, "
            "\"dischargeTime\":5,\"dischargeLoad\":6, \"shutdownBatLevel\":7,\"shutdownAutonomia\":8, "
            "\"dischargeDelay\":9}");
  const QByteArray file = ReadFile(Store("000"));
  EXPECT_TRUE(file.contains("[geral]")) << file.toStdString();
  EXPECT_TRUE(file.contains("dischargeDelay=9"));
  // A store for 000 must not create or fill that of 001, which still reads as zeros.
  EXPECT_FALSE(QFile::exists(Store("001")));
  EXPECT_EQ(Json(Get("/mon/1.0/device/001/config/bat").body)["dischargeDelay"].toInt(), 0);
}

TEST_F(BatterySettings, RefusedBodiesAndIdsStoreNothing) {
  ASSERT_EQ(Post("/mon/1.0/device/000/config/bat", kNine).status, 0);
  const QByteArray before = ReadFile(Store("000"));
  QByteArray missing = kNine;
  // The comma goes with the member, so the body stays valid JSON and only the missing member can
  // be the reason.
  missing.replace(",\"dischargeDelay\":9", "");
  QByteArray fraction = kNine;
  fraction.replace("\"dischargeLoad\":6", "\"dischargeLoad\":6.5");
  QByteArray tooLarge = kNine;
  // 2^31, one above the largest signed 32-bit number.
  tooLarge.replace("\"dischargeLoad\":6", "\"dischargeLoad\":2147483648");
  for (const QByteArray& body : {QByteArray(""), QByteArray("[]"), missing, fraction, tooLarge}) {
    EXPECT_EQ(Post("/mon/1.0/device/000/config/bat", body).status, 400) << body.toStdString();
  }
  // No id, an id that climbs out of the directory, and one of four digits: reads and writes refuse
  // the same paths.
  for (const QByteArray& target : {QByteArray("/mon/1.0/device/config/bat"), QByteArray("/mon/1.0/device/../config/bat"),
                                   QByteArray("/mon/1.0/device/0001/config/bat")}) {
    EXPECT_EQ(Post(target, kNine).status, 400) << target.toStdString();
    EXPECT_EQ(Get(target).status, 400) << target.toStdString();
  }
  EXPECT_EQ(ReadFile(Store("000")), before);
  // One file in the whole directory: neither the refused ids nor the reads have made another.
  EXPECT_EQ(QDir(scope_.filePath("korvalent")).entryList(QDir::Files), QStringList{"korbat000.conf"});
}
