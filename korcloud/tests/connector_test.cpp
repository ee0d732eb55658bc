// The connector's token decisions and cloud requests against a local HTTPS
// server playing the token endpoint and the cloud API.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QFile>
#include <QJsonDocument>
#include <chrono>
#include <thread>

#include "cloud_helper.h"
#include "jsonwriter.h"
#include "korcloud.h"
#include "qlogger.h"

namespace {

using cloudtest::CloudServer;
using cloudtest::Installation;
using cloudtest::LogCapture;
using cloudtest::Request;

// The tests write korcloud.json into a temporary installation, load it into a KorCloudClient and
// judge the outcome by the requests the local server recorded, the settings file afterwards and
// the KorCloud log. serve() has to run before any login or post, because it creates the server
// whose URLs go into the settings. Requests are compared in order of arrival, so a token grant
// stands ahead of the cloud requests that carry its token. The second fixture links a fake client
// library into the installation so that pollOnce can run a whole cycle.
const char* kGranted =
    R"({"status": 200, "json": {"access_token": "A1", "token_type": "Bearer", "expires_in": 3600, "refresh_token": "R1"}})";

// Adds 1 for each request whose path equals the given one exactly; a longer path with the same
// beginning does not count.
size_t CountPath(const std::vector<Request>& requests, const std::string& path) {
  size_t n = 0;
  for (const auto& r : requests) n += r.path == path;
  return n;
}

class ConnectorTest : public ::testing::Test {
 protected:
  // Starts the server with script and writes settings pointing at it.
  void serve(const std::string& script, const QJsonObject& extra = {}) {
    // The ASSERT macros return from the enclosing function, which therefore has to be void; a
    // failure here ends serve(), not the test that called it.
    server_ = std::make_unique<CloudServer>(script);
    ASSERT_TRUE(server_->started());
    // The settings can be written only once the server runs, since its port is part of the URLs
    // stored in them.
    install_.writeSettings(cloudtest::ServerSettings(*server_, extra));
    ASSERT_EQ(client_.readConfigFromFile(), 0);
  }
  // A file that is absent or does not parse gives an empty object, so the lookups in the tests
  // then yield empty strings rather than a crash.
  QJsonObject storedSettings() const {
    return QJsonDocument::fromJson(QByteArray::fromStdString(
                                       cloudtest::ReadFile(install_.file("korcloud.json"))))
        .object();
  }
  std::string log() const { return log_.text(); }

