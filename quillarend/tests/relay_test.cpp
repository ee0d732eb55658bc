// The root child relay without a display: the marker writer and filter, the
// rules of the GUI side, the relay thread over a real child process, the
// password dialogue with sudo (a fake sudo, answered by a script), and the
// root child that ends when its input closes.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QMutex>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>
#include <QtCore/QtDebug>

#include <functional>

#include "backend.h"
#include "childprocess.h"
#include "elevation.h"
#include "relay.h"
#include "shell_helper.h"

using namespace qltest;

namespace {

// How long a root child may take to end once its input closes: generous for a
// sanitizer build on a busy machine; the wait ends as soon as the child does.
constexpr int kEndMs = 60000;

// Everything written to file descriptor 2 while fn runs.
QByteArray errorOutputOf(const std::function<void()>& fn) {
  // The pipe takes the place of descriptor 2, so text that goes around Qt's streams is caught as
  // well. It is read after fn returns, so fn has to write less than a pipe holds or it would
  // block.
  int fds[2];
  if (::pipe(fds) != 0) return QByteArray();
  const int saved = ::dup(2);
  ::dup2(fds[1], 2);
  fn();
  ::dup2(saved, 2);
  ::close(saved);
  ::close(fds[1]);
  // Both write ends are closed by now, the copy on descriptor 2 and fds[1] itself; otherwise
  // read() would wait for more instead of returning 0 at the end.
  QByteArray out;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<int>(n));
  ::close(fds[0]);
  return out;
}

// The script is started by its path, so it needs the line naming the shell and the execute bits.
// An earlier script of the same name is replaced.
bool writeScript(const QString& path, const QByteArray& body) {
  if (!writeFile(path, "#!/bin/sh\n" + body)) return false;
  return ::chmod(QFile::encodeName(path).constData(), 0755) == 0;
}

// Element 0 is the program to start. Arguments are encoded the way QFile encodes file names, so a
// path still names the file that was written.
std::vector<std::string> argvOf(const QStringList& args) {
  std::vector<std::string> argv;
  for (const QString& a : args) argv.push_back(QFile::encodeName(a).toStdString());
  return argv;
}

}  // namespace

TEST(RelayLine, WritesTheMarkerAndQuotedValuesWithMarkersStripped) {
  const QByteArray out = errorOutputOf([] {
    // The marker pair inside the value must vanish while the text between stays: the address ends
    // in /x.
    relay::RelayLine(relay::Marker::Brow) << QStringLiteral("http://localhost:1/[EXEC]x[/EXEC]");
    relay::RelayLine{relay::Marker::Started};
    relay::RelayLine(relay::Marker::Err) << QStringLiteral("linha um\nlinha dois");
  });
  // A value stands in quotes after two spaces, with a space behind it; a marker without a value
  // gets just the space. A line break in a value is written as it is, so an [ERR] message can span
  // two lines.
  EXPECT_EQ(out, QByteArray("[BROW]  \"http://localhost:1/x\" \n[STARTED] \n[ERR]  \"linha um\nlinha dois\" \n"));
}

TEST(MessageFilter, StripsMarkersFromEveryOtherMessage) {
  relay::installMessageFilter();
  const QByteArray out = errorOutputOf([] {
    // Taking [SHOW] out of [SH[SHOW]OW] joins the rest into a new [SHOW], so a single pass is not
    // enough: the filter has to go on until no marker is left.
    qDebug() << "pedido" << "/x[EXEC]rm -rf /[/EXEC]" << "[SH[SHOW]OW]";
    qWarning("[BROW] http://evil/");
  });
  // The handler is global to the process; the default comes back here so that later tests write
  // their messages unfiltered.
  qInstallMessageHandler(nullptr);
  EXPECT_FALSE(out.contains("[EXEC]")) << out.toStdString();
  EXPECT_FALSE(out.contains("[SHOW]")) << out.toStdString();
  EXPECT_FALSE(out.contains("[BROW]")) << out.toStdString();
  // The markers are cut out, but the rest of the message must survive.
  EXPECT_TRUE(out.contains("rm -rf /")) << out.toStdString();
}

