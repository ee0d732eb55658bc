// BackEnd: in the headless root child (and in any shell that runs as root) the
// web host: it reads the settings, serves the package through the embedded
// server and hosts the plug-ins, reporting its start-up as relay lines on its
// diagnostic output. The same class is the relay thread of the GUI process of
// the elevated modes; that role (run, backendMessage) comes with the desktop
// side of the shell.
#ifndef QUILLAREND_BACKEND_H
#define QUILLAREND_BACKEND_H

#include <QtCore/QString>
#include <QtCore/QThread>

#include "shellhost.h"

class MainWindow;
class QHttpRequest;
class QHttpResponse;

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

 public slots:
  void preHandleWeb(QHttpRequest* request, QHttpResponse* response);
  void handleWeb(QHttpRequest* request, QHttpResponse* response);

 protected:
  void applyPackageTitle(const QString& title) override;
  void reportPluginStop(const QString& message) override;
  void showRequested() override;
  QString instInfoText() const override;

 private:
  MainWindow* window_;
};

#endif  // QUILLAREND_BACKEND_H
