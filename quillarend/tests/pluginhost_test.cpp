// Loading the plug-ins of the shell: which files count, in which order, and
// what an initialisation failure does.
#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QTemporaryDir>

#include "pluginhost.h"
#include "shell_helper.h"

using namespace qltest;

namespace {

// Keeps the order of the list, so that the tests can compare load order through the descriptions.
QStringList descriptions(const QList<WebServerHandlerInterface*>& list) {
  QStringList names;
  for (WebServerHandlerInterface* p : list) names << p->getDescription();
  return names;
}

// Sets or clears an environment variable for one scope.
class ScopedEnv {
 public:
  // Keeps the pointer and not a copy, so name must outlive the object; the callers pass literals.
  // A null value clears the variable, whereas "" sets it to empty, which the test plug-in treats
  // as a failure with an empty text.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (value) qputenv(name, QByteArray(value));
    else qunsetenv(name);
  }
  // Clears the variable and does not bring back a value it had before.
  ~ScopedEnv() { qunsetenv(name_); }

 private:
  const char* name_;
};

}  // namespace

TEST(PluginHost, EmptyDirectoryGivesNoPluginsAndGoesOn) {
  ensureApp();
  QTemporaryDir dir;
  QList<WebServerHandlerInterface*> list;
  QString message;
  EXPECT_TRUE(pluginhost::load(dir.path(), list, &message));
  EXPECT_TRUE(list.isEmpty());
}

TEST(PluginHost, LoadsMatchingFilesInCaseInsensitiveNameOrder) {
  ensureApp();
  QTemporaryDir dir;
  ASSERT_TRUE(installPlugin(QStringLiteral("testalpha"), dir.path(), QStringLiteral("B.plugin")));
  ASSERT_TRUE(installPlugin(QStringLiteral("testbeta"), dir.path(), QStringLiteral("a.handler")));
  ASSERT_TRUE(installPlugin(QStringLiteral("testbeta"), dir.path(), QStringLiteral("c.PLUGIN")));
  ASSERT_TRUE(installPlugin(QStringLiteral("notahandler"), dir.path(), QStringLiteral("d.plugin")));
  ASSERT_TRUE(installPlugin(QStringLiteral("testalpha"), dir.path(), QStringLiteral("e.so")));
  writeFile(dir.filePath(QStringLiteral("f.handler")), "not a library");
  QDir(dir.path()).mkdir(QStringLiteral("g.plugin"));

  QList<WebServerHandlerInterface*> list;
  QString message;
  EXPECT_TRUE(pluginhost::load(dir.path(), list, &message));
  EXPECT_EQ(descriptions(list),
            QStringList({QStringLiteral("Test handler beta"), QStringLiteral("Test handler alpha")}));
}

TEST(PluginHost, OnlyTheLastInitialisationFailureDecides) {
  ensureApp();
  // A leading "!" asks the shell to stop and is cut from the message; a text without it lets
  // start-up go on. As the last failure decides, "!stop" followed by "plain" goes on, while
  // "plain" followed by "!Parar já" stops.
  struct Case {
    const char* what;
    const char* alphaInit;  // null: succeeds
    const char* betaInit;
    bool goesOn;
    QString message;
    QStringList listed;
  } cases[] = {
      {"'!' then plain failure: start-up goes on", "!stop", "plain", true, QString(), {}},
      {"plain then '!' failure: stops with the later text", "plain", "!Parar já", false,
       QString::fromUtf8("Parar já"), {}},
      {"'!' alone stops with an empty message", nullptr, "!", false, QString(),
       {QStringLiteral("Test handler alpha")}},
      {"empty text is a failure that goes on", "", nullptr, true, QString(),
       {QStringLiteral("Test handler beta")}},
      {"both succeed", nullptr, nullptr, true, QString(),
       {QStringLiteral("Test handler alpha"), QStringLiteral("Test handler beta")}},
  };
  for (const Case& c : cases) {
    QTemporaryDir dir;
    const QString log = dir.filePath(QStringLiteral("plugins.log"));
    // The variables must be set before load(), since the plug-ins read them while they initialise.
    // The guards clear them at the end of each round, so no case inherits settings from the one
    // before.
    ScopedEnv logEnv("TESTHANDLER_LOG", log.toUtf8().constData());
    ScopedEnv alphaEnv("TESTHANDLER_ALPHA_INIT", c.alphaInit);
    ScopedEnv betaEnv("TESTHANDLER_BETA_INIT", c.betaInit);
    // The file names fix the order, alpha before beta, on which the meaning of "last failure"
    // rests.
    ASSERT_TRUE(installPlugin(QStringLiteral("testalpha"), dir.path(), QStringLiteral("1.plugin")));
    ASSERT_TRUE(installPlugin(QStringLiteral("testbeta"), dir.path(), QStringLiteral("2.plugin")));

    QList<WebServerHandlerInterface*> list;
    QString message;
    EXPECT_EQ(pluginhost::load(dir.path(), list, &message), c.goesOn) << c.what;
    // The message is compared just for the cases that stop.
    if (!c.goesOn) {
      EXPECT_EQ(message, c.message) << c.what;
    }
    // A failed plug-in is missing from the list either way, and one that started stays in it even
    // when load() returns false, as in the "'!' alone" case.
    EXPECT_EQ(descriptions(list), c.listed) << c.what;

    // A plug-in that failed is finished at once; one that started is not.
    const QString expectedLog = QStringLiteral("alpha init\n") +
                                (c.alphaInit ? QStringLiteral("alpha finish\n") : QString()) +
                                QStringLiteral("beta init\n") +
                                (c.betaInit ? QStringLiteral("beta finish\n") : QString());
    // "beta init" is expected in every case, so a "!" failure of alpha does not keep later
    // plug-ins from being tried; the decision falls after the last one.
    EXPECT_EQ(QString::fromUtf8(readFile(log)), expectedLog) << c.what;
  }
}