  // The order of these members matters: log_ takes its path from install_, and destruction runs
  // backwards, so the client goes first, then the server and the log capture, and the directory
  // last.
  Installation install_;
  LogCapture log_{install_.file("korcloud.log"), 0};
  std::unique_ptr<CloudServer> server_;
  KorCloudClient client_;
};

// Follows one device-code grant through two records. The grant yields A1 for 3600 s, so the
// computer record and the device record share it and the server sees three requests in all: token,
// PUT, POST.
TEST_F(ConnectorTest, DeviceCodeExchangeStoresTheRefreshTokenOnceAndSendsTheRequest) {
  serve(cloudtest::TokenScript(kGranted), {{"code", "dev"}, {"interval", 5}});
  Computer computer;
  computer.setOs("Linux");
  computer.setVer("6.3");
  EXPECT_EQ(client_.postDataFromComputer(computer), KorCloudClient::kPosted);
  EXPECT_EQ(client_.postDataFromDevice("000", DeviceStatus()), KorCloudClient::kPosted);
  const auto seen = server_->requests();
  ASSERT_EQ(seen.size(), 3u);
  // The ampersands on both sides pin down a whole form field, so a longer value beginning with
  // "dev" would not match.
  EXPECT_NE(seen[0].body.find("&code=dev&"), std::string::npos);
  EXPECT_EQ(seen[1].header("Authorization"), "Bearer A1");
  EXPECT_EQ(seen[2].header("Authorization"), "Bearer A1");
  // The file gains the refresh token and keeps the members it had, such as the device code and the
  // token URL, while the short-lived access token must stay out of it.
  const QJsonObject stored = storedSettings();
  EXPECT_EQ(stored.value("rtk").toString(), "R1");
  EXPECT_EQ(stored.value("code").toString(), "dev");
  EXPECT_EQ(stored.value("tokenurl").toString().toStdString(), server_->url("/oauth2/v4/token"));
  EXPECT_FALSE(stored.contains("access_token"));
}

// Both a device code and a refresh token are configured, and the refresh token has to win. The
// answer carries no new refresh token, so there is no reason to write the settings.
TEST_F(ConnectorTest, StoredRefreshTokenGoesStraightToTheRefreshGrant) {
  serve(cloudtest::TokenScript(R"({"status": 200, "json": {"access_token": "A1", "expires_in": 3600}})"),
        {{"code", "dev"}, {"rtk", "R0"}});
  // Keeps the raw text rather than parsed JSON, so that even a rewrite with other spacing or
  // member order would show up below.
  const std::string before = cloudtest::ReadFile(install_.file("korcloud.json"));
  EXPECT_EQ(client_.login(), 0);
  EXPECT_EQ(client_.login(), 0);
  const auto seen = server_->requests();
  ASSERT_EQ(seen.size(), 1u) << "a valid token needs no second grant";
  EXPECT_NE(seen[0].body.find("refresh_token=R0"), std::string::npos);
  EXPECT_EQ(seen[0].body.find("code="), std::string::npos);
  EXPECT_EQ(cloudtest::ReadFile(install_.file("korcloud.json")), before) << "nothing to store";
}

// The answer to the grant made with R0 carries R1, which has to replace it in the file. Checking
// the client secret as well shows that storing the token keeps the other members, including
// characters such as & and =.
TEST_F(ConnectorTest, RotatedRefreshTokenIsStored) {
  serve(cloudtest::TokenScript(kGranted), {{"rtk", "R0"}});
  EXPECT_EQ(client_.login(), 0);
  EXPECT_EQ(storedSettings().value("rtk").toString(), "R1");
  EXPECT_EQ(storedSettings().value("csec").toString(), "s&cr=t");
}

// The server answers slow_down each time. The first login sends the grant; the second follows at
// once, inside the interval of 1 s, and must return 1 without sending anything.
TEST_F(ConnectorTest, DeviceGrantWaitsForTheIntervalAndSlowsDown) {
  serve(cloudtest::TokenScript(R"({"status": 400, "json": {"error": "slow_down"}})"),
        {{"code", "dev"}, {"interval", 1}});
  EXPECT_EQ(client_.login(), 1);
  EXPECT_EQ(client_.login(), 1);
  EXPECT_EQ(server_->requests().size(), 1u) << "the second try came before the interval";
  // After a slow_down the wait is the interval plus 5 s: 6 s here.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // By now 1.5 s have passed, more than the plain interval of 1 s but less than the 6 s in force,
  // so a second request here would mean that the slow_down had been ignored.
  EXPECT_EQ(client_.login(), 1);
  EXPECT_EQ(server_->requests().size(), 1u);
  EXPECT_NE(log().find("Error getting Google token by device code."), std::string::npos);
  EXPECT_NE(log().find("Token endpoint answered HTTP 400 with error 'slow_down'."), std::string::npos);
}

TEST_F(ConnectorTest, PendingAuthorizationIsTriedAgainAfterTheInterval) {
  serve(cloudtest::TokenScript(R"({"status": 400, "json": {"error": "authorization_pending"}})"),
        {{"code", "dev"}, {"interval", 1}});
  EXPECT_EQ(client_.login(), 1);
  // Calls login() every 10 ms and ignores its result; the calls made within the interval send
  // nothing, so the count reaches 2 only when a later login is allowed to ask again. The limit of
  // 10 s leaves ample room over the interval of 1 s.
  EXPECT_TRUE(cloudtest::WaitUntil(
      [&] {
        client_.login();
        return server_->requests().size() >= 2;
      },
      10000));
  EXPECT_NE(log().find("'authorization_pending'"), std::string::npos);
}

// The token endpoint answers 200 but without an access_token, so a successful status alone must
// not let a record go out.
TEST_F(ConnectorTest, NoRequestGoesOutWithoutAnAccessToken) {
  serve(cloudtest::TokenScript(R"({"status": 200, "json": {"token_type": "Bearer"}})"),
        {{"rtk", "R0"}});
  EXPECT_EQ(client_.postDataFromComputer(Computer()), 1);
  EXPECT_EQ(client_.postDataFromDevice("000", DeviceStatus()), 1);
  const auto seen = server_->requests();
  // Compares with the total instead of a fixed number, because each post may ask for a token
  // again; what matters is that no other path was requested.
  EXPECT_EQ(CountPath(seen, "/oauth2/v4/token"), seen.size()) << "only token requests";
  EXPECT_NE(log().find("No access token obtained; request not sent."), std::string::npos);
}

TEST_F(ConnectorTest, TokenServerFaultIsLoggedAndNothingIsSent) {
  serve(cloudtest::TokenScript(R"({"status": 500, "body": "internal trouble"})"), {{"rtk", "R0"}});
  EXPECT_EQ(client_.postDataFromDevice("000", DeviceStatus()), 1);
  // The single request is the failed grant: it is not repeated within the call, and no device
  // record follows it.
  EXPECT_EQ(server_->requests().size(), 1u);
  EXPECT_NE(log().find("Error getting Google access token by refresh token."), std::string::npos);
  EXPECT_NE(log().find("Token endpoint answered HTTP 500."), std::string::npos);
}

// With no grant to try, the result of login() tells whether the settings could be read: 1 while
// the file is there, 2 after it has been removed. The change between the two calls shows that the
// second one went back to the file.
TEST_F(ConnectorTest, WithoutCredentialsLoginRereadsTheFile) {
  serve(cloudtest::TokenScript(kGranted), {{"rtk", ""}});
  EXPECT_EQ(client_.login(), 1);
  QFile::remove(QString::fromStdString(install_.file("korcloud.json")));
  EXPECT_EQ(client_.login(), 2);
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(ConnectorTest, RecordsGoToTheirUrlsWithTheExactBodies) {
  serve(cloudtest::TokenScript(kGranted), {{"rtk", "R0"}});
  Computer computer;
  // The name must not turn up in the body expected below, which holds just id, os and ver.
  computer.setName("dropped");
  computer.setOs("Linux fake");
  computer.setVer("6.3");
  ASSERT_EQ(client_.postDataFromComputer(computer), 0);
  DeviceStatus device;
  ASSERT_EQ(client_.postDataFromDevice("012", device), 0);
  const auto seen = server_->requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].method, "PUT");
  EXPECT_EQ(seen[1].path, "/_ah/api/korvalent/v1/mon/C");
  EXPECT_EQ(seen[1].header("Content-Type"), "application/json");
  // The id comes from the "cpid" setting, not from the Computer. The text is compared byte for
  // byte, so the indentation of four spaces, the member order and the final newline are all part
  // of the check.
  EXPECT_EQ(seen[1].body, "{\n    \"id\": \"C\",\n    \"os\": \"Linux fake\",\n    \"ver\": \"6.3\"\n}\n");
  EXPECT_EQ(seen[2].method, "POST");
  EXPECT_EQ(seen[2].path, "/_ah/api/korvalent/v1/mon/C/device/012");
  EXPECT_EQ(seen[2].body, KorJson::toIndentedText(device.toJson()).toStdString());
  EXPECT_NE(log().find("HTTP PUT " + server_->url("/_ah/api/korvalent/v1/mon/C") + " OK."),
            std::string::npos);
}

