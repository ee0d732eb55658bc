#include "remoteimagefetcher.h"

#include <QtCore/QEventLoop>
#include <QtCore/QThread>
#include <QtCore/QTimer>
#include <QtCore/QDebug>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QHostInfo>
#include <QtNetwork/QNetworkInterface>
#include <QtNetwork/QNetworkProxy>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QNetworkRequest>

#include <atomic>
#include <memory>

RemoteImageFetcher::RemoteImageFetcher(int timeLimitMs, qint64 sizeCap, AddressRule rule)
    : timeLimitMs_(timeLimitMs), sizeCap_(sizeCap), rule_(rule) {}

bool RemoteImageFetcher::isFetchable(const QUrl& url) {
  const QString scheme = url.scheme();
  return url.isValid() && !url.host().isEmpty() && (scheme == QLatin1String("http") || scheme == QLatin1String("https"));
}

bool RemoteImageFetcher::isPublicAddress(const QHostAddress& address) {
  bool v4 = false;
  const quint32 ip = address.toIPv4Address(&v4);  // an IPv4-mapped IPv6 address too
  if (v4) {
    static const struct {
      quint32 network;
      int bits;
    } kRefused[] = {
        {0x00000000, 8},  {0x0a000000, 8},  {0x7f000000, 8},  {0x64400000, 10},
        {0xa9fe0000, 16}, {0xac100000, 12}, {0xc0a80000, 16}, {0xe0000000, 4}, {0xf0000000, 4},
    };
    for (const auto& range : kRefused) {
      if ((ip >> (32 - range.bits)) == (range.network >> (32 - range.bits))) return false;
    }
    return true;
  }
  if (address.protocol() != QAbstractSocket::IPv6Protocol) return false;
  const Q_IPV6ADDR ip6 = address.toIPv6Address();
  bool compatible = true;  // ::/96 holds :: and ::1 as well
  for (int i = 0; i < 12; ++i) compatible = compatible && ip6[i] == 0;
  if (compatible) return false;
  if ((ip6[0] & 0xfe) == 0xfc) return false;                    // fc00::/7
  if (ip6[0] == 0xfe && (ip6[1] & 0x80) == 0x80) return false;  // fe80::/10, fec0::/10
  if (ip6[0] == 0xff) return false;                             // multicast
  return true;
}

bool RemoteImageFetcher::isFetchableAddress(const QHostAddress& address) {
  if (!isPublicAddress(address)) return false;
  bool v4 = false;
  const quint32 ip = address.toIPv4Address(&v4);
  const QHostAddress plain = v4 ? QHostAddress(ip) : address;
  for (const QHostAddress& own : QNetworkInterface::allAddresses()) {
    if (own.isEqual(plain, QHostAddress::TolerantConversion)) return false;
  }
  return true;
}

bool RemoteImageFetcher::fetch(const QUrl& url, QByteArray* body) const {
  body->clear();
  if (!isFetchable(url)) return false;
  const AddressRule rule = rule_;
  // The trace names the host only: the URL may carry a user name and password.
  const QString host = url.host(QUrl::FullyEncoded);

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
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    deadline.start(timeLimitMs);
    // The name is resolved here, once, and the request goes to the address
    // checked: a second lookup by the network manager could give another one.
    QHostInfo resolved;
    bool lookedUp = false;
    QObject context;
    const int lookup = QHostInfo::lookupHost(host, &context, [&](const QHostInfo& info) {
      resolved = info;
      lookedUp = true;
      loop.quit();
    });
    if (!lookedUp) loop.exec();
    if (!lookedUp) {
      QHostInfo::abortHostLookup(lookup);
      qDebug() << "print: picture not fetched: no address for" << host << "in time";
      return;
    }
    const QList<QHostAddress> addresses = resolved.addresses();
    if (addresses.isEmpty()) {
      qDebug() << "print: picture not fetched: no address for" << host;
      return;
    }
    for (const QHostAddress& address : addresses) {
      if (!rule(address)) {
        qDebug() << "print: picture not fetched:" << host << "leads to" << address.toString()
                 << "which is not a public address";
        return;
      }
    }
    QUrl pinned(url);
    pinned.setUserInfo(QString());
    pinned.setFragment(QString());
    QUrl authority(pinned);
    // Most servers answer on IPv4; a name giving both need not be tried twice.
    QHostAddress target = addresses.first();
    for (const QHostAddress& address : addresses) {
      if (address.protocol() == QAbstractSocket::IPv4Protocol) {
        target = address;
        break;
      }
    }
    pinned.setHost(target.toString());
    QNetworkRequest request(pinned);
    request.setRawHeader("Host", authority.authority(QUrl::FullyEncoded).toLatin1());
    request.setPeerVerifyName(url.host());  // certificate and SNI of the name, not the address
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    QNetworkAccessManager manager;
    manager.setProxy(QNetworkProxy::NoProxy);  // a proxy would resolve the name again
    std::unique_ptr<QNetworkReply> reply(manager.get(request));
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
    QObject::connect(&deadline, &QTimer::timeout, stop);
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
