// The secret that ties the shell's server to its own window. Each running shell
// (the root child included) makes one afresh at start and hands it only to its
// window: the plain and client modes keep it in the process, the root child
// writes it on its "[BROW]" relay line, which only the GUI process reads. The
// window's network access adds it to every request of its own pages to the
// shell's address (header kHeader); the server serves no request without it but
// the single-instance probe. A page's origin proves nothing: any program that
// once listened at the shell's address could have served a page there that
// still runs in some browser of the desktop user.
#ifndef QUILLAREND_WINDOWKEY_H
#define QUILLAREND_WINDOWKEY_H

#include <QtCore/QByteArray>
#include <QtCore/QString>

namespace windowkey {

// The request header that carries the key.
extern const char kHeader[];

// A new key: 32 bytes of the system's random source as 64 hex digits.
QByteArray make();

// Whether a header value is the key, compared in constant time; an empty key
// matches nothing.
bool matches(const QString& headerValue, const QByteArray& key);

}  // namespace windowkey

#endif  // QUILLAREND_WINDOWKEY_H
