/*
 * Runs blocking HTTPS requests one at a time over a single libcurl handle. The constructor sets
 * the lasting options; post, put and get go through perform, which adds method, URL, CA file,
 * timeouts and headers, runs the transfer and drops the borrowed pointers. Meanwhile libcurl calls
 * writer to fill received_, reader to drain upload_ and progress to poll the abort flag. An HTTP
 * error status still yields a response, while a failed transfer yields nullopt with the reason in
 * lastError_. Requests share these buffers, so calls on one client must not overlap.
 */
#include "httpclient.h"

#include <curl/curl.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "constants.h"

QList<QByteArray> HttpRequest::rawHeaderList() const {
  QList<QByteArray> names;
  for (const auto& field : headers_) names.append(field.first);
  return names;
}

QByteArray HttpRequest::rawHeader(const QByteArray& name) const {
  auto it = headers_.find(name);
  return it == headers_.end() ? QByteArray() : it->second;
}

void HttpRequest::setRawHeader(const QByteArray& name, const QByteArray& value) {
  headers_[name] = value;
}

HttpClient::HttpClient() {
  // libcurl counts these calls, so each client's curl_global_init is matched by one
  // curl_global_cleanup in its destructor.
  curl_global_init(CURL_GLOBAL_ALL);
  handle_ = curl_easy_init();
  // The object stays usable without a handle: perform then reports an error for each request.
  if (!handle_) return;
  curl_easy_setopt(handle_, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle_, CURLOPT_SSL_VERIFYHOST, 2L);
  // A URL with another scheme makes the transfer fail instead of going out unencrypted.
  curl_easy_setopt(handle_, CURLOPT_PROTOCOLS_STR, "https");
  // A redirect is not followed; its 3xx status reaches the caller as the response.
  curl_easy_setopt(handle_, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for timeouts, which would disturb a multithreaded host.
  curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, &HttpClient::writer);
  // libcurl keeps the addresses of received_, upload_ and this object, so the client must stay at
  // the same place in memory while the handle lives.
  curl_easy_setopt(handle_, CURLOPT_WRITEDATA, &received_);
  curl_easy_setopt(handle_, CURLOPT_READFUNCTION, &HttpClient::reader);
  curl_easy_setopt(handle_, CURLOPT_READDATA, &upload_);
  curl_easy_setopt(handle_, CURLOPT_USERAGENT, Constants::USER_AGENT);
  // libcurl leaves progress calls off by default; without this line the abort flag would not be
  // seen during a transfer.
  curl_easy_setopt(handle_, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle_, CURLOPT_XFERINFOFUNCTION, &HttpClient::progress);
  curl_easy_setopt(handle_, CURLOPT_XFERINFODATA, this);
}

HttpClient::~HttpClient() {
  if (handle_) curl_easy_cleanup(handle_);
  curl_global_cleanup();
}

void HttpClient::setTimeouts(long connectSeconds, long stallSeconds) {
  connectTimeout_ = connectSeconds;
  stallTimeout_ = stallSeconds;
}

size_t HttpClient::writer(char* data, size_t size, size_t count, void* userp) {
  auto* buffer = static_cast<QByteArray*>(userp);
  const size_t n = size * count;
  // An exception must not unwind through libcurl's C frames, so a failed append is caught here.
  try {
    buffer->append(data, static_cast<int>(n));
  } catch (...) {
    return 0;  // libcurl ends the transfer with a write error
  }
  return n;
}

size_t HttpClient::reader(char* data, size_t size, size_t count, void* userp) {
  auto* cursor = static_cast<UploadCursor*>(userp);
  // With 10 bytes left and room for 16384, this call copies 10 and the next returns 0, which tells
  // libcurl that the upload has ended.
  const size_t n = std::min(cursor->left, size * count);
  if (n > 0) std::memcpy(data, cursor->data, n);
  cursor->data += n;
  cursor->left -= n;
  return n;
}

int HttpClient::progress(void* clientp, long long, long long, long long, long long) {
  auto* self = static_cast<HttpClient*>(clientp);
  // A nonzero return makes libcurl end the transfer with an error, which perform reports as
  // nullopt. Without an abort flag the transfer goes on.
  return self->abort_ && self->abort_->load() ? 1 : 0;
}

