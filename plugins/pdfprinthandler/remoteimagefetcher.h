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

class RemoteImageFetcher {
 public:
  // A slow picture server holds up the whole print (and the shell's server with it).
  static constexpr int kDefaultTimeLimitMs = 10000;
  static constexpr qint64 kDefaultSizeCap = 8 * 1024 * 1024;

  explicit RemoteImageFetcher(int timeLimitMs = kDefaultTimeLimitMs, qint64 sizeCap = kDefaultSizeCap);

  // True when url is an http or https URL that may be fetched at all.
  static bool isFetchable(const QUrl& url);

  // Confines every later fetch to the shell's own server: the fetcher runs as
  // root, and a template must not make it send requests to other services of
  // this computer or its network. Only an http URL naming "localhost" or a
  // loopback address at that port is fetched, and always from 127.0.0.1
  // there (a name may lead elsewhere); with port 0 nothing is. Unconfined
  // (the default), every http(s) URL may be fetched.
  void confineToServer(quint16 port);
  // The URL a confined fetcher fetches for url; empty when it fetches nothing.
  static QUrl ownServerUrl(const QUrl& url, quint16 port);

  // GETs url and returns true with the body when the server answered without
  // error, within the time limit and the size cap. Blocks the calling thread.
  bool fetch(const QUrl& url, QByteArray* body) const;

 private:
  int timeLimitMs_;
  qint64 sizeCap_;
  bool confined_ = false;
  quint16 serverPort_ = 0;
};

#endif  // PDFPRINTHANDLER_REMOTEIMAGEFETCHER_H
