// Writes JSON objects as the cloud connector's peers read them: the indented
// form with members in ascending key order and numbers as printf's %g with six
// significant digits (230, 127.3, 1.23457e+06). Qt's own writer prints doubles
// with every digit (127.30000305175781 for a float widened to double), which
// would change the request bodies and korcloud.json, so the text is made here.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>

namespace KorJson {

// The document text: "{" and a newline, one member per line indented by four
// spaces per level, "key": value, commas between members, nested objects and
// arrays opened on the member's line and closed on a line of their own, "}"
// and a newline at the end.
QByteArray toIndentedText(const QJsonObject& object);

// One number as it appears in the text ("null" for NaN and infinities, which
// JSON cannot carry).
QByteArray numberText(double value);

}  // namespace KorJson
