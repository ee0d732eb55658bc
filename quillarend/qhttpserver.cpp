#include "qhttpserver.h"

#include <QtCore/QDateTime>
#include <QtCore/QLocale>
#include <QtCore/QTimer>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>

#include <http_parser.h>
#include <netinet/in.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "peerowner.h"

namespace {

// A keep-alive connection that sends nothing for this long is closed, so idle
// or stalled peers cannot pile up.
constexpr int kIdleTimeoutMs = 30000;
// Longest request body: the largest thing a page sends is an exported history log
// (3600 records, about 3.2 MB). A longer one is answered 413 before it is stored.
constexpr quint64 kMaxBodyBytes = 8 * 1024 * 1024;
// After a refusal the rest of the request is read and dropped this long before the
// connection closes: closing with unread input would reset it, and the peer could
// lose the reply.
constexpr int kDrainMs = 2000;
// Bytes read ahead of the parser at most; the rest waits in the socket, so a peer
// that sends while its request is being answered only fills its own window.
constexpr qint64 kReadAheadBytes = 64 * 1024;

bool holdsLineBreak(const QString& text) {
  return text.contains(QLatin1Char('\r')) || text.contains(QLatin1Char('\n')) ||
         text.contains(QChar(0));
}

// Whether the peer of a loopback connection may use this server (mayServe).
bool peerMayConnect(const QTcpSocket& socket) {
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_addr.s_addr = htonl(socket.peerAddress().toIPv4Address());
  peer.sin_port = htons(socket.peerPort());
  return QHttpServer::mayServe(static_cast<int>(socket.socketDescriptor()), peer);
}

QByteArray httpDate() {
  return QLocale::c()
      .toString(QDateTime::currentDateTimeUtc(), QStringLiteral("ddd, dd MMM yyyy hh:mm:ss 'GMT'"))
      .toLatin1();
}

}  // namespace

// One accepted socket and its parser. Deletes itself once the peer is gone and
// no response is outstanding.
class QHttpConnection : public QObject {
  Q_OBJECT
 public:
  // A refused connection is answered 403 at once and closed.
  QHttpConnection(QTcpSocket* socket, QHttpServer* server, bool refused = false);

  void writeRaw(const QByteArray& data);
  // Called by the response when it has ended.
  void responseDone(QHttpResponse* response, bool closeAfter);

 private slots:
  void onReadyRead();
  void onDisconnected();
  void onIdle();
  void parsePending();

 private:
  static QHttpConnection* self(http_parser* p) { return static_cast<QHttpConnection*>(p->data); }
  static int onMessageBegin(http_parser* p);
  static int onUrl(http_parser* p, const char* at, size_t length);
  static int onHeaderField(http_parser* p, const char* at, size_t length);
  static int onHeaderValue(http_parser* p, const char* at, size_t length);
  static int onHeadersComplete(http_parser* p);
  static int onBody(http_parser* p, const char* at, size_t length);
  static int onMessageComplete(http_parser* p);

  void commitHeader();
  void dispatch();
  void rejectMalformed();
  // Answers status (413, 431) with an empty body and closes the connection.
  void rejectAndClose(int status);
  void finishIfDone();

  QTcpSocket* socket_;
  QHttpServer* server_;
  http_parser parser_;
  http_parser_settings settings_;
  QByteArray pending_;
  QByteArray field_;
  QByteArray value_;
  bool lastWasValue_ = false;
  QHttpRequest* request_ = nullptr;  // being parsed
  QHttpRequest* active_ = nullptr;   // complete, awaiting its response
  QHttpResponse* response_ = nullptr;
  bool messageComplete_ = false;
  bool keepAlive_ = true;
  bool inExecute_ = false;
  // The message's body bytes so far, and the body found too long.
  quint64 bodyBytes_ = 0;
  bool tooLarge_ = false;
  bool draining_ = false;
  bool peerGone_ = false;
  bool closing_ = false;
  QTimer idle_;
};

// ---------------------------------------------------------------- request

QString QHttpRequest::methodText() const {
  QString name = method_;
  name.remove(QLatin1Char('-'));
  return QStringLiteral("HTTP_") + name;
}

// ---------------------------------------------------------------- response

QHttpResponse::QHttpResponse(QHttpConnection* connection, bool keepAlive, bool headRequest,
                             int httpMinor)
    : QObject(connection),
      connection_(connection),
      keepAlive_(keepAlive),
      headRequest_(headRequest),
      httpMinor_(httpMinor) {}

