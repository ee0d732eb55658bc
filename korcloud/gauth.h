// The OAuth 2.0 token client of the cloud connector: exchanges the stored
// device code for tokens (device-code grant) and renews the access token with
// the refresh token (refresh-token grant) at the token endpoint.
#pragma once

#include <QString>
#include <cstdint>

#include "gtoken.h"
#include "httpclient.h"

class GoogleAuth {
 public:
  // Result codes of both grants.
  enum Result {
    kOk = 0,                    // no "error" in a 2xx answer; the token took what it held
    kNoResponse = 1,            // the transfer failed
    kAuthorizationPending = 2,  // "error" is "authorization_pending"
    kSlowDown = 3,              // "error" is "slow_down"
    kExpiredToken = 4,          // "error" is "expired_token"
    kOtherError = 5,            // any other "error", or a non-2xx answer without one
  };

  GoogleAuth();
  virtual ~GoogleAuth() = default;

  const GoogleToken& getToken() const { return token_; }
  GoogleToken& getToken() { return token_; }
  // Copies every field into the current token.
  void setToken(const GoogleToken& token) { token_ = token; }
  bool isAuthTokenExpired() const { return token_.isAuthTokenExpired(); }

  int getTokenByAuthCode();
  int getTokenByRefreshToken();

  // Device-code polling: the endpoint asks clients to wait the stored "interval"
  // (5 s when none) between tries, and 5 s more after each "slow_down".
  bool isDeviceGrantDue() const;

  // The token endpoint; GOOGLE_OAUTH2_GET_TOKEN unless the settings name another.
  void setTokenUrl(const QString& url) { tokenUrl_ = url; }
  QString getTokenUrl() const { return tokenUrl_; }
  HttpClient& http() { return http_; }

  // What the last grant saw, for the caller's log: HTTP status (0 without an
  // answer), the "error" text, libcurl's error text.
  long lastStatus() const { return lastStatus_; }
  QString lastErrorText() const { return lastErrorText_; }
  std::string lastTransferError() const { return http_.lastError(); }

  static const char* const GOOGLE_OAUTH2_GET_TOKEN;

 private:
  int requestToken(const QByteArray& body);
  void noteDeviceTry(int result);

  HttpClient http_;
  GoogleToken token_;
  QString tokenUrl_;
  long lastStatus_ = 0;
  QString lastErrorText_;
  // Device-code pacing on the monotonic clock; reset when the device code changes.
  QString pacedCode_;
  int extraWait_ = 0;
  uint32_t lastDeviceTryTick_ = 0;
  uint32_t deviceWaitMs_ = 0;
};
