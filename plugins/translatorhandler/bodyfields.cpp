/*
 * Turns a request body into a map and takes checked values out of it. BodyObject comes first;
 * Integer, Text, Object and Has then look up their member through Find, which follows a dotted
 * path into inner objects. Integer, Text and Object assign their output after the last check, so a
 * refused value leaves the caller's variable untouched. RefusalText renders a recorded refusal as
 * JSON, and DeviceIdOf works apart from the body, on the request path.
 */
#include "bodyfields.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QRegularExpression>
#include <QtCore/QTextCodec>

#include "qtjson.h"

#include <cmath>

namespace bodyfields {

namespace {

// Returns false in every case, so that a reader can record the refusal and leave in one statement;
// why may be null when the caller does not want the reason.
bool Refuse(Refusal* why, const char* member, const QString& reason) {
  if (why) *why = {QLatin1String(member), reason};
  return false;
}

// The member's value, through the inner objects its path names; false (and
// the refusal) when something on the way is missing or no object.
bool Find(const QVariantMap& object, const char* member, Refusal* why, QVariant* value) {
  // "timers.opbat" becomes two steps. The path grows along with them, so a missing "timers" is
  // reported as "timers" and a missing inner member as "timers.opbat".
  const QList<QByteArray> steps = QByteArray(member).split('.');
  QVariantMap map = object;
  QByteArray path;
  for (int i = 0; i < steps.size(); ++i) {
    path += (i > 0 ? "." : "") + steps[i];
    const auto it = map.constFind(QLatin1String(steps[i]));
    if (it == map.constEnd()) return Refuse(why, path.constData(), QStringLiteral("missing"));
    if (i + 1 == steps.size()) {
      *value = *it;
      return true;
    }
    if (it->type() != QVariant::Map) return Refuse(why, path.constData(), QStringLiteral("not an object"));
    map = it->toMap();
  }
  return false;
}

}  // namespace

QString RefusalText(const Refusal& why) {
  QJsonObject text;
  text.insert(QStringLiteral("member"), why.member);
  text.insert(QStringLiteral("reason"), why.reason);
  return QString::fromUtf8(QJsonDocument(text).toJson(QJsonDocument::Compact));
}

bool BodyObject(const QByteArray& body, QVariantMap* members, Refusal* why) {
  // The body ends at its first NUL, if it has one; bytes after that are not parsed.
  const QByteArray bytes = body.left(body.indexOf('\0') < 0 ? body.size() : body.indexOf('\0'));
  QTextCodec::ConverterState state;
  QString text = QTextCodec::codecForName("UTF-8")->toUnicode(bytes.constData(), bytes.size(), &state);
  // remainingChars catches a multi-byte sequence cut off at the end, which the converter keeps in
  // its state and does not count as invalid. Latin-1 maps each byte to one character, so this
  // second reading cannot fail.
  if (state.invalidChars > 0 || state.remainingChars > 0) text = QString::fromLatin1(bytes);
  bool parsed = false;
  const QVariant value = QtJson::parse(text, parsed);
  const bool isObject = parsed && value.type() == QVariant::Map;
  *members = isObject ? value.toMap() : QVariantMap();
  if (!isObject) Refuse(why, "", parsed ? QStringLiteral("not a JSON object") : QStringLiteral("not JSON"));
  return isObject;
}

bool Integer(const QVariantMap& object, const char* member, qint64 low, qint64 high, qint64* value,
             Refusal* why) {
  QVariant found;
  if (!Find(object, member, why, &found)) return false;
  const QVariant* it = &found;
  const QString notWhole = QStringLiteral("not a whole number");
  qint64 number = 0;
  // Switched as int because the labels are QMetaType values while type() returns QVariant::Type;
  // the two integer types are picked out under default.
  switch (static_cast<int>(it->type())) {
    case QMetaType::Bool:
      number = it->toBool() ? 1 : 0;
      break;
    case QMetaType::Double: {
      const double d = it->toDouble();
      // Beyond 2^53 a double no longer tells whole numbers apart; no setting needs that.
      if (!std::isfinite(d) || std::floor(d) != d || std::fabs(d) > 9007199254740992.0)
        return Refuse(why, member, notWhole);
      number = static_cast<qint64>(d);
      break;
    }
    case QMetaType::QString: {
      // Eighteen digits stay below the qint64 limit of about 9.22e18, so the conversion below
      // cannot overflow; the caller's range is checked afterwards like that of any other number.
      static const QRegularExpression digits(QStringLiteral("^-?[0-9]{1,18}$"));
      const QString text = it->toString();
      if (!digits.match(text).hasMatch()) return Refuse(why, member, notWhole);
      number = text.toLongLong();
      break;
    }
    default:
      if (it->type() == QVariant::Int || it->type() == QVariant::LongLong) {
        number = it->toLongLong();
        break;
      }
      return Refuse(why, member, notWhole);
  }
  if (number < low || number > high)
    return Refuse(why, member, QStringLiteral("out of range %1..%2").arg(low).arg(high));
  *value = number;
  return true;
}

bool Text(const QVariantMap& object, const char* member, int width, QByteArray* value, Refusal* why) {
  QVariant found;
  if (!Find(object, member, why, &found)) return false;
  const QVariant* it = &found;
  QString text;
  if (it->type() == QVariant::String) {
    text = it->toString();
  } else if (it->type() == QVariant::Double) {
    const double d = it->toDouble();
    if (!std::isfinite(d)) return Refuse(why, member, QStringLiteral("not a text"));
    // Whole numbers go through qint64 because QString::number keeps six significant digits of a
    // double: 1234567 would otherwise become "1.23457e+06".
    text = std::floor(d) == d && std::fabs(d) < 1e15 ? QString::number(static_cast<qint64>(d)) : QString::number(d);
  } else {
    return Refuse(why, member, QStringLiteral("not a text"));
  }
  // The width counts the terminating NUL, so a field of 16 bytes takes 15 characters. Characters
  // equal bytes here because the text is stored as Latin-1.
  if (text.size() > width - 1)
    return Refuse(why, member, QStringLiteral("longer than %1 characters").arg(width - 1));
  for (const QChar c : text) {
    if (c.unicode() < 0x20 || c.unicode() == 0x7F || c.unicode() > 0xFF)
      return Refuse(why, member, QStringLiteral("holds a character that a settings file cannot keep"));
  }
  *value = text.toLatin1();
  return true;
}

bool DeviceIdOf(const QString& path, const char* suffix, QString* id) {
  static const QRegularExpression form(QStringLiteral("^/mon/1\\.0/device/([0-9]{3})$"));
  const QString end = QLatin1String(suffix);
  if (!path.endsWith(end)) return false;
  // With the suffix "/config/bat", the path "/mon/1.0/device/001/config/bat" leaves
  // "/mon/1.0/device/001" to match, and the id is "001".
  const QRegularExpressionMatch match = form.match(path.left(path.size() - end.size()));
  if (!match.hasMatch()) return false;
  *id = match.captured(1);
  return true;
}

bool Object(const QVariantMap& object, const char* member, QVariantMap* inner, Refusal* why) {
  QVariant found;
  if (!Find(object, member, why, &found)) return false;
  const QVariant* it = &found;
  if (it->type() != QVariant::Map) return Refuse(why, member, QStringLiteral("not an object"));
  *inner = it->toMap();
  return true;
}

bool Has(const QVariantMap& object, const char* member) {
  QVariant found;
  // Looks at presence alone: a member of an unsuitable type still counts, and the reader called
  // next has to refuse it.
  return Find(object, member, nullptr, &found);
}

}  // namespace bodyfields