bool QHttpResponse::hasHeader(const QString& field) const {
  for (const auto& h : headers_)
    if (h.first.compare(field, Qt::CaseInsensitive) == 0) return true;
  return false;
}

void QHttpResponse::setHeader(const QString& field, const QString& value) {
  if (headWritten_ || field.isEmpty() || holdsLineBreak(field) || holdsLineBreak(value)) return;
  for (auto& h : headers_) {
    if (h.first == field) {
      h.second = value;
      return;
    }
  }
  headers_.append(qMakePair(field, value));
}

void QHttpResponse::writeHead(int status) {
  if (headWritten_ || finished_) return;
  headWritten_ = true;
  bodyless_ = headRequest_;
  // Replies that may not carry a body end the connection, so that a body sent
  // all the same cannot be taken for the start of the next reply.
  if (status < 200 || status == 204 || status == 304) keepAlive_ = false;

  for (const auto& h : headers_)
    if (h.first.compare(QLatin1String("Connection"), Qt::CaseInsensitive) == 0 &&
        h.second.contains(QLatin1String("close"), Qt::CaseInsensitive))
      keepAlive_ = false;
  if (!hasHeader(QStringLiteral("Content-Length")) && !bodyless_) {
    if (keepAlive_ && httpMinor_ >= 1)
      chunked_ = true;
    else
      keepAlive_ = false;  // the end of the connection marks the end of the body
  }

  const char* reason = http_status_str(static_cast<http_status>(status));
  QByteArray head = "HTTP/1." + QByteArray::number(httpMinor_ >= 1 ? 1 : 0) + ' ' +
                    QByteArray::number(status) + ' ' + reason + "\r\n";
  for (const auto& h : headers_) {
    if (h.first.compare(QLatin1String("Connection"), Qt::CaseInsensitive) == 0) continue;
    head += h.first.toLatin1() + ": " + h.second.toLatin1() + "\r\n";
  }
  if (chunked_) head += "Transfer-Encoding: chunked\r\n";
  if (!hasHeader(QStringLiteral("Date"))) head += "Date: " + httpDate() + "\r\n";
  head += keepAlive_ ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
  head += "\r\n";
  if (connection_) connection_->writeRaw(head);
}

void QHttpResponse::write(const QByteArray& data) {
  if (finished_) return;
  if (!headWritten_) writeHead(200);
  if (bodyless_ || data.isEmpty() || !connection_) return;
  if (chunked_)
    connection_->writeRaw(QByteArray::number(data.size(), 16) + "\r\n" + data + "\r\n");
  else
    connection_->writeRaw(data);
}

void QHttpResponse::end(const QByteArray& data) {
  if (finished_) return;
  write(data);
  if (!headWritten_) writeHead(200);
  if (chunked_ && !bodyless_ && connection_) connection_->writeRaw("0\r\n\r\n");
  finished_ = true;
  if (connection_) connection_->responseDone(this, !keepAlive_);
}

// ---------------------------------------------------------------- connection

QHttpConnection::QHttpConnection(QTcpSocket* socket, QHttpServer* server, bool refused)
    : QObject(server), socket_(socket), server_(server) {
  socket_->setParent(this);
  socket_->setReadBufferSize(kReadAheadBytes);
  http_parser_init(&parser_, HTTP_REQUEST);
  parser_.data = this;
  http_parser_settings_init(&settings_);
  settings_.on_message_begin = &QHttpConnection::onMessageBegin;
  settings_.on_url = &QHttpConnection::onUrl;
  settings_.on_header_field = &QHttpConnection::onHeaderField;
  settings_.on_header_value = &QHttpConnection::onHeaderValue;
  settings_.on_headers_complete = &QHttpConnection::onHeadersComplete;
  settings_.on_body = &QHttpConnection::onBody;
  settings_.on_message_complete = &QHttpConnection::onMessageComplete;

  idle_.setSingleShot(true);
  idle_.setInterval(kIdleTimeoutMs);
  connect(&idle_, &QTimer::timeout, this, &QHttpConnection::onIdle);
  connect(socket_, &QTcpSocket::readyRead, this, &QHttpConnection::onReadyRead);
  connect(socket_, &QTcpSocket::disconnected, this, &QHttpConnection::onDisconnected);
  idle_.start();
  if (refused) {
    rejectAndClose(403);
    return;
  }
  if (socket_->bytesAvailable() > 0) onReadyRead();
}

void QHttpConnection::writeRaw(const QByteArray& data) {
  if (peerGone_ || closing_) return;
  socket_->write(data);
}

