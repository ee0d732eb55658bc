/*
 * Gives the routes their view of one request and writes their outcome into the shell's response.
 * The ensure and deviceId steps write the failure themselves, so a route only has to return when
 * one reports false or null. The answer functions all end in answerBytes, which replaces the body
 * and keeps the headers, while fail drops both; a header meant for a failure therefore has to be
 * added after fail.
 */
#include "restcall.h"

#include <QtCore/QRegularExpression>
#include <QtCore/QUrl>

#include <cerrno>
#include <cstring>

#include "korvalentprotocoltranslator.h"
#include "qtjson.h"
#include "translatorhandler.h"

namespace {

const QString kDevicePrefix = QStringLiteral("/mon/1.0/device/");

}  // namespace

RestCall::RestCall(TranslatorHandler& handler, const ql_http_request& request, ql_http_response& response)
    : handler(handler), request(request), response_(response) {}

void* RestCall::ensureClient() {
  if (handler.ensureClient()) return handler.cliHandle;
  fail(500);
  return nullptr;
}

bool RestCall::ensureConfig() {
  if (handler.korCfg.IsLoaded()) return true;
  fail(500);
  return false;
}

QString RestCall::queryText() const {
  // Decoding comes before any splitting, so a "%26" inside a value reads as "&" and ends that
  // value in queryValue.
  if (request.url.hasQuery()) return request.url.query(QUrl::FullyDecoded);
  return request.url.toString();
}

bool RestCall::isConfirmed() const {
  QString text = queryText();
  text.remove(QLatin1Char(' '));
  return text == QLatin1String("{\"confirm\":1}");
}

QString RestCall::queryValue(const QString& name) const {
  const QString query = queryText();
  const int at = query.indexOf(name + QLatin1Char('='));
  if (at < 0) return QString();
  // For "from=5&to=9" and the name "to", at is 7 and begin 10; no "&" follows, and the length -1
  // takes the rest, "9".
  const int begin = at + name.size() + 1;
  const int end = query.indexOf(QLatin1Char('&'), begin);
  return query.mid(begin, end < 0 ? -1 : end - begin);
}

QString RestCall::bodyText() const {
  const int nul = request.body.indexOf('\0');
  return QString::fromLatin1(nul < 0 ? request.body : request.body.left(nul));
}

bool RestCall::bodyObject(QVariantMap* members) const {
  bool parsed = false;
  const QVariant value = QtJson::parse(bodyText(), parsed);
  // A bare value or an array parses too, hence the separate type test.
  const bool isObject = parsed && value.type() == QVariant::Map;
  *members = isObject ? value.toMap() : QVariantMap();
  return isObject;
}

bool RestCall::deviceId(QString* id) {
  static const QRegularExpression threeDigits(QStringLiteral("^[0-9]{3}$"));
  QString segment;
  if (request.path.startsWith(kDevicePrefix)) {
    // "/mon/1.0/device/001/log" gives "001"; a path outside the prefix leaves the segment empty,
    // which the pattern refuses.
    segment = request.path.mid(kDevicePrefix.size()).section(QLatin1Char('/'), 0, 0);
  }
  if (threeDigits.match(segment).hasMatch()) {
    *id = segment;
    return true;
  }
  fail(400);
  return false;
}

void RestCall::answer(const QString& text, int status) { answerBytes(text.toUtf8(), status); }

void RestCall::answerLatin1(const std::string& text, int status) {
  answer(QString::fromLatin1(text.data(), static_cast<int>(text.size())), status);
}

void RestCall::answerBytes(const QByteArray& bytes, int status) {
  // The response owns its body through a raw pointer, so the old one is freed first; bytes must
  // not refer to that old body.
  delete response_.data;
  response_.data = new QByteArray(bytes);
  response_.status = status;
}

void RestCall::answerEmpty(int status) { answerBytes(QByteArray(), status); }

void RestCall::fail(int status) {
  delete response_.data;
  response_.data = nullptr;
  delete response_.headers;
  response_.headers = nullptr;
  response_.status = status;
}

void RestCall::refuse(const bodyfields::Refusal& why) { answer(bodyfields::RefusalText(why), 400); }

void RestCall::storeFailed(int err) {
  // An errno of 0 would read as success, so EIO stands in for it. The text comes in the locale's
  // encoding and is converted to UTF-8 for the JSON.
  const QByteArray reason = QString::fromLocal8Bit(std::strerror(err != 0 ? err : EIO)).toUtf8();
  answer(QString::fromUtf8(("{\"status\":1,\"reason\":" + JsonString(reason.toStdString()) + "}").c_str()), 500);
}

void RestCall::addHeader(const QString& line) {
  if (!response_.headers) response_.headers = new QStringList;
  response_.headers->append(line);
}

QString TraceText(const QString& text) {
  QString safe = text;
  safe.replace(QLatin1Char('['), QLatin1Char('(')).replace(QLatin1Char(']'), QLatin1Char(')'));
  return safe;
}
