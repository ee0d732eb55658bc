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

#include <chrono>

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

  // False for the addresses that never lead to a public server, or lead through
  // a gateway to any host it chooses: the special-purpose ranges that are not
  // globally reachable. IPv4: "this network" (0/8), private (10/8, 172.16/12,
  // 192.168/16), shared (100.64/10), loopback, link-local (169.254/16),
  // protocol assignments (192.0.0/24), documentation (192.0.2/24,
  // 198.51.100/24, 203.0.113/24), the 6to4 relay (192.88.99/24), benchmarking
  // (198.18/15), multicast, reserved and broadcast (240/4). IPv6: everything
  // outside global unicast 2000::/3 (unspecified, loopback, IPv4-compatible,
  // IPv4-translated, NAT64 64:ff9b::/96 and 64:ff9b:1::/48, discard 100::/64,
  // unique-local, link-local, site-local, multicast, ...), and inside it the
  // protocol assignments with Teredo (2001::/23), documentation (2001:db8::/32,
  // 3fff::/20) and 6to4 (2002::/16). An IPv4-mapped address counts as its IPv4
  // address.
  static bool isPublicAddress(const QHostAddress& address);
  // True when the kernel routes the address to this computer itself (a local,
  // broadcast, anycast or multicast route: every address of a prefix given to
  // the loopback interface is local, not only the interface's own), and when
  // the kernel gives no answer for it. False for a route out of this computer
  // and for an address the kernel has no route for.
  static bool routesToThisComputer(const QHostAddress& address);
  // A public address that is neither one of this computer's interface
  // addresses nor routed to this computer.
  static bool isFetchableAddress(const QHostAddress& address);

  void setAddressRule(AddressRule rule) { rule_ = rule; }

  // Bounds the time of every fetch from now on to ms in total (one print's
  // pictures): a fetch that the rest of the time cannot hold stops at its end,
  // and once it is spent no fetch is tried. A negative ms: no bound.
  void setTotalTimeLimit(int ms);

  // Resolves the URL's host (a literal address is taken as it is, without a
  // lookup) and GETs the URL from the first address it gave,
  // and only when the rule accepts every address it gave (a name resolved
  // twice may lead elsewhere the second time). Returns true with the body
  // when the server answered without error, within the time limit and the
  // size cap. Redirects are not followed. Blocks the calling thread.
  bool fetch(const QUrl& url, QByteArray* body) const;

 private:
  int timeLimitMs_;
  qint64 sizeCap_;
  AddressRule rule_;
  bool bounded_ = false;
  std::chrono::steady_clock::time_point totalEnd_;
};

#endif  // PDFPRINTHANDLER_REMOTEIMAGEFETCHER_H
