// The device routes over the fake client library: the state document, the
// version document and the commands with their confirmation.
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QRegularExpression>

#include <gtest/gtest.h>

#include "korvalentprotocoltranslator.h"
#include "translator_helper.h"

using namespace trtest;

namespace {

// Keeps the journal lines of client calls that change something, in journal order. Status reads
// are dropped because a route may poll the state, and lines without the PWRSrv prefix, such as
// CliStart, do not count either. An empty result therefore means that the route sent no command.
QStringList Commands(const QStringList& journal) {
  QStringList commands;
  for (const QString& line : journal) {
    if (line.startsWith("PWRSrv") && !line.startsWith("PWRSrvGetState")) commands << line;
  }
  return commands;
}

}  // namespace

TEST_F(PluginTest, StateDocumentOfAConnectedUps) {
  Start();
  const Reply reply = Get("/mon/1.0/device/000");
  ASSERT_TRUE(reply.handled);
  EXPECT_EQ(reply.status, 0);
  // The keys and their order are compared with a translated value-initialised block, so the test
  // holds no second copy of the layout. Only names and order matter here; the values are checked
  // one by one below.
  const DeviceStateBlock any{};
  EXPECT_EQ(KeysInOrder(reply.body), KeysInOrder(QByteArray::fromStdString(translateDeviceGetStatus(&any))));
  const QJsonObject doc = Json(reply.body);
  EXPECT_EQ(doc["id"].toString(), "000");
  const QJsonObject vars = doc["vars"].toObject();
  EXPECT_EQ(vars["family"].toInt(), 3);
  EXPECT_EQ(vars["model"].toInt(), 9);
  EXPECT_EQ(vars["name"].toString(), "Fake UPS");
  EXPECT_EQ(vars["nominalFOutput"].toInt(), 50);
  // The samples cross the sign limit of a byte on purpose: read as signed, 128 would come out as
  // -128 and 255 as -1.
  EXPECT_EQ(vars["sampVInput"].toArray(), QJsonArray({1, 128, 255}));
  EXPECT_EQ(doc["status"].toObject()["connected"].toInt(), 1);
  EXPECT_EQ(doc["status"].toObject()["opBattery"].toInt(), 1);
  EXPECT_EQ(doc["failures"].toObject()["overLoad"].toInt(), 1);
  // A communicating UPS keeps the capabilities it reports (every other bit).
  EXPECT_EQ(doc["caps"].toObject()["hasFamily"].toInt(), 1);
  EXPECT_EQ(doc["caps"].toObject()["hasModel"].toInt(), 0);
  EXPECT_EQ(doc["regressiveCounter"].toObject(), QJsonObject({{"active", 1}, {"value", 300}, {"cause", 1}}));
  EXPECT_EQ(doc["fullDischargeRequired"].toInt(), 1);
}

// The same plug-in object answers before and after the connection returns, so this also shows that
// the default capabilities do not stick.
TEST_F(PluginTest, StateDocumentWhileTheServerIsUnreachable) {
  Start(QStringLiteral("d"));
  const QJsonObject doc = Json(Get("/mon/1.0/device/000").body);
  // The family 0 defaults stand in for the capabilities nobody reported.
  QJsonObject expectedCaps = doc["caps"].toObject();
  // The expected object takes its keys from the reply and sets each value to 0, then raises three
  // to 1. The comparison thus fixes every capability value without naming them all, and a reply
  // lacking one of the three fails, since the assignment below would add the missing key.
  for (auto it = expectedCaps.begin(); it != expectedCaps.end(); ++it) it.value() = 0;
  expectedCaps["hasPowerOffTimer"] = 1;
  expectedCaps["hasManualShutdown"] = 1;
  expectedCaps["hasProgPowerOff"] = 1;
  EXPECT_EQ(doc["caps"].toObject(), expectedCaps);
  EXPECT_EQ(doc["vars"].toObject()["name"].toString(), "AUTO");
  EXPECT_EQ(doc["vars"].toObject()["model"].toInt(), -1);
  EXPECT_EQ(doc["status"].toObject()["connected"].toInt(), 0);
  EXPECT_EQ(doc["status"].toObject()["noCalibrated"].toInt(), 0);
  EXPECT_EQ(doc["regressiveCounter"].toObject()["active"].toInt(), 0);
  // A cause of -1 goes with no countdown. It cannot be 0, because 0 is what a manually started
  // countdown reports.
  EXPECT_EQ(doc["regressiveCounter"].toObject()["cause"].toInt(), -1);

  // The connection comes back: the reported capabilities return with it.
  inst_.script(QStringLiteral("connected.0=1\n"));
  const QJsonObject back = Json(Get("/mon/1.0/device/000").body);
  EXPECT_EQ(back["status"].toObject()["connected"].toInt(), 1);
  EXPECT_EQ(back["caps"].toObject()["hasModel"].toInt(), 0);
  // This is the capability that tells the two sets apart: it is 0 in the defaults above and 1 in
  // the reported set. hasModel is 0 in both.
  EXPECT_EQ(back["caps"].toObject()["hasVInput"].toInt(), 1);
}