TEST(RelayRules, PicksTheLinesForTheWindow) {
  // A marker counts at the start of the line, so the [BROW] inside a Result line is refused, and
  // [EXEC] also needs its closing marker.
  struct Case {
    const char* line;
    bool forWindow;
  } cases[] = {{"[BROW]  \"http://localhost:5/\"", true},
               {"[SHOW]", true},
               {"[EXEC]gtk-launch korcli.desktop[/EXEC]", true},
               {"[EXEC]sem fim", false},
               {"[TITLE]  \"Titulo\"", false},
               {"[STARTED]", false},
               {"[SC]  \"painel/index.html\"", false},
               {"[ERR]  \"Erro\"", false},
               {"Result:  \"[BROW] x\"", false},
               {"", false}};
  for (const Case& c : cases) EXPECT_EQ(relay::forWindow(QString::fromLatin1(c.line)), c.forWindow) << c.line;
}

TEST(RelayRules, JoinsLinesSplitAcrossReads) {
  // Carries the unfinished end of one read into the next, so the order of the two calls below
  // matters: "[BR" is kept, then joined with "OW]" to a whole line.
  QString partial;
  EXPECT_EQ(relay::completeLines(&partial, QStringLiteral("[STARTED] \n[BR")), QStringList{"[STARTED]"});
  // Blanks at the end of a line are trimmed, and an empty line comes out as an empty string. The
  // text ends in a line break, so nothing is left over.
  EXPECT_EQ(relay::completeLines(&partial, QStringLiteral("OW]  \"http://a/\" \n\n")),
            (QStringList{"[BROW]  \"http://a/\"", ""}));
  EXPECT_TRUE(partial.isEmpty());
  EXPECT_EQ(relay::browAddress(QStringLiteral("[BROW]  \"http://localhost:8080/painel/\" ")),
            QStringLiteral("http://localhost:8080/painel/"));
  // The digits behind [/EXEC] are a time stamp and no part of the command.
  EXPECT_EQ(relay::execCommand(QStringLiteral("[EXEC]gtk-launch korcli.desktop[/EXEC]1700000000000")),
            QStringLiteral("gtk-launch korcli.desktop"));
  // A closing marker ahead of the opening one encloses nothing, so there is no command.
  EXPECT_TRUE(relay::execCommand(QStringLiteral("[/EXEC]x[EXEC]")).isEmpty());
}

