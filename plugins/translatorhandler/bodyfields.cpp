#include "bodyfields.h"

#include <QtCore/QRegularExpression>
#include <QtCore/QTextCodec>

#include "qtjson.h"

#include <cmath>

namespace bodyfields {

bool BodyObject(const QByteArray& body, QVariantMap* members) {
  const QByteArray bytes = body.left(body.indexOf('\0') < 0 ? body.size() : body.indexOf('\0'));
  QTextCodec::ConverterState state;
  QString text = QTextCodec::codecForName("UTF-8")->toUnicode(bytes.constData(), bytes.size(), &state);
  if (state.invalidChars > 0 || state.remainingChars > 0) text = QString::fromLatin1(bytes);
  bool parsed = false;
  const QVariant value = QtJson::parse(text, parsed);
  const bool isObject = parsed && value.type() == QVariant::Map;
  *members = isObject ? value.toMap() : QVariantMap();
  return isObject;
}

bool Integer(const QVariantMap& object, const char* key, qint64 low, qint64 high, qint64* value) {
  const auto it = object.constFind(QLatin1String(key));
  if (it == object.constEnd()) return false;
  qint64 number = 0;
  switch (static_cast<int>(it->type())) {
    case QMetaType::Bool:
      number = it->toBool() ? 1 : 0;
      break;
    case QMetaType::Double: {
      const double d = it->toDouble();
      // Beyond 2^53 a double no longer tells whole numbers apart; no setting needs that.
      if (!std::isfinite(d) || std::floor(d) != d || std::fabs(d) > 9007199254740992.0) return false;
      number = static_cast<qint64>(d);
      break;
    }
    case QMetaType::QString: {
      static const QRegularExpression digits(QStringLiteral("^-?[0-9]{1,18}$"));
      const QString text = it->toString();
      if (!digits.match(text).hasMatch()) return false;
      number = text.toLongLong();
      break;
    }
    default:
      if (it->canConvert<qlonglong>() && (it->type() == QVariant::Int || it->type() == QVariant::LongLong)) {
        number = it->toLongLong();
        break;
      }
      return false;
  }
  if (number < low || number > high) return false;
  *value = number;
  return true;
}

bool Text(const QVariantMap& object, const char* key, int width, QByteArray* value) {
  const auto it = object.constFind(QLatin1String(key));
  if (it == object.constEnd()) return false;
  QString text;
  if (it->type() == QVariant::String) {
    text = it->toString();
  } else if (it->type() == QVariant::Double) {
    const double d = it->toDouble();
    if (!std::isfinite(d)) return false;
    text = std::floor(d) == d && std::fabs(d) < 1e15 ? QString::number(static_cast<qint64>(d)) : QString::number(d);
  } else {
    return false;
  }
  if (text.size() > width - 1) return false;
  for (const QChar c : text) {
    if (c.unicode() < 0x20 || c.unicode() == 0x7F || c.unicode() > 0xFF) return false;
  }
  *value = text.toLatin1();
  return true;
}

bool DeviceIdOf(const QString& path, const char* suffix, QString* id) {
  static const QRegularExpression form(QStringLiteral("^/mon/1\\.0/device/([0-9]{3})$"));
  const QString end = QLatin1String(suffix);
  if (!path.endsWith(end)) return false;
  const QRegularExpressionMatch match = form.match(path.left(path.size() - end.size()));
  if (!match.hasMatch()) return false;
  *id = match.captured(1);
  return true;
}

bool Object(const QVariantMap& object, const char* key, QVariantMap* inner) {
  const auto it = object.constFind(QLatin1String(key));
  if (it == object.constEnd() || it->type() != QVariant::Map) return false;
  *inner = it->toMap();
  return true;
}

}  // namespace bodyfields
