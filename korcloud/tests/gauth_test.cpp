// The two token grants against a local HTTPS token endpoint.
#include "gauth.h"

#include <gtest/gtest.h>

#include "cloud_helper.h"

namespace {

using cloudtest::CloudServer;
using cloudtest::TokenScript;

// Runs the device-code and refresh-token grants of GoogleAuth and checks both the form the server
// received and what the answer left in the GoogleToken. SetUp gives auth_ the test CA and a set of
// credentials; a test with a server then calls use() to aim auth_ at it before asking for a token.
// The tests of GoogleToken at the end need no server and cover expiry and JSON alone.
class GoogleAuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(cloudtest::TestPki().caFile.empty());
    auth_.http().setCaInfo(cloudtest::TestPki().caFile);
    // A reference to the token inside auth_, so the setters below change what the grants will
    // send. The values contain a space, &, =, / and +, which a form has to percent-encode.
    GoogleToken& t = auth_.getToken();
    t.setClientId("client one");
    t.setClientSecret("s&cr=t");
    t.setDeviceCode("dev/code");
    t.setRefreshToken("R+1");
  }
  void use(const CloudServer& server) {
    ASSERT_TRUE(server.started());
    auth_.setTokenUrl(QString::fromStdString(server.url("/oauth2/v4/token")));
  }
  GoogleAuth auth_;
};

TEST_F(GoogleAuthTest, DeviceCodeGrantSendsTheFormAndTakesTheTokens) {
  CloudServer server(TokenScript(R"({"status": 200, "json": {"access_token": "A1",
      "token_type": "Bearer", "expires_in": 3600, "refresh_token": "R2"}})"));
  use(server);
  // Cleared first, so that the R2 found below can only have come from the answer.
  auth_.getToken().setRefreshToken("");
  EXPECT_EQ(auth_.getTokenByAuthCode(), GoogleAuth::kOk);
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/oauth2/v4/token");
  EXPECT_EQ(seen[0].header("Accept"), "application/json");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/x-www-form-urlencoded");
  // Compares the whole body, which fixes the field order as well as the encoding. A bare & in the
  // secret s&cr=t would end the field early, so it has to travel as s%26cr%3Dt.
  EXPECT_EQ(seen[0].body,
            "client_id=client%20one&client_secret=s%26cr%3Dt&code=dev%2Fcode"
            "&grant_type=http%3A%2F%2Foauth.net%2Fgrant_type%2Fdevice%2F1.0");
  const GoogleToken& t = auth_.getToken();
  EXPECT_EQ(t.getAccessToken(), "A1");
  EXPECT_EQ(t.getTokenType(), "Bearer");
  EXPECT_EQ(t.getExpiresIn(), 3600);
  EXPECT_EQ(t.getRefreshToken(), "R2");
  EXPECT_FALSE(t.isAuthTokenExpired());
}

TEST_F(GoogleAuthTest, RefreshGrantSendsTheRefreshToken) {
  CloudServer server(TokenScript(R"({"status": 200, "json": {"access_token": "A2", "expires_in": 59.9}})"));
  use(server);
  // The expiry is the time of the answer plus the lifetime. Reading the clock before and after the
  // grant gives bounds that hold however long the request takes.
  const int before = GoogleToken::getCurrentTimeInSec();
  EXPECT_EQ(auth_.getTokenByRefreshToken(), GoogleAuth::kOk);
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body,
            "client_id=client%20one&client_secret=s%26cr%3Dt&refresh_token=R%2B1"
            "&grant_type=refresh_token");
  EXPECT_EQ(auth_.getToken().getAccessToken(), "A2");
  // The fractional lifetime 59.9 is cut to 59, not rounded to 60.
  EXPECT_EQ(auth_.getToken().getExpiresIn(), 59);
  EXPECT_GE(auth_.getToken().getExpiresAt(), before + 59);
  EXPECT_LE(auth_.getToken().getExpiresAt(), GoogleToken::getCurrentTimeInSec() + 59);
  EXPECT_EQ(auth_.getToken().getRefreshToken(), "R+1") << "kept when the answer carries none";
}

