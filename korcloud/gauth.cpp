/*
 * Sends form-encoded grant requests to the token endpoint and turns each answer into a result code
 * and updates to the held token. Both grants build their body with formPair and share
 * requestToken, which also keeps the status and error text of the last try. The device-code grant
 * then gives its result to noteDeviceTry, which sets the wait that isDeviceGrantDue tests.
 * getTokenByAuthCode does not hold back by itself, so a caller has to ask isDeviceGrantDue first.
 */
#include "gauth.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>
#include <algorithm>

#include "constants.h"
#include "thclass.h"

const char* const GoogleAuth::GOOGLE_OAUTH2_GET_TOKEN = Constants::DEFAULT_TOKEN_URL;

namespace {

// name=value with both percent-encoded as in a URL query ("&", "=", "+" and
// every other reserved byte escaped), so a form decoder restores the value.
QByteArray formPair(const char* name, const QString& value) {
  return QByteArray(name).toPercentEncoding() + '=' + value.toUtf8().toPercentEncoding();
}

constexpr int kDefaultDeviceInterval = 5;  // seconds, when the endpoint named none
constexpr int kSlowDownStep = 5;           // seconds added per "slow_down"
constexpr int kMaxDeviceWait = 600;        // a stored interval beyond this is taken as this

}  // namespace

GoogleAuth::GoogleAuth() : tokenUrl_(QString::fromLatin1(GOOGLE_OAUTH2_GET_TOKEN)) {}

int GoogleAuth::requestToken(const QByteArray& body) {
  // Reset first, so that a failed transfer does not show the status or error of an earlier answer.
  lastStatus_ = 0;
  lastErrorText_.clear();
  HttpRequest request{QUrl(tokenUrl_)};
  request.setRawHeader("Accept", "application/json");
  request.setRawHeader("Content-Type", "application/x-www-form-urlencoded");
  std::optional<HttpResponse> response = http_.post(request, body);
  if (!response) return kNoResponse;
  lastStatus_ = response->status;
  const QJsonDocument doc = QJsonDocument::fromJson(response->body);
  // A body that is not a JSON object becomes an empty object; the HTTP status alone then decides
  // between kOk and kOtherError.
  const QJsonObject object = doc.isObject() ? doc.object() : QJsonObject();
  // Tested before the status, because OAuth endpoints send answers such as "authorization_pending"
  // with a 4xx status, and those need their own codes.
  if (object.contains(QLatin1String("error"))) {
    const QJsonValue error = object.value(QLatin1String("error"));
    lastErrorText_ = error.isString() ? error.toString() : QString();
    if (lastErrorText_ == QLatin1String("authorization_pending")) return kAuthorizationPending;
    if (lastErrorText_ == QLatin1String("slow_down")) return kSlowDown;
    if (lastErrorText_ == QLatin1String("expired_token")) return kExpiredToken;
    return kOtherError;
  }
  // A refusal without an "error" member (a proxy's error page, a server fault)
  // must not pass for a granted token.
  if (!response->isSuccess()) return kOtherError;
  // Only members present in the answer overwrite the token. A refresh answer without
  // "refresh_token" therefore keeps the stored one.
  if (object.contains(QLatin1String("access_token")))
    token_.setAccessToken(object.value(QLatin1String("access_token")).toString());
  if (object.contains(QLatin1String("token_type")))
    token_.setTokenType(object.value(QLatin1String("token_type")).toString());
  if (object.contains(QLatin1String("expires_in"))) {
    const QJsonValue v = object.value(QLatin1String("expires_in"));
    const double d = v.isDouble() ? v.toDouble() : 0.0;
    // The range test guards the cast. 3599.9 becomes 3599; a mistyped, negative or too large value
    // becomes 0, which makes the token count as expired at once.
    token_.setExpiresIn(d > 0 && d < 2147483647.0 ? static_cast<int>(d) : 0);
  }
  if (object.contains(QLatin1String("refresh_token")))
    token_.setRefreshToken(object.value(QLatin1String("refresh_token")).toString());
  return kOk;
}

int GoogleAuth::getTokenByAuthCode() {
  QByteArray body = formPair("client_id", token_.getClientId());
  body += '&' + formPair("client_secret", token_.getClientSecret());
  body += '&' + formPair("code", token_.getDeviceCode());
  body += '&' + formPair("grant_type", QString::fromLatin1(Constants::DEVICE_GRANT_TYPE));
  const int result = requestToken(body);
  // Every outcome is noted, a failed transfer included, so failed tries are spaced out too.
  noteDeviceTry(result);
  return result;
}

int GoogleAuth::getTokenByRefreshToken() {
  QByteArray body = formPair("client_id", token_.getClientId());
  body += '&' + formPair("client_secret", token_.getClientSecret());
  body += '&' + formPair("refresh_token", token_.getRefreshToken());
  body += '&' + formPair("grant_type", QStringLiteral("refresh_token"));
  return requestToken(body);
}

bool GoogleAuth::isDeviceGrantDue() const {
  // A device code that has not been tried yet is due at once, whatever wait the previous one had
  // built up.
  if (token_.getDeviceCode() != pacedCode_) return true;
  return GetMonotonicTick() - lastDeviceTryTick_ >= deviceWaitMs_;
}

void GoogleAuth::noteDeviceTry(int result) {
  if (token_.getDeviceCode() != pacedCode_) {
    pacedCode_ = token_.getDeviceCode();
    extraWait_ = 0;
  }
  // The extra wait adds up over repeated answers: with no stored interval the first "slow_down"
  // gives 5 + 5 = 10 s, the second 15 s. Other results leave it as it is.
  if (result == kSlowDown) extraWait_ = std::min(extraWait_ + kSlowDownStep, kMaxDeviceWait);
  const int stored = std::min(token_.getInterval(), kMaxDeviceWait);
  const int base = stored > 0 ? stored : kDefaultDeviceInterval;
  // Both terms are at most 600, so the sum cannot overflow, and the capped wait is at most 600000
  // ms.
  const int wait = std::min(base + extraWait_, kMaxDeviceWait);
  lastDeviceTryTick_ = GetMonotonicTick();
  deviceWaitMs_ = static_cast<uint32_t>(wait) * 1000u;
}
