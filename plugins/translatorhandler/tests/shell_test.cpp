// The plug-in inside the real shell: the staged quillarend and
// translatorhandler.plugin in a temporary program directory, the shell started
// headless as the root child ("rsu") with a temporary installation, and the
// API asked over HTTP on loopback.
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QThread>

#include <memory>

#include <gtest/gtest.h>

#include "shell_helper.h"
#include "translator_helper.h"

using namespace trtest;

namespace {

constexpr int32_t kDay = 1704067200;

class ShellRest : public ::testing::Test {
 protected:
  // The installation and both logs are in place before the shell starts, because the child process
  // takes KORVALENT_CONF and the fake client's variables from the environment it is started with;
  // setting them later would not reach it.
  void SetUp() override {
    qltest::ensureApp();
    inst_.useFakeClient(QStringLiteral("c"));
    serverLog_ = inst_.path("server-logevt.rgt");
    WriteLog(serverLog_, {{kDay, Record(10)}, {kDay + 60, Record(3)}, {kDay + 120, Record(36)}});
    inst_.script("download.0=" + serverLog_ + "\n");
    WriteLog(inst_.path("000/loghora.rgt"), {{kDay, Record(21)}, {kDay + 3600, Record(22)}});

    // An ASSERT inside Start returns from Start alone; the wrapper carries the failure over to
    // SetUp, so the test body does not run against a shell that never answered.
    ASSERT_NO_FATAL_FAILURE(shell_.Start());
  }

  qltest::HttpReply Send(const QByteArray& method, const QByteArray& target, const QByteArray& body = QByteArray(),
                         const QByteArray& extraHeaders = QByteArray()) {
    return shell_.Send(method, target, body, extraHeaders);
  }

  // Declared before shell_ so that it is destroyed after it: the shell process is killed first,
  // then the variables are unset and the temporary directory goes away.
  Installation inst_;
  QString serverLog_;
  ShellWithPlugin shell_;
};

}  // namespace

TEST_F(ShellRest, RootVersionAndDeviceList) {
  const qltest::HttpReply root = Send("GET", "/mon/");
  EXPECT_EQ(root.status, 200);
  // The raw bytes are compared, so the space after the colon is part of what is checked; a parsed
  // comparison like the ones below would miss a change of layout.
  EXPECT_EQ(root.body, QByteArray("{\"uri\": \"/mon/1.0\"}"));
  const qltest::HttpReply version = Send("GET", "/mon/1.0/");
  EXPECT_EQ(version.status, 200);
  EXPECT_EQ(Json(version.body)["monVersion"].toString(), "6.3");
  EXPECT_EQ(Json(version.body)["apiVersion"].toString(), "1.0");
  EXPECT_EQ(Send("GET", "/mon/1.0/device").body, QByteArray("{\"devices\": [\"000\"]}"));
}

TEST_F(ShellRest, StateDocumentAndTheShutdownCountdown) {
  // script() replaces the whole text, so the download line from SetUp has to be repeated beside
  // the timer setting.
  inst_.script("download.0=" + serverLog_ + "\ntimer.0=none\n");
  const qltest::HttpReply state = Send("GET", "/mon/1.0/device/000");
  ASSERT_EQ(state.status, 200);
  EXPECT_EQ(Json(state.body)["vars"].toObject()["name"].toString(), "Fake UPS");
  EXPECT_EQ(Json(state.body)["regressiveCounter"].toObject()["active"].toInt(), 0);

  // Without the confirmation nothing is sent.
  EXPECT_EQ(Send("PUT", "/mon/1.0/shutdown").status, 403);
  // The status alone would not show that the command was held back; the journal shows what reached
  // the client library.
  EXPECT_FALSE(inst_.journal().contains("PWRSrvSetLimitTimerManual 0"));

  // The same confirmation, once raw and once percent-encoded: %7B, %22, %3A and %7D are {, ", :
  // and }, so both spell {"confirm":1}. Each round ends with the countdown cancelled (cause back
  // to -1), which lets the second round start from the same state.
  for (const QByteArray& query : {QByteArray("{\"confirm\":1}"), QByteArray("%7B%22confirm%22%3A1%7D")}) {
    const qltest::HttpReply start = Send("PUT", "/mon/1.0/shutdown?" + query);
    EXPECT_EQ(start.status, 200) << query.toStdString();
    EXPECT_EQ(start.body, QByteArray());
    EXPECT_EQ(Json(Send("GET", "/mon/1.0/device/000").body)["regressiveCounter"].toObject()["cause"].toInt(), 0);
    EXPECT_EQ(Send("DELETE", "/mon/1.0/shutdown?" + query).status, 200);
    EXPECT_EQ(Json(Send("GET", "/mon/1.0/device/000").body)["regressiveCounter"].toObject()["cause"].toInt(), -1);
  }
}

