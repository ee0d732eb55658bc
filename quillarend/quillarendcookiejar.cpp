#include "quillarendcookiejar.h"

#include <QtCore/QSettings>
#include <QtNetwork/QNetworkCookie>

namespace {
const QString kGroup = QStringLiteral("cookies");
const QString kKey = QStringLiteral("cookies");

// The stored value as the bytes that save() wrote. save() stores text with one
// character per byte (Latin-1), so text is turned back into bytes the same
// way: QVariant::toByteArray would encode it as UTF-8 and every byte above
// 0x7F of a cookie value would come back as two.
QByteArray StoredBytes(const QVariant& value) {
  if (value.type() == QVariant::String) return value.toString().toLatin1();
  return value.toByteArray();
}

// Whether a stored entry's head is an origin key: a raw cookie of the former
// form begins with its "name=value;".
bool IsOriginKey(const QByteArray& head) {
  return head.contains("://") && !head.contains('=') && !head.contains(';');
}
}  // namespace

// Qt's jar, with its whole list open to the origin jar's owner.
class QuillarendCookieJar::OriginJar : public QNetworkCookieJar {
 public:
  QList<QNetworkCookie> all() const { return allCookies(); }
  void setAll(const QList<QNetworkCookie>& cookies) { setAllCookies(cookies); }
};

QuillarendCookieJar::QuillarendCookieJar(QObject* parent) : QNetworkCookieJar(parent) {}

QuillarendCookieJar::~QuillarendCookieJar() = default;

QString QuillarendCookieJar::originOf(const QUrl& url) {
  const QString scheme = url.scheme().toLower();
  const int defaultPort =
      scheme == QLatin1String("https") ? 443 : scheme == QLatin1String("http") ? 80 : -1;
  return scheme + QStringLiteral("://") + url.host(QUrl::FullyEncoded).toLower() + QLatin1Char(':') +
         QString::number(url.port(defaultPort));
}

QuillarendCookieJar::OriginJar& QuillarendCookieJar::jarFor(const QString& origin) {
  std::unique_ptr<OriginJar>& jar = origins[origin];
  if (!jar) jar = std::make_unique<OriginJar>();
  return *jar;
}

QList<QNetworkCookie> QuillarendCookieJar::cookiesForUrl(const QUrl& url) const {
  // Loading on the first query is part of reading the jar; the jar is logically const.
  if (!loaded) const_cast<QuillarendCookieJar*>(this)->load();
  const auto found = origins.find(originOf(url));
  return found == origins.end() ? QList<QNetworkCookie>() : found->second->cookiesForUrl(url);
}

bool QuillarendCookieJar::setCookiesFromUrl(const QList<QNetworkCookie>& cookieList, const QUrl& url) {
  if (!loaded) load();
  jarFor(originOf(url)).setCookiesFromUrl(cookieList, url);
  save();
  return true;
}

void QuillarendCookieJar::load() {
  if (loaded) return;
  QSettings store;
  store.beginGroup(kGroup);
  const QByteArray stored = StoredBytes(store.value(kKey));
  store.endGroup();

  std::map<QString, QList<QNetworkCookie>> byOrigin;
  for (const QByteArray& part : stored.split('\t')) {
    const int space = part.indexOf(' ');
    if (space <= 0 || !IsOriginKey(part.left(space))) continue;
    for (const QNetworkCookie& cookie : QNetworkCookie::parseCookies(part.mid(space + 1)))
      if (!cookie.isSessionCookie()) byOrigin[QString::fromLatin1(part.left(space))] << cookie;
  }
  for (const auto& [origin, cookies] : byOrigin) jarFor(origin).setAll(cookies);
  loaded = true;
}

void QuillarendCookieJar::save() {
  if (!loaded) return;
  QByteArray text;
  for (const auto& [origin, jar] : origins) {
    for (const QNetworkCookie& cookie : jar->all()) {
      if (cookie.isSessionCookie()) continue;
      const QByteArray raw = cookie.toRawForm(QNetworkCookie::Full);
      const int nul = raw.indexOf('\0');
      text += origin.toLatin1() + ' ' + (nul >= 0 ? raw.left(nul) : raw) + '\t';
    }
  }
  QSettings store;
  store.beginGroup(kGroup);
  store.setValue(kKey, QString::fromLatin1(text));
  store.endGroup();
}
