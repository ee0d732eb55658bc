// What the two hosts of the shell's web application have in common: MainWindow
// in a GUI process that runs its own server, BackEnd in the headless root child.
// Each holds one ShellHost with its own settings, package, preloaded entries and
// plug-ins, and routes the requests of its server through it. The hooks are
// where the two differ (a window title or a relay line, a message box or an
// "[ERR] " line, raising a window or writing the window command file).
//
// Everything here runs on the thread of the process's Qt event loop; the
// members are filled before the loop starts and only read afterwards.
#ifndef QUILLAREND_SHELLHOST_H
#define QUILLAREND_SHELLHOST_H

#include <QtCore/QByteArray>
#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QUrl>

#include "narpackage.h"
#include "shellconfig.h"
#include "webserverhandlerinterface.h"

class QHttpRequest;
class QHttpResponse;
class QHttpServer;

class ShellHost {
 public:
  // The settings (section HTTP, then the package's override lines).
  ShellConfig config;
  // The package in use; empty when there is none.
  QString narFile;
  // "<current directory>/wapp/" when there is no package but that folder exists.
  QString wappDir;
  QHash<QString, TOC> toc;
  // Entries named by SUPER_CACHE, keyed by lower-case name.
  QHash<QString, QByteArray> preloadCache;
  // Initialised plug-ins in load order; never shortened.
  QList<WebServerHandlerInterface*> pluginList;

  // How the attempt to start the server ended.
  enum class StartResult { Listening, OtherInstance, Failed };

 protected:
  // appDir: the program's directory (plug-ins, settings, packages, files served
  // by name); programFile: the running program's file name.
  ShellHost(const QString& appDir, const QString& programFile);
  virtual ~ShellHost();

  // Fills config from the settings file(s) of the program's directory.
  void loadHostConfig();
  // The package steps of start-up: choose and read the package, apply its
  // settings lines, load the plug-ins, preload entries. False when a plug-in
  // stopped the start-up (already reported through reportPluginStop).
  bool initPackage();
  // Loads the plug-ins into pluginList; false when the start-up must stop.
  bool loadHostPlugins();

  // Listens on the loopback address (shellconfig::kServerAddress) at the PORT
  // setting. On a taken port asks the holder for "show": a running shell
  // answers, comes forward and this one gives way (OtherInstance); otherwise
  // *message gets the error text.
  StartResult startServer(QHttpServer* server, QString* message);

  // The page URL with the given port text (shellconfig::pageUrl).
  QString pageUrl(const QString& port) const;

  // newRequest: keep the body as it arrives.
  void routePreHandle(QHttpRequest* request);
  // endRequest: answer one complete request.
  void route(QHttpRequest* request, QHttpResponse* response);

  // A GET of url; the body as Latin-1 text up to its first NUL, or the empty
  // text on any failure (no answer within the probe time-out included). Reads
  // at most the first few kilobytes of the answer and waits at most the probe
  // time-out in all: the answer comes from whoever holds the port.
  QString fetchString(const QUrl& url);

  // Hooks of the two hosts.
  virtual void applyPackageTitle(const QString& title) = 0;
  virtual void reportPluginStop(const QString& message) = 0;
  virtual void showRequested() = 0;
  virtual QString instInfoText() const = 0;

  const QString& appDir() const { return appDir_; }
  // The secret of this running shell that its window sends (windowkey.h).
  const QByteArray& windowKey() const { return windowKey_; }
  const QString& programFile() const { return programFile_; }

 private:
  void answerNotFound(QHttpResponse* response);
  // 403 for a request whose Host is no loopback name or that lacks the window's key.
  void answerForbidden(QHttpResponse* response);
  // "show": the window comes forward; the probe of a second start asks for it.
  void answerShow(QHttpResponse* response);
  bool answerFromPlugins(QHttpRequest* request, QHttpResponse* response);
  bool answerFromAppDir(const QString& name, const QString& transformed, QHttpResponse* response);
  QByteArray transformChain(QByteArray data);
  static void answer(QHttpResponse* response, const QByteArray& body);

  QString appDir_;
  QString programFile_;
  QByteArray windowKey_;
};

namespace shellroute {

// The request path with "." and ".." segments resolved and repeated "/"
// folded, without its leading "/"; a trailing "/" is kept. False when the
// path climbs above the root, in its raw or its percent-decoded form.
bool canonicalName(const QString& path, QString* name);

// The Content-Type for a served name by its ending; empty for unknown ones.
QString contentType(const QString& name);

// The body the shell sends for a plug-in reply without data.
QByteArray defaultPluginText(int status);

}  // namespace shellroute

#endif  // QUILLAREND_SHELLHOST_H
