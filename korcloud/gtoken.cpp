/*
 * Loads and saves the stored credentials as JSON and tracks the lifetime of the access token. The
 * constructor and toJson share the same seven keys, so a new stored field has to be added to both.
 * setExpiresIn notes a start tick and a length, which isAuthTokenExpired later compares with the
 * current tick.
 */
#include "gtoken.h"

#include <QDateTime>
#include <algorithm>

#include "thclass.h"

namespace {

QString stringKey(const QJsonObject& json, const char* key) {
  const QJsonValue v = json.value(QLatin1String(key));
  return v.isString() ? v.toString() : QString();
}

// A number cut toward zero; missing, mistyped or out of int range: 0.
int intKey(const QJsonObject& json, const char* key) {
  const QJsonValue v = json.value(QLatin1String(key));
  if (!v.isDouble()) return 0;
  const double d = v.toDouble();
  // Tested before the cast, since converting a double outside the int range is undefined. 5.9
  // gives 5.
  return d > -2147483648.0 && d < 2147483648.0 ? static_cast<int>(d) : 0;
}

}  // namespace

GoogleToken::GoogleToken(const QJsonObject& json)
    : computerId_(stringKey(json, "cpid")),
      clientId_(stringKey(json, "cid")),
      clientSecret_(stringKey(json, "csec")),
      deviceCode_(stringKey(json, "code")),
      interval_(intKey(json, "interval")),
      refreshToken_(stringKey(json, "rtk")),
      homeUri_(stringKey(json, "home")) {}

QJsonObject GoogleToken::toJson() const {
  QJsonObject json;
  json.insert(QStringLiteral("home"), homeUri_);
  json.insert(QStringLiteral("cpid"), computerId_);
  json.insert(QStringLiteral("cid"), clientId_);
  json.insert(QStringLiteral("csec"), clientSecret_);
  json.insert(QStringLiteral("code"), deviceCode_);
  json.insert(QStringLiteral("interval"), interval_);
  json.insert(QStringLiteral("rtk"), refreshToken_);
  return json;
}

void GoogleToken::setExpiresIn(int seconds) {
  expiresIn_ = seconds;
  expiresAt_ = getCurrentTimeInSec() + seconds;
  // Ticks wrap after 49 days; no token lives anywhere near that long.
  lifetimeStartTick_ = GetMonotonicTick();
  // The clamp allows at most 2147483 s, so the product fits 32 bits; 3600 gives 3600000 ms. A
  // negative lifetime becomes 0 and has expired at once.
  lifetimeMs_ = static_cast<uint32_t>(std::clamp(seconds, 0, 0x7FFFFFFF / 1000)) * 1000u;
}

bool GoogleToken::isAuthTokenExpired() const {
  // expiresAt_ serves here only as the mark that a lifetime was set; the ticks decide the rest.
  return expiresAt_ == 0 || GetMonotonicTick() - lifetimeStartTick_ >= lifetimeMs_;
}

int GoogleToken::getCurrentTimeInSec() {
  return static_cast<int>(QDateTime::currentMSecsSinceEpoch() / 1000);
}
