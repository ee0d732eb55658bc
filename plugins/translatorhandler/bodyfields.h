// Readers of the members of a request body (a JSON object as a QVariantMap)
// for the settings routes. Each refuses what it cannot store faithfully, so a
// route can check a whole body before it writes anything: a missing member, a
// number out of its range or with a fraction, a text wider than its field or
// holding characters a settings file cannot keep.
#ifndef TRANSLATORHANDLER_BODYFIELDS_H
#define TRANSLATORHANDLER_BODYFIELDS_H

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QVariantMap>

#include <cstring>
#include <string>

namespace bodyfields {

// The request body as a JSON object: false (and an empty map) when it does
// not parse or is no object. The body is read as UTF-8, as browsers send it,
// and as Latin-1 only when it is not valid UTF-8, so that a text read from the
// API (answered in UTF-8) comes back unchanged.
bool BodyObject(const QByteArray& body, QVariantMap* members);

// The member's integer in [low, high]: a whole JSON number, a text of decimal
// digits (with an optional leading "-") or true/false (1/0). False when the
// member is missing or holds anything else.
bool Integer(const QVariantMap& object, const char* key, qint64 low, qint64 high, qint64* value);

// The member's text as Latin-1 bytes: a JSON string (a number gives its
// decimal text) of at most width - 1 characters, none of them a control
// character or above U+00FF. False when missing or refused.
bool Text(const QVariantMap& object, const char* key, int width, QByteArray* value);

// Copies a text that Text accepted into a character field of N bytes, NUL-terminated.
template <size_t N>
void CopyText(char (&field)[N], const QByteArray& text) {
  std::memset(field, 0, N);
  std::memcpy(field, text.constData(), qMin<size_t>(static_cast<size_t>(text.size()), N - 1));
}

// The UPS directory id of a settings path "/mon/1.0/device/" + id + suffix:
// true when the path is exactly that with a three-digit id. A settings route
// names a directory with the id, so nothing else (no "..", no "/") may pass.
bool DeviceIdOf(const QString& path, const char* suffix, QString* id);

// The text of a character field, up to its NUL or its whole width when a
// peer left none.
template <size_t N>
std::string FieldText(const char (&field)[N]) {
  return std::string(field, strnlen(field, N));
}

// The object member key ("upstype", "timers", ...); false when it is missing or no object.
bool Object(const QVariantMap& object, const char* key, QVariantMap* inner);

}  // namespace bodyfields

#endif  // TRANSLATORHANDLER_BODYFIELDS_H
