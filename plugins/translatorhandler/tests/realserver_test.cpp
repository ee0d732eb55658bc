// The API end to end over the real parts: the monitor server (pwrsrv.so under
// the monitor tests' host program) watching a fakeups.so UPS in a temporary
// installation, the real client library pwrcli.so, and the plug-in inside the
// real shell started headless as the root child, asked over HTTP on loopback.
#include <signal.h>

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QThread>

#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "korvalentprotocoltranslator.h"
#include "shell_helper.h"
#include "translator_helper.h"

using namespace trtest;

namespace {

constexpr int32_t kDay = 1704067200;

// Polls until pred holds, at most ms; the last result.
bool WaitFor(const std::function<bool()>& pred, int ms) {
  QElapsedTimer clock;
  clock.start();
  while (!pred()) {
    if (clock.elapsed() > ms) return pred();
    QThread::msleep(50);
  }
  return true;
}

class RealServer : public ::testing::Test {
 protected:
  void SetUp() override {
    qltest::ensureApp();
    for (const char* library : {"fakeups.so", "pwrcli.so"}) {
      ASSERT_TRUE(QFile::link(QStringLiteral(KOR_STAGE_DIR "/") + library, inst_.path(library)));
    }
    ASSERT_TRUE(QFile::copy(KOR_STAGE_DIR "/upstype.cfg", inst_.path("upstype.cfg")));
    serverPort_ = qltest::freePort();
    ASSERT_TRUE(qltest::writeFile(inst_.path("srvlist.cfg"), "[SRVLIST]\n0 = 000\n"));
    ASSERT_TRUE(qltest::writeFile(inst_.path("pwrcli.cfg"),
                                  "[CLILIST]\n0 = e2e;127.0.0.1;" + QByteArray::number(serverPort_) + "\n"));
    ASSERT_TRUE(qltest::writeFile(
        inst_.path("000/pwrsrv.cfg"),
        "[UPS]\nUPSTYPE = 3\nUPSDL = fakeups\nCOMMDL = rs232\nCOMMPORT = 1\nHISTLOG = 0\nNBSHUTDOWN = 0\n"
        "[TIMERS]\nMANUAL = 600\nOPBAT = 300\nBATBAIXA = 60\nFALHA = 60\nCONTREG = 60\n"
        "[TCPIP]\nPORT = " + QByteArray::number(serverPort_) + "\n"));
    ASSERT_TRUE(qltest::writeFile(inst_.path("000/fakeups.state"),
                                  "vInput=217.5\nvOutput=119\ncBattery=83\ntemperature=36\nname=FAKE E2E\n"));
    WriteLog(inst_.path("000/loghora.rgt"), {{kDay, Record(21)}, {kDay + 3600, Record(22)}});
    StartServer();

    ASSERT_NO_FATAL_FAILURE(shell_.Start());
    ASSERT_TRUE(WaitFor([&] { return Connected(); }, 60000)) << Send("GET", "/mon/1.0/device/000").body.toStdString();
  }

  void StartServer() {
    server_ = std::make_unique<qltest::ShellProcess>(QStringLiteral(KOR_SRVHOST),
                                                     QStringList{QStringLiteral(KOR_STAGE_DIR "/pwrsrv.so")},
                                                     temp_.path());
    ASSERT_TRUE(server_->waitForOutput("started 1")) << server_->output().toStdString();
  }

  qltest::HttpReply Send(const QByteArray& method, const QByteArray& target, const QByteArray& body = QByteArray()) {
    return shell_.Send(method, target, body);
  }
  QJsonObject State() { return Json(Send("GET", "/mon/1.0/device/000").body); }
  bool Connected() { return State()["status"].toObject()["connected"].toInt() == 1; }
  int Cause() { return State()["regressiveCounter"].toObject()["cause"].toInt(); }

