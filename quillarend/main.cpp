// quillarend: the GUI shell of the suite. One program in four roles chosen by
// the name it is started under: the configurator "korcfg" and the battery
// manager "korbat" start a copy of themselves as root through sudo (the root
// child, marked by an argument beginning with "rsu") that serves the web
// application while this process shows it; "korcli" and any other name run
// everything as the current user. A shell that runs as root serves headless.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QFileInfo>
#include <QtCore/QSocketNotifier>
#include <QtCore/QStandardPaths>
#include <QtCore/QString>
#include <QtGui/QGuiApplication>
#include <QtWidgets/QApplication>
#include <QtWidgets/QMessageBox>

#include <cerrno>

#include "backend.h"
#include "childprocess.h"
#include "diag.h"
#include "elevation.h"
#include "mainwindow.h"
#include "relay.h"
#include "shellconfig.h"

namespace {

const QString kKorcfg = QStringLiteral("korcfg");
const QString kKorbat = QStringLiteral("korbat");

// The root child ends when the GUI process closes its standard input (or
// goes away): no orphan serves on. Only a pipe or socket is watched; a
// terminal or /dev/null is not the GUI process.
void endOnInputClosed(QCoreApplication* app) {
  struct stat st;
  if (::fstat(0, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) return;
  auto* notifier = new QSocketNotifier(0, QSocketNotifier::Read, app);
  QObject::connect(notifier, &QSocketNotifier::activated, app, [notifier] {
    char buffer[512];
    const ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
      notifier->setEnabled(false);
      Diag() << "input closed: ending";
      QCoreApplication::quit();
    }
  });
}

// Headless path: serve the web application and host the plug-ins.
int runHeadless(const QString& modeName) {
  BackEnd backEnd(nullptr);
  backEnd.baseName = modeName;
  if (backEnd.init()) QCoreApplication::exec();
  return 0;
}

// The mode name from the running executable, before any application object
// exists (it decides which one to create).
QString modeNameOf(const QString& executablePath) {
  return shellconfig::baseName(QFileInfo(executablePath).fileName());
}

// How long the root child has to quit by itself once its input closes: it ends
// at once unless the machine is busy, and a busy machine should not cut short
// a child that is still saving.
constexpr int kRootChildQuitMs = 30000;

// Ends the root child through its own process: its input closes and it quits;
// sudo, which stays the user's process, passes a terminate signal on if it
// does not. No password travels for this.
// True when the relay thread has finished, so that both may be deleted.
bool endRootChild(ChildProcess& child, BackEnd& relayThread) {
  child.closeInput();
  if (!child.waitForEnd(kRootChildQuitMs)) {
    child.signal(SIGTERM);
    if (!child.waitForEnd(5000)) {
      child.signal(SIGKILL);
      child.waitForEnd(5000);
    }
  }
  const bool relayEnded = relayThread.wait(3000);
  Diag() << "root child ended: " << child.exitStatus();
  return relayEnded;
}

// Plain path: this process serves the web application itself.
int runPlain(QApplication& app, MainWindow& window, const QString& argument) {
  if (window.init() && window.startBrowser()) {
    if (!argument.contains(QLatin1String("minimize"))) window.show();
    app.exec();
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  relay::installMessageFilter();
  QString argument = argc > 1 ? QString::fromLatin1(argv[1]) : QString();
  const bool rootChild = argument.startsWith(QLatin1String("rsu"));
  if (rootChild) argument.remove(QLatin1String("rsu"));
  const bool root = ::geteuid() == 0;

  // The root child has no window; neither has a shell that root starts in a
  // mode other than the configurator, so it needs no display.
  const QString exe = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
  if (rootChild || (root && modeNameOf(exe) != kKorcfg)) {
    // Headless, yet a GUI application: the print plug-in lays text out, which
    // Qt can only do with one. The offscreen platform needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (rootChild) endOnInputClosed(&app);
    return runHeadless(modeNameOf(QCoreApplication::applicationFilePath()));
  }

  QApplication app(argc, argv);
  const QString modeName = modeNameOf(QCoreApplication::applicationFilePath());
  const QString appDir = QCoreApplication::applicationDirPath();
  const QString ownIcon = appDir + QLatin1Char('/') + modeName + QStringLiteral(".png");
  QApplication::setWindowIcon(QIcon(QFileInfo::exists(ownIcon) ? ownIcon : appDir + QStringLiteral("/icone.png")));

  MainWindow window;
  const QString caption = modeName == kKorbat ? QStringLiteral("Gerenciador de Baterias Korvalent")
                                              : QStringLiteral("Configurador Korvalent");
  if (modeName == kKorbat)
    window.posiciona(0.7f, 0.7f, 700, 700, 400, 400);
  else
    window.posiciona(0.7f, 0.7f, 760, 760, 500, 500);
  window.args = argument;

  if (modeName == kKorcfg && root) {
    Diag() << "warning: " << QStringLiteral("Este programa nao pode ser executado como root");
    QMessageBox::warning(nullptr, caption, QStringLiteral("Este programa nao pode ser executado como root"),
                         QMessageBox::Ok);
    return 1;
  }
  if (modeName != kKorcfg && modeName != kKorbat) return runPlain(app, window, argument);

  // This process holds the password it asks for and then the key to the root
  // child's server: no other program of the desktop user may read its memory
  // (/proc/<pid>/mem, ptrace) or a core dump of it.
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) Diag() << "warning: the window process stays readable";
  DesktopElevationUi ui(caption);
  const QString sudo = QStandardPaths::findExecutable(QStringLiteral("sudo"));
  if (sudo.isEmpty() || runQuietly({QFile::encodeName(sudo).toStdString(), "-V"}) != 0) {
    ui.warn(QStringLiteral("Para este programa funcionar, o sudo precisa estar instalado\n"
                           "e o usuario atual precisa estar na lista de sudoers"));
    return 1;
  }

  // The child process object lives until the relay thread has ended.
  auto* child = new ChildProcess();
  const std::vector<std::string> sudoArgs{QFile::encodeName(sudo).toStdString(), "-S",
                                          QFile::encodeName(appDir + QLatin1Char('/') + modeName).toStdString(),
                                          (QStringLiteral("rsu") + argument).toLatin1().toStdString()};
  QString collected;
  switch (elevate(*child, sudoArgs, ui, &collected)) {
    case ElevationOutcome::Failed:
      delete child;
      return 1;
    case ElevationOutcome::PlainPath:
      delete child;
      return runPlain(app, window, argument);
    case ElevationOutcome::Started:
      break;
  }

  // A relay thread still blocked past the last wait is left to the process's end
  // (a running QThread must not be destroyed).
  auto* relayThread = new BackEnd(&window);
  relayThread->baseName = modeName;
  relayThread->setChild(child, collected);
  QObject::connect(relayThread, &BackEnd::backendMessage, &window, &MainWindow::backendMessage);
  if (window.init()) {
    if (!argument.contains(QLatin1String("minimize"))) window.show();
    relayThread->start();
    app.exec();
  }
  if (endRootChild(*child, *relayThread)) {
    delete relayThread;
    delete child;
  }
  return 0;
}
