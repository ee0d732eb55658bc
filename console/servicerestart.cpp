/*
 * Runs a service script with "restart", collects what it prints and then asks the monitor port
 * until an answer comes or the time is up. Restart relies on RunCaptured for the exit status and
 * the output, which Lines splits, and adds a line of its own when the script cannot run or the
 * monitor stays silent. ReasonRows is a separate step that fits such lines into a limited number
 * of rows.
 */
#include "servicerestart.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "monitorquery.h"
#include "strutils.h"

namespace servicerestart {
namespace {

// More than any script or daemon says when it starts; the rest is not read.
constexpr size_t kMaxOutput = 64 * 1024;

// Lines left empty after trimming are dropped, and a last line without a newline still counts.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (!line.empty()) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// text in rows of at most width characters (UTF-8 characters, whole).
std::vector<std::string> Wrap(std::string text, size_t width) {
  std::vector<std::string> rows;
  while (width > 0) {
    const std::string head = Utf8Prefix(text, width);
    if (head.size() == text.size()) break;
    // A blank right after a full row ends it as well as one within it.
    size_t cut = text[head.size()] == ' ' ? head.size() : head.find_last_of(' ');
    size_t next = cut;
    // Without a usable blank the word is cut at the full width; a cut at 0 would give an empty
    // row.
    if (cut == std::string::npos || cut == 0) {
      cut = next = head.size();
    } else {
      next = text.find_first_not_of(' ', cut);
    }
    rows.push_back(text.substr(0, cut));
    text.erase(0, next);
  }
  if (!text.empty() || rows.empty()) rows.push_back(text);
  return rows;
}

}  // namespace

std::vector<std::string> ReasonRows(const std::vector<std::string>& lines, size_t width, size_t maxRows,
                                    size_t* firstLine) {
  std::vector<std::string> rows;
  *firstLine = lines.size();
  // Lines are taken whole from the last one backwards. If three lines wrap to 1, 2 and 2 rows and
  // maxRows is 4, the last two are kept and *firstLine is 1.
  while (*firstLine > 0) {
    std::vector<std::string> wrapped = Wrap(lines[*firstLine - 1], width);
    if (!rows.empty() && rows.size() + wrapped.size() > maxRows) break;
    rows.insert(rows.begin(), wrapped.begin(), wrapped.end());
    --*firstLine;
  }
  // Only the last line can exceed the limit, as it is taken regardless of its length; its first
  // rows are kept.
  if (rows.size() > maxRows) rows.resize(maxRows);
  return rows;
}

int RunCaptured(const std::vector<std::string>& argv, std::vector<std::string>* lines) {
  lines->clear();
  if (argv.empty()) return -1;
  // Without a temporary directory to write in, the program still runs; its words are lost.
  std::unique_ptr<FILE, int (*)(FILE*)> output(std::tmpfile(), &std::fclose);
  if (!output) output.reset(std::fopen("/dev/null", "w"));
  if (!output) return -1;
  const int out = fileno(output.get());
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Output goes to a file, not a pipe, so waiting cannot block on a full pipe or on a daemon that
  // keeps the output open.
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const int in = open("/dev/null", O_RDONLY);
    if (in < 0 || dup2(in, STDIN_FILENO) < 0 || dup2(out, STDOUT_FILENO) < 0 || dup2(out, STDERR_FILENO) < 0)
      _exit(127);
    execv(args[0], args.data());
    // _exit leaves the parent's copied stdio buffers unflushed; Restart reads 127 as "could not be
    // run".
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  std::string text(kMaxOutput, '\0');
  // The child shares this file offset and has moved it, hence the read at explicit offset 0.
  const ssize_t n = pread(out, &text[0], text.size(), 0);
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  *lines = Lines(text);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Death by signal 9 gives 137, as in a shell.
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

Outcome Restart(const std::string& script, uint32_t port, int waitMs) {
  Outcome outcome;
  const int status = RunCaptured({script, "restart"}, &outcome.lines);
  if (status != 0) {
    if (status == -1 || status == 127) outcome.lines.push_back(script + " nao pode ser executado.");
    return outcome;
  }
  // A started daemon is not yet a monitor that answers: it is asked until it does.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  // Asks at least once, even with waitMs 0, and may overrun the deadline by about 1.2 s: one pause
  // plus one request.
  for (;;) {
    if (monitorquery::Answers(port, 1000)) {
      outcome.restarted = true;
      return outcome;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  outcome.lines.push_back("O monitor nao responde na porta TCP " + std::to_string(port) + ".");
  return outcome;
}

}  // namespace servicerestart
