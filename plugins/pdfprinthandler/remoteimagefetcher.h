// Fetches the pictures that print templates name by URL, for ITMLRenderer.
//
// Only http and https URLs are fetched (never file:, data: or relative names),
// each with a time limit and a cap on the body size. A fetch runs on a thread of
// its own while the caller waits, so the caller's event loop (the shell's HTTP
// server) serves nothing meanwhile: print requests are rendered one at a time
// and a second request cannot slip in while a picture is on its way.
#ifndef PDFPRINTHANDLER_REMOTEIMAGEFETCHER_H
#define PDFPRINTHANDLER_REMOTEIMAGEFETCHER_H

#include <QtCore/QByteArray>
#include <QtCore/QUrl>
#include <QtNetwork/QHostAddress>

class RemoteImageFetcher {
 public:
  // A slow picture server holds up the whole print (and the shell's server with it).
  static constexpr int kDefaultTimeLimitMs = 10000;
  static constexpr qint64 kDefaultSizeCap = 8 * 1024 * 1024;

  // Says whether a picture may be fetched from an address its host name gave.
  using AddressRule = bool (*)(const QHostAddress&);

  // The fetcher runs as root: by default it fetches only from public addresses
  // (isFetchableAddress), so a template cannot make it send requests to
  // services of this computer or its network.
  explicit RemoteImageFetcher(int timeLimitMs = kDefaultTimeLimitMs, qint64 sizeCap = kDefaultSizeCap,
                              AddressRule rule = &isFetchableAddress);

  // True when url is an http or https URL that may be fetched at all.
  static bool isFetchable(const QUrl& url);

  // False for the addresses that never lead to a public server: unspecified,
  // loopback, "this network" (0/8), private (10/8, 172.16/12, 192.168/16),
  // shared (100.64/10), link-local (169.254/16, fe80::/10), reserved and
  // broadcast (240/4), multicast, unique-local (fc00::/7), site-local
  // (fec0::/10), IPv4-compatible (::/96), and the IPv4-mapped form of each.
  static bool isPublicAddress(const QHostAddress& address);
  // A public address that is not one of this computer's own.
  static bool isFetchableAddress(const QHostAddress& address);

  void setAddressRule(AddressRule rule) { rule_ = rule; }

  // Resolves the URL's host and GETs the URL from the first address it gave,
  // and only when the rule accepts every address it gave (a name resolved
  // twice may lead elsewhere the second time). Returns true with the body
  // when the server answered without error, within the time limit and the
  // size cap. Redirects are not followed. Blocks the calling thread.
  bool fetch(const QUrl& url, QByteArray* body) const;

 private:
  int timeLimitMs_;
  qint64 sizeCap_;
  AddressRule rule_;
};

#endif  // PDFPRINTHANDLER_REMOTEIMAGEFETCHER_H
