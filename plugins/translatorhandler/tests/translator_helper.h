// Shared pieces of the plug-in's tests: a temporary installation directory
// (reached through KORVALENT_CONF) holding korcfg.so, a client library and the
// UPS directory 000; record-log fixtures written with LogClass; the plug-in
// loaded as the shell loads it; and requests built as the shell builds them.
#ifndef TRANSLATORHANDLER_TESTS_TRANSLATOR_HELPER_H
#define TRANSLATORHANDLER_TESTS_TRANSLATOR_HELPER_H

#include <QtCore/QByteArray>
#include <QtCore/QHash>
#include <QtCore/QJsonObject>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "brokenmedium.h"
#include "korcfgapi.h"
#include "shell_helper.h"
#include "webserverhandlerinterface.h"

namespace trtest {

// The process's QCoreApplication, created on first use.
void EnsureApp();

// A temporary installation: korvalent.conf naming it, korcfg.so from the
// staged build, directory 000. KORVALENT_CONF points at it while the object lives.
class Installation {
 public:
  Installation();
  ~Installation();
  // The installation directory, ending with "/".
  QString dir() const { return dir_; }
  QString path(const QString& name) const { return dir_ + name; }

  // pwrcli.so is the fake client library with one server per letter of
  // servers (c connected, d disconnected); its script and journal live here.
  void useFakeClient(const QString& servers = QStringLiteral("c"));
  // Replaces the fake's script (written aside and renamed into place).
  void script(const QString& text);
  // The fake's journal lines so far.
  QStringList journal() const;

 private:
  QTemporaryDir temp_;
  QString dir_;
};

// A record of the current form with the given event and some values.
log_struct Record(int16_t event);

// Writes an RgtLogFile with the entries (date-time, record) through LogClass.
void WriteLog(const QString& path, const std::vector<std::pair<int32_t, log_struct>>& entries);

QByteArray ReadFile(const QString& path);
// Writes the bytes to the file (the test fails when it cannot); executable
// for the owner when asked.
void WriteFile(const QString& path, const QByteArray& text, bool executable = false);

// The plug-in of the staged build through Qt's plug-in loader; the test
// fails (and null is returned) when it does not load. One object per process,
// as in the shell.
WebServerHandlerInterface* LoadPlugin();
// The same object as a QObject (for its dynamic properties and invokables).
QObject* PluginObject();

struct Reply {
  bool handled = false;
  int status = 0;
  bool hasBody = false;  // the plug-in set a body (possibly empty)
  QByteArray body;
  bool hasHeaders = false;
  QStringList headers;
};

// A JSON document's object; the test fails when the text does not parse.
QJsonObject Json(const QByteArray& text);
// Every member name of a JSON text in the order written.
QStringList KeysInOrder(const QByteArray& text);

// The event codes of a LogLinesJson document, in order.
std::vector<int> Events(const QByteArray& logLines);

// The headers a browser on the API's own page sends.
QHash<QString, QString> OwnHeaders();

// One request as the shell hands it over: target is the request target as
// sent on the request line (path and raw query).
Reply Call(WebServerHandlerInterface* plugin, const QString& method, const QByteArray& target,
           const QByteArray& body = QByteArray(), const QHash<QString, QString>& headers = OwnHeaders());

// A POST of body to target while dir is a broken medium (korinst::InMedium): the answer
// as "<status> <body>", followed by a line "files changed" when what `files` gives
// differs after the request; "SKIP: ..." where no such medium can be made.
std::string PostInMedium(WebServerHandlerInterface* plugin, korinst::Medium medium, const std::string& dir,
                         const QByteArray& target, const QByteArray& body, const std::function<std::string()>& files);
// The answer PostInMedium gives for a store that failed for the medium's reason
// (the system's words for no space left and for a read-only file system).
std::string StoreFailedAnswer(korinst::Medium medium);

// The staged shell and plug-in in a temporary program directory, the shell
// started headless as the root child ("rsu") on a free loopback port; killed
// when the object goes away. The installation comes from the environment.
class ShellWithPlugin {
 public:
  // Starts the shell and waits until the API answers; fails the test otherwise.
  void Start();
  // One request on a fresh connection with the API's own Host header and the shell's window key.
  qltest::HttpReply Send(const QByteArray& method, const QByteArray& target, const QByteArray& body = QByteArray(),
                         const QByteArray& extraHeaders = QByteArray());
  int port() const { return port_; }
  QString output() const { return shell_ ? shell_->output() : QString(); }

 private:
  QTemporaryDir temp_;
  int port_ = 0;
  std::unique_ptr<qltest::ShellProcess> shell_;
};

// A test with the plug-in of the staged build: each test prepares its
// installation, then starts the plug-in (initPlugin); TearDown finishes it.
class PluginTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // initPlugin with the fake client library's servers; fails the test unless it starts.
  void Start(const QString& servers = QStringLiteral("c"));
  Reply Get(const QByteArray& target) { return Call(plugin_, QStringLiteral("HTTP_GET"), target); }

  Installation inst_;
  WebServerHandlerInterface* plugin_ = nullptr;
  bool started_ = false;
};

}  // namespace trtest

#endif  // TRANSLATORHANDLER_TESTS_TRANSLATOR_HELPER_H
