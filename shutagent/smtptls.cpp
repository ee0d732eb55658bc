#include "smtptls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <pthread.h>
#include <errno.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>

#include "convutils.h"

struct SmtpTls::Session {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  ~Session() {
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
  }
};

namespace {

// The reason of the last OpenSSL failure, with the verification result when that was it.
std::string LastTlsError(SSL* ssl) {
  if (ssl) {
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) return X509_verify_cert_error_string(verify);
  }
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "connection closed or timed out";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// OpenSSL writes to the socket without MSG_NOSIGNAL: while an object of this class
// lives, a write to a connection the server has closed fails with EPIPE instead of
// ending the process with SIGPIPE (the signal is held on this thread and taken off
// again when the write raised it).
class HoldSigPipe {
 public:
  HoldSigPipe() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~HoldSigPipe() {
    sigset_t pending;
    sigpending(&pending);
    if (!wasPending_ && sigismember(&pending, SIGPIPE) == 1) {
      const timespec none = {0, 0};
      while (sigtimedwait(&pipe_, nullptr, &none) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }

 private:
  sigset_t pipe_;
  sigset_t previous_;
  bool wasPending_ = false;
};

// A reply line longer than this is not SMTP; the read fails instead of growing.
constexpr size_t kMaxLine = 65536;

}  // namespace

SmtpTls::SmtpTls() = default;

SmtpTls::~SmtpTls() { Close(); }

bool SmtpTls::Start(int fd, const std::string& host, uint32_t ms, std::string* error) {
  Close();
  ERR_clear_error();
  // The socket stays blocking; these bound each read and write of the session.
  timeval limit{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  auto session = std::make_unique<Session>();
  session->ctx = SSL_CTX_new(TLS_client_method());
  if (!session->ctx) {
    *error = LastTlsError(nullptr);
    return false;
  }
  SSL_CTX_set_min_proto_version(session->ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(session->ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_default_verify_paths(session->ctx);
  session->ssl = SSL_new(session->ctx);
  if (!session->ssl || SSL_set_fd(session->ssl, fd) != 1) {
    *error = LastTlsError(nullptr);
    return false;
  }
  if (StrIsIPNumber(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(session->ssl), host.c_str());
  } else {
    SSL_set_tlsext_host_name(session->ssl, host.c_str());
    SSL_set1_host(session->ssl, host.c_str());
  }
  HoldSigPipe hold;
  if (SSL_connect(session->ssl) != 1) {
    *error = LastTlsError(session->ssl);
    return false;
  }
  session_ = std::move(session);
  pending_.clear();
  return true;
}

bool SmtpTls::Write(const std::string& data) {
  if (!session_) return false;
  HoldSigPipe hold;
  size_t done = 0;
  while (done < data.size()) {
    const int n = SSL_write(session_->ssl, data.data() + done, static_cast<int>(data.size() - done));
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool SmtpTls::ReadLine(std::string& line, const std::string& terminator) {
  line.clear();
  if (!session_ || terminator.empty()) return false;
  for (;;) {
    const size_t end = pending_.find(terminator);
    if (end != std::string::npos) {
      line = pending_.substr(0, end);
      pending_.erase(0, end + terminator.size());
      return true;
    }
    if (pending_.size() > kMaxLine) return false;
    char chunk[4096];
    HoldSigPipe hold;
    const int n = SSL_read(session_->ssl, chunk, sizeof chunk);
    if (n <= 0) return false;
    pending_.append(chunk, static_cast<size_t>(n));
  }
}

void SmtpTls::Close() {
  if (session_) {
    HoldSigPipe hold;
    SSL_shutdown(session_->ssl);
  }
  session_.reset();
  pending_.clear();
}