  Installation inst_;
  QTemporaryDir temp_;
  int serverPort_ = 0;
  std::unique_ptr<qltest::ShellProcess> server_;
  ShellWithPlugin shell_;
};

}  // namespace

TEST_F(RealServer, DocumentsAndCommandsOfTheMonitor) {
  EXPECT_EQ(Send("GET", "/mon/").body, QByteArray("{\"uri\": \"/mon/1.0\"}"));
  const QJsonObject version = Json(Send("GET", "/mon/1.0/").body);
  EXPECT_EQ(version["monVersion"].toString(), "6.3");
  EXPECT_FALSE(version["osVersion"].toString().isEmpty());
  EXPECT_EQ(Send("GET", "/mon/1.0/device").body, QByteArray("{\"devices\": [\"000\"]}"));

  const qltest::HttpReply state = Send("GET", "/mon/1.0/device/000");
  const DeviceStateBlock any{};
  const std::string reference = translateDeviceGetStatus(&any);
  EXPECT_EQ(KeysInOrder(state.body), KeysInOrder(QByteArray::fromStdString(reference)));
  const QJsonObject vars = Json(state.body)["vars"].toObject();
  EXPECT_EQ(vars["name"].toString(), "FAKE E2E");
  EXPECT_EQ(vars["vInput"].toDouble(), 217.5);
  EXPECT_EQ(vars["vOutput"].toDouble(), 119);
  EXPECT_EQ(vars["cBattery"].toDouble(), 83);
  EXPECT_EQ(Cause(), -1);

  // Nothing without the confirmation; the raw and the percent-encoded one start it.
  EXPECT_EQ(Send("PUT", "/mon/1.0/shutdown").status, 403);
  for (const QByteArray& query : {QByteArray("{\"confirm\":1}"), QByteArray("%7B%22confirm%22%3A1%7D")}) {
    EXPECT_EQ(Cause(), -1);
    ASSERT_EQ(Send("PUT", "/mon/1.0/shutdown?" + query).status, 200);
    ASSERT_TRUE(WaitFor([&] { return Cause() == 0; }, 5000)) << query.toStdString();
    EXPECT_EQ(State()["regressiveCounter"].toObject()["active"].toInt(), 1);
    EXPECT_GT(State()["regressiveCounter"].toObject()["value"].toInt(), 500);
    ASSERT_EQ(Send("DELETE", "/mon/1.0/shutdown?" + query).status, 200);
    ASSERT_TRUE(WaitFor([&] { return Cause() == -1; }, 5000)) << query.toStdString();
  }

  EXPECT_EQ(Send("PUT", "/mon/1.0/device/000/discharge?{\"confirm\":1}").status, 200);
  EXPECT_EQ(Send("PUT", "/mon/1.0/device/000/autonomy?{\"autonomy\":1}").status, 200);
  const QByteArray journal = ReadFile(inst_.path("000/fakeups.journal"));
  EXPECT_TRUE(journal.contains("DischargeBattery")) << journal.toStdString();
  EXPECT_TRUE(journal.contains("ChangeAutonomy 1")) << journal.toStdString();

  // With the server gone the document shows what the client library keeps meanwhile.
  server_.reset();
  ASSERT_TRUE(WaitFor([&] { return !Connected(); }, 10000));
  const QJsonObject lost = State();
  EXPECT_EQ(lost["vars"].toObject()["name"].toString(), "AUTO");
  EXPECT_EQ(lost["caps"].toObject()["hasVInput"].toInt(), 0);  // the family 0 row
  EXPECT_EQ(lost["caps"].toObject()["hasManualShutdown"].toInt(), 1);
  EXPECT_EQ(lost["regressiveCounter"].toObject()["cause"].toInt(), -1);
  EXPECT_EQ(Send("GET", "/mon/1.0/").status, 501);
}

