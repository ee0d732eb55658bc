// The plug-in object through Qt's plug-in loader: its interface operations,
// which requests it takes, the route order, the Host and Origin checks and the
// device id rule.
#include <QtCore/QFile>
#include <QtCore/QMetaObject>
#include <QtCore/QTemporaryDir>

#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

#include "translator_helper.h"

using namespace trtest;

namespace {

// These are named objects and not literals in the tables because Case in the unmatched requests
// test holds its method by reference, which needs a string that outlives the table.
const QString kGet = QStringLiteral("HTTP_GET");
const QString kPut = QStringLiteral("HTTP_PUT");
const QString kPost = QStringLiteral("HTTP_POST");
const QString kDelete = QStringLiteral("HTTP_DELETE");

// Matches by prefix, so a call counts whatever arguments follow its name in the journal line.
int Count(const QStringList& lines, const QString& prefix) {
  int n = 0;
  for (const QString& line : lines) n += line.startsWith(prefix) ? 1 : 0;
  return n;
}

}  // namespace

TEST_F(PluginTest, InterfaceOperations) {
  EXPECT_EQ(plugin_->getDescription(), "Protocol translator web handler");
  // The path must come back untouched: an empty one stays empty, and blanks, ".." and the query
  // are neither resolved nor encoded.
  for (const QString& path : {QString(), QStringLiteral("/mon/1.0/"), QStringLiteral("/a b/../c?x=1")}) {
    EXPECT_EQ(plugin_->transformPath(path), path);
  }
  // The length is given because the data starts with a zero byte: without it QByteArray would stop
  // there and hold nothing. The seven bytes are 00, 01, the four letters and FF.
  const QByteArray data("\x00\x01page\xff", 7);
  // The caller owns the returned array. It has to be a new object, since deleting it must leave
  // the input alone.
  std::unique_ptr<QByteArray> copy(plugin_->transformData(data));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(*copy, data);
  EXPECT_NE(copy.get(), &data);
}

TEST_F(PluginTest, WithoutTheClientLibraryTheShellIsStoppedWithTheReason) {
  // initPlugin is called directly here because its result is the subject: a non-null array carries
  // the reason as UTF-8 text.
  std::unique_ptr<QByteArray> error(plugin_->initPlugin());
  started_ = true;
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(QString::fromUtf8(*error),
            QString::fromUtf8("!A biblioteca do serviço de monitoramento do Korvalent não pode ser encontrada.\n"
                              "Esta é uma versão 32 bits do Korvalent. Verifique se o serviço de monitoramento "
                              "também foi instalado em 32 bits."));
}

TEST_F(PluginTest, AClientThatCannotStartIsRetriedByEachRoute) {
  ::setenv("FAKEPWRCLI_START", "fail", 1);
  Start();
  const Reply root = Get("/mon/");
  EXPECT_TRUE(root.handled);
  EXPECT_EQ(root.status, 0);
  // The root document needs no client, so it is answered with status 0 even while the client
  // cannot start.
  EXPECT_EQ(root.body, QByteArray("{\"uri\": \"/mon/1.0\"}"));
  for (const char* target : {"/mon/1.0/", "/mon/1.0/device", "/mon/1.0/device/000", "/mon/1.0/device/000/log"}) {
    const Reply reply = Get(target);
    EXPECT_TRUE(reply.handled) << target;
    EXPECT_EQ(reply.status, 500) << target;
    EXPECT_FALSE(reply.hasBody) << target;
  }
  // One attempt by Start, one by the root request and one by each of the four routes: 1 + 1 + 4 =
  // 6. A failed start is not remembered as final.
  EXPECT_EQ(Count(inst_.journal(), "CliStart"), 6);

  ::unsetenv("FAKEPWRCLI_START");
  EXPECT_EQ(Get("/mon/1.0/device").body, QByteArray("{\"devices\": [\"000\"]}"));
  EXPECT_EQ(Get("/mon/1.0/device/000").status, 0);
  // The first request after the repair makes the seventh attempt, which succeeds; the second finds
  // the client running and does not start it again.
  EXPECT_EQ(Count(inst_.journal(), "CliStart"), 7);
}