TEST_F(PluginTest, AStateThatCannotBeReadIsAnError) {
  Start();
  inst_.script(QStringLiteral("fail.PWRSrvGetState=1\n"));
  const Reply reply = Get("/mon/1.0/device/000");
  EXPECT_EQ(reply.status, 500);
  EXPECT_FALSE(reply.hasBody);
}

TEST_F(PluginTest, VersionDocument) {
  Start(QStringLiteral("cd"));
  const Reply reply = Get("/mon/1.0/");
  EXPECT_EQ(reply.status, 0);
  const QJsonObject doc = Json(reply.body);
  EXPECT_EQ(KeysInOrder(reply.body), QStringList({"monVersion", "osVersion", "apiVersion"}));
  EXPECT_EQ(doc["monVersion"].toString(), "6.3");
  // The system version depends on the machine that runs the test, so it is only required to be
  // there.
  EXPECT_FALSE(doc["osVersion"].toString().isEmpty());
  EXPECT_EQ(doc["apiVersion"].toString(), "1.0");

  // Without a connected server there is no version to report: the route answers 501 and sends no
  // partial document.
  inst_.script(QStringLiteral("connected.0=0\n"));
  const Reply none = Get("/mon/1.0/");
  EXPECT_EQ(none.status, 501);
  EXPECT_FALSE(none.hasBody);
}

TEST_F(PluginTest, ShutdownCountdownOnlyWhenConfirmed) {
  Start();
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* command;  // journal line, or null when nothing is sent
  };
  // The confirmation is matched on the decoded query, with blanks allowed: the third row decodes
  // to { "confirm" : 1 }. It must be the whole query, so a trailing &x is refused with 403, as are
  // another value and a missing query. GET and POST with a valid confirmation end with status 0
  // but send nothing.
  const Case cases[] = {
      {"HTTP_PUT", "/mon/1.0/shutdown?{\"confirm\":1}", 0, "PWRSrvSetLimitTimerManual 0"},
      {"HTTP_PUT", "/mon/1.0/shutdown?%7B%22confirm%22%3A1%7D", 0, "PWRSrvSetLimitTimerManual 0"},
      {"HTTP_PUT", "/mon/1.0/shutdown?%7B%20%22confirm%22%20:%201%20%7D", 0, "PWRSrvSetLimitTimerManual 0"},
      {"HTTP_DELETE", "/mon/1.0/shutdown?{\"confirm\":1}", 0, "PWRSrvCancelLimitTimer 0"},
      {"HTTP_PUT", "/mon/1.0/shutdown", 403, nullptr},
      {"HTTP_PUT", "/mon/1.0/shutdown?{\"confirm\":2}", 403, nullptr},
      {"HTTP_PUT", "/mon/1.0/shutdown?{\"confirm\":1}&x", 403, nullptr},
      {"HTTP_DELETE", "/mon/1.0/shutdown?confirm=1", 403, nullptr},
      {"HTTP_GET", "/mon/1.0/shutdown?{\"confirm\":1}", 0, nullptr},
      {"HTTP_POST", "/mon/1.0/shutdown?{\"confirm\":1}", 0, nullptr},
  };
  for (const Case& c : cases) {
    // The journal grows over all cases, so the count taken before the call marks where this
    // request's commands begin.
    const int before = Commands(inst_.journal()).size();
    const Reply reply = Call(plugin_, QString::fromLatin1(c.method), c.target);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(reply.hasBody, c.status == 0) << c.target;  // success: an empty body, not the shell's text
    EXPECT_TRUE(reply.body.isEmpty()) << c.target;
    const QStringList sent = Commands(inst_.journal()).mid(before);
    // The whole list is compared, so a command sent twice fails as well as a missing or a wrong
    // one.
    EXPECT_EQ(sent, c.command ? QStringList{c.command} : QStringList()) << c.method << " " << c.target;
  }
}