// The installation file names no VERSION (as install-system.sh writes it): the client
// library still asks the monitor for the newest layout, so every state bit and failure
// the unit reports reaches the document, those that older layouts lack among them.
TEST_F(RealServer, TheNewerStateBitsReachTheDocument) {
  ASSERT_TRUE(qltest::writeFile(
      inst_.path("000/fakeups.state"),
      "vInput=217.5\nvOutput=119\ncBattery=83\ntemperature=36\nname=FAKE E2E\n"
      "estado.noBattery=1\nestado.oldBattery=1\nestado.highPOutput=1\nestado.moreBattery=1\n"
      "estado.lessBattery=1\nfalha.lowVInput=1\nfalha.highPOutput=1\nfalha.tiristor=1\n"));
  ASSERT_TRUE(WaitFor([&] { return State()["status"].toObject()["noBattery"].toInt() == 1; }, 20000))
      << Send("GET", "/mon/1.0/device/000").body.toStdString();
  const QJsonObject state = State();
  for (const char* member : {"noBattery", "oldBattery", "highPOutput", "moreBattery", "lessBattery"}) {
    EXPECT_EQ(state["status"].toObject()[member].toInt(), 1) << member;
  }
  for (const char* member : {"lowVInput", "highPOutput", "tiristor"}) {
    EXPECT_EQ(state["failures"].toObject()[member].toInt(), 1) << member;
  }
}

TEST_F(RealServer, TheServersEventLog) {
  const QString log = inst_.path("000/logevt.rgt");
  ASSERT_TRUE(WaitFor([&] { return ReadFile(log).size() > 0; }, 10000));
  const QByteArray lines = Send("GET", "/mon/1.0/device/000/log").body;
  EXPECT_EQ(Json(lines)["lines"].toArray().size(), ReadFile(log).size() / 72);
  const qltest::HttpReply download = Send("GET", "/mon/1.0/device/000/log/download");
  EXPECT_EQ(download.status, 200);
  EXPECT_EQ(download.body, ReadFile(log));
  const qltest::HttpReply uploaded = Send("POST", "/mon/1.0/log/reader", download.body);
  EXPECT_EQ(uploaded.status, 202);
  EXPECT_EQ(uploaded.body, lines);

  EXPECT_EQ(Send("DELETE", "/mon/1.0/device/000/log").status, 403);
  EXPECT_GT(ReadFile(log).size(), 0);
  EXPECT_EQ(Send("DELETE", "/mon/1.0/device/000/log?{\"confirm\":1}").status, 204);
  EXPECT_EQ(ReadFile(log).size(), 0);

  EXPECT_EQ(Json(Send("GET", "/mon/1.0/device/000/histlog/H").body)["lines"].toArray().size(), 2);
  EXPECT_TRUE(Send("GET", "/mon/1.0/device/000/histlog/I").body.startsWith("#DATETIME\tEVENT\t"));
  EXPECT_EQ(Send("GET", "/mon/1.0/device/000/histlog/Z").status, 400);
}

// The monitor keeps up to a minute of history samples in memory; the history
// route has them written out first, so it answers every sample up to the request.
TEST_F(RealServer, HistoryHoldsEverySampleUpToTheRequest) {
  server_.reset();
  QByteArray settings = ReadFile(inst_.path("000/pwrsrv.cfg"));
  settings.replace("HISTLOG = 0", "HISTLOG = 1");
  ASSERT_TRUE(qltest::writeFile(inst_.path("000/pwrsrv.cfg"), settings));
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const QString hour = inst_.path("000/loghora.rgt");
  int lines = 0;
  EXPECT_TRUE(WaitFor([&] {
    // Polled at the monitor's own pace (a sample a second), not in a busy loop.
    QThread::msleep(1000);
    lines = Json(Send("GET", "/mon/1.0/device/000/histlog/H").body)["lines"].toArray().size();
    return lines >= 2 + 3;
  }, 60000)) << lines;
  // Written out for the request, not a minute later.
  EXPECT_GE(ReadFile(hour).size() / 72, 2 + 3);
}
