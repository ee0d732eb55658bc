// The checks that keep web pages of other sites away from the web API. The
// API runs as root behind a loopback listener; a page elsewhere can still
// reach it through the user's browser, either under a name of its own that
// resolves to 127.0.0.1 (DNS rebinding: the Host header then carries that
// name) or by sending requests across sites (its Origin header then names it).
#ifndef TRANSLATORHANDLER_REQUESTGUARD_H
#define TRANSLATORHANDLER_REQUESTGUARD_H

#include <QtCore/QString>

namespace requestguard {

// Whether a Host header value names the loopback interface: "localhost", an
// address of 127.0.0.0/8 or "[::1]", each with an optional port. An empty
// value (no Host header) is not one.
bool IsLoopbackHost(const QString& host);

// Whether an Origin header value may drive a request addressed to host: no
// Origin at all, or the API's own origin "http://" + host (case aside).
bool IsOwnOrigin(const QString& origin, const QString& host);

// Whether a request of this method ("HTTP_GET", ...) may change something:
// every method but GET and HEAD.
bool ChangesState(const QString& method);

}  // namespace requestguard

#endif  // TRANSLATORHANDLER_REQUESTGUARD_H
