// The module routes through the plug-in loader against a temporary
// installation, with fake ps, killall and gtk-launch first on PATH, a lock
// directory, program
// files that journal their start, and a temporary autostart directory,
// gui.exec directory and init-script directory.
#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <utility>

#include "lockholder.h"
#include "translator_helper.h"

using namespace trtest;

namespace {

// Arranges a fake installation, sends requests to the module routes and checks the replies along
// with what they leave on disk and among processes. SetUp creates the directories and stub tools
// and points the environment at them before the plug-in starts. A test then sets the scene with
// Program, Touch and Running, sends requests through Get, Post or Call, and reads the shared
// journal that stubs and program files append to. Tests of stopping use real child processes
// instead, one inside the installation and one outside it.
class Modules : public PluginTest {
 protected:
  void SetUp() override {
    PluginTest::SetUp();
    const QString bin = temp_.filePath("bin");
    ASSERT_TRUE(QDir().mkpath(bin));
    ASSERT_TRUE(QDir().mkpath(temp_.filePath("autostart")));
    ASSERT_TRUE(QDir().mkpath(temp_.filePath("app")));
    ASSERT_TRUE(QDir().mkpath(temp_.filePath("init.d")));
    ASSERT_TRUE(QDir().mkpath(temp_.filePath("lock")));
    // ps -C name prints the name when it is listed in the running file.
    WriteFile(bin + "/ps", "#!/bin/sh\ngrep -qx \"$2\" \"$FAKE_RUNNING\" 2>/dev/null && echo \"  1 ?  00:00:00 $2\"\n"
                             "exit 0\n", true);
    // These stubs only append their name and arguments to the journal, so an empty journal proves
    // that neither tool was run.
    for (const char* tool : {"killall", "gtk-launch"}) {
      WriteFile(bin + "/" + tool, QByteArray("#!/bin/sh\necho \"") + tool + " $*\" >> \"$FAKE_JOURNAL\"\n", true);
    }
    // Copied into a string because the pointer from getenv need not survive the setenv below;
    // TearDown puts this value back.
    oldPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    // The stub directory comes first so its ps hides the real one. The old path stays behind it
    // because the ps stub itself needs grep.
    Set("PATH", bin + ":" + QString::fromStdString(oldPath_));
    Set("FAKE_RUNNING", temp_.filePath("running"));
    Set("FAKE_JOURNAL", temp_.filePath("journal"));
    Set("KOR_AUTOSTART_DIR", temp_.filePath("autostart"));
    Set("KOR_GUI_EXEC_DIR", temp_.filePath("app"));
    Set("KOR_INIT_DIRS", temp_.filePath("init.d"));
    Set("KOR_LOCK_DIR", temp_.filePath("lock"));
    // Start comes last, so the plug-in loads with the whole environment in place. The macro is
    // needed because a fatal assertion inside Start would return only from Start, not from SetUp.
    ASSERT_NO_FATAL_FAILURE(Start());
  }
  void TearDown() override {
    PluginTest::TearDown();
    ::setenv("PATH", oldPath_.c_str(), 1);
    for (const char* name :
         {"FAKE_RUNNING", "FAKE_JOURNAL", "KOR_AUTOSTART_DIR", "KOR_GUI_EXEC_DIR", "KOR_INIT_DIRS", "KOR_LOCK_DIR"}) {
      ::unsetenv(name);
    }
  }
  // setenv copies the value, so the temporary byte array may die at the end of the statement.
  static void Set(const char* name, const QString& value) {
    ::setenv(name, QFile::encodeName(value).constData(), 1);
  }
  // Takes one name per line and replaces the earlier list, as opening for writing truncates the
  // file. The ps stub compares whole lines, so korcli01 does not answer for korcli. Until the
  // first call the file is absent, grep fails quietly and nothing counts as running.
  void Running(const QByteArray& names) {
    QFile file(temp_.filePath("running"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(names);
  }
  // A program of the installation that journals its start.
  void Program(const QString& name) {
    WriteFile(inst_.path(name), "#!/bin/sh\necho \"start " + name.toLatin1() + "\" >> \"$FAKE_JOURNAL\"\n", true);
  }
  void Touch(const QString& path) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  }
  // Each echo ends its line with a newline; skipping empty parts drops the piece after the last
  // one, so whole-list comparisons and isEmpty work.
  QStringList Journal() {
    return QString::fromUtf8(ReadFile(temp_.filePath("journal"))).split('\n', Qt::SkipEmptyParts);
  }
  // Waits (bounded) until the journal holds the line; detached starts come back later.
  bool JournalHolds(const QString& line) {
    QElapsedTimer clock;
    clock.start();
    // The list lookup matches a complete line, not a part of one. The loop returns at the first
    // hit, so the ten seconds are spent only when the line never comes.
    while (clock.elapsed() < 10000) {
      if (Journal().contains(line)) return true;
      QThread::msleep(20);
    }
    return false;
  }
  Reply Post(const QByteArray& target, const QByteArray& body) {
    return Call(plugin_, QStringLiteral("HTTP_POST"), target, body);
  }
  QString Autostart(const char* name) { return temp_.filePath(QString("autostart/") + name); }
  // The installation's program name (a copy of sleep), started with lockFile held when
  // given, and a program of the same name elsewhere (sleep behind a link), as another
  // installation's would be: {ours, impostor}.
  std::pair<pid_t, pid_t> OursAndImpostor(const char* name, const std::string& lockFile) {
    // The copy gives the process a program file inside the installation, while the link resolves
    // to the system's sleep. The two processes thus share a name but not a program file.
    WriteFile(inst_.path(name), ReadFile("/bin/sleep"), true);
    const QString other = temp_.filePath("other");
    QDir().mkpath(other);
    QFile::link("/bin/sleep", other + "/" + name);
    const pid_t impostor = korinst::StartLockHolder((other + "/" + name).toStdString(), name, "");
    const pid_t ours = korinst::StartLockHolder(inst_.path(name).toStdString(), name, lockFile);
    // EXPECT rather than ASSERT, because the fatal form can be used only in functions returning
    // void. Both processes are children of the test, which has to reap them.
    EXPECT_GT(impostor, 0);
    EXPECT_GT(ours, 0);
    return {ours, impostor};
  }

  // The fixture is built anew for each test, so no journal, marker or lock file carries over.
  QTemporaryDir temp_;
  std::string oldPath_;
};

}  // namespace

// State 2 needs both a program file and a process: korsrv has both, and korcli gets there through
// korcli06.exe and the process korcli01. shutsrv has only its file and reports 1. korcloud is
// running without a file and still reports 0, like korbrws, which has neither.
TEST_F(Modules, ListTellsInstalledAndRunningModules) {
  Program("korsrv");
  Touch(inst_.path("korcli06.exe"));
  Touch(inst_.path("shutsrv"));
  Running("korsrv\nkorcli01\nkorcloud\n");
  const Reply reply = Get("/mon/1.0/config/modules");
  EXPECT_EQ(reply.body,
            "[{\"id\":\"korsrv\",\"state\":2,\"auto\":false},{\"id\":\"shutsrv\",\"state\":1,\"auto\":false},"
            "{\"id\":\"korcli\",\"state\":2,\"auto\":false},{\"id\":\"korbrws\",\"state\":0,\"auto\":false},"
            "{\"id\":\"korcloud\",\"state\":0,\"auto\":false}]");
  EXPECT_EQ(Get("/mon/1.0/config/modules/run").body, reply.body);
}

// No program file is created here, so start and stop follow the process list alone and are each
// other's complement. The auto flag comes from the .auto marker for korsrv but from the desktop
// entry for korcli; korbat has neither and reports 0.
TEST_F(Modules, StateComesFromTheProcessListAndTheMarkers) {
  Running("korsrv\n");
  Touch(inst_.path("korsrv.auto"));
  Touch(inst_.path("shutsrv.noauto"));
  Touch(Autostart("korcli.desktop"));
  EXPECT_EQ(Get("/mon/1.0/config/korsrv").body, "{\"start\":1,\"stop\":0,\"auto\":1}");
  EXPECT_EQ(Get("/mon/1.0/config/shutsrv").body, "{\"start\":0,\"stop\":1,\"auto\":0}");
  EXPECT_EQ(Get("/mon/1.0/config/korcli").body, "{\"start\":0,\"stop\":1,\"auto\":1}");
  EXPECT_EQ(Get("/mon/1.0/config/korbat").body, "{\"start\":0,\"stop\":1,\"auto\":0}");
  EXPECT_EQ(Get("/mon/1.0/config/korsrv/x").status, 500);
  EXPECT_EQ(Post("/mon/1.0/config/korcli/", "{}").status, 500);
}

TEST_F(Modules, StopAndStartJournalTheRightCalls) {
  Program("korsrv");
  Running("korsrv\n");
  // With 2 for both members, a running module is started again, while the same body below leaves a
  // stopped one alone.
  const Reply reply = Post("/mon/1.0/config/korsrv", "{\"stop\": 2, \"start\": 2}");
  EXPECT_EQ(reply.status, 0);
  const QJsonObject answer = Json(reply.body);
  EXPECT_EQ(answer["status"].toInt(), 1);
  EXPECT_EQ(answer["info"].toString(),
            "korsrv:exists(korcli.desktop): 0;korsrv:exists(korcli.desktop_disabled): 0;{stop:2,start:2};");
  // Waiting must come before the comparison of the whole journal, since the detached program may
  // write its line after the reply.
  EXPECT_TRUE(JournalHolds("start korsrv"));
  EXPECT_EQ(Journal(), QStringList({"start korsrv"})) << "nothing is stopped by name";

  // stop:2 on a stopped module does nothing at all.
  Running("");
  // Removes the line of the first start, which would otherwise fail the emptiness check.
  QFile::remove(temp_.filePath("journal"));
  ASSERT_EQ(Post("/mon/1.0/config/korsrv", "{\"stop\":2,\"start\":2}").status, 0);
  QThread::msleep(200);  // a start, were there one, would have journaled by now
  EXPECT_TRUE(Journal().isEmpty()) << Journal().join('|').toStdString();
  EXPECT_EQ(Post("/mon/1.0/config/korsrv", "stop:1").status, 400);
}

TEST_F(Modules, StopEndsOnlyThisInstallationsDaemon) {
  // The installation's korsrv holding its lock file as the daemon does.
  const std::string lock = temp_.filePath("lock/korsrv").toStdString();
  const auto [ours, impostor] = OursAndImpostor("korsrv", lock);
  // The stub ps cannot see the real processes, so the name has to be listed for the module to
  // count as running.
  Running("korsrv\n");
  ASSERT_EQ(Post("/mon/1.0/config/korsrv", "{\"stop\":1}").status, 0);
  // With WNOHANG, waitpid returns the pid only if the child has already ended, and 0 while it
  // still runs. It also reaps the ended child, so no later wait for it is needed.
  EXPECT_EQ(::waitpid(ours, nullptr, WNOHANG), ours) << "ended before the reply";
  EXPECT_EQ(::waitpid(impostor, nullptr, WNOHANG), 0) << "the other korsrv lives";

  // The run route's stop, with the lock file now naming the other program: nothing ends.
  WriteFile(QString::fromStdString(lock), QByteArray::number(impostor) + "\n");
  // The process that held the lock has ended, and the pid now in the file belongs to a program
  // outside the installation, so a number in the file is not enough to get a process ended.
  ASSERT_EQ(Call(plugin_, "HTTP_DELETE", "/mon/1.0/config/modules/run?{\"module\":\"korsrv\"}").status, 0);
  EXPECT_EQ(::waitpid(impostor, nullptr, WNOHANG), 0);
  EXPECT_TRUE(Journal().isEmpty()) << Journal().join('|').toStdString();
  ::kill(impostor, SIGKILL);
  ::waitpid(impostor, nullptr, 0);
}

TEST_F(Modules, AGuiModuleWithoutALockFileIsStoppedByItsProgramFile) {
  // The empty name means that neither process holds a lock file, which leaves the program file to
  // tell them apart.
  const auto [ours, impostor] = OursAndImpostor("korbat", "");
  Running("korbat\n");
  ASSERT_EQ(Post("/mon/1.0/config/korbat", "{\"stop\":1}").status, 0);
  EXPECT_EQ(::waitpid(ours, nullptr, WNOHANG), ours) << "ended before the reply";
  EXPECT_EQ(::waitpid(impostor, nullptr, WNOHANG), 0) << "the other korbat lives";
  EXPECT_TRUE(Journal().isEmpty()) << Journal().join('|').toStdString();
  ::kill(impostor, SIGKILL);
  ::waitpid(impostor, nullptr, 0);
}

TEST_F(Modules, GuiClientAndBatteryManagerStartThroughTheCommandFile) {
  const qint64 before = QDateTime::currentMSecsSinceEpoch();
  ASSERT_EQ(Post("/mon/1.0/config/korcli", "{\"start\":1}").status, 0);
  const QString line = QString::fromUtf8(ReadFile(temp_.filePath("app/gui.exec")));
  ASSERT_TRUE(line.startsWith("[EXEC]gtk-launch korcli.desktop[/EXEC]")) << line.toStdString();
  // Takes everything after the closing tag as milliseconds. Text that is not a number converts to
  // 0 and fails the comparison with the earlier clock reading.
  const qint64 stamp = line.section("[/EXEC]", 1).toLongLong();
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, QDateTime::currentMSecsSinceEpoch());
  ASSERT_EQ(Post("/mon/1.0/config/korbat", "{\"start\":1}").status, 0);
  // The new command stands at the start of the file, so it has replaced the korcli one rather than
  // followed it. korbat is given by its full path, not through a desktop entry.
  EXPECT_TRUE(QString::fromUtf8(ReadFile(temp_.filePath("app/gui.exec")))
                  .startsWith("[EXEC]" + inst_.path("korbat") + "[/EXEC]"));
  // The gtk-launch stub would have journaled a call, so the request only wrote the command down.
  EXPECT_TRUE(Journal().isEmpty());
}

