// The HTTPS client against a real HTTPS server on loopback.
#include "httpclient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "cloud_helper.h"

namespace {

using cloudtest::CloudServer;

// Sends requests through HttpClient and compares the results with what the server logged. An HTTP
// answer, even a 401, yields a response object; an empty result means that no answer was obtained,
// and several tests pair it with an empty request log to show that nothing reached the server. The
// script refuses GET /denied, leaves POST /hang without an answer and returns 200 "fine" for the
// rest. Each test gets its own server and a client that knows the test CA.
const char* kScript = R"({"routes": [
  {"method": "GET", "path": "/denied", "responses": [{"status": 401, "body": "no entry"}]},
  {"method": "POST", "path": "/hang", "responses": [{"hang": true}]}],
  "default": {"status": 200, "body": "fine"}})";

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(cloudtest::TestPki().caFile.empty()) << "openssl could not make the test PKI";
    client_.setCaInfo(cloudtest::TestPki().caFile);
  }
  HttpRequest request(const std::string& path) {
    return HttpRequest(QUrl(QString::fromStdString(server_.url(path))));
  }
  CloudServer server_{kScript};
  HttpClient client_;
};

TEST_F(HttpClientTest, RejectionComesBackWithItsStatusAndBody) {
  ASSERT_TRUE(server_.started());
  auto response = client_.get(request("/denied"));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 401);
  EXPECT_EQ(response->body, "no entry");
  // The response exists although the request was refused, so callers have to ask isSuccess() as
  // well as test for a response.
  EXPECT_FALSE(response->isSuccess());
}

// Sends a PUT, a POST, a PUT with no body and a GET through the same client, so that a method or
// body left over from the request before would show in the server's log.
TEST_F(HttpClientTest, MethodsAlternateOnOneHandle) {
  ASSERT_TRUE(server_.started());
  auto r1 = client_.put(request("/a"), "put body");
  auto r2 = client_.post(request("/b"), "post body");
  auto r3 = client_.put(request("/c"), QByteArray());
  auto r4 = client_.get(request("/d"));
  ASSERT_TRUE(r1 && r2 && r3 && r4);
  EXPECT_EQ(r2->body, "fine");
  const auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 4u);
  struct Want {
    const char* method;
    const char* path;
    const char* body;
  } wants[] = {{"PUT", "/a", "put body"}, {"POST", "/b", "post body"}, {"PUT", "/c", ""},
               {"GET", "/d", ""}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(seen[i].method, wants[i].method);
    EXPECT_EQ(seen[i].path, wants[i].path);
    EXPECT_EQ(seen[i].body, wants[i].body);
    EXPECT_EQ(seen[i].header("User-Agent"), "korcloud/6.3");
  }
  // An empty PUT still has to announce its length, so that the server does not wait for a body.
  EXPECT_EQ(seen[2].header("Content-Length"), "0");
}

TEST_F(HttpClientTest, HeaderFieldsGoOutSortedAndCutAtNul) {
  ASSERT_TRUE(server_.started());
  HttpRequest r = request("/h");
  r.setRawHeader("X-Second", "two");
  // The explicit length of 10 keeps the NUL and the text after it in the array (3 + 1 + 6 bytes);
  // the server must see just the part before the NUL.
  r.setRawHeader("X-First", QByteArray("one\0hidden", 10));
  r.setRawHeader("X-Second", "replaced");
  // X-Second was set first and set twice, yet the list is in name order and holds it once.
  EXPECT_EQ(r.rawHeaderList(), (QList<QByteArray>{"X-First", "X-Second"}));
  EXPECT_EQ(r.rawHeader("X-None"), QByteArray());
  ASSERT_TRUE(client_.post(r, "x"));
  const auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("X-First"), "one");
  EXPECT_EQ(seen[0].header("X-Second"), "replaced");
}

TEST_F(HttpClientTest, DeleteSendsNothing) {
  ASSERT_TRUE(server_.started());
  // del() gives an empty result without contacting the server.
  EXPECT_FALSE(client_.del(request("/x")));
  EXPECT_TRUE(server_.requests().empty());
}

// The rogue server runs the same script and differs in its certificate alone, so the refusal comes
// from the check against the CA. The empty log shows that it happened before the request was sent.
TEST_F(HttpClientTest, PeerNotSignedByTheConfiguredCaIsRefused) {
  CloudServer rogue(kScript, /*rogue=*/true);
  ASSERT_TRUE(rogue.started());
  EXPECT_FALSE(client_.get(HttpRequest(QUrl(QString::fromStdString(rogue.url("/x"))))));
  EXPECT_FALSE(client_.lastError().empty());
  EXPECT_TRUE(rogue.requests().empty());
}

TEST_F(HttpClientTest, CaFromTheEnvironmentWhenNoneIsSet) {
  ASSERT_TRUE(server_.started());
  // One client is used for all the steps, so the changing results show that the variable is looked
  // up for each request and not once at construction.
  HttpClient plain;
  {
    cloudtest::ScopedEnv noCa("CURLOPT_CAINFO", "/nonexistent/ca.pem");
    EXPECT_FALSE(plain.get(request("/x")));
  }
  {
    cloudtest::ScopedEnv ca("CURLOPT_CAINFO", cloudtest::TestPki().caFile);
    EXPECT_TRUE(plain.get(request("/x")));
  }
  // Without either, the system's store applies again, which does not know the test CA.
  unsetenv("CURLOPT_CAINFO");
  // The scopes above put back whatever value the variable had before the test, which is why it is
  // removed explicitly before this check.
  EXPECT_FALSE(plain.get(request("/x")));
  EXPECT_TRUE(client_.get(request("/x")));
  // Clearing the CA makes the client behave like one that was never given any, so the server that
  // it accepted a moment ago is refused.
  client_.setCaInfo("");
  EXPECT_FALSE(client_.get(request("/x")));
}

TEST_F(HttpClientTest, PlainHttpIsNotFetched) {
  ASSERT_TRUE(server_.started());
  // Built by hand because url() gives https addresses; host and port are those of the running
  // server, so the scheme is what changes.
  const std::string url = "http://127.0.0.1:" + std::to_string(server_.port()) + "/x";
  EXPECT_FALSE(client_.get(HttpRequest(QUrl(QString::fromStdString(url)))));
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(HttpClientTest, AbortFlagEndsAHangingRequest) {
  ASSERT_TRUE(server_.started());
  std::atomic<bool> abort{false};
  client_.setAbortFlag(&abort);
  std::thread stopper([&] {
    // Waits until the server has logged the request, so the flag goes up while the answer is
    // outstanding and not before the request was sent.
    server_.waitForRequests(1, 10000);
    abort = true;
  });
  // Without the flag the request would stall for a minute; half of it is generous for a
  // loaded machine.
  auto post = std::async(std::launch::async, [&] { return client_.post(request("/hang"), "x"); });
  ASSERT_EQ(post.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_FALSE(post.get());
  stopper.join();
  // While the flag stays up nothing goes out.
  EXPECT_FALSE(client_.get(request("/x")));
  // The count is still 1, the aborted POST: the GET made with the flag up never reached the
  // server.
  EXPECT_EQ(server_.requests().size(), 1u);
}

}  // namespace
