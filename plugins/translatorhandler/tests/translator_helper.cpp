/*
 * Sets up the surroundings for the tests and gives them two ways to reach the plug-in. In process,
 * PluginTest loads it, Start initialises it and Call hands it a request structure directly; out of
 * process, ShellWithPlugin copies the staged program, starts it and talks HTTP to it. Both routes
 * find their installation through environment variables set by Installation, so that object has to
 * exist before either is started and outlive it. The in-process plug-in is one object shared by
 * the whole test process, which is why TearDown has to undo what a test did to it.
 */
#include "translator_helper.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QRegularExpression>
#include <QtCore/QPluginLoader>
#include <QtCore/QThread>
#include <QtCore/QUrl>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include "logclass.h"
#include "logrecord.h"

namespace trtest {

// QCoreApplication keeps references to argc and argv for as long as it lives, so they are static
// like the application itself. An application that already exists is left in place, since Qt
// allows one per process.
void EnsureApp() {
  static int argc = 1;
  static char name[] = "translatorhandler_test";
  static char* argv[] = {name, nullptr};
  static std::unique_ptr<QCoreApplication> app;
  if (!QCoreApplication::instance()) app = std::make_unique<QCoreApplication>(argc, argv);
}

namespace {

// Writes beside the target and renames over it: on POSIX the rename replaces the file in one step,
// so a process reading the script meanwhile sees the old text or the new, not a half-written one.
void WriteText(const QString& path, const QByteArray& text) {
  QFile file(path + QStringLiteral(".new"));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
  file.write(text);
  file.close();
  ASSERT_TRUE(std::rename(QFile::encodeName(file.fileName()).constData(), QFile::encodeName(path).constData()) == 0);
}

}  // namespace

Installation::Installation() {
  dir_ = temp_.path() + QStringLiteral("/inst/");
  EXPECT_TRUE(QDir().mkpath(dir_ + QStringLiteral("000")));
  WriteText(temp_.filePath(QStringLiteral("korvalent.conf")), "[KORVALENT]\nPATH=" + QFile::encodeName(dir_) + "\n");
  EXPECT_TRUE(QFile::link(QStringLiteral(KOR_STAGE_DIR "/korcfg.so"), dir_ + QStringLiteral("korcfg.so")));
  ::setenv("KORVALENT_CONF", QFile::encodeName(temp_.filePath(QStringLiteral("korvalent.conf"))).constData(), 1);
}

Installation::~Installation() {
  for (const char* name : {"KORVALENT_CONF", "FAKEPWRCLI_SERVERS", "FAKEPWRCLI_SCRIPT", "FAKEPWRCLI_JOURNAL"}) {
    ::unsetenv(name);
  }
}

// Works once per object: the link cannot be made again under an existing name. PluginTest::Start
// already calls this, so a test using Start must not call it too.
void Installation::useFakeClient(const QString& servers) {
  EXPECT_TRUE(QFile::link(QStringLiteral(KOR_FAKE_PWRCLI), dir_ + QStringLiteral("pwrcli.so")));
  ::setenv("FAKEPWRCLI_SERVERS", servers.toLatin1().constData(), 1);
  ::setenv("FAKEPWRCLI_SCRIPT", QFile::encodeName(temp_.filePath(QStringLiteral("fake.script"))).constData(), 1);
  ::setenv("FAKEPWRCLI_JOURNAL", QFile::encodeName(temp_.filePath(QStringLiteral("fake.journal"))).constData(), 1);
  script(QString());
}

void Installation::script(const QString& text) { WriteText(temp_.filePath(QStringLiteral("fake.script")), text.toUtf8()); }

QStringList Installation::journal() const {
  return QString::fromUtf8(ReadFile(temp_.filePath(QStringLiteral("fake.journal")))).split('\n', Qt::SkipEmptyParts);
}

log_struct Record(int16_t event) {
  log_struct r = korinst::LogRecord(event);
  r.variaveis.model = 9;
  r.variaveis.vInput = 127.5f;
  r.variaveis.vOutput = 120;
  r.variaveis.version = 2;
  r.variaveis.powerOnTimer = -1;
  r.variaveis.powerOffTimer = -1;
  nb_estado_flags state{};
  state.connected = 1;
  state.calibrated = 1;
  r.estado = state;
  return r;
}

void WriteLog(const QString& path, const std::vector<std::pair<int32_t, log_struct>>& entries) {
  LogClass log;
  log.SetFile(QFile::encodeName(path).constData());
  log.SetMaxLines(3600);
  for (const auto& [time, record] : entries) ASSERT_TRUE(log.WriteReg(time, &record, sizeof record));
}

// A missing file reads as empty, so journal() gives an empty list before the fake has written
// anything.
QByteArray ReadFile(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void WriteFile(const QString& path, const QByteArray& text, bool executable) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
  file.write(text);
  file.close();
  if (executable) {
    ASSERT_TRUE(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
  }
}

QObject* PluginObject() {
  EnsureApp();
  // Static, so later calls get the same plug-in object; whatever a test sets on it lasts into the
  // next one unless TearDown undoes it.
  static QPluginLoader loader(QStringLiteral(KOR_STAGE_DIR "/translatorhandler.plugin"));
  QObject* instance = loader.instance();
  EXPECT_NE(instance, nullptr) << loader.errorString().toStdString();
  return instance;
}

WebServerHandlerInterface* LoadPlugin() {
  WebServerHandlerInterface* plugin = qobject_cast<WebServerHandlerInterface*>(PluginObject());
  EXPECT_NE(plugin, nullptr);
  return plugin;
}

void ShellWithPlugin::Start() {
  qltest::ensureApp();
  const QString app = temp_.path() + QStringLiteral("/app");
  ASSERT_TRUE(QDir().mkpath(app));
  // QFile::copy does not overwrite, so Start can succeed once per object.
  ASSERT_TRUE(QFile::copy(QStringLiteral(KOR_STAGE_DIR "/quillarend"), app + QStringLiteral("/quillarend")));
  ASSERT_TRUE(QFile::copy(QStringLiteral(KOR_STAGE_DIR "/translatorhandler.plugin"),
                          app + QStringLiteral("/translatorhandler.plugin")));
  port_ = qltest::freePort();
  ASSERT_TRUE(qltest::writeFile(app + QStringLiteral("/quillarend.cfg"),
                                "[HTTP]\nPORT=" + QByteArray::number(port_) + "\n"));
  shell_ = std::make_unique<qltest::ShellProcess>(app + QStringLiteral("/quillarend"), QStringList{"rsu"}, app);
  QElapsedTimer clock;
  clock.start();
  // Generous: the shell starts many times slower in a sanitizer build on a busy machine.
  bool serving = false;
  while (!(serving = Send("GET", "/mon/").status == 200) && clock.elapsed() < 120000) QThread::msleep(50);
  ASSERT_TRUE(serving) << output().toStdString();
}

// Needs shell_, so Start must have created the process. extraHeaders is spliced in ahead of
// Content-Length and so has to end with its own CRLF when not empty.
qltest::HttpReply ShellWithPlugin::Send(const QByteArray& method, const QByteArray& target, const QByteArray& body,
                                        const QByteArray& extraHeaders) {
  // As the shell's window sends it: with the key of the running shell.
  return qltest::request(port_, method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                    QByteArray::number(port_) + "\r\n" + qltest::keyLine(shell_->windowKey()) +
                                    extraHeaders + "Content-Length: " +
                                    QByteArray::number(body.size()) + "\r\n\r\n" + body);
}

void PluginTest::SetUp() {
  plugin_ = LoadPlugin();
  ASSERT_NE(plugin_, nullptr);
}

void PluginTest::TearDown() {
  if (started_) plugin_->finishPlugin();
  // An invalid QVariant removes the dynamic property, so a limit set by one test does not carry
  // over on the shared object.
  PluginObject()->setProperty("downloadTimeLimitMs", QVariant());
}

void PluginTest::Start(const QString& servers) {
  inst_.useFakeClient(servers);
  std::unique_ptr<QByteArray> error(plugin_->initPlugin());
  // Set before the error is checked, so TearDown calls finishPlugin even after an initPlugin that
  // reported an error.
  started_ = true;
  ASSERT_EQ(error, nullptr) << error->toStdString();
}

QJsonObject Json(const QByteArray& text) {
  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(text, &error);
  EXPECT_EQ(error.error, QJsonParseError::NoError) << text.toStdString();
  return document.object();
}

// Taken from the text because QJsonObject does not keep the written order: {"b":1,"a":2} gives b,
// a here. The pattern takes names made of letters and directly followed by a colon, nested ones
// included.
QStringList KeysInOrder(const QByteArray& text) {
  QStringList keys;
  static const QRegularExpression key(QStringLiteral("\"([A-Za-z]+)\":"));
  auto it = key.globalMatch(QString::fromUtf8(text));
  while (it.hasNext()) keys << it.next().captured(1);
  return keys;
}

std::vector<int> Events(const QByteArray& logLines) {
  std::vector<int> events;
  for (const QJsonValue& line : Json(logLines)[QStringLiteral("lines")].toArray()) {
    events.push_back(line.toObject()[QStringLiteral("event")].toInt());
  }
  return events;
}

QHash<QString, QString> OwnHeaders() {
  return {{QStringLiteral("host"), QStringLiteral("127.0.0.1:8080")}};
}

Reply Call(WebServerHandlerInterface* plugin, const QString& method, const QByteArray& target,
           const QByteArray& body, const QHash<QString, QString>& headers) {
  // As the shell's server: the path as received without the query, the target as a URL.
  const int question = target.indexOf('?');
  // For /mon/1.0/device/000/log?filter=shutdown the path is /mon/1.0/device/000/log, while the URL
  // keeps the query.
  ql_http_request request{method, QString::fromLatin1(question < 0 ? target : target.left(question)),
                          QUrl::fromEncoded(target, QUrl::TolerantMode), body, headers};
  ql_http_response response{0, nullptr, nullptr};
  Reply reply;
  reply.handled = plugin->handleRequest(request, response);
  reply.status = response.status;
  // The plug-in allocates the body and the header list, and the caller frees them. A null pointer
  // means none was set, which hasBody keeps apart from an empty body.
  const std::unique_ptr<QByteArray> data(response.data);
  const std::unique_ptr<QStringList> lines(response.headers);
  reply.hasBody = data != nullptr;
  if (data) reply.body = *data;
  reply.hasHeaders = lines != nullptr;
  if (lines) reply.headers = *lines;
  return reply;
}

std::string PostInMedium(WebServerHandlerInterface* plugin, korinst::Medium medium, const std::string& dir,
                         const QByteArray& target, const QByteArray& body, const std::function<std::string()>& files) {
  return korinst::InMedium(medium, dir, [&] {
    // Taken inside the lambda, so both snapshots see the directory as it is in the broken medium.
    const std::string before = files();
    const Reply reply = Call(plugin, QStringLiteral("HTTP_POST"), target, body);
    return std::to_string(reply.status) + " " + reply.body.toStdString() +
           (files() == before ? "" : "\nfiles changed");
  });
}

std::string StoreFailedAnswer(korinst::Medium medium) {
  // kFull gives the text for ENOSPC, any other medium the text for EROFS; strerror supplies the
  // words, so they follow the system's own.
  return std::string("500 {\"status\":1,\"reason\":\"") + std::strerror(medium == korinst::Medium::kFull ? ENOSPC : EROFS) +
         "\"}";
}

}  // namespace trtest
