/*
 * Carries a client's bytes over a socket that the caller has connected, in plain form until Start
 * completes a TLS handshake and through OpenSSL from then on. Attach must come first: it makes the
 * socket non-blocking, so the handshake, reads and writes try the call, wait in Await when it
 * would block, and try again. Write and ReadLine choose their path by whether session_ is set, and
 * bytes read past a line stay in pending_ for the next one.
 */
#include "smtptls.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "convutils.h"

struct SmtpTls::Session {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  ~Session() {
    // Either pointer may still be null, since Start leaves early when a step of the setup fails.
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
  }
};

namespace {

// The reason of the last OpenSSL failure.
std::string LastTlsError() {
  const unsigned long code = ERR_get_error();
  // Takes the oldest queued error and drops the rest, so that they cannot mislead a later
  // SSL_get_error. An end of stream or a failed socket call can leave the queue empty.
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
    // A SIGPIPE that was pending before this object existed stays pending. One raised since is
    // consumed here, before the mask is restored, because unblocking the signal first would
    // deliver it.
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

}  // namespace

SmtpTls::SmtpTls() = default;

SmtpTls::~SmtpTls() { Close(); }

void SmtpTls::Attach(int fd, uint32_t ms) {
  Close();
  fd_ = fd;
  idleMs_ = ms;
  // Every wait is a poll with its own limit, never a blocking call.
  if (fd_ >= 0) fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

bool SmtpTls::Await(bool forWrite) {
  const auto idleEnd = Clock::now() + std::chrono::milliseconds(idleMs_);
  const auto end = std::min(idleEnd, deadline_);
  for (;;) {
    // Rounds down to whole milliseconds, so less than one left counts as run out. With 90000 ms
    // left the first poll waits up to 60000 and the next about 30000.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return false;
    pollfd pfd{fd_, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
    const int ready = poll(&pfd, 1, static_cast<int>(std::min<long long>(left, 60000)));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

bool SmtpTls::Start(const std::string& host, const std::string& caFile, bool* verified, std::string* why) {
  *verified = false;
  why->clear();
  if (fd_ < 0) {
    *why = "not connected";
    return false;
  }
  ERR_clear_error();
  auto session = std::make_unique<Session>();
  session->ctx = SSL_CTX_new(TLS_client_method());
  if (!session->ctx) {
    *why = LastTlsError();
    return false;
  }
  SSL_CTX_set_min_proto_version(session->ctx, TLS1_2_VERSION);
  // The chain and the name are checked all the same; the result is read after the
  // handshake, and the caller decides what an unverified server may receive.
  SSL_CTX_set_verify(session->ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_default_verify_paths(session->ctx);
  std::string caProblem;
  if (!caFile.empty() && SSL_CTX_load_verify_locations(session->ctx, caFile.c_str(), nullptr) != 1) {
    // Empties the queue for the handshake. The unreadable file is reported afterwards as an
    // unverified server, even if the system store accepted the certificate.
    ERR_clear_error();
    caProblem = "the CA file " + caFile + " cannot be read";
  }
  session->ssl = SSL_new(session->ctx);
  if (!session->ssl || SSL_set_fd(session->ssl, fd_) != 1) {
    *why = LastTlsError();
    return false;
  }
  if (StrIsIPNumber(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(session->ssl), host.c_str());
  } else {
    SSL_set_tlsext_host_name(session->ssl, host.c_str());
    SSL_set1_host(session->ssl, host.c_str());
  }
  HoldSigPipe hold;
  for (;;) {
    const int result = SSL_connect(session->ssl);
    if (result == 1) break;
    const int error = SSL_get_error(session->ssl, result);
    if ((error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) ||
        !Await(error == SSL_ERROR_WANT_WRITE)) {
      *why = error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE ? "no answer in time" : LastTlsError();
      return false;
    }
  }
  // OpenSSL reports X509_V_OK also when the server sent no certificate, hence the separate test of
  // peer, which after the free serves as a null check alone.
  const long result = SSL_get_verify_result(session->ssl);
  X509* peer = SSL_get_peer_certificate(session->ssl);
  if (peer != nullptr) X509_free(peer);
  if (!caProblem.empty()) {
    *why = caProblem;
  } else if (peer == nullptr) {
    *why = "no certificate";
  } else if (result != X509_V_OK) {
    *why = X509_verify_cert_error_string(result);
  } else {
    *verified = true;
  }
  // A failed handshake returns before this, so it leaves session_ as it was. Plain bytes left in
  // pending_ are dropped: kept, they would be read as if they had come encrypted.
  session_ = std::move(session);
  pending_.clear();
  return true;
}

bool SmtpTls::Write(const std::string& data) {
  if (fd_ < 0) return false;
  HoldSigPipe hold;
  size_t done = 0;
  while (done < data.size()) {
    // SSL_write takes an int, so large data goes in pieces: 2.5 MiB as 1, 1 and 0.5. After a wait
    // done is unchanged, so the retry passes the same pointer and size, as OpenSSL requires by
    // default.
    const size_t size = std::min<size_t>(data.size() - done, 1 << 20);
    if (session_) {
      const int n = SSL_write(session_->ssl, data.data() + done, static_cast<int>(size));
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      const int error = SSL_get_error(session_->ssl, n);
      if ((error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) || !Await(error == SSL_ERROR_WANT_WRITE)) {
        return false;
      }
    } else {
      const ssize_t n = send(fd_, data.data() + done, size, MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK) || !Await(true)) return false;
    }
  }
  return true;
}

bool SmtpTls::ReadLine(std::string& line, const std::string& terminator) {
  line.clear();
  if (fd_ < 0 || terminator.empty()) return false;
  for (;;) {
    // Searches the whole buffer again, so a terminator split between two reads is found. With "250
    // ok\r\n220" and "\r\n", end is 6, line gets "250 ok" and 8 bytes are removed.
    const size_t end = pending_.find(terminator);
    if (end != std::string::npos) {
      line = pending_.substr(0, end);
      pending_.erase(0, end + terminator.size());
      return true;
    }
    // Tested after the search, so a terminator that is already buffered wins over the cap.
    if (pending_.size() > kMaxLine) return false;
    char chunk[4096];
    if (session_) {
      HoldSigPipe hold;
      const int n = SSL_read(session_->ssl, chunk, sizeof chunk);
      if (n > 0) {
        pending_.append(chunk, static_cast<size_t>(n));
        continue;
      }
      const int error = SSL_get_error(session_->ssl, n);
      // TLS may have to send before it can deliver data, so even a read can wait for writability.
      if ((error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) || !Await(error == SSL_ERROR_WANT_WRITE)) {
        return false;
      }
    } else {
      const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
      if (n > 0) {
        pending_.append(chunk, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK) || !Await(false)) return false;
    }
  }
}

void SmtpTls::Close() {
  if (session_) {
    HoldSigPipe hold;
    SSL_shutdown(session_->ssl);
  }
  session_.reset();
  pending_.clear();
  fd_ = -1;
}
