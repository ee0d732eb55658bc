// RemoteImageFetcher: which URLs it fetches and the limits it keeps.
#include "remoteimagefetcher.h"

#include "pdfprint_helper.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QProcess>
#include <QtCore/QTimer>
#include <QtNetwork/QNetworkInterface>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

TEST(RemoteImageFetcher, FetchesOnlyHttpAndHttpsUrls) {
  LoopbackHttpServer server;
  server.AddRoute("/x.png", {200, QByteArray("bytes"), 0});
  const QString port = server.Url("").section(':', 2);
  const QString refused[] = {
      "file:///etc/hostname",
      "data:image/png;base64,AAAA",
      "ftp://127.0.0.1:" + port + "/x.png",
      "x.png",
      "/x.png",
      "//127.0.0.1:" + port + "/x.png",
      "http:///x.png",
  };
  RemoteImageFetcher fetcher(5000, RemoteImageFetcher::kDefaultSizeCap, &LoopbackOnly);
  for (const QString& url : refused) {
    QByteArray body("old");
    EXPECT_FALSE(fetcher.fetch(QUrl(url), &body)) << url.toStdString();
    EXPECT_TRUE(body.isEmpty());
  }
  EXPECT_EQ(server.Hits(), 0);

  QByteArray body;
  EXPECT_TRUE(fetcher.fetch(QUrl(server.Url("/x.png")), &body));
  EXPECT_EQ(body, QByteArray("bytes"));
}

TEST(RemoteImageFetcher, FailsOnErrorAnswers) {
  LoopbackHttpServer server;
  server.AddRoute("/gone", {404, QByteArray("not found"), 0});
  server.AddRoute("/broken", {500, QByteArray("oops"), 0});
  RemoteImageFetcher fetcher(5000, RemoteImageFetcher::kDefaultSizeCap, &LoopbackOnly);
  for (const char* path : {"/gone", "/broken"}) {
    QByteArray body;
    EXPECT_FALSE(fetcher.fetch(QUrl(server.Url(path)), &body)) << path;
  }
}

TEST(RemoteImageFetcher, GivesUpAtTheTimeLimit) {
  LoopbackHttpServer server;
  // Within the default limit of 10 s: only the limit set here refuses this answer.
  server.AddRoute("/slow", {200, QByteArray("late"), 3000});
  RemoteImageFetcher fetcher(300, RemoteImageFetcher::kDefaultSizeCap, &LoopbackOnly);
  QByteArray body;
  EXPECT_FALSE(fetcher.fetch(QUrl(server.Url("/slow")), &body));
  EXPECT_TRUE(body.isEmpty());
}

TEST(RemoteImageFetcher, RefusesBodiesOverTheCap) {
  LoopbackHttpServer server;
  server.AddRoute("/small", {200, QByteArray(4000, 's'), 0});
  server.AddRoute("/exact", {200, QByteArray(10000, 'e'), 0});
  server.AddRoute("/large", {200, QByteArray(300000, 'l'), 0});
  RemoteImageFetcher fetcher(5000, 10000, &LoopbackOnly);
  struct Case {
    const char* path;
    bool ok;
  };
  for (const Case& c : {Case{"/small", true}, Case{"/exact", true}, Case{"/large", false}}) {
    QByteArray body;
    EXPECT_EQ(fetcher.fetch(QUrl(server.Url(c.path)), &body), c.ok) << c.path;
    EXPECT_EQ(body.isEmpty(), !c.ok) << c.path;
  }
}

TEST(RemoteImageFetcher, LeavesTheCallersEventLoopAlone) {
  LoopbackHttpServer server;
  server.AddRoute("/x.png", {200, QByteArray("bytes"), 200});
  bool fired = false;
  QTimer::singleShot(0, [&] { fired = true; });
  RemoteImageFetcher fetcher(5000, RemoteImageFetcher::kDefaultSizeCap, &LoopbackOnly);
  QByteArray body;
  EXPECT_TRUE(fetcher.fetch(QUrl(server.Url("/x.png")), &body));
  // Another request of the shell would have been such an event.
  EXPECT_FALSE(fired);
  QCoreApplication::processEvents();
  EXPECT_TRUE(fired);
}