void QHttpConnection::onReadyRead() {
  if (draining_) {
    socket_->readAll();
    return;
  }
  if (!active_) idle_.start();
  parsePending();
}

void QHttpConnection::onDisconnected() {
  peerGone_ = true;
  idle_.stop();
  finishIfDone();
}

void QHttpConnection::onIdle() {
  if (active_) {
    idle_.start();
    return;
  }
  closing_ = true;
  socket_->disconnectFromHost();
  finishIfDone();
}

void QHttpConnection::finishIfDone() {
  // A handler may still hold the request inside a nested event loop: the
  // connection outlives it and only then goes away.
  if ((peerGone_ || closing_) && !active_ && !inExecute_) {
    if (socket_->state() != QAbstractSocket::UnconnectedState && !peerGone_) return;
    deleteLater();
  }
}

void QHttpConnection::parsePending() {
  if (inExecute_ || active_ || closing_ || peerGone_ || draining_) return;
  // Read only while parsing: what arrives while a request is answered stays in the
  // socket (its buffer is bounded) instead of piling up here.
  if (pending_.size() < kReadAheadBytes) pending_ += socket_->read(kReadAheadBytes - pending_.size());
  while (!pending_.isEmpty() && !active_ && !closing_) {
    messageComplete_ = false;
    inExecute_ = true;
    const size_t used = http_parser_execute(&parser_, &settings_, pending_.constData(),
                                            static_cast<size_t>(pending_.size()));
    inExecute_ = false;
    pending_.remove(0, static_cast<int>(used));
    const auto err = HTTP_PARSER_ERRNO(&parser_);
    if (err == HPE_PAUSED && messageComplete_) {
      dispatch();
      continue;
    }
    if (tooLarge_) {
      rejectAndClose(413);
      return;
    }
    if (err == HPE_HEADER_OVERFLOW) {
      rejectAndClose(431);
      return;
    }
    if (err != HPE_OK) {
      rejectMalformed();
      return;
    }
    if (parser_.upgrade) {
      rejectMalformed();
      return;
    }
    if (pending_.isEmpty() && socket_->bytesAvailable() > 0 && !active_) {
      pending_ += socket_->read(kReadAheadBytes);
      continue;
    }
    break;
  }
  if (peerGone_) finishIfDone();
}

void QHttpConnection::dispatch() {
  active_ = request_;
  request_ = nullptr;
  idle_.stop();
  const bool isHead = active_->method_ == QLatin1String("HEAD");
  response_ = new QHttpResponse(this, keepAlive_, isHead, parser_.http_minor);
  emit server_->endRequest(active_, response_);
}

void QHttpConnection::responseDone(QHttpResponse* response, bool closeAfter) {
  if (response != response_) return;
  active_->deleteLater();
  response_->deleteLater();
  active_ = nullptr;
  response_ = nullptr;
  if (closeAfter && !peerGone_) {
    closing_ = true;
    socket_->disconnectFromHost();  // sends what is buffered first
  }
  if (closing_ || peerGone_) {
    finishIfDone();
    return;
  }
  http_parser_pause(&parser_, 0);
  idle_.start();
  QMetaObject::invokeMethod(this, "parsePending", Qt::QueuedConnection);
}

void QHttpConnection::rejectMalformed() {
  socket_->write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  closing_ = true;
  socket_->disconnectFromHost();
  finishIfDone();
}