TEST_F(Modules, AutomaticStartRenamesMarkersAndDesktopEntries) {
  Touch(inst_.path("korsrv.noauto"));
  ASSERT_EQ(Post("/mon/1.0/config/korsrv", "{\"auto\":1}").status, 0);
  EXPECT_TRUE(QFile::exists(inst_.path("korsrv.auto")));
  EXPECT_FALSE(QFile::exists(inst_.path("korsrv.noauto")));
  // shutsrv has no .noauto marker to rename: the request succeeds, yet no .auto marker appears.
  ASSERT_EQ(Post("/mon/1.0/config/shutsrv", "{\"auto\":1}").status, 0);
  EXPECT_FALSE(QFile::exists(inst_.path("shutsrv.auto")));

  Touch(Autostart("korcli.desktop"));
  const Reply off = Post("/mon/1.0/config/korcli", "{\"auto\":0}");
  EXPECT_TRUE(Json(off.body)["info"].toString().endsWith("rename:1;"));
  EXPECT_TRUE(QFile::exists(Autostart("korcli.desktop_disabled")));
  EXPECT_FALSE(QFile::exists(Autostart("korcli.desktop")));
  // The entry already carries the disabled name, so the repeated request finds nothing to rename
  // and reports 0 instead of 1.
  const Reply again = Post("/mon/1.0/config/korcli", "{\"auto\":0}");
  EXPECT_TRUE(Json(again.body)["info"].toString().endsWith("rename:0;"));
  ASSERT_EQ(Post("/mon/1.0/config/korcli", "{\"auto\":1}").status, 0);
  EXPECT_TRUE(QFile::exists(Autostart("korcli.desktop")));
}

