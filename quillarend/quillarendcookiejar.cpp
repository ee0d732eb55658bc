#include "quillarendcookiejar.h"

#include <QtCore/QSettings>
#include <QtNetwork/QNetworkCookie>

namespace {
const QString kGroup = QStringLiteral("cookies");
const QString kKey = QStringLiteral("cookies");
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
  const QByteArray stored = store.value(kKey).toByteArray();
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