// The shell's rule: a picture comes from a public address, never from this
// computer, its network or addresses that name no single host.
TEST(RemoteImageFetcher, FetchesFromPublicAddressesOnly) {
  struct Case {
    const char* address;
    bool fetched;
  } cases[] = {
      {"93.184.216.34", true},    {"8.8.8.8", true},           {"172.15.255.255", true},  {"172.32.0.1", true},
      {"100.63.255.255", true},   {"100.128.0.1", true},       {"223.255.255.255", true}, {"2001:4860::8888", true},
      {"::ffff:8.8.8.8", true},   {"2a00:1450::1", true},
      {"0.0.0.0", false},         {"0.1.2.3", false},          {"127.0.0.1", false},      {"127.255.1.2", false},
      {"10.0.0.1", false},        {"10.255.255.255", false},   {"172.16.0.1", false},     {"172.31.255.255", false},
      {"192.168.1.1", false},     {"100.64.0.1", false},       {"100.127.255.255", false}, {"169.254.169.254", false},
      {"224.0.0.1", false},       {"239.255.255.250", false},  {"240.0.0.1", false},      {"255.255.255.255", false},
      {"::", false},              {"::1", false},              {"::127.0.0.1", false},    {"::ffff:127.0.0.1", false},
      {"::ffff:10.1.2.3", false}, {"::ffff:169.254.169.254", false}, {"::ffff:192.168.0.1", false},
      {"fe80::1", false},         {"febf::1", false},          {"fec0::1", false},        {"fc00::1", false},
      {"fd12:3456::1", false},    {"ff02::1", false},          {"ff05::2", false},
      // Gateways to any IPv4 host, IPv4 special purposes and documentation.
      {"64:ff9b::7f00:1", false}, {"64:ff9b::808:808", false}, {"64:ff9b:1::a00:1", false},
      {"2002:7f00:1::1", false},  {"2002:808:808::1", false},  {"2001::1", false},       {"2001:0:4136:e378::1", false},
      {"2001:1ff::1", false},     {"2001:db8::1", false},      {"3fff::1", false},       {"100::1", false},
      {"100::ffff:ffff:ffff:ffff", false}, {"::ffff:0:7f00:1", false}, {"::ffff:0:808:808", false},
      {"5f00::1", false},         {"1234::1", false},          {"4000::1", false},
      {"192.0.0.1", false},       {"192.0.0.170", false},      {"192.0.2.1", false},     {"198.18.0.1", false},
      {"198.19.255.255", false},  {"198.51.100.7", false},     {"203.0.113.9", false},   {"192.88.99.1", false},
      {"::ffff:198.18.0.1", false},
      // Their neighbours stay public.
      {"2001:200::1", true},      {"2003::1", true},           {"3ffe::1", true},
      {"192.0.1.1", true},        {"192.0.3.1", true},         {"198.17.255.255", true}, {"198.20.0.1", true},
      {"203.0.114.1", true},
  };
  for (const Case& c : cases) {
    const QHostAddress address(QString::fromLatin1(c.address));
    ASSERT_FALSE(address.isNull()) << c.address;
    EXPECT_EQ(RemoteImageFetcher::isPublicAddress(address), c.fetched) << c.address;
    EXPECT_EQ(RemoteImageFetcher::isFetchableAddress(address), c.fetched) << c.address;
  }
  EXPECT_FALSE(RemoteImageFetcher::isPublicAddress(QHostAddress()));
  for (const QHostAddress& own : QNetworkInterface::allAddresses()) {
    EXPECT_FALSE(RemoteImageFetcher::isFetchableAddress(own)) << own.toString().toStdString();
  }
}

// However the URL names this computer, the shell's fetcher does not connect.
TEST(RemoteImageFetcher, SendsNothingToThisComputer) {
  LoopbackHttpServer server;
  server.AddRoute("/x.png", {200, QByteArray("bytes"), 0});
  const QString port = QString::number(server.Port());
  RemoteImageFetcher fetcher;
  for (const char* host : {"127.0.0.1", "localhost", "LocalHost.", "127.1", "2130706433", "0.0.0.0", "[::1]",
                              "[::ffff:127.0.0.1]", "user:secret@127.0.0.1"}) {
    QByteArray body("old");
    EXPECT_FALSE(fetcher.fetch(QUrl("http://" + QString::fromLatin1(host) + ":" + port + "/x.png"), &body)) << host;
    EXPECT_TRUE(body.isEmpty());
  }
  EXPECT_EQ(server.Hits(), 0);
}

