/*
 * Runs a program through fork and execv, feeds its input, collects its output and tells how it
 * ended. start sets the process id and both descriptors that the other methods work on. hasEnded
 * alone reaps that process, and the waits and exitStatus learn of the end through it. The mutex
 * keeps a signal from falling between the reaped check and a reap on another thread. runQuietly
 * stands apart: it blocks until its program ends and keeps no state.
 */
#include "childprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace {

// How often a wait looks whether the program has ended while its output pipe
// stays quiet (a grandchild may hold the pipe open after the end).
constexpr int kEndCheckMs = 100;

// An exit code passes through as it is; a kill by SIGTERM (15) gives 128 + 15 = 143.
int statusOf(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw); }

// The pointers lead into argv's own strings, so argv must outlive the result unchanged.
std::vector<char*> rawArgs(std::vector<std::string>& argv) {
  std::vector<char*> raw;
  for (std::string& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  return raw;
}

}  // namespace

ChildProcess::~ChildProcess() {
  closeInput();
  if (output_ >= 0) ::close(output_);
}

bool ChildProcess::start(const std::vector<std::string>& argv) {
  if (argv.empty() || pid_ > 0) return false;
  // The input is a socket so that a write to a program that has gone away
  // fails with EPIPE instead of raising SIGPIPE in the GUI process.
  int in[2];
  int out[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) return false;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return false;
  }
  // Built before the fork, because the child of a threaded process should not allocate memory
  // ahead of execv.
  std::vector<std::string> args = argv;
  std::vector<char*> raw = rawArgs(args);

  const pid_t pid = ::fork();
  // The copies dup2 makes stay open across execv, while the close-on-exec originals go away.
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    ::execv(raw[0], raw.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  if (pid < 0) {
    ::close(in[1]);
    ::close(out[0]);
    return false;
  }
  ::fcntl(out[0], F_SETFL, ::fcntl(out[0], F_GETFL) | O_NONBLOCK);
  std::lock_guard<std::mutex> lock(mutex_);
  pid_ = pid;
  input_ = in[1];
  output_ = out[0];
  return true;
}

bool ChildProcess::writeInput(const QByteArray& bytes) {
  if (input_ < 0) return false;
  qsizetype sent = 0;
  // send may take only part of the bytes, so the loop goes on behind those already sent.
  while (sent < bytes.size()) {
    const ssize_t n = ::send(input_, bytes.constData() + sent, static_cast<size_t>(bytes.size() - sent),
                             MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += n;
  }
  return true;
}

void ChildProcess::closeInput() {
  if (input_ < 0) return;
  ::shutdown(input_, SHUT_WR);
  ::close(input_);
  input_ = -1;
}

bool ChildProcess::hasEnded() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A program never started counts as ended, so no wait runs to its timeout for it.
  if (pid_ <= 0) return true;
  if (reaped_) return true;
  int raw = 0;
  if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
    reaped_ = true;
    status_ = statusOf(raw);
  }
  return reaped_;
}

int ChildProcess::exitStatus() {
  hasEnded();
  // Locked only after hasEnded has released the mutex, which is not recursive.
  std::lock_guard<std::mutex> lock(mutex_);
  return reaped_ ? status_ : -1;
}

void ChildProcess::signal(int sig) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Once reaped the id may belong to another process.
  if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

bool ChildProcess::waitForOutputOrEnd(int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (hasEnded()) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{output_, POLLIN, 0};
    // On a quiet pipe a 1000 ms wait wakes about every 100 ms to check for the end; without a
    // descriptor poll just sleeps.
    const int ready = ::poll(&p, output_ >= 0 ? 1 : 0, static_cast<int>(std::min<long long>(left, kEndCheckMs)));
    // Waiting output gives false while the program runs, just as a timeout does, so the caller
    // reads in both cases.
    if (ready > 0 && (p.revents & POLLIN) && hasUnreadOutput()) return hasEnded();
    if (ready > 0 && (p.revents & (POLLHUP | POLLERR)) && !(p.revents & POLLIN)) {
      // The write side is gone: the end follows at once; do not spin on the hang-up.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

bool ChildProcess::waitForEnd(int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!hasEnded()) {
    // Tested after hasEnded, so even a timeout of 0 checks once.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool ChildProcess::hasUnreadOutput() {
  int waiting = 0;
  return output_ >= 0 && ::ioctl(output_, FIONREAD, &waiting) == 0 && waiting > 0;
}

QByteArray ChildProcess::readAvailable() {
  QByteArray bytes;
  if (output_ < 0) return bytes;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(output_, chunk, sizeof chunk);
    // The pipe is non-blocking: once drained, read gives -1 rather than waiting, and 0 means the
    // write side is closed.
    if (n <= 0) break;
    bytes.append(chunk, static_cast<int>(n));
  }
  return bytes;
}

int runQuietly(const std::vector<std::string>& argv) {
  if (argv.empty()) return -1;
  std::vector<std::string> args = argv;
  std::vector<char*> raw = rawArgs(args);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    ::execv(raw[0], raw.data());
    ::_exit(127);
  }
  if (pid < 0) return -1;
  int raw_status = 0;
  // A signal handler can interrupt the wait before the program ends; only that case is retried.
  while (::waitpid(pid, &raw_status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return statusOf(raw_status);
}
