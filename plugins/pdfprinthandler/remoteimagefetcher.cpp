#include "remoteimagefetcher.h"

#include <QtCore/QEventLoop>
#include <QtCore/QThread>
#include <QtCore/QTimer>
#include <QtCore/QDebug>
#include <QtCore/QtEndian>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QHostInfo>
#include <QtNetwork/QNetworkInterface>
#include <QtNetwork/QNetworkProxy>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QNetworkRequest>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>

namespace {

// Closes a descriptor at the end of its scope.
struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// A route question to the kernel: which route the destination attribute's
// address takes.
struct RouteRequest {
  nlmsghdr header;
  rtmsg route;
  alignas(NLMSG_ALIGNTO) unsigned char attributes[RTA_SPACE(16)];
};
static_assert(offsetof(RouteRequest, route) == NLMSG_HDRLEN, "the route message follows the netlink header");
static_assert(offsetof(RouteRequest, attributes) == NLMSG_LENGTH(sizeof(rtmsg)),
              "the attributes follow the aligned route message");

// How long the kernel may take to answer a route question.
constexpr int kRouteAnswerWaitMs = 2000;

}  // namespace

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
        {0x00000000, 8},  {0x0a000000, 8},  {0x7f000000, 8},  {0x64400000, 10}, {0xa9fe0000, 16},
        {0xac100000, 12}, {0xc0000000, 24}, {0xc0000200, 24}, {0xc0586300, 24}, {0xc0a80000, 16},
        {0xc6120000, 15}, {0xc6336400, 24}, {0xcb007100, 24}, {0xe0000000, 4},  {0xf0000000, 4},
    };
    for (const auto& range : kRefused) {
      if ((ip >> (32 - range.bits)) == (range.network >> (32 - range.bits))) return false;
    }
    return true;
  }
  if (address.protocol() != QAbstractSocket::IPv6Protocol) return false;
  const Q_IPV6ADDR ip6 = address.toIPv6Address();
  // Global unicast is 2000::/3; everything else is special or unassigned.
  if ((ip6[0] & 0xe0) != 0x20) return false;
  if (ip6[0] == 0x20 && ip6[1] == 0x01 && (ip6[2] & 0xfe) == 0x00) return false;                   // 2001::/23
  if (ip6[0] == 0x20 && ip6[1] == 0x01 && ip6[2] == 0x0d && ip6[3] == 0xb8) return false;           // 2001:db8::/32
  if (ip6[0] == 0x20 && ip6[1] == 0x02) return false;                                               // 2002::/16
  if (ip6[0] == 0x3f && ip6[1] == 0xff && (ip6[2] & 0xf0) == 0x00) return false;                   // 3fff::/20
  return true;
}

