// The embedded HTTP layer on its own: a QHttpServer on loopback answering
// through a small handler, real sockets as clients.
#include <gtest/gtest.h>

#include <QtCore/QCryptographicHash>
#include <QtCore/QTimer>

#include <unistd.h>

#include <chrono>
#include <thread>

#include "qhttpserver.h"
#include "shell_helper.h"
#include "squatter.h"

using namespace qltest;

namespace {

// Answers every request with what it received; "/late" answers from a timer
// so that the reply leaves after the handler has returned.
class EchoServer {
 public:
  // Port 0 lets the system pick a free port, so serverPort() can be read only after listen().
  // Replies are made in endRequest, which comes once the whole request is in, and newRequest
  // merely prepares for it.
  EchoServer() {
    ensureApp();
    // storeBody() has to be called at this early point so that r->body() holds the data by the
    // time endRequest hashes it. The flag is and-ed with its old value, so a single request that
    // came with a response object leaves it false for good.
    QObject::connect(&server, &QHttpServer::newRequest, [this](QHttpRequest* r, QHttpResponse* resp) {
      newRequestSawNoResponse = newRequestSawNoResponse && resp == nullptr;
      r->storeBody();
    });
    QObject::connect(&server, &QHttpServer::endRequest, [this](QHttpRequest* r, QHttpResponse* resp) {
      ++handled;
      // One name=value line per item, which field() picks apart again. The body goes back as size
      // and MD5, so even a body of several megabytes can be checked from a short reply.
      const QByteArray text = "method=" + r->methodText().toLatin1() + "\npath=" + r->path().toLatin1() +
                              "\nquery=" + r->url().query(QUrl::FullyEncoded).toLatin1() +
                              "\nsize=" + QByteArray::number(r->body().size()) + "\nmd5=" +
                              QCryptographicHash::hash(r->body(), QCryptographicHash::Md5).toHex() + "\n";
      if (r->path() == QLatin1String("/late")) {
        // Passing resp as the context object drops the timer if the response is destroyed within
        // the 200 ms. The text is captured by value because the handler's locals are gone when the
        // lambda runs, and the request is not touched again.
        QTimer::singleShot(200, resp, [resp, text] {
          resp->setHeader(QStringLiteral("Content-Length"), QString::number(text.size()));
          resp->end(text);
        });
        return;
      }
      // Without a Content-Length the server has to mark the end of the body in another way.
      // "/chunked" leaves it out to bring that about.
      if (r->path() != QLatin1String("/chunked"))
        resp->setHeader(QStringLiteral("Content-Length"), QString::number(text.size()));
      // Written out as given, this value would end its line at the CR LF and add a second header
      // line, "Injected: yes". It is set before writeHead(), while the headers can still change.
      resp->setHeader(QStringLiteral("X-Bad"), QStringLiteral("a\r\nInjected: yes"));
      resp->writeHead(200);
      resp->write(text);
      resp->end();
    });
    EXPECT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    port = server.serverPort();
  }

  QHttpServer server;
  int port = 0;
  int handled = 0;
  bool newRequestSawNoResponse = true;
};

// Sends raw on a fresh connection, reads one reply and whether the server
// then closed the connection.
HttpReply requestAndWatchClose(int port, const QByteArray& raw, bool* closed) {
  // The lambda fills reply and closed by reference, and both are read after runBeside() has
  // returned. The reply is read first, then the connection is watched for its end.
  HttpReply reply;
  runBeside([&] {
    HttpClient client(port);
    client.send(raw);
    reply = client.read();
    *closed = client.closedByPeer();
  });
  return reply;
}

// Gives the rest of the first line that begins with name and "=": for "path" in
// "method=HTTP_GET\npath=/x\n" it skips 4 + 1 characters and returns "/x". A missing line gives a
// null array, which compares equal to an empty one, so expecting "" does not prove that the line
// was there.
QByteArray field(const QByteArray& body, const QByteArray& name) {
  for (const QByteArray& line : body.split('\n'))
    if (line.startsWith(name + "=")) return line.mid(name.size() + 1);
  return QByteArray();
}

}  // namespace

TEST(HttpServer, ListensOnLoopbackOnly) {
  EchoServer echo;
  EXPECT_EQ(echo.server.serverAddress(), QHostAddress(QHostAddress::LocalHost));
  EXPECT_NE(echo.port, 0);
}