void QHttpConnection::rejectAndClose(int status) {
  socket_->write("HTTP/1.1 " + QByteArray::number(status) + ' ' +
                 http_status_str(static_cast<http_status>(status)) +
                 "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  draining_ = true;
  idle_.stop();
  pending_.clear();
  socket_->readAll();
  QTimer::singleShot(kDrainMs, this, [this] {
    closing_ = true;
    socket_->disconnectFromHost();
    finishIfDone();
  });
}

void QHttpConnection::commitHeader() {
  if (field_.isEmpty()) return;
  const QString name = QString::fromLatin1(field_).toLower();
  const QString value = QString::fromLatin1(value_);
  if (request_->headers_.contains(name))
    request_->headers_[name] += QStringLiteral(", ") + value;
  else
    request_->headers_.insert(name, value);
  field_.clear();
  value_.clear();
}

int QHttpConnection::onMessageBegin(http_parser* p) {
  auto* c = self(p);
  delete c->request_;
  c->request_ = new QHttpRequest(c);
  c->field_.clear();
  c->value_.clear();
  c->lastWasValue_ = false;
  c->bodyBytes_ = 0;
  return 0;
}

int QHttpConnection::onUrl(http_parser* p, const char* at, size_t length) {
  self(p)->request_->target_.append(at, static_cast<int>(length));
  return 0;
}

int QHttpConnection::onHeaderField(http_parser* p, const char* at, size_t length) {
  auto* c = self(p);
  if (c->lastWasValue_) {
    c->commitHeader();
    c->lastWasValue_ = false;
  }
  c->field_.append(at, static_cast<int>(length));
  return 0;
}

int QHttpConnection::onHeaderValue(http_parser* p, const char* at, size_t length) {
  auto* c = self(p);
  c->value_.append(at, static_cast<int>(length));
  c->lastWasValue_ = true;
  return 0;
}

int QHttpConnection::onHeadersComplete(http_parser* p) {
  auto* c = self(p);
  c->commitHeader();
  // A body announced longer than allowed is refused before a byte of it is read.
  if ((p->flags & F_CHUNKED) == 0 && p->content_length != ULLONG_MAX &&
      p->content_length > kMaxBodyBytes) {
    c->tooLarge_ = true;
    return -1;
  }
  QHttpRequest* r = c->request_;
  r->method_ = QString::fromLatin1(http_method_str(static_cast<http_method>(p->method)));
  r->version_ = QStringLiteral("%1.%2").arg(p->http_major).arg(p->http_minor);
  r->remoteAddress_ = c->socket_->peerAddress().toString();

  http_parser_url parts;
  http_parser_url_init(&parts);
  const bool isConnect = p->method == HTTP_CONNECT;
  if (http_parser_parse_url(r->target_.constData(), static_cast<size_t>(r->target_.size()),
                            isConnect ? 1 : 0, &parts) == 0 &&
      (parts.field_set & (1 << UF_PATH))) {
    r->path_ = QString::fromLatin1(r->target_.constData() + parts.field_data[UF_PATH].off,
                                   parts.field_data[UF_PATH].len);
  }
  r->url_ = QUrl::fromEncoded(r->target_, QUrl::TolerantMode);
  emit c->server_->newRequest(r, nullptr);
  return 0;
}

int QHttpConnection::onBody(http_parser* p, const char* at, size_t length) {
  auto* c = self(p);
  c->bodyBytes_ += length;
  if (c->bodyBytes_ > kMaxBodyBytes) {  // a chunked body that goes on and on
    c->tooLarge_ = true;
    return -1;
  }
  auto* r = c->request_;
  if (r->storeBody_) r->body_.append(at, static_cast<int>(length));
  return 0;
}

int QHttpConnection::onMessageComplete(http_parser* p) {
  auto* c = self(p);
  c->keepAlive_ = http_should_keep_alive(p) != 0;
  c->messageComplete_ = true;
  // Nothing more is parsed on this connection until the response has ended.
  http_parser_pause(p, 1);
  return 0;
}

// ---------------------------------------------------------------- server

QHttpServer::QHttpServer(QObject* parent) : QObject(parent), tcp_(new QTcpServer(this)) {
  connect(tcp_, &QTcpServer::newConnection, this, &QHttpServer::acceptConnections);
}

QHttpServer::~QHttpServer() = default;

// The sudo user is the desktop of an elevated shell. Every other local account is
// turned away: a server running as root would otherwise act for any of them.
bool QHttpServer::mayServe(int connection, const sockaddr_in& peer) {
  const PeerOwner owner = FindPeerOwner(connection, peer);
  if (!owner.known) return false;
  if (IsRootOrOwnUser(owner)) return true;
  const char* sudoUid = std::getenv("SUDO_UID");
  bool ok = false;
  const uint invoker = sudoUid ? QByteArray(sudoUid).toUInt(&ok) : 0;
  return ok && owner.uid == invoker;
}

bool QHttpServer::listen(const QHostAddress& address, quint16 port) {
  return tcp_->listen(address, port);
}

quint16 QHttpServer::serverPort() const { return tcp_->isListening() ? tcp_->serverPort() : 0; }

QHostAddress QHttpServer::serverAddress() const { return tcp_->serverAddress(); }

QString QHttpServer::errorString() const { return tcp_->errorString(); }

void QHttpServer::close() { tcp_->close(); }

void QHttpServer::acceptConnections() {
  while (QTcpSocket* socket = tcp_->nextPendingConnection()) {
    new QHttpConnection(socket, this, !peerMayConnect(*socket));
  }
}

#include "qhttpserver.moc"