void HttpClient::setHeaders(curl_slist** list, const HttpRequest& request) {
  for (const QByteArray& name : request.rawHeaderList()) {
    const QByteArray value = request.rawHeader(name);
    // The line is passed on as a C string, so name and value are each cut at their first zero
    // byte; otherwise one in the name would also drop the value.
    std::string line(name.constData(), strnlen(name.constData(), name.size()));
    line += ": ";
    line.append(value.constData(), strnlen(value.constData(), value.size()));
    *list = curl_slist_append(*list, line.c_str());
  }
}

std::optional<HttpResponse> HttpClient::post(const HttpRequest& request, const QByteArray& body) {
  return perform(Method::Post, request, body);
}

std::optional<HttpResponse> HttpClient::put(const HttpRequest& request, const QByteArray& body) {
  return perform(Method::Put, request, body);
}

std::optional<HttpResponse> HttpClient::get(const HttpRequest& request) {
  return perform(Method::Get, request, QByteArray());
}

std::optional<HttpResponse> HttpClient::del(const HttpRequest&) { return std::nullopt; }

std::optional<HttpResponse> HttpClient::perform(Method method, const HttpRequest& request,
                                                const QByteArray& body) {
  received_.clear();
  lastError_.clear();
  if (!handle_) {
    lastError_ = "no libcurl handle";
    return std::nullopt;
  }
  // Checked before any setup, so that no new request begins once stopping has been asked for.
  if (abort_ && abort_->load()) {
    lastError_ = "stopping";
    return std::nullopt;
  }
  // The handle keeps every option between requests, so each method sets what it needs.
  switch (method) {
    case Method::Post:
      // Switching the upload off makes libcurl fall back to GET, so POST has to be set after it.
      curl_easy_setopt(handle_, CURLOPT_UPLOAD, 0L);
      curl_easy_setopt(handle_, CURLOPT_POST, 1L);
      // libcurl does not copy this buffer; body must stay alive until the transfer ends. The
      // explicit size lets it hold zero bytes.
      curl_easy_setopt(handle_, CURLOPT_POSTFIELDS, body.constData());
      curl_easy_setopt(handle_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
      break;
    case Method::Put:
      // reader moves this cursor forward, so it is set anew for each PUT.
      upload_.data = body.constData();
      upload_.left = static_cast<size_t>(body.size());
      curl_easy_setopt(handle_, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(handle_, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body.size()));
      break;
    case Method::Get:
      curl_easy_setopt(handle_, CURLOPT_UPLOAD, 0L);
      curl_easy_setopt(handle_, CURLOPT_HTTPGET, 1L);
      break;
  }
  const std::string url = request.url().toStdString();
  curl_easy_setopt(handle_, CURLOPT_URL, url.c_str());

  // The client's own setting wins, then the environment variable CURLOPT_CAINFO, then libcurl's
  // built-in path.
  std::string caInfo = caInfo_;
  if (caInfo.empty()) {
    const char* env = std::getenv("CURLOPT_CAINFO");
    if (env) caInfo = env;
  }
  if (caInfo.empty()) {
    // Back to libcurl's own bundle, in case an earlier request named another.
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    curl_easy_setopt(handle_, CURLOPT_CAINFO, info ? info->cainfo : nullptr);
  } else {
    curl_easy_setopt(handle_, CURLOPT_CAINFO, caInfo.c_str());
  }
  curl_easy_setopt(handle_, CURLOPT_CONNECTTIMEOUT, connectTimeout_);
  // A peer that sends nothing for stallTimeout_ seconds ends the request, so a
  // hung server cannot hold the poll cycle for ever.
  curl_easy_setopt(handle_, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(handle_, CURLOPT_LOW_SPEED_TIME, stallTimeout_);

  curl_slist* headers = nullptr;
  setHeaders(&headers, request);
  // Uploads go out at once instead of waiting for a "100 Continue".
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, headers);
  // Frees the header list on every way out. The handle lets go of the list before that, right
  // after the transfer.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerOwner(headers,
                                                                          &curl_slist_free_all);

  const CURLcode code = curl_easy_perform(handle_);
  curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, nullptr);
  // The handle outlives body, so the pointer to it is cleared along with the upload cursor.
  curl_easy_setopt(handle_, CURLOPT_POSTFIELDS, nullptr);
  upload_ = UploadCursor();
  if (code != CURLE_OK) {
    lastError_ = curl_easy_strerror(code);
    // Part of a body may have arrived before the failure; it is dropped, so callers do not see a
    // truncated answer.
    received_.clear();
    return std::nullopt;
  }
  HttpResponse response;
  curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &response.status);
  // The swap hands the body over without copying it.
  response.body.swap(received_);
  return response;
}
