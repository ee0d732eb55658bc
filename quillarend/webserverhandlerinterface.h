// The plug-in interface of the quillarend shell's embedded HTTP server.
// A plug-in is a Qt plug-in whose root object derives from QObject first and
// from WebServerHandlerInterface second, declares the interface with
// Q_INTERFACES(WebServerHandlerInterface) and exports itself with
// Q_PLUGIN_METADATA(IID WebServerHandlerInterface_iid).
//
// Ownership, one rule for every pointer that crosses this boundary: whatever a
// plug-in hands back through a pointer (ql_http_response::data and ::headers of
// a handled request, the results of transformData and initPlugin) is allocated
// by the plug-in with plain `new` and becomes the host's, which deletes it.
// A plug-in never keeps or frees such a pointer after handing it over. When
// handleRequest returns false the host neither reads nor frees the response.
//
// All calls come on the thread of the host's Qt event loop; a plug-in that runs
// a nested event loop inside handleRequest may be entered again before it returns.
#ifndef QUILLAREND_WEBSERVERHANDLERINTERFACE_H
#define QUILLAREND_WEBSERVERHANDLERINTERFACE_H

#include <QtCore/QByteArray>
#include <QtCore/QHash>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QUrl>
#include <QtCore/QtPlugin>

// One request, filled anew by the host for every plug-in it asks; read only.
struct ql_http_request {
  // "HTTP_" followed by the method name as the HTTP parser spells it
  // ("HTTP_GET", "HTTP_POST", "HTTP_PATCH", "HTTP_MSEARCH" for M-SEARCH, ...).
  QString method;
  // The path of the request target as received: begins with "/", keeps its
  // case and percent escapes (bytes taken as Latin-1), excludes the query.
  QString path;
  // The request target as a URL: the same path plus the encoded query, and
  // scheme, host, port, fragment and user information where the target has them.
  QUrl url;
  // The complete request body; empty when there is none.
  QByteArray body;
  // The header fields by lower-case name, repeated fields joined with ", ".
  // A plug-in that answers for the user (the REST API) checks "host" and
  // "origin" here, so that pages of other sites cannot drive it.
  QHash<QString, QString> headers;
};

// The reply a plug-in fills when it answers. The host sets every field to zero
// or null before each handleRequest call.
struct ql_http_response {
  // HTTP status code; 0 means 200.
  int status;
  // Reply body, allocated by the plug-in with new; null lets the host send a
  // short text of its own ("[QL] OK", "[QL] File not found", ...).
  QByteArray* data;
  // Extra header lines such as "Content-Type:application/pdf", allocated by the
  // plug-in with new; null for none. Split at the first ":", the value is taken
  // as written (blanks included).
  QStringList* headers;
};

class WebServerHandlerInterface {
 public:
  // Never called by the host: plug-ins stay loaded until the process ends.
  virtual ~WebServerHandlerInterface() {}

  // True when the plug-in has answered in response (the host sends it and asks
  // no further plug-in); false to let the next plug-in try.
  virtual bool handleRequest(const ql_http_request& request, ql_http_response& response) = 0;

  // Rewrites the path of a static file; chained over the plug-ins in load order.
  virtual QString transformPath(const QString& path) = 0;

  // Rewrites the contents of a static file; returns a new array that the host
  // takes over and deletes. Chained over the plug-ins in load order.
  virtual QByteArray* transformData(const QByteArray& data) = 0;

  // Display name, written to the host's diagnostic output only.
  virtual QString getDescription() = 0;

  // Null when the plug-in is ready. Otherwise a new array (taken over and
  // deleted by the host) with a UTF-8 error text; the plug-in is then finished
  // and not used. A text beginning with "!" stops the shell's start-up when it
  // comes from the last plug-in that failed; the rest of it is shown to the user.
  virtual QByteArray* initPlugin() = 0;

  // Called once when the host window goes away (and at once after a failed
  // initPlugin); no request follows. The result is ignored.
  virtual int finishPlugin() = 0;
};

#define WebServerHandlerInterface_iid "org.korvalent.quillarend.WebServerHandlerInterface/1.0"

Q_DECLARE_INTERFACE(WebServerHandlerInterface, WebServerHandlerInterface_iid)

#endif  // QUILLAREND_WEBSERVERHANDLERINTERFACE_H