TEST_F(PluginTest, FinishStopsTheClientItStarted) {
  Start();
  plugin_->finishPlugin();
  started_ = false;
  EXPECT_EQ(inst_.journal(), QStringList({"CliStart", "CliStop"}));
}

TEST_F(PluginTest, PathsOutsideMonAreLeftToTheShell) {
  Start();
  // The prefix is "/mon/" with its closing slash, in lower case and at the start of the path.
  // "/mon" and "/monitor/" miss the slash in that place, and "/x/mon/" has it too late.
  for (const char* target : {"/", "/index.html", "/mon", "/monitor/", "/1.0/device/000", "/x/mon/",
                             "/MON/1.0/device/000"}) {
    const Reply reply = Get(target);
    EXPECT_FALSE(reply.handled) << target;
    EXPECT_EQ(reply.status, 0) << target;
    EXPECT_FALSE(reply.hasBody) << target;
  }
}

TEST_F(PluginTest, UnmatchedRequestsUnderMonAreHandledWithoutABody) {
  Start();
  struct Case {
    const QString& method;
    const char* target;
  };
  const Case cases[] = {
      {kGet, "/mon/nothing"},
      {kPut, "/mon/1.0/config/shutdown"},
      {kGet, "/mon/1.0/device/0000"},  // 20 characters: not the state route
      {kPost, "/mon/1.0/device/000/discharge"},
      {kPost, "/mon/1.0/device/000/autonomy?{\"a\":1}"},
      {kPost, "/mon/1.0/device/000/histlog/H"},
      {kPut, "/mon/1.0/device/000/log"},
      {kGet, "/mon/1.0/log/reader"},
  };
  for (const Case& c : cases) {
    const Reply reply = Call(plugin_, c.method, c.target);
    EXPECT_TRUE(reply.handled) << c.target;
    EXPECT_EQ(reply.status, 0) << c.target;
    EXPECT_FALSE(reply.hasBody) << c.target;
  }
  // The exact journal also rules out a second CliStart.
  EXPECT_EQ(inst_.journal(), QStringList({"CliStart"}));  // no route reached the client
}

TEST_F(PluginTest, TheStateRouteTakesAnyMethodOnA19CharacterDevicePath) {
  Start();
  for (const QString& method : {kGet, kPost, kPut, kDelete}) {
    const Reply reply = Call(plugin_, method, "/mon/1.0/device/000");
    EXPECT_EQ(reply.status, 0);
    // The start of the body is compared as text because the order of the members counts: id first,
    // then caps.
    EXPECT_TRUE(reply.body.startsWith("{\"id\":\"000\",\"caps\":{")) << reply.body.toStdString();
  }
}

TEST_F(PluginTest, DeviceIdsAreThreeDigits) {
  Start();
  // The first three paths have the 19 characters of the state route (%2e counts as written), so
  // they reach the id check and fail there. On the log routes the id is what stands between the
  // slashes, of any length, even empty, and a wrong one gives 400 instead of an unmatched request.
  for (const char* target : {"/mon/1.0/device/abc", "/mon/1.0/device/00a", "/mon/1.0/device/%2e",
                             "/mon/1.0/device/abc/log", "/mon/1.0/device/5/histlog/D",
                             "/mon/1.0/device/0001/log/download", "/mon/1.0/device//log"}) {
    const Reply reply = Get(target);
    EXPECT_TRUE(reply.handled) << target;
    EXPECT_EQ(reply.status, 400) << target;
    EXPECT_FALSE(reply.hasBody) << target;
  }
  // The id is checked before the client is asked for anything.
  EXPECT_EQ(Count(inst_.journal(), "PWRSrvGetState"), 0);
  EXPECT_EQ(Count(inst_.journal(), "FileDownload"), 0);
  EXPECT_EQ(Get("/mon/1.0/device/042").status, 0);  // any three digits name the one device
}