TEST_F(ShellRest, EventLogReadDownloadedUploadedAndEmptied) {
  // SetUp stored events 10, 3 and 36 in that order; the two filter groups keep 3 and 36 and drop
  // 10.
  EXPECT_EQ(Events(Send("GET", "/mon/1.0/device/000/log?filter=failures,shutdown").body), std::vector<int>({3, 36}));
  const qltest::HttpReply download = Send("GET", "/mon/1.0/device/000/log/download");
  EXPECT_EQ(download.status, 200);
  EXPECT_EQ(download.body, ReadFile(serverLog_));
  EXPECT_EQ(download.header("Content-Type"), "application/octet-stream");
  EXPECT_TRUE(download.header("Content-Disposition").startsWith("attachment;filename=\""));
  EXPECT_TRUE(download.header("Content-Disposition").endsWith(".kor\""));

  const qltest::HttpReply uploaded = Send("POST", "/mon/1.0/log/reader", download.body);
  EXPECT_EQ(uploaded.status, 202);
  EXPECT_EQ(Events(uploaded.body), std::vector<int>({10, 3, 36}));

  EXPECT_EQ(Send("DELETE", "/mon/1.0/device/000/log").status, 403);
  EXPECT_EQ(ReadFile(serverLog_).size(), 3 * 72);
  EXPECT_EQ(Send("DELETE", "/mon/1.0/device/000/log?%7B%22confirm%22%3A1%7D").status, 204);
  EXPECT_EQ(Send("GET", "/mon/1.0/device/000/log").body, QByteArray("{\"lines\": []}"));
}

TEST_F(ShellRest, HistoryLogs) {
  // The history comes through the local monitor (played by the fake client
  // library), which writes out the samples it holds first.
  inst_.script("download.0=" + inst_.path("000/loghora.rgt") + "\n");
  EXPECT_EQ(Events(Send("GET", "/mon/1.0/device/000/histlog/H").body), std::vector<int>({21, 22}));
  EXPECT_EQ(inst_.journal().filter("CliStart2 127.0.0.1 ").size(), 1);
  EXPECT_TRUE(inst_.journal().contains("FileDownload 0 loghora.rgt"));
  const qltest::HttpReply table = Send("GET", "/mon/1.0/device/000/histlog/I");
  EXPECT_EQ(table.status, 200);
  EXPECT_TRUE(table.body.startsWith("#DATETIME\tEVENT\t"));
  // One line of column names plus one line for each of the two records (21 and 22) makes 3.
  EXPECT_EQ(table.body.count('\n'), 3);
  EXPECT_EQ(Send("GET", "/mon/1.0/device/000/histlog/Q").status, 400);
}

TEST_F(ShellRest, PagesOfOtherSitesAreRefused) {
  const qltest::HttpReply rebound = qltest::request(
      shell_.port(), "PUT /mon/1.0/shutdown?{\"confirm\":1} HTTP/1.1\r\nHost: evil.example:" + QByteArray::number(shell_.port()) +
                 "\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(rebound.status, 403);
  const qltest::HttpReply state = qltest::request(
      shell_.port(), "GET /mon/1.0/device/000 HTTP/1.1\r\nHost: attacker.example\r\n\r\n");
  EXPECT_EQ(state.status, 403);
  EXPECT_FALSE(state.body.contains("Fake UPS"));
  // Goes through Send, so Host and window key are right and the foreign Origin is what sets it
  // apart from an accepted request.
  const qltest::HttpReply crossSite =
      Send("PUT", "/mon/1.0/shutdown?{\"confirm\":1}", QByteArray(), "Origin: http://evil.example\r\n");
  EXPECT_EQ(crossSite.status, 403);
  EXPECT_FALSE(inst_.journal().contains("PWRSrvSetLimitTimerManual 0"));
  // The refusals trace no request text that could pass for a relay marker.
  qltest::request(shell_.port(), "GET /mon/[EXEC]x[/EXEC] HTTP/1.1\r\nHost: [EXEC]touch pwned[/EXEC]\r\n\r\n");
  EXPECT_FALSE(shell_.output().contains("[EXEC]")) << shell_.output().toStdString();
}

// A program of the desktop user (a stale page in its browser, say) that sends the
// API's own Host and Origin but not the key of the shell's window reads nothing
// and stores nothing.
TEST_F(ShellRest, RequestsWithoutTheWindowsKeyAreRefused) {
  // Host and Origin both match the API's own address, port included, which leaves the missing key
  // as the reason to refuse.
  const QByteArray own = "Host: 127.0.0.1:" + QByteArray::number(shell_.port()) + "\r\nOrigin: http://127.0.0.1:" +
                         QByteArray::number(shell_.port()) + "\r\n";
  const qltest::HttpReply settings = Send("GET", "/mon/1.0/config/shutdown");
  ASSERT_EQ(settings.status, 200) << settings.body.toStdString();
  // The forged body is the shell's real settings document with one command line replaced, so a
  // refusal cannot be put down to malformed content.
  QJsonObject planted = Json(settings.body);
  QJsonObject command = planted[QStringLiteral("runcommand")].toObject();
  command[QStringLiteral("cmdline")] = QStringLiteral("touch /tmp/planted");
  planted[QStringLiteral("runcommand")] = command;
  const QByteArray body = QJsonDocument(planted).toJson(QJsonDocument::Compact);

  const qltest::HttpReply read =
      qltest::request(shell_.port(), "GET /mon/1.0/config/shutdown HTTP/1.1\r\n" + own + "\r\n");
  EXPECT_EQ(read.status, 403);
  EXPECT_FALSE(read.body.contains("runcommand")) << read.body.toStdString();
  const qltest::HttpReply write = qltest::request(
      shell_.port(), "POST /mon/1.0/config/shutdown HTTP/1.1\r\n" + own + "Content-Type: application/json\r\n" +
                         "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(write.status, 403);
  // Byte-for-byte equality with the earlier answer shows that no part of the refused POST was
  // stored.
  EXPECT_EQ(Send("GET", "/mon/1.0/config/shutdown").body, settings.body);
  EXPECT_TRUE(shell_.output().contains("refused, not from the window:  \"POST\" \"/mon/1.0/config/shutdown\""))
      << shell_.output().toStdString();
}
