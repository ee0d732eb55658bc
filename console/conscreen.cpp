#include "conscreen.h"

#include <curses.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace conscreen {
namespace {

bool started = false;
bool nonBlockingReads = false;

std::string CutToScreen(int col, const std::string& text) {
  const int room = std::max(0, kScreenColumns - col);
  return static_cast<int>(text.size()) > room ? text.substr(0, static_cast<size_t>(room)) : text;
}

}  // namespace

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
  mvaddstr(row, col, CutToScreen(col, text).c_str());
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

std::string ReadAnswer(int row, int col, int maxChars) {
  std::vector<char> buf(static_cast<size_t>(maxChars) + 1, '\0');
  std::string answer;
  curs_set(1);
  echo();
  nodelay(stdscr, FALSE);
  // A resized terminal ends getnstr as if the answer were given (KEY_RESIZE), or
  // as failed when the signal interrupted the read: the answer goes on. Bounded, so
  // a terminal that keeps failing ends the answer.
  for (int interrupted = 0;;) {
    // getnstr stops taking characters at maxChars: nothing beyond the field is read.
    const int room = maxChars - static_cast<int>(answer.size());
    move(row, col + static_cast<int>(answer.size()));
    refresh();
    buf[0] = '\0';
    errno = 0;
    const int result = getnstr(buf.data(), room);
    const bool resized = result == KEY_RESIZE || (result == ERR && errno == EINTR);
    if (result == ERR && !resized) {
      answer.clear();
      break;
    }
    answer += buf.data();
    if (!resized || ++interrupted > 100) break;
  }
  noecho();
  curs_set(0);
  nodelay(stdscr, nonBlockingReads ? TRUE : FALSE);
  return answer;
}

void WaitKey() {
  nodelay(stdscr, FALSE);
  refresh();
  // A resized terminal or an interrupted read is no key (bounded: a terminal
  // that is gone ends the wait).
  for (int interrupted = 0; interrupted <= 100; ++interrupted) {
    const int key = getch();
    if (key != KEY_RESIZE && key != ERR) break;
  }
  nodelay(stdscr, nonBlockingReads ? TRUE : FALSE);
}

int ReadKey(int ms) {
  timeout(ms);
  const int key = getch();
  nodelay(stdscr, nonBlockingReads ? TRUE : FALSE);
  return key;
}

}  // namespace conscreen
