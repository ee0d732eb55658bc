// The shell's embedded HTTP/1.1 server: QTcpServer for the sockets, http-parser
// for the messages. The shape is the one the shell's routing is written against:
// newRequest once a request's head is in (no response object yet), the body
// collected by the request when asked to (storeBody), endRequest with the
// response object once the whole message has arrived.
//
// One request per connection is in flight at a time: after a message is
// complete the connection parses nothing more until its response has ended, so
// replies never interleave, even when a handler runs a nested event loop.
// Only peers of this computer owned by root, by the server's user or by the user
// who started it through sudo are served; others get 403. Bodies beyond 8 MiB get
// 413, heads beyond 80 KiB 431.
// Everything runs on the thread of the server's event loop.
#ifndef QUILLAREND_QHTTPSERVER_H
#define QUILLAREND_QHTTPSERVER_H

#include <QtCore/QByteArray>
#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QObject>

#include <netinet/in.h>
#include <QtCore/QPair>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtCore/QUrl>
#include <QtNetwork/QHostAddress>

class QTcpServer;
class QHttpConnection;

// One received request. Owned by its connection; valid until its response ends.
class QHttpRequest : public QObject {
  Q_OBJECT
 public:
  // The method name as http-parser spells it ("GET", "M-SEARCH", "PATCH").
  QString methodString() const { return method_; }
  // "HTTP_" + the method name without "-" ("HTTP_GET", "HTTP_MSEARCH").
  QString methodText() const;
  // The request target exactly as received (Latin-1).
  QByteArray target() const { return target_; }
  // The path part of the target as received: percent escapes kept, no query.
  QString path() const { return path_; }
  // The target as a URL (path, encoded query, and whatever else it carries).
  QUrl url() const { return url_; }
  QString httpVersion() const { return version_; }
  // Header values by lower-case name (repeated headers joined with ", ").
  const QHash<QString, QString>& headers() const { return headers_; }
  QString header(const QString& name) const { return headers_.value(name.toLower()); }
  QString remoteAddress() const { return remoteAddress_; }

  // Asks the request to keep its body as it arrives; call from newRequest.
  void storeBody() { storeBody_ = true; }
  // The stored body; complete once endRequest has been emitted.
  const QByteArray& body() const { return body_; }

 private:
  friend class QHttpConnection;
  explicit QHttpRequest(QObject* parent) : QObject(parent) {}

  QString method_;
  QByteArray target_;
  QString path_;
  QUrl url_;
  QString version_;
  QHash<QString, QString> headers_;
  QString remoteAddress_;
  bool storeBody_ = false;
  QByteArray body_;
};

// The reply to one request. Owned by its connection; writes after the peer has
// gone are dropped. The server adds `Date` and `Connection` itself.
class QHttpResponse : public QObject {
  Q_OBJECT
 public:
  // Sets a header, replacing the value of an earlier header of exactly this name.
  // Only before writeHead. A name or value holding CR, LF or NUL is refused.
  void setHeader(const QString& field, const QString& value);
  // Sends the status line and the headers; the first write or end does it with
  // 200 when it has not been called.
  void writeHead(int status);
  void write(const QByteArray& data);
  // Writes data (if any) and ends the reply; later calls do nothing.
  void end(const QByteArray& data = QByteArray());
  bool isFinished() const { return finished_; }

 private:
  friend class QHttpConnection;
  QHttpResponse(QHttpConnection* connection, bool keepAlive, bool headRequest, int httpMinor);
  bool hasHeader(const QString& field) const;

  QPointer<QHttpConnection> connection_;
  QList<QPair<QString, QString>> headers_;
  bool keepAlive_;
  bool headRequest_;
  int httpMinor_;
  bool headWritten_ = false;
  bool chunked_ = false;
  bool bodyless_ = false;
  bool finished_ = false;
};

class QHttpServer : public QObject {
  Q_OBJECT
 public:
  explicit QHttpServer(QObject* parent = nullptr);
  ~QHttpServer() override;

  // Listens on the given address only; port 0 lets the system choose.
  bool listen(const QHostAddress& address, quint16 port);
  // The port actually bound; 0 when not listening.
  quint16 serverPort() const;
  QHostAddress serverAddress() const;
  QString errorString() const;
  void close();
  // Whether the peer of a connection (the accepted socket, and its peer's address as
  // accepted, network byte order) may be served: its socket, looked up for that very
  // connection while it lasts, belongs to root, to this process's user or to the user
  // who started it through sudo.
  static bool mayServe(int connection, const sockaddr_in& peer);

 signals:
  // A request's head has arrived; response is always null here.
  void newRequest(QHttpRequest* request, QHttpResponse* response);
  // The whole request has arrived; the receiver must end the response.
  void endRequest(QHttpRequest* request, QHttpResponse* response);

 private slots:
  void acceptConnections();

 private:
  QTcpServer* tcp_;
};

#endif  // QUILLAREND_QHTTPSERVER_H
