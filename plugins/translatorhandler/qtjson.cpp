#include "qtjson.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonParseError>
#include <QtCore/QJsonValue>

namespace QtJson {

QVariant parse(const QString& json, bool& success) {
  // QJsonDocument reads objects and arrays only; wrapping the text lets a bare
  // value (a number, a string) parse too, and the wrapper is taken off again.
  QJsonParseError error{};
  const QJsonDocument document =
      QJsonDocument::fromJson("[" + json.toUtf8() + "\n]", &error);
  success = error.error == QJsonParseError::NoError && document.isArray() && document.array().size() == 1;
  if (!success) return QVariant();
  return document.array().first().toVariant();
}

QVariant parse(const QString& json) {
  bool success = false;
  return parse(json, success);
}

}  // namespace QtJson
