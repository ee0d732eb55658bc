// The web view's cookie jar: what it stores, that it keeps cookies by origin,
// and that a lasting cookie set in one run of the program is sent again in the
// next while a session cookie is not. Every test here works in a
// temporary XDG_CONFIG_HOME made before the first settings store is opened.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>

#include <QtCore/QDateTime>
#include <QtCore/QEventLoop>
#include <QtCore/QFileInfo>
#include <QtCore/QSettings>
#include <QtCore/QTemporaryDir>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkCookie>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QNetworkRequest>

#include "qhttpserver.h"
#include "quillarendcookiejar.h"
#include "shell_helper.h"

using namespace qltest;

namespace {

class ConfigHome : public ::testing::Environment {
 public:
  void SetUp() override {
    if (qEnvironmentVariableIsSet("QL_COOKIE_STEP")) return;  // a child keeps its parent's folder
    dir = std::make_unique<QTemporaryDir>();
    qputenv("XDG_CONFIG_HOME", dir->path().toUtf8());
  }
  void TearDown() override { dir.reset(); }
  std::unique_ptr<QTemporaryDir> dir;
};
ConfigHome* const configHome =
    static_cast<ConfigHome*>(::testing::AddGlobalTestEnvironment(new ConfigHome));

QString stored() {
  QSettings store;
  return store.value(QStringLiteral("cookies/cookies")).toString();
}

void clearStore() {
  QSettings store;
  store.remove(QStringLiteral("cookies"));
  store.sync();
}

QNetworkCookie cookie(const char* name, const char* value) {
  return QNetworkCookie(QByteArray(name), QByteArray(value));
}

// A page that sets a session cookie on "/login", a lasting one on "/lasting",
// and reports the Cookie header it receives on every path.
class CookieSite {
 public:
  CookieSite() {
    QObject::connect(&server, &QHttpServer::endRequest, [](QHttpRequest* r, QHttpResponse* resp) {
      const QByteArray seen = r->header(QStringLiteral("Cookie")).toLatin1();
      if (r->path() == QLatin1String("/login"))
        resp->setHeader(QStringLiteral("Set-Cookie"), QStringLiteral("sid=s3ss10n; Path=/"));
      if (r->path() == QLatin1String("/lasting"))
        resp->setHeader(QStringLiteral("Set-Cookie"), QStringLiteral("pref=1; Path=/; Max-Age=3600"));
      resp->setHeader(QStringLiteral("Content-Length"), QString::number(seen.size()));
      resp->end(seen);
    });
    // The same origin in every run: the port the parent chose.
    server.listen(QHostAddress::LocalHost, static_cast<quint16>(qgetenv("QL_COOKIE_PORT").toUInt()));
  }
  QByteArray fetch(QNetworkAccessManager& manager, const QString& path) {
    std::unique_ptr<QNetworkReply> reply(
        manager.get(QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(server.serverPort()).arg(path)))));
    QEventLoop loop;
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    if (!reply->isFinished()) loop.exec();
    return reply->readAll();
  }
  QHttpServer server;
};

// A cookie value with bytes above 0x7F: "café" in UTF-8, a blank and a Latin-1 "é".
const QByteArray kEightBitValue = QByteArray::fromHex("636166c3a920e9");

// A cookie that lasts beyond the process.
QNetworkCookie lasting(const QByteArray& name, const QByteArray& value) {
  QNetworkCookie made(name, value);
  made.setExpirationDate(QDateTime::currentDateTimeUtc().addDays(30));
  return made;
}

