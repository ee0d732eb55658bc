#include "conscreen.h"

#include <curses.h>
#include <langinfo.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "strutils.h"

namespace conscreen {
namespace {

// A terminal that fails every read for this many tries in a row (each after a
// pause of kFailedReadPauseMs, some 5 s in all) is given up.
constexpr int kFailedReadsBeforeGivingUp = 50;
constexpr int kFailedReadPauseMs = 100;

bool started = false;
bool nonBlockingReads = false;

// The ASCII spelling of the ISO-8859-1 characters from 0xA0 on ('?' where there is none).
const char* AsciiOfLatin1(unsigned code) {
  static const char* const kFromC0[64] = {
      "A", "A", "A", "A", "A", "A", "AE", "C", "E", "E", "E", "E", "I", "I", "I", "I",
      "D", "N", "O", "O", "O", "O", "O", "x", "O", "U", "U", "U", "U", "Y", "TH", "ss",
      "a", "a", "a", "a", "a", "a", "ae", "c", "e", "e", "e", "e", "i", "i", "i", "i",
      "d", "n", "o", "o", "o", "o", "o", "/", "o", "u", "u", "u", "u", "y", "th", "y"};
  if (code >= 0xC0 && code <= 0xFF) return kFromC0[code - 0xC0];
  switch (code) {
    case 0xA0: return " ";
    case 0xAA: return "a";
    case 0xB0: return "o";
    case 0xBA: return "o";
    default: return "?";
  }
}

// Counted in characters, a UTF-8 one whole: a terminal shows each in one column.
std::string CutToScreen(int col, const std::string& text) {
  return Utf8Prefix(text, static_cast<size_t>(std::max(0, kScreenColumns - col)));
}

}  // namespace

std::string ForLocale(const std::string& text) {
  const char* codeset = nl_langinfo(CODESET);
  const bool ascii = codeset != nullptr && std::strcmp(codeset, "ANSI_X3.4-1968") == 0;
  const bool plain = std::none_of(text.begin(), text.end(), [](char ch) { return (ch & 0x80) != 0; });
  if (!ascii || plain) return text;
  std::string out;
  const bool utf8 = IsUtf8(text);
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      out += static_cast<char>(byte);
      continue;
    }
    unsigned code = byte;
    if (utf8) {
      // Well-formed: a lead byte and its continuation bytes make one character.
      const size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
      code = byte & (length == 2 ? 0x1F : length == 3 ? 0x0F : 0x07);
      for (size_t k = 1; k < length && i + 1 < text.size(); ++k) code = (code << 6) | (text[++i] & 0x3F);
    }
    out += code <= 0xFF ? AsciiOfLatin1(code) : "?";
  }
  return out;
}

void Start(bool nonBlocking) {
  initscr();
  cbreak();
  noecho();
  keypad(stdscr, TRUE);
  curs_set(0);
  // ESC is a key of its own here; wait only briefly for the rest of a sequence.
  set_escdelay(100);
  nonBlockingReads = nonBlocking;
  nodelay(stdscr, nonBlocking ? TRUE : FALSE);
  started = true;
}

void End() {
  if (!started) return;
  clear();
  refresh();
  endwin();
  started = false;
}

bool Started() { return started; }

void Put(int row, int col, const std::string& text) {
  mvaddstr(row, col, CutToScreen(col, ForLocale(text)).c_str());
}

void PutField(int row, int col, int width, const std::string& text) {
  std::string padded = text;
  if (static_cast<int>(padded.size()) < width) padded.append(static_cast<size_t>(width) - padded.size(), ' ');
  Put(row, col, padded);
}

void PutLine(int row, int col, const std::string& text) {
  Put(row, col, text);
  clrtoeol();
}

void StarLine(int row) { Put(row, 1, std::string(79, '*')); }

void ClearRow(int row) {
  move(row, 1);
  clrtoeol();
}

bool TerminalGone() {
  // A hung-up or closed terminal reports it at once; a read that failed for any
  // other reason (a signal, a resize) leaves the terminal as it was.
  pollfd pfd{STDIN_FILENO, POLLIN, 0};
  if (poll(&pfd, 1, 0) < 0) return errno != EINTR;
  return (pfd.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

namespace {

// After a failed read: whether to read again. Waits a little (for a key, not a
// timer) so that a failing terminal is not asked in a busy loop; gives up once
// the terminal is gone or has failed every read for some seconds.
bool ReadAgainAfterFailure(int* failures) {
  if (TerminalGone() || ++*failures > kFailedReadsBeforeGivingUp) return false;
  pollfd pfd{STDIN_FILENO, POLLIN, 0};
  poll(&pfd, 1, kFailedReadPauseMs);
  return true;
}

// Calls read (a curses read: a key, KEY_RESIZE or ERR) until it gives something
// other than a resize or a failure; false when the terminal is gone (or keeps
// failing, or keeps resizing) first.
template <class Read>
bool ReadThroughFailures(Read read) {
  for (int failures = 0, resizes = 0;;) {
    const int result = read();
    if (result == KEY_RESIZE) {
      // Bounded: a terminal that never stops resizing is a failing one.
      if (++resizes > kFailedReadsBeforeGivingUp) return false;
    } else if (result != ERR) {
      return true;
    } else if (!ReadAgainAfterFailure(&failures)) {
      return false;
    }
  }
}

}  // namespace

std::optional<std::string> ReadAnswer(int row, int col, int maxChars) {
  // One character beyond the field tells an answer longer than it.
  const int limit = maxChars + 1;
  std::vector<char> buf(static_cast<size_t>(limit) + 1, '\0');
  std::string answer;
  curs_set(1);
  echo();
  nodelay(stdscr, FALSE);
  // A resized terminal ends getnstr as if the answer were given (KEY_RESIZE); a
  // signal or a terminal error ends it as failed (ERR, whatever errno then says).
  // Neither is the answer: what was typed stays and the answer goes on, until Enter,
  // or until the terminal is gone, when there is no answer at all.
  const bool read = ReadThroughFailures([&] {
    // getnstr stops taking characters at the limit: nothing beyond it is read.
    const int room = limit - static_cast<int>(answer.size());
    move(row, col + static_cast<int>(answer.size()));
    refresh();
    buf[0] = '\0';
    const int result = getnstr(buf.data(), room);
    answer += buf.data();
    return result;
  });
  noecho();
  curs_set(0);
  nodelay(stdscr, nonBlockingReads ? TRUE : FALSE);
  if (!read) return std::nullopt;
  return answer;
}

bool WaitKey() {
  nodelay(stdscr, FALSE);
  refresh();
  // A resized terminal or a failed read is no key.
  const bool pressed = ReadThroughFailures([] { return getch(); });
  nodelay(stdscr, nonBlockingReads ? TRUE : FALSE);
  return pressed;
}

int ReadKey(int ms) {
  timeout(ms);
  const int key = getch();
  nodelay(stdscr, nonBlockingReads ? TRUE : FALSE);
  if (key == ERR && TerminalGone()) return kTerminalGone;
  return key;
}

}  // namespace conscreen