// The text comes from the parser's constant and not from the word sent: "M-SEARCH" comes back as
// HTTP_MSEARCH, without its dash.
TEST(HttpServer, GivesMethodTextsFromTheParserNames) {
  EchoServer echo;
  struct Case {
    const char* method;
    const char* text;
  } cases[] = {{"GET", "HTTP_GET"},         {"POST", "HTTP_POST"},     {"PUT", "HTTP_PUT"},
               {"DELETE", "HTTP_DELETE"},   {"PATCH", "HTTP_PATCH"},   {"OPTIONS", "HTTP_OPTIONS"},
               {"M-SEARCH", "HTTP_MSEARCH"}, {"PURGE", "HTTP_PURGE"}, {"PROPFIND", "HTTP_PROPFIND"}};
  for (const Case& c : cases) {
    const HttpReply reply = request(echo.port, QByteArray(c.method) +
                                                   " /x HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n");
    ASSERT_TRUE(reply.ok) << c.method;
    EXPECT_EQ(field(reply.body, "method"), QByteArray(c.text)) << c.method;
  }
  // Checked after the whole loop, since one newRequest with a response object among the nine
  // requests would have cleared the flag.
  EXPECT_TRUE(echo.newRequestSawNoResponse);
}

TEST(HttpServer, SplitsPathAndQueryOfTheTargetAsReceived) {
  EchoServer echo;
  struct Case {
    const char* target;
    const char* path;
    const char* query;
  } cases[] = {{"/a/B%20c?x=1&y=%26", "/a/B%20c", "x=1&y=%26"},
               {"/plain", "/plain", ""},
               {"http://localhost:99/abs/path?q", "/abs/path", "q"}};
  for (const Case& c : cases) {
    const HttpReply reply =
        request(echo.port, "GET " + QByteArray(c.target) + " HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(reply.ok) << c.target;
    EXPECT_EQ(field(reply.body, "path"), QByteArray(c.path)) << c.target;
    EXPECT_EQ(field(reply.body, "query"), QByteArray(c.query)) << c.target;
  }
}

TEST(HttpServer, DeliversALargeBodyWholeOnceComplete) {
  EchoServer echo;
  // 6 MiB and 17 bytes, 6291473 in all, is far more than a socket delivers in one read, so the
  // server has to put the body together from many pieces.
  QByteArray body(6 * 1024 * 1024 + 17, '\0');
  // As 31 is odd, the pattern runs through all 256 byte values before it repeats: 7, 38, 69 and so
  // on. Zero, CR and LF thus occur inside the body, and a lost piece shows in the size and the
  // hash.
  for (int i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 31 + 7) & 0xff);
  const HttpReply reply = request(echo.port, "POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: " +
                                                 QByteArray::number(body.size()) + "\r\n\r\n" + body);
  ASSERT_TRUE(reply.ok);
  EXPECT_EQ(field(reply.body, "size").toInt(), body.size());
  EXPECT_EQ(field(reply.body, "md5"), QCryptographicHash::hash(body, QCryptographicHash::Md5).toHex());
  // endRequest must come once for the whole body and not once per piece received.
  EXPECT_EQ(echo.handled, 1);
}