TEST_F(ConnectorTest, RejectedAndFailedRequestsAreReported) {
  // Three rules are in play: the token route grants A1, a PUT below /_ah/ is answered with 401,
  // and anything else gets 200. The PUT therefore fails after a successful grant.
  serve(R"({"routes": [{"method": "POST", "path": "/oauth2/v4/token", "responses": [)" +
            std::string(kGranted) +
            R"(]}, {"method": "PUT", "path": "/_ah/*", "responses": [{"status": 401, "body": "x"}]}],
            "default": {"status": 200, "json": {}}})",
        {{"rtk", "R0"}});
  EXPECT_EQ(client_.postDataFromComputer(Computer()), KorCloudClient::kRejected);
  EXPECT_NE(log().find(" error: status 401."), std::string::npos);
  // The token from the first post is still valid, so the next post goes straight to its cloud
  // request and meets a stopped server. That separates kNotCompleted, where no answer came, from
  // kRejected, where the server answered with an error status.
  server_->stop();
  EXPECT_EQ(client_.postDataFromDevice("000", DeviceStatus()), KorCloudClient::kNotCompleted);
  EXPECT_NE(log().find("/device/000 error."), std::string::npos);
}

TEST_F(ConnectorTest, SecretsNeverReachTheLog) {
  serve(cloudtest::TokenScript(kGranted), {{"code", "devsecret"}});
  client_.postDataFromComputer(Computer());
  client_.postDataFromDevice("000", DeviceStatus());
  // The first two posts log the successful path. From here the endpoint refuses the grant, so that
  // the error path writes its messages to the log too.
  server_->setScript(cloudtest::TokenScript(R"({"status": 400, "json": {"error": "invalid_grant"}})"));
  // A lifetime of 0 makes the token count as expired, which forces the next post to ask for a new
  // one.
  client_.getAuth().getToken().setExpiresIn(0);
  client_.postDataFromDevice("000", DeviceStatus());
  const std::string text = log();
  // An empty log would pass the search below without proving anything.
  ASSERT_FALSE(text.empty());
  for (const char* secret : {"s&cr=t", "A1", "R1", "devsecret"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

}  // namespace

namespace {

// The poll cycle run directly, with the fake client library as pwrcli.so.
class PollCycleTest : public ConnectorTest {
 protected:
  // Places the fake library in the installation directory under the name pwrcli.so. The link has
  // to exist before a test calls start().
  void SetUp() override {
    ASSERT_EQ(symlink(KOR_FAKE_PWRCLI, install_.file("pwrcli.so").c_str()), 0);
  }
  // Runs even when an ASSERT ended the test early, and before the fixture's members are destroyed,
  // so the client is stopped while its directory and server still exist.
  void TearDown() override { client_.stop(); }
};

TEST_F(PollCycleTest, EmptyServerListSendsNothingButRereadsTheSettings) {
  // Has to be set before start(), because the fake library reads its server list once, in
  // CliStart.
  cloudtest::ScopedEnv servers("FAKEPWRCLI_SERVERS", "");
  serve(cloudtest::TokenScript(kGranted), {{"rtk", "R0"}, {"log", "ERROR"}});
  ASSERT_EQ(client_.start(), KorCloudClient::kStarted);
  client_.pollOnce();
  EXPECT_TRUE(server_->requests().empty());
  auto writer = QLogger::QLoggerManager::getInstance()->getLogWriter("KorCloud");
  ASSERT_TRUE(writer);
  // The log capture began at level 0, so finding Error here shows that the "log" setting was
  // applied to the live writer.
  EXPECT_EQ(writer->getLevel(), QLogger::LogLevel::Error);
}

TEST_F(PollCycleTest, DeviceIdsHaveThreeDigits) {
  // Thirteen letters give the indexes 0 to 12, enough for ids of both one and two digits.
  cloudtest::ScopedEnv servers("FAKEPWRCLI_SERVERS", "ddddddddddddd");
  serve(cloudtest::TokenScript(kGranted), {{"rtk", "R0"}, {"log", "DEBUG"}});
  ASSERT_EQ(client_.start(), KorCloudClient::kStarted);
  client_.pollOnce();
  const auto seen = server_->requests();
  // One token request and 13 device records make 14. That leaves no room for a computer record:
  // the fake reports no version information for a disconnected server.
  ASSERT_EQ(seen.size(), 14u);
  EXPECT_EQ(CountPath(seen, "/oauth2/v4/token"), 1u) << "one grant serves the whole cycle";
  EXPECT_EQ(seen[13].path, "/_ah/api/korvalent/v1/mon/C/device/012");
  // The log shows the plain index 12, while the URL above pads the same index to 012.
  EXPECT_NE(log().find("[Debug] {KorCloud} PWRSrvGetState(12)...\n"), std::string::npos);
}

}  // namespace
