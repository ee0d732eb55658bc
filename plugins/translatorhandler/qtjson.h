// QtJson: the JSON reader with which the web API reads request bodies, a thin
// layer over Qt's JSON classes.
#ifndef TRANSLATORHANDLER_QTJSON_H
#define TRANSLATORHANDLER_QTJSON_H

#include <QtCore/QString>
#include <QtCore/QVariant>

namespace QtJson {

// The value of a JSON text: objects become QVariantMap, arrays QVariantList,
// numbers double, true/false bool, null an invalid QVariant. A text that does
// not parse gives an invalid QVariant and success false.
QVariant parse(const QString& json, bool& success);
QVariant parse(const QString& json);

}  // namespace QtJson

#endif  // TRANSLATORHANDLER_QTJSON_H
