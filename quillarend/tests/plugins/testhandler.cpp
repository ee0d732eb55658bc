// A plug-in of the shell's HTTP server for tests, built once per name
// (TESTHANDLER_NAME). What it does is steered by paths and the environment:
//   TESTHANDLER_<NAME>_INIT  set: initPlugin fails with this text (may be empty)
//   TESTHANDLER_LOG          file that gets "<name> init" / "<name> finish" lines
//   /<name>/echo...          200, text/plain: method, path, url, body size and MD5
//   /<name>/status/N         status N with no data (the shell's own text follows)
//   /<name>/headers          body "abc" with a few header lines, some malformed
//   /claim                   answered by whichever plug-in is asked first
//   /<name>/note?TEXT        appends "<name> note TEXT" (TEXT percent-decoded) to the log
//   /<name>/pdf              200, application/pdf, with a Content-Disposition file name
//   /<name>/missing          404, application/octet-stream (a download that fails)
//   paths holding "@<name>"  transformPath removes it
//   data holding "@@<name>@@" transformData replaces it by "<name>-was-here"
#include <QtCore/QCryptographicHash>
#include <QtCore/QFile>
#include <QtCore/QObject>
#include <QtCore/QtPlugin>

#include "webserverhandlerinterface.h"

namespace {

const QString kName = QStringLiteral(TESTHANDLER_NAME);

void logLine(const QString& what) {
  const QByteArray path = qgetenv("TESTHANDLER_LOG");
  if (path.isEmpty()) return;
  QFile file(QString::fromLocal8Bit(path));
  if (file.open(QIODevice::WriteOnly | QIODevice::Append))
    file.write((kName + QLatin1Char(' ') + what + QLatin1Char('\n')).toUtf8());
}

}  // namespace

class TESTHANDLER_CLASS : public QObject, public WebServerHandlerInterface {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID WebServerHandlerInterface_iid)
  Q_INTERFACES(WebServerHandlerInterface)

 public:
  bool handleRequest(const ql_http_request& request, ql_http_response& response) override {
    const QString prefix = QLatin1Char('/') + kName + QLatin1Char('/');
    if (request.path == QLatin1String("/claim")) {
      response.data = new QByteArray(kName.toUtf8());
      return true;
    }
    if (request.path.startsWith(prefix + QStringLiteral("echo"))) {
      QByteArray text;
      text += "name=" + kName.toUtf8() + "\n";
      text += "method=" + request.method.toUtf8() + "\n";
      text += "path=" + request.path.toUtf8() + "\n";
      text += "url=" + request.url.toEncoded() + "\n";
      text += "query=" + request.url.query(QUrl::FullyEncoded).toUtf8() + "\n";
      text += "size=" + QByteArray::number(request.body.size()) + "\n";
      text += "md5=" + QCryptographicHash::hash(request.body, QCryptographicHash::Md5).toHex() + "\n";
      response.data = new QByteArray(text);
      response.headers = new QStringList{QStringLiteral("Content-Type:text/plain")};
      return true;
    }
    if (request.path == prefix + QStringLiteral("note")) {
      logLine(QStringLiteral("note ") +
              QUrl::fromPercentEncoding(request.url.query(QUrl::FullyEncoded).toLatin1()));
      response.data = new QByteArray("ok");
      return true;
    }
    if (request.path == prefix + QStringLiteral("pdf")) {
      response.data = new QByteArray("%PDF-1.4 " + kName.toUtf8() + "\n%%EOF\n");
      response.headers = new QStringList{QStringLiteral("Content-Type:application/pdf"),
                                         QStringLiteral("Content-Disposition:attachment; filename=\"relatorio.pdf\"")};
      return true;
    }
    if (request.path == prefix + QStringLiteral("missing")) {
      response.status = 404;
      response.data = new QByteArray("nada");
      response.headers = new QStringList{QStringLiteral("Content-Type:application/octet-stream")};
      return true;
    }
    if (request.path.startsWith(prefix + QStringLiteral("status/"))) {
      response.status = request.path.mid(prefix.size() + 7).toInt();
      return true;
    }
    if (request.path == prefix + QStringLiteral("headers")) {
      response.status = 201;
      response.data = new QByteArray("abc");
      response.headers = new QStringList{QStringLiteral("X-Spaced: lead"), QStringLiteral("NoColonLine"),
                                         QStringLiteral(":leading"), QStringLiteral("X-Plain:a:b")};
      return true;
    }
    return false;
  }

  QString transformPath(const QString& path) override {
    QString changed = path;
    return changed.remove(QLatin1Char('@') + kName);
  }

  QByteArray* transformData(const QByteArray& data) override {
    QByteArray changed = data;
    changed.replace("@@" + kName.toUtf8() + "@@", kName.toUtf8() + "-was-here");
    return new QByteArray(changed);
  }

  QString getDescription() override { return QStringLiteral("Test handler ") + kName; }

  QByteArray* initPlugin() override {
    logLine(QStringLiteral("init"));
    const QByteArray variable = "TESTHANDLER_" + kName.toUpper().toLatin1() + "_INIT";
    if (!qEnvironmentVariableIsSet(variable.constData())) return nullptr;
    return new QByteArray(qgetenv(variable.constData()));
  }

  int finishPlugin() override {
    logLine(QStringLiteral("finish"));
    return 0;
  }
};

#include "testhandler.moc"