TEST_F(Modules, RunAcceptsOnlyModuleNames) {
  Program("korsrv");
  Touch(inst_.path("korcli01.exe"));
  Touch(inst_.path("evil"));
  auto run = [&](const char* method, const QByteArray& query) {
    return Call(plugin_, QString(method), "/mon/1.0/config/modules/run" + query);
  };
  // The query is percent-encoded here and raw in the other calls; both forms have to be
  // understood.
  EXPECT_EQ(run("HTTP_PUT", "?%7B%22module%22:%22korsrv%22%7D").status, 0);
  EXPECT_TRUE(JournalHolds("start korsrv"));
  EXPECT_EQ(run("HTTP_DELETE", "?{\"module\":\"korcli\"}").status, 0);
  EXPECT_FALSE(Journal().join('|').contains("killall")) << "nothing is stopped by name";
  struct Case {
    QByteArray query;
    int status;
  };
  // The file evil exists in the installation, so its 400 comes from the name and not from a
  // missing program. korbrws is a known name without a program file and gets 500 instead.
  const Case cases[] = {
      {"", 400},
      {"?{\"module\":\"evil\"}", 400},
      {"?{\"module\":\"../bin/sh\"}", 400},
      {"?{\"module\":\"korsrv/../evil\"}", 400},
      {"?{\"name\":\"korsrv\"}", 400},
      {"?{\"module\":\"korbrws\"}", 500},
  };
  for (const Case& c : cases) EXPECT_EQ(run("HTTP_PUT", c.query).status, c.status) << c.query.toStdString();
  EXPECT_FALSE(Journal().join('|').contains("evil"));
}

TEST_F(Modules, InstalledFlagsAndHostEnvironment) {
  const Reply installed = Get("/mon/1.0/config");
  EXPECT_EQ(KeysInOrder(installed.body), QStringList({"korsrv", "shutsrv", "korcli", "korbrws", "korcloud"}));
  EXPECT_EQ(Get("/mon/1.0/config/").body, installed.body);

  QProcess hostname;
  hostname.start("/bin/hostname", QStringList());
  ASSERT_TRUE(hostname.waitForFinished(10000));
  const QString name = QString::fromLocal8Bit(hostname.readAllStandardOutput()).trimmed();
  const Reply env = Get("/mon/1.0/config/environment");
  // Compared as raw text because the spacing is part of the expectation; the address is left open,
  // as it depends on the machine.
  EXPECT_TRUE(env.body.startsWith("{\"server\": {\"hostname\":\"" + name.toUtf8() + "\",\"ip\":\""))
      << env.body.toStdString();
  EXPECT_TRUE(env.body.endsWith("\" } }"));
  EXPECT_EQ(Json(env.body)["server"].toObject()["hostname"].toString(), name);
}
