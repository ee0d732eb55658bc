/*
 * Builds JSON text by appending to one QByteArray that is passed by reference through a recursive
 * walk. toIndentedText starts the walk at level 0, and appendValue picks the form for each value,
 * going back into appendObject or appendArray for nested ones. A container indents its members one
 * level deeper than its own closing bracket.
 */
#include "jsonwriter.h"

#include <QJsonArray>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace KorJson {
namespace {

void appendIndent(QByteArray& out, int level) { out.append(QByteArray(level * 4, ' ')); }

void appendString(QByteArray& out, const QString& text) {
  out.append('"');
  const QByteArray utf8 = text.toUtf8();
  // Unsigned, because where plain char is signed the bytes of a multi-byte UTF-8 character would
  // be negative, pass the test below 0x20 and be escaped one by one.
  for (unsigned char c : utf8) {
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out.append(buf);
        } else {
          out.append(static_cast<char>(c));
        }
    }
  }
  out.append('"');
}

void appendValue(QByteArray& out, const QJsonValue& value, int level);

void appendObject(QByteArray& out, const QJsonObject& object, int level) {
  out.append("{\n");
  // Counts down to leave the comma off the last member: with two members --left gives 1, then 0.
  // An empty object skips the loop and still takes two lines.
  int left = object.size();
  for (auto it = object.begin(); it != object.end(); ++it) {
    appendIndent(out, level + 1);
    appendString(out, it.key());
    out.append(": ");
    appendValue(out, it.value(), level + 1);
    out.append(--left > 0 ? ",\n" : "\n");
  }
  appendIndent(out, level);
  out.append('}');
}

void appendArray(QByteArray& out, const QJsonArray& array, int level) {
  out.append("[\n");
  int left = array.size();
  for (const QJsonValue& item : array) {
    appendIndent(out, level + 1);
    appendValue(out, item, level + 1);
    out.append(--left > 0 ? ",\n" : "\n");
  }
  appendIndent(out, level);
  out.append(']');
}

void appendValue(QByteArray& out, const QJsonValue& value, int level) {
  switch (value.type()) {
    case QJsonValue::Bool: out.append(value.toBool() ? "true" : "false"); break;
    case QJsonValue::Double: out.append(numberText(value.toDouble())); break;
    case QJsonValue::String: appendString(out, value.toString()); break;
    case QJsonValue::Array: appendArray(out, value.toArray(), level); break;
    case QJsonValue::Object: appendObject(out, value.toObject(), level); break;
    default: out.append("null"); break;
  }
}

}  // namespace

QByteArray numberText(double value) {
  if (!std::isfinite(value)) return "null";
  // to_chars is printf's %g in the "C" locale, whatever locale the host set.
  char buf[32];
  // Six digits round larger integers, so 1234567 reads back as 1234570. The longest such text,
  // like -1.23457e-308, fits buf easily.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, 6);
  return QByteArray(buf, static_cast<int>(res.ptr - buf));
}

QByteArray toIndentedText(const QJsonObject& object) {
  QByteArray out;
  appendObject(out, object, 0);
  out.append('\n');
  return out;
}

}  // namespace KorJson
