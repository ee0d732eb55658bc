// The one-way channel from the root child of the elevated modes to the GUI
// process: marker lines on the child's error output and the command files
// "gui.exec" and "gui_<base>.exec" in the program's directory.
//
// Child side: marker lines are written only through RelayLine, straight to
// file descriptor 2. Every other diagnostic message of the process (the
// shell's own traces, Qt's warnings, whatever a plug-in prints through Qt)
// passes the message filter, which strips every marker, so no request data
// or foreign text can ever turn into a marker line.
//
// GUI side: the rules by which the relay thread picks lines for the window
// and accepts command files, as plain functions.
#ifndef QUILLAREND_RELAY_H
#define QUILLAREND_RELAY_H

#include <QtCore/QString>
#include <QtCore/QStringList>

namespace relay {

enum class Marker { Title, Err, SC, Started, Brow, Show };

// One marker line: the marker, then each value in double quotes with every
// marker removed from it, each item followed by a blank. Written in one
// write to the error output when the object goes away.
class RelayLine {
 public:
  explicit RelayLine(Marker marker);
  ~RelayLine();
  RelayLine(const RelayLine&) = delete;
  RelayLine& operator=(const RelayLine&) = delete;
  RelayLine& operator<<(const QString& value);

 private:
  QString line_;
};

// Routes every Qt message of the process through the marker filter (one
// write per message to the error output). Installed once, first thing in main.
void installMessageFilter();

// GUI side: joins what the child wrote to the unfinished line of earlier
// reads and returns the whole lines, trimmed; the unfinished rest stays in
// *partial.
QStringList completeLines(QString* partial, const QString& text);

// Whether a line of the child's output is for the window: it begins with
// "[BROW]" or "[SHOW]", or with "[EXEC]" and holds "[/EXEC]" too.
bool forWindow(const QString& line);

// The time stamp text of a command-file line: from 7 characters after the
// first "[/" to the end; empty when the line has no "[/".
QString stampText(const QString& line);

// Whether the first line of "gui.exec" is handed to the window, given the
// last line handed on from either file and the current time in ms since 1970.
bool acceptExecFile(const QString& line, const QString& remembered, qint64 nowMs);
// The same for the window command file "gui_<base>.exec".
bool acceptShowFile(const QString& line, const QString& remembered, qint64 nowMs);

// Window actions: the address of a "[BROW]" line (its first quoted value; a
// line without quotes: the text after the marker, trimmed) and the window's key
// (its second quoted value, empty when there is none); the command between the
// first "[EXEC]" and the first "[/EXEC]" (empty when the line has not both).
QString browAddress(const QString& line);
QByteArray browKey(const QString& line);

// The message of the first "[ERR] " line in a child's output: the text between
// the quote after the marker and the closing quote that ends its line (the
// message may span lines); empty when the output has none.
QString errorMessage(const QString& output);
QString execCommand(const QString& line);

}  // namespace relay

#endif  // QUILLAREND_RELAY_H