// One run of "the program": a manager with the jar visits the site, or a jar
// stores (or finds again) a cookie with 8-bit bytes in its value.
int runStep(const QByteArray& step) {
  ensureApp();
  const QUrl local(QStringLiteral("http://localhost/"));
  if (step == "store8bit") {
    QuillarendCookieJar jar;
    jar.setCookiesFromUrl({lasting("bytes", kEightBitValue)}, local);
    return 0;
  }
  if (step == "check8bit") {
    QuillarendCookieJar jar;
    const QList<QNetworkCookie> found = jar.cookiesForUrl(local);
    if (found.size() != 1) return 2;
    std::printf("value %s\n", found[0].value().toHex().constData());
    jar.save();  // what was loaded is written back, for the next run to check
    return found[0].value() == kEightBitValue ? 0 : 1;
  }
  CookieSite site;
  QNetworkAccessManager manager;
  manager.setCookieJar(new QuillarendCookieJar());
  if (step == "login") {
    site.fetch(manager, QStringLiteral("/login"));
    site.fetch(manager, QStringLiteral("/lasting"));
    // Within the run both are sent.
    const QByteArray seen = site.fetch(manager, QStringLiteral("/page"));
    return seen.contains("sid=s3ss10n") && seen.contains("pref=1") ? 0 : 1;
  }
  return site.fetch(manager, QStringLiteral("/page")) == "pref=1" ? 0 : 1;
}

}  // namespace

TEST(CookieJarStep, RunsOneStepInAChildProcess) {
  const QByteArray step = qgetenv("QL_COOKIE_STEP");
  if (step.isEmpty()) GTEST_SKIP() << "only run as a child of the restart tests";
  ::_exit(runStep(step));
}

TEST(CookieJar, ALastingCookieSurvivesARestartAndASessionCookieDoesNot) {
  ensureApp();
  clearStore();
  const QString self = QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
  const std::map<std::string, std::string> env{
      {"XDG_CONFIG_HOME", configHome->dir->path().toStdString()}, {"QL_COOKIE_PORT", std::to_string(freePort())}};
  const QStringList args{QStringLiteral("--gtest_filter=CookieJarStep.*")};
  struct Step {
    const char* name;
    int status;
  } steps[] = {{"check", 1}, {"login", 0}, {"check", 0}};  // nothing is sent before the login, then pref alone
  for (const Step& step : steps) {
    auto e = env;
    e["QL_COOKIE_STEP"] = step.name;
    ShellProcess run(self, args, configHome->dir->path(), e);
    EXPECT_EQ(run.waitExit(), step.status) << step.name << run.output().toStdString();
  }
}

TEST(CookieJar, EightBitValuesComeBackUnchangedAfterARestart) {
  ensureApp();
  clearStore();
  const QString self = QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
  const QStringList args{QStringLiteral("--gtest_filter=CookieJarStep.*")};
  // Twice checked: a jar that loaded such a cookie and saved it again keeps it too.
  for (const char* step : {"store8bit", "check8bit", "check8bit"}) {
    const std::map<std::string, std::string> env{
        {"XDG_CONFIG_HOME", configHome->dir->path().toStdString()}, {"QL_COOKIE_STEP", step}};
    ShellProcess run(self, args, configHome->dir->path(), env);
    EXPECT_EQ(run.waitExit(), 0) << step << run.output().toStdString();
  }
}

TEST(CookieJar, StoresEveryLastingCookieRawAfterItsOriginWithATabAfterEach) {
  ensureApp();
  clearStore();
  QuillarendCookieJar jar;
  EXPECT_TRUE(jar.cookiesForUrl(QUrl(QStringLiteral("http://localhost/"))).isEmpty());
  QNetworkCookie first = lasting("a", "1");
  QNetworkCookie second = lasting("b", "2");
  second.setPath(QStringLiteral("/x"));
  EXPECT_TRUE(jar.setCookiesFromUrl({first, cookie("session", "s")}, QUrl(QStringLiteral("http://localhost/"))));
  QNetworkCookie firstStored = first;
  firstStored.setDomain(QStringLiteral("localhost"));
  firstStored.setPath(QStringLiteral("/"));
  EXPECT_EQ(stored(), QStringLiteral("http://localhost:80 ") +
                          QString::fromLatin1(firstStored.toRawForm(QNetworkCookie::Full)) + QLatin1Char('\t'));

  EXPECT_TRUE(jar.setCookiesFromUrl({second}, QUrl(QStringLiteral("http://localhost/x/y"))));
  const QStringList parts = stored().split(QLatin1Char('\t'));
  ASSERT_EQ(parts.size(), 3);
  EXPECT_TRUE(parts[2].isEmpty());

  QuillarendCookieJar again;
  again.load();
  const QList<QNetworkCookie> loaded = again.cookiesForUrl(QUrl(QStringLiteral("http://localhost/x/page")));
  ASSERT_EQ(loaded.size(), 2);
  QStringList names{QString::fromLatin1(loaded[0].name()), QString::fromLatin1(loaded[1].name())};
  names.sort();
  EXPECT_EQ(names, QStringList({QStringLiteral("a"), QStringLiteral("b")}));
}