// The request goes to the address that was checked, and still names the host
// (and port) of the URL, without its user information.
TEST(RemoteImageFetcher, ConnectsToTheAddressItChecked) {
  LoopbackHttpServer server;
  server.AddRoute("/x.png", {200, QByteArray("bytes"), 0});
  const QString port = QString::number(server.Port());
  RemoteImageFetcher fetcher(5000, RemoteImageFetcher::kDefaultSizeCap, &LoopbackOnly);
  QByteArray body;
  EXPECT_TRUE(fetcher.fetch(QUrl("http://user:secret@localhost:" + port + "/x.png#top"), &body));
  EXPECT_EQ(body, QByteArray("bytes"));
  EXPECT_EQ(server.LastHost(), ("localhost:" + port).toLatin1());
  // A rule that accepts none of the addresses: nothing is sent.
  RemoteImageFetcher refusing(5000, RemoteImageFetcher::kDefaultSizeCap, [](const QHostAddress&) { return false; });
  EXPECT_FALSE(refusing.fetch(QUrl(server.Url("/x.png")), &body));
  EXPECT_EQ(server.Hits(), 1);
}

// The routing table decides what is this computer, not the interface list
// alone: a prefix given to the loopback interface makes every address of it
// local. Needs root for a network namespace of its own; the test's thread
// enters one and returns to its own at the end.
TEST(RemoteImageFetcher, RefusesAddressesThatThisComputerRoutesToItself) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace of its own";
  const int original = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(original, 0);
  ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
  struct Return {
    int fd;
    ~Return() {
      EXPECT_EQ(::setns(fd, CLONE_NEWNET), 0);
      ::close(fd);
    }
  } back{original};
  // The commands start from this thread and so share its namespace.
  for (const QStringList& command : {QStringList{"link", "set", "lo", "up"},
                                     QStringList{"addr", "add", "192.0.2.1/24", "dev", "lo"},
                                     QStringList{"addr", "add", "93.184.216.1/24", "dev", "lo"}}) {
    ASSERT_EQ(QProcess::execute("ip", command), 0) << command.join(' ').toStdString();
  }

  struct Case {
    const char* address;
    bool local;
  } cases[] = {
      {"93.184.216.1", true},   {"93.184.216.77", true}, {"93.184.216.255", true}, {"192.0.2.77", true},
      {"127.0.0.1", true},      {"::1", true},           {"::ffff:93.184.216.77", true},
      {"93.184.217.1", false},  {"8.8.8.8", false},      {"2a00:1450::1", false},
  };
  for (const Case& c : cases) {
    const QHostAddress address(QString::fromLatin1(c.address));
    EXPECT_EQ(RemoteImageFetcher::routesToThisComputer(address), c.local) << c.address;
    EXPECT_EQ(RemoteImageFetcher::isFetchableAddress(address),
              !c.local && RemoteImageFetcher::isPublicAddress(address)) << c.address;
  }

  // End to end: a picture server on an address of that prefix is not asked.
  LoopbackHttpServer local(QStringLiteral("93.184.216.77"));
  local.AddRoute("/x.png", {200, QByteArray("bytes"), 0});
  RemoteImageFetcher fetcher;
  QByteArray body;
  EXPECT_FALSE(fetcher.fetch(QUrl(local.Url("/x.png")), &body));
  EXPECT_EQ(local.Hits(), 0);
}

// A print's pictures share one time limit: once it is spent, the rest are not
// tried, and a fetch under way stops at its end.
TEST(RemoteImageFetcher, StopsAtTheTotalTimeLimit) {
  SilentListener hung;
  RemoteImageFetcher fetcher(RemoteImageFetcher::kDefaultTimeLimitMs, RemoteImageFetcher::kDefaultSizeCap,
                             &LoopbackOnly);
  fetcher.setTotalTimeLimit(1000);
  for (int i = 0; i < 4; ++i) {
    QByteArray body;
    EXPECT_FALSE(fetcher.fetch(QUrl(hung.Url("/x.png")), &body));
  }
  EXPECT_LE(hung.Connections(), 1);
  // A new limit starts afresh; a negative one lifts it.
  LoopbackHttpServer server;
  server.AddRoute("/x.png", {200, QByteArray("bytes"), 0});
  for (int limit : {5000, -1}) {
    fetcher.setTotalTimeLimit(limit);
    QByteArray body;
    EXPECT_TRUE(fetcher.fetch(QUrl(server.Url("/x.png")), &body)) << limit;
  }
}
