// TranslatorHandler: the quillarend plug-in that serves the REST/JSON API
// under "/mon/1.0" with which the web application reads UPS state and logs,
// runs commands and edits the configuration. It binds the network client
// library (pwrcli.so) and the configuration library (korcfg.so) of the
// installation directory at run time and keeps one client handle on the
// monitor servers listed in pwrcli.cfg; commands and state go to the first of
// them (server index 0).
//
// The shell calls it on the thread of its HTTP server, one request at a time;
// routes block that thread while they wait on the libraries (see RestCall and
// the route units).
#ifndef TRANSLATORHANDLER_TRANSLATORHANDLER_H
#define TRANSLATORHANDLER_TRANSLATORHANDLER_H

#include <QtCore/QObject>
#include <QtCore/QString>

#include "korcfgdl.h"
#include "pwrclidl.h"
#include "webserverhandlerinterface.h"

class TranslatorHandler : public QObject, public WebServerHandlerInterface {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID "org.korvalent.quillarend.WebServerHandlerInterface/1.0")
  Q_INTERFACES(WebServerHandlerInterface)

 public:
  // Loads nothing; initPlugin does.
  TranslatorHandler();
  // Stops a client that finishPlugin did not stop, then unloads both libraries.
  ~TranslatorHandler() override;

  // Answers every path under "/mon/" (true), refusing with 403 a request whose
  // Host is not a loopback name or, when it may change something, whose Origin
  // is foreign; other paths are left to the shell (false).
  bool handleRequest(const ql_http_request& request, ql_http_response& response) override;
  QString transformPath(const QString& path) override;          // unchanged
  QByteArray* transformData(const QByteArray& data) override;   // a new unchanged copy
  QString getDescription() override;                            // "Protocol translator web handler"
  // Loads pwrcli.so, starts the client (a null handle is no error) and loads
  // korcfg.so. Null when the client library loaded, else the "!" text that
  // stops the shell.
  QByteArray* initPlugin() override;
  // Stops the client and unloads both libraries; 0.
  int finishPlugin() override;

  // Whether a process of that program name runs: "ps -C name" (found on
  // PATH, waited for up to 30 s) prints the name. Invokable for the tests.
  Q_INVOKABLE bool proccessIsRunning(const QString& name);

  // The client handle, started on demand: true when one is held.
  bool ensureClient();

  PwrCliDL pwrCli;
  KorCfgDL korCfg;
  void* cliHandle = nullptr;
};

#endif  // TRANSLATORHANDLER_TRANSLATORHANDLER_H
