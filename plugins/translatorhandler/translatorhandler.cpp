/*
 * Connects the shell's plug-in calls to the REST routes and holds the client and configuration
 * libraries they use. initPlugin loads both and starts the client; each request then passes the
 * Host check, the Origin check and the route table, in that order. finishPlugin and the destructor
 * both stop the client before its library goes. A null cliHandle means that no client is running,
 * and ensureClient tries again to start one.
 */
#include "translatorhandler.h"

#include <QtCore/QDebug>
#include <QtCore/QProcess>

#include <cstdio>
#include <string>

#include "config.h"
#include "requestguard.h"
#include "restcall.h"
#include "routetable.h"

TranslatorHandler::TranslatorHandler() = default;

TranslatorHandler::~TranslatorHandler() {
  // The client's connection threads run inside pwrcli.so: they must be gone
  // before the binding unloads it.
  if (cliHandle && pwrCli.IsLoaded()) pwrCli.CliStop(cliHandle);
  // Nothing is left to stop here after finishPlugin, which has already cleared the handle.
  cliHandle = nullptr;
}

bool TranslatorHandler::handleRequest(const ql_http_request& request, ql_http_response& response) {
  if (!request.path.startsWith(QLatin1String("/mon/"))) return false;

  RestCall call(*this, request, response);
  const QString host = request.headers.value(QStringLiteral("host"));
  if (!requestguard::IsLoopbackHost(host)) {
    qDebug() << "REST: refused, Host is no loopback name:" << TraceText(host);
    call.fail(403);
    return true;
  }
  // The Origin is compared with a Host that has already passed the loopback check, so the order of
  // the two tests matters.
  if (requestguard::ChangesState(request.method) &&
      !requestguard::IsOwnOrigin(request.headers.value(QStringLiteral("origin")), host)) {
    qDebug() << "REST: refused, foreign Origin for" << TraceText(request.method);
    call.fail(403);
    return true;
  }
  // An unknown route still counts as handled, so the shell does not try the path itself.
  if (!routes::Dispatch(call)) qDebug() << "REST: no route for" << TraceText(request.path);
  return true;
}

QString TranslatorHandler::transformPath(const QString& path) { return path; }

QByteArray* TranslatorHandler::transformData(const QByteArray& data) { return new QByteArray(data); }

QString TranslatorHandler::getDescription() { return QStringLiteral("Protocol translator web handler"); }

QByteArray* TranslatorHandler::initPlugin() {
  const std::string dir = GetKorvalentPath();
  std::fprintf(stderr, "Load...\n%s\n", dir.c_str());
  pwrCli.Load(dir + "pwrcli.so");
  std::fprintf(stderr, "Load Status: %d\n", pwrCli.IsLoaded() ? 1 : 0);
  // A null handle is accepted at this point; ensureClient repeats the start when it is called.
  cliHandle = pwrCli.IsLoaded() ? pwrCli.CliStart() : nullptr;
  // Routes that need the configuration library answer 500 while it is missing.
  if (!korCfg.Load(dir + "korcfg.so")) qDebug() << "REST: korcfg.so not bound:" << korCfg.GetLastErrorStr().c_str();
  if (pwrCli.IsLoaded()) return nullptr;
  return new QByteArray(QStringLiteral(
      "!A biblioteca do serviço de monitoramento do Korvalent não pode ser encontrada."
      "\nEsta é uma versão 32 bits do Korvalent. Verifique se o serviço de monitoramento também foi "
      "instalado em 32 bits.").toUtf8());
}

int TranslatorHandler::finishPlugin() {
  if (pwrCli.IsLoaded()) {
    // Stopping must precede Unload, because the client's threads run code of that library.
    if (cliHandle) pwrCli.CliStop(cliHandle);
    pwrCli.Unload();
  }
  cliHandle = nullptr;
  if (korCfg.IsLoaded()) korCfg.Unload();
  return 0;
}

bool TranslatorHandler::proccessIsRunning(const QString& name) {
  QProcess ps;
  ps.start(QStringLiteral("ps"), {QStringLiteral("-C"), name}, QIODevice::ReadWrite);
  ps.waitForFinished(30000);
  const QString output = QString::fromLocal8Bit(ps.readAllStandardOutput());
  // Still running after the wait means a timeout: the process is ended and given a second to go
  // before its object is destroyed.
  if (ps.state() != QProcess::NotRunning) {
    ps.kill();
    ps.waitForFinished(1000);
  }
  qDebug() << "REST: ps -C" << name << output.size() << "bytes";
  return output.contains(name);
}

bool TranslatorHandler::ensureClient() {
  if (!cliHandle && pwrCli.IsLoaded()) cliHandle = pwrCli.CliStart();
  return cliHandle != nullptr;
}