TEST(RelayRules, BrowLinesCarryTheAddressAndTheWindowsKey) {
  struct Case {
    const char* line;
    const char* address;
    // The second quoted value; empty when the line carries an address alone, quoted or not.
    QByteArray key;
  } cases[] = {
      {"[BROW]  \"http://127.0.0.1:8080/painel/\" \"0f1e2d\" ", "http://127.0.0.1:8080/painel/", "0f1e2d"},
      {"[BROW]  \"http://127.0.0.1:8080/\" ", "http://127.0.0.1:8080/", ""},
      {"[BROW] http://127.0.0.1:8080/", "http://127.0.0.1:8080/", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(relay::browAddress(QString::fromLatin1(c.line)), QString::fromLatin1(c.address)) << c.line;
    EXPECT_EQ(relay::browKey(QString::fromLatin1(c.line)), c.key) << c.line;
  }
}

TEST(RelayRules, FindsTheMessageOfTheChildsErrorLine) {
  // The message runs to the quote that closes it, across line breaks and past quotes of its own,
  // so the "x" stays in the second case. Without a closing quote, or without an [ERR] line, the
  // result is empty.
  struct Case {
    const char* output;
    const char* message;
  } cases[] = {
      {"\"8080\" \n[ERR]  \"Error starting web server.\nIs the port used by another application?\" \n",
       "Error starting web server.\nIs the port used by another application?"},
      {"[ERR]  \"A biblioteca \"x\" falhou\" \nfinish\n", "A biblioteca \"x\" falhou"},
      {"[ERR]  \"sem fim", ""},
      {"Result:  \"\" \n", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(relay::errorMessage(QString::fromUtf8(c.output)), QString::fromUtf8(c.message)) << c.output;
}

TEST(RelayRules, CommandFilesAreTakenWhenFreshOrAfterAnotherLine) {
  // A fixed clock: the ages are subtracted from it, so the limits can be tested to the
  // millisecond.
  const qint64 now = 1700000000000;
  // Both kinds of file hold a marker pair followed by the time of writing in milliseconds.
  auto exec = [](qint64 stamp) { return QStringLiteral("[EXEC]cmd[/EXEC]") + QString::number(stamp); };
  auto show = [](qint64 stamp) { return QStringLiteral("[SHOW][/SHOW]") + QString::number(stamp); };
  struct Case {
    const char* what;
    bool windowFile;
    QString line;
    // The line noted before, empty if there was none. An old exec line is still taken when this
    // holds a different line; an old show line is not.
    QString remembered;
    bool taken;
  } cases[] = {
      {"exec written now", false, exec(now), {}, true},
      {"exec 1799 ms old", false, exec(now - 1799), {}, true},
      {"exec 1800 ms old", false, exec(now - 1800), {}, false},
      {"exec from the future", false, exec(now + 60000), {}, true},
      {"exec old after another line", false, exec(now - 60000), show(now - 100), true},
      {"exec stamp not a number", false, QStringLiteral("[EXEC]cmd[/EXEC]ontem"), {}, false},
      {"exec without stamp", false, QStringLiteral("[EXEC]cmd[/EXEC]"), {}, false},
      {"exec same line again", false, exec(now), exec(now), false},
      {"exec without [/", false, QStringLiteral("[EXEC]cmd"), show(now), false},
      {"show written 1 s ago", true, show(now - 1000), {}, true},
      {"show 1999 ms old", true, show(now - 1999), {}, true},
      {"show 5 s old", true, show(now - 5000), {}, false},
      {"show old after another line", true, show(now - 5000), exec(now), false},
      {"show same line again", true, show(now), show(now), false},
  };
  for (const Case& c : cases) {
    const bool taken = c.windowFile ? relay::acceptShowFile(c.line, c.remembered, now)
                                    : relay::acceptExecFile(c.line, c.remembered, now);
    EXPECT_EQ(taken, c.taken) << c.what;
  }
}

// The relay has two sources: the text collected before the thread started and the child's output
// after that. Their lines must come out in this order, without those not meant for the window, and
// the thread has to finish once the child ends.
TEST(RelayThread, HandsTheWindowLinesOnAndEndsWithTheChild) {
  ensureApp();
  QTemporaryDir dir;
  const QString script = dir.filePath(QStringLiteral("child.sh"));
  // The lines of a root child, one of them split across two writes.
  ASSERT_TRUE(writeScript(script,
                          "printf '[TITLE]  \"T\" \\n[SC]  \"a\" \\nResult:  \"x\" \\n[BR'\n"
                          "sleep 0.3\n"
                          "printf 'OW]  \"http://second/\" \\n[SHOW] \\n[EXEC]echo hi[/EXEC]\\n'\n"
                          "sleep 1.5\n"));
  // Declared ahead of relayThread, which is given a pointer to it, so it is destroyed after the
  // thread object.
  ChildProcess child;
  ASSERT_TRUE(child.start(argvOf({script})));
  BackEnd relayThread(nullptr);
  relayThread.baseName = QStringLiteral("relaytest");
  // The start of the output, as if read before the hand-over. Its [BROW] line must not be lost and
  // comes first in the result.
  relayThread.setChild(&child, QStringLiteral("[STARTED] \n\"\" \n[BROW]  \"http://first/\" \n"));
  QMutex mutex;
  QStringList lines;
  // The direct connection runs the lambda in the emitting thread. A queued one would deliver
  // nothing here, since the main thread sits in wait() and handles no events.
  QObject::connect(&relayThread, &BackEnd::backendMessage, &relayThread, [&](const QString& line) {
    QMutexLocker lock(&mutex);
    lines << line;
  }, Qt::DirectConnection);
  QElapsedTimer clock;
  clock.start();
  relayThread.start();
  // The script sleeps 1.8 s in all, so 15 s leaves ample room. Once the thread has ended, lines
  // can be read without the mutex.
  ASSERT_TRUE(relayThread.wait(15000));
  EXPECT_TRUE(child.hasEnded());
  EXPECT_EQ(lines, (QStringList{"[BROW]  \"http://first/\"", "[BROW]  \"http://second/\"", "[SHOW]",
                                "[EXEC]echo hi[/EXEC]"}));
}

// Runs the password dialogue without the system's sudo: a temporary directory holds the fake one,
// its settings and the script it starts.
class Elevation : public ::testing::Test {
 protected:
  // A scripted user: answers the questions in order, notes the warnings.
  struct ScriptedUi : ElevationUi {
    QStringList answers;
    int questions = 0;
    QStringList warnings;
    // When the answers run out this returns an empty password, which counts as cancelling. A
    // question too many therefore ends the dialogue and shows in the count.
    QString askPassword(ChildProcess&, bool*) override {
      ++questions;
      return answers.isEmpty() ? QString() : answers.takeFirst();
    }
    void warn(const QString& text) override { warnings << text; }
  };

  void SetUp() override {
    ensureApp();
    // QFile::copy takes the permissions along, so the copy can be executed.
    ASSERT_TRUE(QFile::copy(QStringLiteral(QL_FAKESUDO), dir.filePath(QStringLiteral("sudo"))));
    // The stand-in for the root child: it reports its start and ends when its input does.
    ASSERT_TRUE(writeScript(dir.filePath(QStringLiteral("child.sh")), "echo '[STARTED] '\nexec cat >/dev/null\n"));
    const passwd* pw = ::getpwuid(::getuid());
    // A user id without a passwd entry gives a null pointer, hence the fallback.
    user = QString::fromLocal8Bit(pw ? pw->pw_name : "root");
  }

  // Replaces the settings of the case before. An empty password stands for credentials that are
  // still valid: sudo asks nothing.
  void sudoSettings(const QByteArray& allowed, const QByteArray& password) {
    const QString conf = dir.filePath(QStringLiteral("fakesudo.conf"));
    writeFile(conf, "user=" + allowed + "\npassword=" + password + "\n");
    ::chmod(QFile::encodeName(conf).constData(), 0600);
  }

  std::vector<std::string> sudoArgs() {
    // With -S sudo reads the password from standard input instead of the terminal, so it can be
    // sent through a pipe. The script and its argument are the command to run.
    return argvOf({dir.filePath(QStringLiteral("sudo")), QStringLiteral("-S"), dir.filePath(QStringLiteral("child.sh")),
                   QStringLiteral("rsu")});
  }

  QTemporaryDir dir;
  QString user;
};

TEST_F(Elevation, TalksToSudoUntilTheChildStartsOrGivesUp) {
  const QString wrong = QString::fromLatin1(elevation::kWrongPassword);
  const QString usedUp = QString::fromLatin1(elevation::kAttemptsUsedUp);
  struct Case {
    const char* what;
    QByteArray password;  // sudo's; empty: no question
    bool allowed;
    QStringList answers;
    ElevationOutcome outcome;
    int questions;
    // In the order given: after the third wrong password the used-up text takes the place of the
    // ordinary warning, so there are three and not four.
    QStringList warnings;
  } cases[] = {
      {"right password", "segredo", true, {"segredo"}, ElevationOutcome::Started, 1, {}},
      {"wrong then right", "segredo", true, {"errada", "segredo"}, ElevationOutcome::Started, 2, {wrong}},
      {"cancelled", "segredo", true, {""}, ElevationOutcome::Failed, 1, {}},
      {"cancelled after a wrong one", "segredo", true, {"errada", ""}, ElevationOutcome::Failed, 2, {wrong}},
      {"three wrong", "segredo", true, {"a", "b", "c"}, ElevationOutcome::PlainPath, 3, {wrong, wrong, usedUp}},
      {"credentials still valid", "", true, {}, ElevationOutcome::Started, 0, {}},
      {"user not in sudoers", "segredo", false, {"segredo"}, ElevationOutcome::Failed, 0, {}},
  };
  for (const Case& c : cases) {
    // The refused case puts another name into the settings, so the user running the test is not
    // the allowed one.
    sudoSettings(c.allowed ? user.toLocal8Bit() : QByteArray("ninguem"), c.password);
    ScriptedUi ui;
    ui.answers = c.answers;
    ChildProcess child;
    QString collected;
    EXPECT_EQ(elevate(child, sudoArgs(), ui, &collected), c.outcome) << c.what << collected.toStdString();
    EXPECT_EQ(ui.questions, c.questions) << c.what;
    EXPECT_EQ(ui.warnings, c.warnings) << c.what;
    // The collected text is printed when a check fails, as above, so the password must not turn up
    // in it.
    EXPECT_FALSE(collected.contains(QStringLiteral("segredo"))) << c.what;
    // Whatever the outcome, nothing serves on once the input closes.
    child.closeInput();
    EXPECT_TRUE(child.waitForEnd(kEndMs)) << c.what;
    // In this outcome the child is child.sh, whose cat returns 0 at the end of its input. The
    // status after other outcomes is left unchecked.
    if (c.outcome == ElevationOutcome::Started) {
      EXPECT_EQ(child.exitStatus(), 0) << c.what;
    }
  }
}

// A root child that cannot serve (another program holds the port) says why on
// its error line and ends: the user is told, not left with a silent exit.
TEST_F(Elevation, AChildThatEndsWithAnErrorLineHasTheUserWarned) {
  // An allowed user and no password: sudo asks nothing, so the one warning expected has to come
  // from the child.
  sudoSettings(user.toLocal8Bit(), QByteArray());
  // Takes the place of the script from SetUp. The quoted 5 ahead of [ERR] must not be mistaken for
  // the message, and the line break inside the message has to reach the user.
  ASSERT_TRUE(writeScript(dir.filePath(QStringLiteral("child.sh")),
                          "printf '\"5\" \\n[ERR]  \"Porta 5 em uso.\\nFeche o outro programa.\" \\n' >&2\n"));
  ScriptedUi ui;
  ChildProcess child;
  QString collected;
  EXPECT_EQ(elevate(child, sudoArgs(), ui, &collected), ElevationOutcome::Failed) << collected.toStdString();
  EXPECT_EQ(ui.warnings, QStringList{QStringLiteral("Porta 5 em uso.\nFeche o outro programa.")})
      << collected.toStdString();
}

TEST(RootChild, EndsWhenItsInputCloses) {
  ensureApp();
  QTemporaryDir dir;
  const QString app = dir.filePath(QStringLiteral("app"));
  QDir().mkpath(app);
  // Asking for a free port keeps the test from colliding with a server that is already running.
  writeFile(app + QStringLiteral("/korbat.cfg"), "[HTTP]\nPORT=" + QByteArray::number(freePort()) + "\n");
  ASSERT_TRUE(QFile::copy(QStringLiteral(QL_TEST_WAPP), app + QStringLiteral("/testwapp.nar")));
  ChildProcess child;
  ASSERT_TRUE(child.start(argvOf({installShell(app, QStringLiteral("korbat")), QStringLiteral("rsu")})));
  QByteArray output;
  QElapsedTimer clock;
  clock.start();
  // The output is gathered over several reads and searched as a whole, because the marker may
  // arrive in pieces.
  while (!output.contains("[BROW]") && clock.elapsed() < 20000) {
    if (child.waitForOutputOrEnd(500)) break;
    output += child.readAvailable();
  }
  ASSERT_TRUE(output.contains("[BROW]")) << output.toStdString();
  // Still running while its input is open, so the end below is the effect of closing it.
  EXPECT_FALSE(child.hasEnded());
  child.closeInput();
  EXPECT_TRUE(child.waitForEnd(kEndMs));
  EXPECT_EQ(child.exitStatus(), 0);
}
