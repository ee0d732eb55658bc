// HTTPS requests of the cloud connector: HttpRequest carries a URL and header
// fields, HttpClient sends one request at a time through one reusable libcurl
// handle (so connections to one host are kept alive) and hands back the
// status and body. The connector owns two clients, one for the token endpoint
// and one for the cloud API, both used on its timer thread only.
//
// TLS peer and host verification are always on; setCaInfo names a CA bundle
// (the "cainfo" setting), else the environment variable CURLOPT_CAINFO, else
// the system's store. Only https URLs are fetched and redirects are not
// followed, so a bearer token never travels in clear.
#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <atomic>
#include <map>
#include <optional>
#include <string>

typedef void CURL;
struct curl_slist;

class HttpRequest {
 public:
  HttpRequest() = default;
  explicit HttpRequest(const QUrl& url) : url_(url.toString()) {}
  virtual ~HttpRequest() = default;

  virtual QString url() const { return url_; }
  // Field names in ascending byte order.
  virtual QList<QByteArray> rawHeaderList() const;
  // The value of name, empty when absent.
  virtual QByteArray rawHeader(const QByteArray& name) const;
  virtual void setUrl(const QUrl& url) { url_ = url.toString(); }
  // Inserts or replaces the field.
  virtual void setRawHeader(const QByteArray& name, const QByteArray& value);

 private:
  QString url_;
  std::map<QByteArray, QByteArray> headers_;
};

// A completed exchange: the HTTP status and the response body.
struct HttpResponse {
  long status = 0;
  QByteArray body;
  bool isSuccess() const { return status >= 200 && status < 300; }
};

class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Each returns the response of a completed exchange, whatever its status;
  // nullopt when no exchange completed (no handle, connection or TLS failure,
  // time-out, abort).
  std::optional<HttpResponse> post(const HttpRequest& request, const QByteArray& body);
  std::optional<HttpResponse> put(const HttpRequest& request, const QByteArray& body);
  std::optional<HttpResponse> get(const HttpRequest& request);
  // Sends nothing: the connector deletes nothing at the cloud service.
  std::optional<HttpResponse> del(const HttpRequest& request);

  // CA bundle that signs the peers; "" falls back to $CURLOPT_CAINFO, then the system store.
  void setCaInfo(const std::string& path) { caInfo_ = path; }
  // While *flag is true every transfer in progress ends at once and new ones fail.
  // The flag must outlive the client's requests.
  void setAbortFlag(const std::atomic<bool>* flag) { abort_ = flag; }
  // Bounds on one request in seconds (connect, and no progress at all).
  void setTimeouts(long connectSeconds, long stallSeconds);

  // The libcurl text of the last failed exchange ("" after a success).
  std::string lastError() const { return lastError_; }

  static size_t writer(char* data, size_t size, size_t count, void* userp);
  static size_t reader(char* data, size_t size, size_t count, void* userp);
  // Appends "name: value" per field in map order, each cut at its first NUL byte.
  static void setHeaders(curl_slist** list, const HttpRequest& request);

 private:
  enum class Method { Post, Put, Get };
  std::optional<HttpResponse> perform(Method method, const HttpRequest& request,
                                      const QByteArray& body);
  static int progress(void* clientp, long long dltotal, long long dlnow, long long ultotal,
                      long long ulnow);

  struct UploadCursor {
    const char* data = nullptr;
    size_t left = 0;
  };
  UploadCursor upload_;
  QByteArray received_;
  CURL* handle_ = nullptr;
  std::string caInfo_;
  const std::atomic<bool>* abort_ = nullptr;
  long connectTimeout_ = 20;
  long stallTimeout_ = 60;
  std::string lastError_;
};