// Another site at the same host but another port (or scheme) neither reads the
// cookies of the shell's origin nor sets one the shell's origin is sent, in
// this run or the next; entries stored without an origin are taken by no one.
TEST(CookieJar, CookiesAreKeptByOrigin) {
  ensureApp();
  clearStore();
  {
    QSettings store;
    store.setValue(QStringLiteral("cookies/cookies"),
                   QStringLiteral("old=1; expires=Fri, 01-Jan-2100 00:00:00 GMT; domain=127.0.0.1; path=/\t"));
  }
  const QUrl shell(QStringLiteral("http://127.0.0.1:7001/painel/"));
  const QUrl others[] = {QUrl(QStringLiteral("http://127.0.0.1:7002/")), QUrl(QStringLiteral("https://127.0.0.1:7001/")),
                         QUrl(QStringLiteral("http://localhost:7001/"))};
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    QuillarendCookieJar jar;
    if (run == 0) {
      jar.setCookiesFromUrl({lasting("own", "1")}, shell);
      for (const QUrl& other : others) jar.setCookiesFromUrl({lasting("planted", "1")}, other);
    }
    const QList<QNetworkCookie> own = jar.cookiesForUrl(shell);
    ASSERT_EQ(own.size(), 1);
    EXPECT_EQ(own[0].name(), QByteArray("own"));
    for (const QUrl& other : others) {
      const QList<QNetworkCookie> seen = jar.cookiesForUrl(other);
      ASSERT_EQ(seen.size(), 1) << other.toString().toStdString();
      EXPECT_EQ(seen[0].name(), QByteArray("planted"));
    }
  }
}

TEST(CookieJar, RewritesTheStoreEvenWhenEveryCookieIsRejected) {
  ensureApp();
  clearStore();
  {
    QSettings store;
    store.setValue(QStringLiteral("cookies/cookies"),
                   QStringLiteral("http://localhost:80 kept=1; expires=Fri, 01-Jan-2100 00:00:00 GMT; domain=localhost; path=/\t"));
  }
  QuillarendCookieJar jar;
  QNetworkCookie foreign = cookie("evil", "1");
  foreign.setDomain(QStringLiteral("other.example"));
  EXPECT_TRUE(jar.setCookiesFromUrl({foreign}, QUrl(QStringLiteral("http://localhost/"))));
  EXPECT_TRUE(stored().startsWith(QLatin1String("http://localhost:80 kept=1;"))) << stored().toStdString();
  EXPECT_FALSE(stored().contains(QLatin1String("evil")));
}

TEST(CookieJar, NeverWritesBeforeLoadingNorWhenDestroyed) {
  ensureApp();
  clearStore();
  const QString before = QStringLiteral("kept=1; domain=localhost; path=/\t");
  {
    QSettings store;
    store.setValue(QStringLiteral("cookies/cookies"), before);
  }
  {
    QuillarendCookieJar jar;
    jar.save();  // not loaded: must not wipe the store
  }
  EXPECT_EQ(stored(), before);
  {
    QuillarendCookieJar jar;
    jar.load();
    jar.insertCookie(cookie("unsaved", "1"));
  }
  EXPECT_EQ(stored(), before);
}
