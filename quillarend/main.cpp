// quillarend: the GUI shell of the suite. One program in four roles chosen by
// the name it is started under (korcfg, korbat, korcli, anything else); an
// argument beginning with "rsu" marks the headless root child of the elevated
// modes.
#include <QtCore/QCoreApplication>
#include <QtCore/QFileInfo>
#include <QtCore/QString>

#include "backend.h"
#include "shellconfig.h"

namespace {

// Headless path: serve the web application and host the plug-ins until the
// process is killed.
int runHeadless(const QString& modeName) {
  BackEnd backEnd(nullptr);
  backEnd.baseName = modeName;
  if (backEnd.init()) QCoreApplication::exec();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  QString argument = argc > 1 ? QString::fromLatin1(argv[1]) : QString();
  const bool rootChild = argument.startsWith(QLatin1String("rsu"));
  if (rootChild) argument.remove(QLatin1String("rsu"));

  QCoreApplication app(argc, argv);
  const QString modeName =
      shellconfig::baseName(QFileInfo(QCoreApplication::applicationFilePath()).fileName());

  // The GUI process (window, tray, sudo elevation and the relay of the root
  // child) belongs to the shell's desktop side; until it is built every start
  // takes the headless path, which serves the same application without a window.
  return runHeadless(modeName);
}
