// The web view's cookie jar: one jar for each origin (scheme, host and port),
// so that a page of another site at the same host but another port neither
// reads nor sets the shell's pages' cookies. It fills itself from the user's
// settings store on first use and writes its lasting cookies back each time a
// page sets cookies; session cookies live only as long as the process.
// GUI thread only.
#ifndef QUILLAREND_QUILLARENDCOOKIEJAR_H
#define QUILLAREND_QUILLARENDCOOKIEJAR_H

#include <QtCore/QString>
#include <QtNetwork/QNetworkCookieJar>

#include <map>
#include <memory>

class QuillarendCookieJar : public QNetworkCookieJar {
 public:
  explicit QuillarendCookieJar(QObject* parent = nullptr);
  // Destroying the jar writes nothing.
  ~QuillarendCookieJar() override;

  QList<QNetworkCookie> cookiesForUrl(const QUrl& url) const override;
  // Always true, also when the origin's jar took none of the cookies; the store
  // is rewritten in every case.
  bool setCookiesFromUrl(const QList<QNetworkCookie>& cookieList, const QUrl& url) override;

  // Fills the jar from group "cookies", key "cookies" of the store; once.
  // Entries without an origin (as an earlier version stored every cookie) are
  // not taken: whose they were cannot be told.
  void load();
  // Writes the lasting cookies to the store, each after its origin; nothing
  // before load, so a jar that was never loaded cannot wipe the stored cookies.
  void save();

  // The key of an address's origin: "scheme://host:port", the port of the
  // scheme when the address names none.
  static QString originOf(const QUrl& url);

 private:
  class OriginJar;
  OriginJar& jarFor(const QString& origin);

  bool loaded = false;
  std::map<QString, std::unique_ptr<OriginJar>> origins;
};

#endif  // QUILLAREND_QUILLARENDCOOKIEJAR_H
