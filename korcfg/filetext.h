// Texts of the settings files as their readers take them. The suite writes its files
// in ISO-8859-1, one byte a character; a value that is well-formed UTF-8 was typed in
// an editor that writes UTF-8 and is taken as UTF-8 (Latin1ToUtf8 decides, for every
// reader of these files). The message texts of the agent's settings record are kept
// in ISO-8859-1 there, so a field of N bytes holds N - 1 characters whichever way the
// file spelled them: that is the length every configurator checks a text against.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace korcfg {

// A message text of a file value, in ISO-8859-1; a character that ISO-8859-1 lacks
// becomes its nearest spelling there or '?'.
std::string MessageText(const std::string& value);

// A value of a hand-edited file fitted to a field of max bytes: cut to them, or
// emptied when `whole` (a command line cut short would be another command). Each
// distinct value that does not fit is reported once per process on standard error (and
// kept for TakeNotesInto), naming `where` (the key, its section and file) and counting in
// `unit` (bytes).
std::string FitText(const std::string& value, size_t max, bool whole, const std::string& where,
                    const char* unit);

// A message text of a hand-edited file fitted to a field of max bytes, in ISO-8859-1:
// its length is counted in characters as the file spells them (one a letter, however
// many bytes UTF-8 gives it), and a longer text is cut to max of them and reported as
// FitText reports. A character that ISO-8859-1 spells longer ("--" for a dash) is '?'
// where the field has no room for its longer spelling.
std::string FitMessage(const std::string& value, size_t max, const std::string& where);

// Reports line as FitText reports, once per process for each distinct `what`.
void TellOnce(const std::string& what, const std::string& line);

// Keeps line for TakeNotesInto without writing it on standard error: for what the
// caller reports itself (a failed store, which its result already tells).
void KeepNote(const std::string& line);

// Hands the lines told so far about values that do not fit, and not taken yet, into
// text (NoteQueue::TakeInto: whole lines, oldest first; 1 when it gave any).
int TakeNotesInto(char* text, uint32_t size);

}  // namespace korcfg
