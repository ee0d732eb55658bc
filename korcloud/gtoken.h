// The OAuth 2.0 credentials and tokens of the cloud connector: what
// korcloud.json stores (account values, client credentials, device code,
// refresh token) and what the token endpoint hands out (access token, its type
// and lifetime). The access token and its expiry live only in memory.
#pragma once

#include <QJsonObject>
#include <QString>
#include <cstdint>

class GoogleToken {
 public:
  GoogleToken() = default;
  // From the settings object: "cpid", "cid", "csec", "code", "interval", "rtk",
  // "home"; a missing or mistyped string reads as "", "interval" as 0 (cut toward zero).
  explicit GoogleToken(const QJsonObject& json);
  virtual ~GoogleToken() = default;
  GoogleToken(const GoogleToken&) = default;
  GoogleToken& operator=(const GoogleToken&) = default;

  // "home", "cpid", "cid", "csec", "code" and "rtk" as strings, "interval" as a number.
  QJsonObject toJson() const;

  QString getComputerId() const { return computerId_; }
  void setComputerId(const QString& v) { computerId_ = v; }
  QString getClientId() const { return clientId_; }
  void setClientId(const QString& v) { clientId_ = v; }
  QString getClientSecret() const { return clientSecret_; }
  void setClientSecret(const QString& v) { clientSecret_ = v; }
  QString getDeviceCode() const { return deviceCode_; }
  void setDeviceCode(const QString& v) { deviceCode_ = v; }
  int getInterval() const { return interval_; }
  void setInterval(int v) { interval_ = v; }
  QString getAccessToken() const { return accessToken_; }
  void setAccessToken(const QString& v) { accessToken_ = v; }
  QString getTokenType() const { return tokenType_; }
  void setTokenType(const QString& v) { tokenType_ = v; }
  int getExpiresIn() const { return expiresIn_; }
  // Lifetime in seconds; the expiry time becomes now + seconds.
  void setExpiresIn(int seconds);
  // Expiry as seconds since 1970-01-01 UTC, 0 for none.
  int getExpiresAt() const { return expiresAt_; }
  QString getRefreshToken() const { return refreshToken_; }
  void setRefreshToken(const QString& v) { refreshToken_ = v; }
  QString getHomeURI() const { return homeUri_; }
  void setHomeURI(const QString& v) { homeUri_ = v; }

  // True without an expiry time or once it has come (no margin). Measured on the
  // monotonic clock, so a change of the system clock neither stretches nor cuts it.
  bool isAuthTokenExpired() const;

  // Milliseconds since 1970-01-01 UTC divided by 1000.
  static int getCurrentTimeInSec();

 private:
  QString computerId_;
  QString clientId_;
  QString clientSecret_;
  QString deviceCode_;
  int interval_ = 0;
  QString accessToken_;
  QString tokenType_;
  int expiresIn_ = 0;
  int expiresAt_ = 0;
  uint32_t lifetimeStartTick_ = 0;  // monotonic tick of setExpiresIn
  uint32_t lifetimeMs_ = 0;
  QString refreshToken_;
  QString homeUri_;
};
