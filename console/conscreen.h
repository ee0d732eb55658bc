// The ncurses layer shared by the text-mode monitor and the text-mode
// configurator: an 80-column screen addressed by row and column from 0, star
// lines, fields padded to a width, and bounded answers typed on a line.
#pragma once

#include <optional>
#include <string>

namespace conscreen {

// The width every screen is laid out for.
constexpr int kScreenColumns = 80;

// Starts ncurses: cursor hidden, no echo, keypad mode, cbreak; key reads block
// unless nonBlocking.
void Start(bool nonBlocking);
// Clears and refreshes the screen, then ends ncurses (safe when not started).
void End();
bool Started();

// The text as a terminal of this process's locale shows it: under a locale of plain ASCII
// (the C and POSIX locales) every letter beyond ASCII, of a UTF-8 text or of an
// ISO-8859-1 one, is spelt without its accent ("Configuracao"), other characters '?';
// under any other locale the text as it is. Call after setlocale.
std::string ForLocale(const std::string& text);

// Writes text at (row, col), cut at the right edge of the 80-column layout so
// that a long text never wraps into the rows below.
void Put(int row, int col, const std::string& text);
// Put of text padded on the right with blanks to width.
void PutField(int row, int col, int width, const std::string& text);
// Put, then blanks up to the end of the row.
void PutLine(int row, int col, const std::string& text);
// 79 "*" at column 1.
void StarLine(int row);
// Blanks from column 1 to the end of the row.
void ClearRow(int row);

// What ReadKey gives when the terminal is gone (hung up or closed).
constexpr int kTerminalGone = -2;

// Whether standard input, the terminal, is gone: hung up or closed.
bool TerminalGone();

// Shows the cursor and echoes while the user types an answer of maxChars characters
// at (row, col), ended by Enter; then hides the cursor again. One character more is
// taken (and the rest ignored), so that an answer longer than its field comes back
// longer than maxChars and the caller can refuse it: cut to the field, "437500"
// would be another valid answer, 43750. A resize of the
// terminal or a read that fails (a signal, a terminal error) ends nothing: what was
// typed stays and the answer goes on. No answer (nullopt) when the terminal is gone
// or fails every read for some seconds: a failed read is never an answer. Key
// reads are blocking meanwhile and restored to the non-blocking mode when Start set it.
std::optional<std::string> ReadAnswer(int row, int col, int maxChars);
// Waits for any key (blocking); a resize of the terminal or a failed read is none.
// False when the terminal is gone (or fails every read for some seconds) before a key.
bool WaitKey();
// Waits up to ms for a key (a blocking wait on the terminal, no polling loop);
// the key, ERR when none came in time, kTerminalGone when the terminal is gone.
int ReadKey(int ms);

}  // namespace conscreen