TEST_F(PluginTest, RequestsUnderAForeignHostAreRefused) {
  Start();
  // The first entry has no Host header at all, which is refused too. The last two begin with a
  // loopback name, so a check of the beginning alone would let them pass.
  const QHash<QString, QString> foreign[] = {
      {},
      {{"host", "evil.example:8080"}},
      {{"host", "127.0.0.1.evil.example"}},
      {{"host", "localhost.evil.example:8080"}},
  };
  for (const auto& headers : foreign) {
    // The root and the state document are refused as well, not just commands: the host check
    // covers reading.
    for (const char* target : {"/mon/", "/mon/1.0/device/000", "/mon/1.0/shutdown?{\"confirm\":1}"}) {
      const Reply reply = Call(plugin_, kPut, target, QByteArray(), headers);
      EXPECT_TRUE(reply.handled) << target;
      EXPECT_EQ(reply.status, 403) << target;
      EXPECT_FALSE(reply.hasBody) << target;
    }
  }
  EXPECT_EQ(inst_.journal(), QStringList({"CliStart"}));
  // A page of the shell itself, by any loopback name.
  for (const char* host : {"localhost:8080", "127.0.0.1", "[::1]:8080"}) {
    EXPECT_EQ(Call(plugin_, kGet, "/mon/1.0/device", QByteArray(), {{"host", host}}).status, 0) << host;
  }
}

TEST_F(PluginTest, StateChangesFromAForeignOriginAreRefused) {
  Start();
  // The host is a valid one here, so the refusal comes from the origin alone, although the query
  // carries the confirmation.
  const QHash<QString, QString> foreign{{"host", "127.0.0.1:8080"}, {"origin", "http://evil.example"}};
  for (const QString& method : {kPut, kDelete, kPost}) {
    const Reply reply = Call(plugin_, method, "/mon/1.0/shutdown?{\"confirm\":1}", QByteArray(), foreign);
    EXPECT_EQ(reply.status, 403);
    EXPECT_FALSE(reply.hasBody);
  }
  EXPECT_EQ(Count(inst_.journal(), "PWRSrvSetLimitTimerManual"), 0);
  EXPECT_EQ(Count(inst_.journal(), "PWRSrvCancelLimitTimer"), 0);
  // Reading is no change; the API's own origin may change things.
  EXPECT_EQ(Call(plugin_, kGet, "/mon/1.0/device/000", QByteArray(), foreign).status, 0);
  const QHash<QString, QString> own{{"host", "127.0.0.1:8080"}, {"origin", "http://127.0.0.1:8080"}};
  EXPECT_EQ(Call(plugin_, kPut, "/mon/1.0/shutdown?{\"confirm\":1}", QByteArray(), own).status, 0);
  // One call in all: the three refused requests left none and the one from the own origin sent its
  // command.
  EXPECT_EQ(Count(inst_.journal(), "PWRSrvSetLimitTimerManual"), 1);
}

TEST_F(PluginTest, ProcessProbeAsksPsForTheProgramName) {
  QTemporaryDir bin;
  const QString journal = bin.filePath("ps.journal");
  QFile ps(bin.filePath("ps"));
  ASSERT_TRUE(ps.open(QIODevice::WriteOnly));
  ps.write(("#!/bin/sh\necho \"$@\" >> '" + journal + "'\n"
            "echo '    PID TTY          TIME CMD'\n"
            "[ \"$2\" = korsrv ] && echo '    812 ?        00:00:01 korsrv'\nexit 0\n").toUtf8());
  // The file must be closed before it is run: closing writes out the buffer, and Linux refuses to
  // execute a file that is open for writing.
  ps.close();
  ASSERT_TRUE(ps.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
  const QByteArray path = qgetenv("PATH");
  // The directory goes in front of the old path, so that a lookup of ps finds this script before
  // the system's own.
  qputenv("PATH", QFile::encodeName(bin.path()) + ":" + path);
  for (const auto& [name, running] : {std::pair{"korsrv", true}, std::pair{"shutsrv", false}}) {
    // Starts with the opposite of the expected answer, so a call that never sets the result fails.
    bool result = !running;
    // The method is looked up by its name at run time, so the string must keep the plug-in's
    // spelling; a rename there would compile and fail only here.
    ASSERT_TRUE(QMetaObject::invokeMethod(PluginObject(), "proccessIsRunning", Qt::DirectConnection,
                                          Q_RETURN_ARG(bool, result), Q_ARG(QString, QString::fromLatin1(name))));
    EXPECT_EQ(result, running) << name;
  }
  qputenv("PATH", path);
  EXPECT_EQ(QString::fromUtf8(ReadFile(journal)), "-C korsrv\n-C shutsrv\n");
}
