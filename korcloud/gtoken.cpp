#include "gtoken.h"

#include <QDateTime>
#include <chrono>

namespace {

int64_t monotonicMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

QString stringKey(const QJsonObject& json, const char* key) {
  const QJsonValue v = json.value(QLatin1String(key));
  return v.isString() ? v.toString() : QString();
}

// A number cut toward zero; missing, mistyped or out of int range: 0.
int intKey(const QJsonObject& json, const char* key) {
  const QJsonValue v = json.value(QLatin1String(key));
  if (!v.isDouble()) return 0;
  const double d = v.toDouble();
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
  expiresAtMono_ = monotonicMs() + static_cast<int64_t>(seconds) * 1000;
}

bool GoogleToken::isAuthTokenExpired() const {
  return expiresAt_ == 0 || monotonicMs() >= expiresAtMono_;
}

int GoogleToken::getCurrentTimeInSec() {
  return static_cast<int>(QDateTime::currentMSecsSinceEpoch() / 1000);
}