TEST_F(PluginTest, TheManualCountdownShowsInTheNextStateDocument) {
  Start();
  // The countdown is switched off first because the fake's usual state has one running (value 300,
  // cause 1, as the state document test shows), which would hide the effect of the PUT.
  inst_.script(QStringLiteral("timer.0=none\n"));
  EXPECT_EQ(Json(Get("/mon/1.0/device/000").body)["regressiveCounter"].toObject()["active"].toInt(), 0);
  ASSERT_EQ(Call(plugin_, "HTTP_PUT", "/mon/1.0/shutdown?{\"confirm\":1}").status, 0);
  const QJsonObject counter = Json(Get("/mon/1.0/device/000").body)["regressiveCounter"].toObject();
  EXPECT_EQ(counter["active"].toInt(), 1);
  // Cause 0 with active 1 marks the countdown as started by hand; after the DELETE the cause is
  // back at -1.
  EXPECT_EQ(counter["cause"].toInt(), 0);
  ASSERT_EQ(Call(plugin_, "HTTP_DELETE", "/mon/1.0/shutdown?{\"confirm\":1}").status, 0);
  EXPECT_EQ(Json(Get("/mon/1.0/device/000").body)["regressiveCounter"].toObject()["cause"].toInt(), -1);
}

TEST_F(PluginTest, ARefusedCommandIsNoSuccess) {
  Start();
  // All four requests are well formed and confirmed, so the 500 can only come from the client call
  // that fails. A refused confirmation would give 403 and a bad autonomy value 400.
  inst_.script(QStringLiteral("fail.PWRSrvSetLimitTimerManual=1\nfail.PWRSrvCancelLimitTimer=1\n"
                              "fail.PWRSrvDischargeBattery=1\nfail.PWRSrvChangeAutonomy=1\n"));
  for (const auto& [method, target] : {std::pair{"HTTP_PUT", "/mon/1.0/shutdown?{\"confirm\":1}"},
                                       std::pair{"HTTP_DELETE", "/mon/1.0/shutdown?{\"confirm\":1}"},
                                       std::pair{"HTTP_PUT", "/mon/1.0/device/000/discharge?{\"confirm\":1}"},
                                       std::pair{"HTTP_PUT", "/mon/1.0/device/000/autonomy?{\"autonomy\":1}"}}) {
    const Reply reply = Call(plugin_, QString::fromLatin1(method), target);
    EXPECT_EQ(reply.status, 500) << method << " " << target;
    EXPECT_FALSE(reply.hasBody) << target;
  }
}

TEST_F(PluginTest, DischargeAndAutonomyCommands) {
  Start();
  struct Case {
    const char* target;
    int status;
    const char* command;
  };
  // The member name in the autonomy query does not matter: "autonomy", "mode" and a bare 1 are all
  // taken, and the value becomes the last number of the command. It has to be the number 0 or 1;
  // 2, the string "1" and a missing query give 400. Discharge asks for a confirmation instead, so
  // its missing query gives 403.
  const Case cases[] = {
      {"/mon/1.0/device/000/discharge?{\"confirm\":1}", 0, "PWRSrvDischargeBattery 0"},
      {"/mon/1.0/device/000/discharge?%7B%22confirm%22%20%3A%201%7D", 0, "PWRSrvDischargeBattery 0"},
      {"/mon/1.0/device/000/discharge", 403, nullptr},
      {"/mon/1.0/device/000/autonomy?{\"autonomy\":0}", 0, "PWRSrvChangeAutonomy 0 0"},
      {"/mon/1.0/device/000/autonomy?%7B%22mode%22%3A%201%7D", 0, "PWRSrvChangeAutonomy 0 1"},
      {"/mon/1.0/device/000/autonomy?{\"autonomy\":2}", 400, nullptr},
      {"/mon/1.0/device/000/autonomy?{\"autonomy\":\"1\"}", 400, nullptr},
      {"/mon/1.0/device/000/autonomy?1", 0, "PWRSrvChangeAutonomy 0 1"},
      {"/mon/1.0/device/000/autonomy", 400, nullptr},
  };
  for (const Case& c : cases) {
    const int before = Commands(inst_.journal()).size();
    const Reply reply = Call(plugin_, QStringLiteral("HTTP_PUT"), c.target);
    EXPECT_EQ(reply.status, c.status) << c.target;
    EXPECT_EQ(reply.hasBody, c.status == 0) << c.target;
    // As in the shutdown test, only the lines added by this request are looked at, which also
    // proves that a refused one sent nothing.
    const QStringList sent = Commands(inst_.journal()).mid(before);
    EXPECT_EQ(sent, c.command ? QStringList{c.command} : QStringList()) << c.target;
  }
}