TEST_F(GoogleAuthTest, AnswersMapToTheResultCodes) {
  // The error text decides the result, and it is matched with regard to case: "SLOW_DOWN" and the
  // number 7 both end as kOtherError. An error member counts even under status 200, while a 200
  // without one is kOk although it brings no token.
  struct Case {
    const char* response;
    int result;
  } cases[] = {
      {R"({"status": 400, "json": {"error": "authorization_pending"}})", GoogleAuth::kAuthorizationPending},
      {R"({"status": 400, "json": {"error": "slow_down"}})", GoogleAuth::kSlowDown},
      {R"({"status": 400, "json": {"error": "expired_token"}})", GoogleAuth::kExpiredToken},
      {R"({"status": 400, "json": {"error": "SLOW_DOWN"}})", GoogleAuth::kOtherError},
      {R"({"status": 400, "json": {"error": 7}})", GoogleAuth::kOtherError},
      {R"({"status": 200, "json": {"error": "access_denied"}})", GoogleAuth::kOtherError},
      {R"({"status": 500, "body": "<html>oops</html>"})", GoogleAuth::kOtherError},
      {R"({"status": 401, "json": {}})", GoogleAuth::kOtherError},
      {R"({"status": 200, "json": {}})", GoogleAuth::kOk},
      {R"({"status": 200, "body": "not json"})", GoogleAuth::kOk},
  };
  // One server for every case: each Python start costs many seconds on a busy machine.
  CloudServer server(TokenScript(cases[0].response));
  use(server);
  for (const Case& c : cases) {
    server.setScript(TokenScript(c.response));
    // A marker that no answer in the table replaces, so even the kOk cases must leave the previous
    // access token in place.
    auth_.getToken().setAccessToken("unchanged");
    EXPECT_EQ(auth_.getTokenByAuthCode(), c.result) << c.response;
    EXPECT_EQ(auth_.getToken().getAccessToken(), "unchanged") << c.response;
  }
}

// The server's certificate comes from a CA that auth_ was not given, so the connection fails
// before a request is sent. That is why the status is 0, the server logged nothing and the token
// it offers is not taken over.
TEST_F(GoogleAuthTest, NoAnswerIsOne) {
  CloudServer rogue(TokenScript(R"({"status": 200, "json": {"access_token": "stolen"}})"), true);
  use(rogue);
  EXPECT_EQ(auth_.getTokenByRefreshToken(), GoogleAuth::kNoResponse);
  EXPECT_EQ(auth_.lastStatus(), 0);
  EXPECT_TRUE(auth_.getToken().getAccessToken().isEmpty());
  EXPECT_TRUE(rogue.requests().empty());
}

TEST(GoogleToken, ExpiryZeroCountsAsExpired) {
  GoogleToken t;
  t.setAccessToken("A");
  // Having an access token is not enough: until a lifetime is set, the expiry is zero and the
  // token counts as expired.
  EXPECT_TRUE(t.isAuthTokenExpired());
  t.setExpiresIn(100);
  EXPECT_FALSE(t.isAuthTokenExpired());
  t.setExpiresIn(0);
  EXPECT_TRUE(t.isAuthTokenExpired());
}

TEST(GoogleToken, JsonRoundTripKeepsTheStoredFieldsOnly) {
  // The interval -3.7 is cut towards zero and comes back as -3; the unknown member "extra" is
  // dropped, and so is the access token set afterwards.
  GoogleToken t(QJsonObject{{"cpid", "C"}, {"cid", "I"}, {"csec", "S"}, {"code", "D"},
                            {"interval", -3.7}, {"rtk", "R"}, {"home", "H"}, {"extra", 1}});
  t.setAccessToken("never stored");
  EXPECT_EQ(t.toJson(), (QJsonObject{{"cpid", "C"}, {"cid", "I"}, {"csec", "S"}, {"code", "D"},
                                     {"interval", -3}, {"rtk", "R"}, {"home", "H"}}));
  // A number far outside the range of int gives 0 instead of an undefined conversion.
  EXPECT_EQ(GoogleToken(QJsonObject{{"interval", 1e300}}).getInterval(), 0);
}

}  // namespace