TEST(HttpServer, DecodesAChunkedRequestBody) {
  EchoServer echo;
  // The chunks carry 5 and 6 bytes, the second starting with a space, and the chunk of size 0 ends
  // the body. The hash covers the 11 bytes of "hello world", so a size line or CR LF left in the
  // body would change it.
  const HttpReply reply = request(echo.port,
                                  "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                                  "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
  ASSERT_TRUE(reply.ok);
  EXPECT_EQ(field(reply.body, "md5"),
            QCryptographicHash::hash("hello world", QCryptographicHash::Md5).toHex());
}

TEST(HttpServer, AnswersPipelinedRequestsInOrderOnOneConnection) {
  EchoServer echo;
  QList<HttpReply> replies;
  runBeside([&] {
    HttpClient client(echo.port);
    // Both requests leave in one send. The first is answered from a 200 ms timer while the second
    // could be answered at once, so the replies come in order only if the server holds the second
    // one back.
    client.send("GET /late HTTP/1.1\r\nHost: h\r\n\r\nGET /second HTTP/1.1\r\nHost: h\r\n\r\n");
    replies.append(client.read());
    replies.append(client.read());
  });
  ASSERT_EQ(replies.size(), 2);
  ASSERT_TRUE(replies[0].ok && replies[1].ok);
  EXPECT_EQ(field(replies[0].body, "path"), QByteArray("/late"));
  EXPECT_EQ(field(replies[1].body, "path"), QByteArray("/second"));
  EXPECT_EQ(replies[0].header(QStringLiteral("Connection")), QStringLiteral("keep-alive"));
}

TEST(HttpServer, WritesDateConnectionAndRefusesHeaderInjection) {
  EchoServer echo;
  const HttpReply reply = get(echo.port, QStringLiteral("/h"));
  ASSERT_TRUE(reply.ok);
  EXPECT_FALSE(reply.header(QStringLiteral("Date")).isEmpty());
  // The search runs over the raw reply, so the text is found wherever it might stand. The header
  // with the line break must be missing altogether, name included, not just cut off at the CR LF.
  EXPECT_FALSE(reply.raw.contains("Injected"));
  EXPECT_FALSE(reply.raw.contains("X-Bad"));
}

// The handler sets no length for "/chunked", so the reply must announce chunked encoding and still
// yield its fields once read. The second half asks for "Connection: close" and expects both the
// header and the actual end of the connection.
TEST(HttpServer, UsesChunkedRepliesWithoutLengthAndClosesOnRequest) {
  EchoServer echo;
  const HttpReply chunked = get(echo.port, QStringLiteral("/chunked"));
  ASSERT_TRUE(chunked.ok);
  EXPECT_EQ(chunked.header(QStringLiteral("Transfer-Encoding")), QStringLiteral("chunked"));
  EXPECT_EQ(field(chunked.body, "path"), QByteArray("/chunked"));

  bool closed = false;
  const HttpReply reply =
      requestAndWatchClose(echo.port, "GET /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", &closed);
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.header(QStringLiteral("Connection")), QStringLiteral("close"));
  EXPECT_TRUE(closed);
}

TEST(HttpServer, SendsNoBodyForHead) {
  EchoServer echo;
  QByteArray rest;
  HttpReply reply;
  runBeside([&] {
    HttpClient client(echo.port);
    // The GET behind the HEAD exposes stray bytes: a body sent for HEAD would be taken for the
    // start of the next reply, and "/after" would not be found.
    client.send("HEAD /x HTTP/1.1\r\nHost: h\r\n\r\nGET /after HTTP/1.1\r\nHost: h\r\n\r\n");
    reply = client.read(true);
    rest = client.read().body;
  });
  ASSERT_TRUE(reply.ok);
  EXPECT_EQ(field(rest, "path"), QByteArray("/after"));
}

TEST(HttpServer, RejectsAMalformedRequestWith400AndCloses) {
  EchoServer echo;
  bool closed = false;
  const HttpReply reply = requestAndWatchClose(echo.port, "THIS IS NOT HTTP\r\n\r\n", &closed);
  EXPECT_EQ(reply.status, 400);
  EXPECT_TRUE(closed);
  // A request that cannot be parsed is answered by the server itself and must not reach the
  // endRequest handler.
  EXPECT_EQ(echo.handled, 0);
}

// The client goes out of scope right after sending, well before the 200 ms are over. The second
// request asks for "/late" as well, so its own timer ends after the first one, and its reply shows
// that the server got past the abandoned one.
TEST(HttpServer, SurvivesAPeerThatLeavesBeforeTheReply) {
  EchoServer echo;
  runBeside([&] {
    HttpClient client(echo.port);
    client.send("GET /late HTTP/1.1\r\nHost: h\r\n\r\n");
  });
  // The delayed reply finds its peer gone; the server keeps serving.
  const HttpReply reply = request(echo.port, "GET /late HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(field(reply.body, "path"), QByteArray("/late"));
}

TEST(HttpServer, AUsersResetSocketsFromPortsWhereRootThenListensAreTurnedAway) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  EchoServer echo;
  // The event loop stands still meanwhile: the server takes the connections, and looks
  // their owners up, only once they have been reset.
  const QByteArray store = "POST /store HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\n\r\nmail!";
  // The request is complete, its 5 body bytes matching the Content-Length, so a connection wrongly
  // accepted would raise the handled count.
  ASSERT_TRUE(korinst::ResetFromSquattedPorts(static_cast<uint16_t>(echo.port), store.toStdString(), 3));
  // The server takes the reset connections now, before this one: taken for root's, the
  // listener's owner, each would be handled.
  // A request of the server's own user, taken after them, is served...
  const HttpReply mine = request(echo.port, "GET /mine HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_TRUE(mine.ok);
  EXPECT_EQ(field(mine.body, "path"), QByteArray("/mine"));
  // Leaves time for a request that is still under way to be counted before the final check.
  runBeside([] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); });
  // ...and it is the only one handled.
  EXPECT_EQ(echo.handled, 1);
}
