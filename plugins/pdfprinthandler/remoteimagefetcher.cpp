#include "remoteimagefetcher.h"

#include <QtCore/QEventLoop>
#include <QtCore/QThread>
#include <QtCore/QTimer>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QNetworkRequest>

#include <atomic>
#include <memory>

RemoteImageFetcher::RemoteImageFetcher(int timeLimitMs, qint64 sizeCap)
    : timeLimitMs_(timeLimitMs), sizeCap_(sizeCap) {}

bool RemoteImageFetcher::isFetchable(const QUrl& url) {
  const QString scheme = url.scheme();
  return url.isValid() && !url.host().isEmpty() && (scheme == QLatin1String("http") || scheme == QLatin1String("https"));
}

void RemoteImageFetcher::confineToServer(quint16 port) {
  confined_ = true;
  serverPort_ = port;
}

QUrl RemoteImageFetcher::ownServerUrl(const QUrl& url, quint16 port) {
  const QString host = url.host().toLower();
  const bool loopback = host == QLatin1String("localhost") || QHostAddress(host).isLoopback();
  if (port == 0 || !url.isValid() || url.scheme() != QLatin1String("http") || !loopback || url.port(80) != port)
    return QUrl();
  QUrl own(url);
  own.setUserInfo(QString());
  own.setHost(QStringLiteral("127.0.0.1"));
  own.setFragment(QString());
  return own;
}

bool RemoteImageFetcher::fetch(const QUrl& requested, QByteArray* body) const {
  body->clear();
  const QUrl url = confined_ ? ownServerUrl(requested, serverPort_) : requested;
  if (!isFetchable(url)) return false;

  bool ok = false;
  QByteArray received;
  // Set last on the worker, read after wait(): QThread::wait already orders the
  // worker's writes before the caller's reads, but through Qt's own locks, which
  // ThreadSanitizer does not see; this flag shows it the same order.
  std::atomic<bool> handedOver{false};
  const int timeLimitMs = timeLimitMs_;
  const qint64 sizeCap = sizeCap_;

  // The network objects live and die on the worker thread: they need an event
  // loop, and the caller's loop must stay still (see the header).
  auto run = [&] {
    QNetworkAccessManager manager;
    QEventLoop loop;
    std::unique_ptr<QNetworkReply> reply(manager.get(QNetworkRequest(url)));
    bool failed = false;
    auto stop = [&] {
      failed = true;
      reply->abort();
      loop.quit();
    };
    QObject::connect(reply.get(), &QNetworkReply::readyRead, [&] {
      if (received.size() + reply->bytesAvailable() > sizeCap) {
        stop();
        return;
      }
      received += reply->readAll();
    });
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, stop);
    deadline.start(timeLimitMs);
    if (!reply->isFinished()) loop.exec();
    deadline.stop();
    if (failed || !reply->isFinished() || reply->error() != QNetworkReply::NoError) return;
    const QByteArray rest = reply->readAll();
    if (received.size() + rest.size() > sizeCap) return;
    received += rest;
    ok = true;
  };
  std::unique_ptr<QThread> worker(QThread::create([&] {
    run();
    handedOver.store(true, std::memory_order_release);
  }));
  worker->start();
  worker->wait();
  if (!handedOver.load(std::memory_order_acquire) || !ok) return false;
  *body = received;
  return true;
}
