// RestCall: one request of the web API on its way through a route, with the
// steps that every route shares: the client start on demand, the query text
// and its confirmation, the body as text or JSON, the device id of a device
// path and the ways of answering. Route units (deviceroutes, logroutes, ...)
// are plain functions of a RestCall.
#ifndef TRANSLATORHANDLER_RESTCALL_H
#define TRANSLATORHANDLER_RESTCALL_H

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QVariantMap>

#include <string>

#include "bodyfields.h"
#include "webserverhandlerinterface.h"

class TranslatorHandler;

class RestCall {
 public:
  RestCall(TranslatorHandler& handler, const ql_http_request& request, ql_http_response& response);

  TranslatorHandler& handler;
  const ql_http_request& request;

  bool isMethod(const char* method) const { return request.method == QLatin1String(method); }

  // The client handle, started on demand; answers 500 without a body and
  // returns null when there is none.
  void* ensureClient();
  // True when the configuration library is bound; else answers 500 without a body.
  bool ensureConfig();

  // The URL's query, fully decoded (a browser percent-encodes {"confirm":1});
  // the whole URL text when it has no query.
  QString queryText() const;
  // Whether the query, blanks removed, is exactly {"confirm":1}. Destructive
  // requests carry their confirmation there, never in the body.
  bool isConfirmed() const;
  // The text after the first "name=" of the query, up to the next "&"; empty
  // when the name does not occur.
  QString queryValue(const QString& name) const;

  // The body read one byte per character (Latin-1), up to its first NUL byte.
  QString bodyText() const;
  // The body as a JSON object: false (and an empty map) when it does not
  // parse or is no object.
  bool bodyObject(QVariantMap* members) const;

  // The device id of a path under "/mon/1.0/device/": true when the segment
  // after that prefix is three digits (*id receives it); otherwise answers 400
  // without a body and returns false.
  bool deviceId(QString* id);

  // Answers: a text as UTF-8; a text built from bytes (Latin-1) as UTF-8; raw
  // bytes; an empty body (200 with no content instead of the shell's text); a
  // status with no body (the shell sends its own short text).
  void answer(const QString& text, int status = 0);
  void answerLatin1(const std::string& text, int status = 0);
  void answerBytes(const QByteArray& bytes, int status = 0);
  void answerEmpty(int status = 0);
  void fail(int status);
  // A refused request body: 400 with {"member":...,"reason":...}.
  void refuse(const bodyfields::Refusal& why);
  // Settings the configuration library could not store: 500 with
  // {"status":1,"reason":...}, the system's reason `err` (an errno: no space left, a
  // read-only file system, permission) in the system's words.
  void storeFailed(int err);
  // Adds a header line "Name:value" to the answer.
  void addHeader(const QString& line);

 private:
  ql_http_response& response_;
};

// A text of the request with the relay markers' brackets defused, for traces:
// the root child's output reaches the desktop session, where a marker line
// would run a command.
QString TraceText(const QString& text);

#endif  // TRANSLATORHANDLER_RESTCALL_H
