// BackEnd: in the headless root child (and in any shell that runs as root) the
// web host: it reads the settings, serves the package through the embedded
// server and hosts the plug-ins, reporting its start-up as relay lines on its
// diagnostic output. In the GUI process of the elevated modes the same class
// is the relay thread: run() reads the root child's output and the command
// files and hands each line for the window to MainWindow::backendMessage
// through a queued signal; it touches no object of the GUI thread.
#ifndef QUILLAREND_BACKEND_H
#define QUILLAREND_BACKEND_H

#include <QtCore/QString>
#include <QtCore/QThread>

#include <memory>

#include "shellhost.h"

class ChildProcess;
class MainWindow;
class QHttpRequest;
class QHttpResponse;
class QHttpServer;

class BackEnd : public QThread, public ShellHost {
  Q_OBJECT
 public:
  // window is null in the root child. Reads the settings as its last step.
  explicit BackEnd(MainWindow* window);
  ~BackEnd() override;

  // The package steps, then the server start. 1 when the server listens; 0
  // when a plug-in stopped the start-up, another shell holds the port, or the
  // "[ERR] " line was written.
  int init();
  void loadConfig();
  bool loadPlugins();
  QString getString(const QUrl& url);

  // The program's base name; names the window command file "gui_<base>.exec".
  QString baseName;

  // Relay role: the root child (not owned) and the output that the elevation
  // read up to "[STARTED]", handled before anything new. Set before start().
  void setChild(ChildProcess* child, const QString& pendingOutput);

 signals:
  // One line for the window; emitted on the relay thread.
  void backendMessage(QString line);

 public slots:
  void preHandleWeb(QHttpRequest* request, QHttpResponse* response);
  void handleWeb(QHttpRequest* request, QHttpResponse* response);

 protected:
  void applyPackageTitle(const QString& title) override;
  void reportPluginStop(const QString& message) override;
  void showRequested() override;
  QString instInfoText() const override;
  // The relay loop: one pass about every second until the child ends.
  void run() override;

 private:
  void relayCommandFile(const QString& path, bool windowFile, QString* remembered);

  MainWindow* window_;
  // The web host's server, from a successful init until the object goes.
  std::unique_ptr<QHttpServer> server_;
  ChildProcess* child_ = nullptr;
  QString pendingOutput_;
};

#endif  // QUILLAREND_BACKEND_H