bool RemoteImageFetcher::routesToThisComputer(const QHostAddress& address) {
  bool v4 = false;
  const quint32 ip4 = address.toIPv4Address(&v4);
  unsigned char bytes[16];
  int length = 0;
  unsigned char family = 0;
  if (v4) {
    const quint32 network = qToBigEndian(ip4);
    std::memcpy(bytes, &network, 4);
    length = 4;
    family = AF_INET;
  } else if (address.protocol() == QAbstractSocket::IPv6Protocol) {
    const Q_IPV6ADDR ip6 = address.toIPv6Address();
    std::memcpy(bytes, ip6.c, 16);
    length = 16;
    family = AF_INET6;
  } else {
    return true;
  }

  const Descriptor socket{::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)};
  if (socket.fd < 0) return true;
  RouteRequest request;
  std::memset(&request, 0, sizeof request);
  constexpr quint32 kSequence = 1;
  request.header.nlmsg_type = RTM_GETROUTE;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = kSequence;
  request.route.rtm_family = family;
  request.route.rtm_dst_len = static_cast<unsigned char>(length * 8);
  auto* destination = reinterpret_cast<rtattr*>(request.attributes);
  destination->rta_type = RTA_DST;
  destination->rta_len = static_cast<unsigned short>(RTA_LENGTH(length));
  std::memcpy(RTA_DATA(destination), bytes, length);
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg)) + RTA_SPACE(length);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(socket.fd, &request, request.header.nlmsg_len, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(request.header.nlmsg_len)) {
    return true;
  }

  // The answer counts only when it comes from the kernel, carries our request's
  // number and names the address asked.
  for (;;) {
    pollfd ready{socket.fd, POLLIN, 0};
    if (::poll(&ready, 1, kRouteAnswerWaitMs) != 1) return true;
    alignas(nlmsghdr) char buffer[8192];
    sockaddr_nl from{};
    socklen_t fromLength = sizeof from;
    const ssize_t received =
        ::recvfrom(socket.fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (received <= 0) return true;
    if (from.nl_pid != 0) continue;
    int left = static_cast<int>(received);
    for (auto* message = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(message, left);
         message = NLMSG_NEXT(message, left)) {
      if (message->nlmsg_seq != kSequence) continue;
      if (message->nlmsg_type == NLMSG_ERROR) {
        const auto* failure = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
        // No route: nothing would leave or arrive here.
        return !(failure->error == -ENETUNREACH || failure->error == -EHOSTUNREACH);
      }
      if (message->nlmsg_type != RTM_NEWROUTE) continue;
      const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(message));
      if (route->rtm_family != family) return true;
      bool asked = false;
      int attributesLeft = static_cast<int>(RTM_PAYLOAD(message));
      for (auto* attribute = RTM_RTA(route); RTA_OK(attribute, attributesLeft);
           attribute = RTA_NEXT(attribute, attributesLeft)) {
        if (attribute->rta_type == RTA_DST && static_cast<int>(RTA_PAYLOAD(attribute)) == length &&
            std::memcmp(RTA_DATA(attribute), bytes, length) == 0) {
          asked = true;
        }
      }
      if (!asked) return true;
      switch (route->rtm_type) {
        case RTN_LOCAL:
        case RTN_BROADCAST:
        case RTN_ANYCAST:
        case RTN_MULTICAST:
          return true;
        default:
          return false;
      }
    }
  }
}

bool RemoteImageFetcher::isFetchableAddress(const QHostAddress& address) {
  if (!isPublicAddress(address)) return false;
  bool v4 = false;
  const quint32 ip = address.toIPv4Address(&v4);
  const QHostAddress plain = v4 ? QHostAddress(ip) : address;
  for (const QHostAddress& own : QNetworkInterface::allAddresses()) {
    if (own.isEqual(plain, QHostAddress::TolerantConversion)) return false;
  }
  return !routesToThisComputer(plain);
}

void RemoteImageFetcher::setTotalTimeLimit(int ms) {
  bounded_ = ms >= 0;
  if (bounded_) totalEnd_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
}

bool RemoteImageFetcher::fetch(const QUrl& url, QByteArray* body) const {
  body->clear();
  if (!isFetchable(url)) return false;
  const AddressRule rule = rule_;
  // The trace names the host only: the URL may carry a user name and password.
  const QString host = url.host(QUrl::FullyEncoded);

  int timeLimitMs = timeLimitMs_;
  if (bounded_) {
    const auto left = totalEnd_ - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      qDebug() << "print: picture not fetched:" << host << "- the time for this print's pictures is spent";
      return false;
    }
    timeLimitMs = static_cast<int>(
        std::min<qint64>(timeLimitMs, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
  }

  bool ok = false;
  QByteArray received;
  // Set last on the worker, read after wait(): QThread::wait already orders the
  // worker's writes before the caller's reads, but through Qt's own locks, which
  // ThreadSanitizer does not see; this flag shows it the same order.
  std::atomic<bool> handedOver{false};
  const qint64 sizeCap = sizeCap_;

  // The network objects live and die on the worker thread: they need an event
  // loop, and the caller's loop must stay still (see the header).
  auto run = [&] {
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    // A coarse timer may fire early, which would leave a sliver of a spent
    // total time for the next picture.
    deadline.setTimerType(Qt::PreciseTimer);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    deadline.start(timeLimitMs);
    // The name is resolved here, once, and the request goes to the address
    // checked: a second lookup by the network manager could give another one.
    // A literal address is its own answer: looked up, it would ask the name
    // service for its name, which without a reachable name server takes the
    // resolver's whole time-out for every picture.
    QList<QHostAddress> addresses;
    const QHostAddress literal(url.host());
    if (!literal.isNull()) {
      addresses << literal;
    } else {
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
      addresses = resolved.addresses();
    }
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
