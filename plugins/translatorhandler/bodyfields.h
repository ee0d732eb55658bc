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

// Why a body was refused: the member, named by its path from the body's top
// ("timers.opbat"; empty for the body itself), and a short reason. A route
// answers it as 400 with the JSON body {"member":...,"reason":...}.
struct Refusal {
  QString member;
  QString reason;
};
// The JSON text of the 400 answer.
QString RefusalText(const Refusal& why);

// The request body as a JSON object: false (and an empty map) when it does
// not parse or is no object. The body is read as UTF-8, as browsers send it,
// and as Latin-1 only when it is not valid UTF-8, so that a text read from the
// API (answered in UTF-8) comes back unchanged.
bool BodyObject(const QByteArray& body, QVariantMap* members, Refusal* why = nullptr);

// Members are named by their path from `object`: "opbat", or "timers.opbat"
// for the member of an inner object. Every reader fills *why (when given)
// with the member and the reason when it refuses.

// The member's integer in [low, high]: a whole JSON number, a text of decimal
// digits (with an optional leading "-") or true/false (1/0). False when the
// member is missing or holds anything else.
bool Integer(const QVariantMap& object, const char* member, qint64 low, qint64 high, qint64* value,
             Refusal* why = nullptr);

// The member's text as Latin-1 bytes: a JSON string (a number gives its
// decimal text) of at most width - 1 characters, none of them a control
// character or above U+00FF. False when missing or refused.
bool Text(const QVariantMap& object, const char* member, int width, QByteArray* value, Refusal* why = nullptr);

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

// The object member ("upstype", "timers", ...); false when it is missing or no object.
bool Object(const QVariantMap& object, const char* member, QVariantMap* inner, Refusal* why = nullptr);

// Whether the member is present (a missing inner object counts as absent).
bool Has(const QVariantMap& object, const char* member);

}  // namespace bodyfields

#endif  // TRANSLATORHANDLER_BODYFIELDS_H
