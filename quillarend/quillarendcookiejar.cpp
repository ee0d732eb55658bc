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
}  // namespace

QuillarendCookieJar::QuillarendCookieJar(QObject* parent) : QNetworkCookieJar(parent) {}

QuillarendCookieJar::~QuillarendCookieJar() = default;

QList<QNetworkCookie> QuillarendCookieJar::cookiesForUrl(const QUrl& url) const {
  // Loading on the first query is part of reading the jar; the jar is logically const.
  if (!loaded) const_cast<QuillarendCookieJar*>(this)->load();
  return QNetworkCookieJar::cookiesForUrl(url);
}

bool QuillarendCookieJar::setCookiesFromUrl(const QList<QNetworkCookie>& cookieList,
                                            const QUrl& url) {
  if (!loaded) load();
  QNetworkCookieJar::setCookiesFromUrl(cookieList, url);
  save();
  return true;
}

void QuillarendCookieJar::load() {
  if (loaded) return;
  QSettings store;
  store.beginGroup(kGroup);
  const QByteArray stored = StoredBytes(store.value(kKey));
  store.endGroup();

  QList<QNetworkCookie> cookies;
  for (const QByteArray& part : stored.split('\t')) cookies += QNetworkCookie::parseCookies(part);
  setAllCookies(cookies);
  loaded = true;
}

void QuillarendCookieJar::save() {
  if (!loaded) return;
  QByteArray text;
  for (const QNetworkCookie& cookie : allCookies()) {
    const QByteArray raw = cookie.toRawForm(QNetworkCookie::Full);
    const int nul = raw.indexOf('\0');
    text += (nul >= 0 ? raw.left(nul) : raw) + '\t';
  }
  QSettings store;
  store.beginGroup(kGroup);
  store.setValue(kKey, QString::fromLatin1(text));
  store.endGroup();
}
