// RemoteImageFetcher: which URLs it fetches and the limits it keeps.
#include "remoteimagefetcher.h"

#include "pdfprint_helper.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QTimer>

#include <gtest/gtest.h>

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
  RemoteImageFetcher fetcher(5000);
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
  RemoteImageFetcher fetcher(5000);
  for (const char* path : {"/gone", "/broken"}) {
    QByteArray body;
    EXPECT_FALSE(fetcher.fetch(QUrl(server.Url(path)), &body)) << path;
  }
}

TEST(RemoteImageFetcher, GivesUpAtTheTimeLimit) {
  LoopbackHttpServer server;
  // Within the default limit of 10 s: only the limit set here refuses this answer.
  server.AddRoute("/slow", {200, QByteArray("late"), 3000});
  RemoteImageFetcher fetcher(300);
  QByteArray body;
  EXPECT_FALSE(fetcher.fetch(QUrl(server.Url("/slow")), &body));
  EXPECT_TRUE(body.isEmpty());
}

TEST(RemoteImageFetcher, RefusesBodiesOverTheCap) {
  LoopbackHttpServer server;
  server.AddRoute("/small", {200, QByteArray(4000, 's'), 0});
  server.AddRoute("/exact", {200, QByteArray(10000, 'e'), 0});
  server.AddRoute("/large", {200, QByteArray(300000, 'l'), 0});
  RemoteImageFetcher fetcher(5000, 10000);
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
  RemoteImageFetcher fetcher(5000);
  QByteArray body;
  EXPECT_TRUE(fetcher.fetch(QUrl(server.Url("/x.png")), &body));
  // Another request of the shell would have been such an event.
  EXPECT_FALSE(fired);
  QCoreApplication::processEvents();
  EXPECT_TRUE(fired);
}
