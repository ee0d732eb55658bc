// The web view's cookie jar: Qt's in-memory jar that fills itself from the
// user's settings store on first use and writes its whole content back each
// time a page sets cookies, session cookies included, so that a login made in
// the web application survives a restart of the shell. GUI thread only.
#ifndef QUILLAREND_QUILLARENDCOOKIEJAR_H
#define QUILLAREND_QUILLARENDCOOKIEJAR_H

#include <QtNetwork/QNetworkCookieJar>

class QuillarendCookieJar : public QNetworkCookieJar {
 public:
  explicit QuillarendCookieJar(QObject* parent = nullptr);
  // Destroying the jar writes nothing.
  ~QuillarendCookieJar() override;

  QList<QNetworkCookie> cookiesForUrl(const QUrl& url) const override;
  // Always true, also when the base jar took none of the cookies; the store is
  // rewritten in every case.
  bool setCookiesFromUrl(const QList<QNetworkCookie>& cookieList, const QUrl& url) override;

  // Fills the jar from group "cookies", key "cookies" of the store; once.
  void load();
  // Writes the jar to the store; nothing before load, so a jar that was never
  // loaded cannot wipe the stored cookies.
  void save();

 private:
  bool loaded = false;
};

#endif  // QUILLAREND_QUILLARENDCOOKIEJAR_H
