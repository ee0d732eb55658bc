// Texts of the settings files as their readers take them. The suite writes its files
// in ISO-8859-1, one byte a character; a value that is well-formed UTF-8 was typed in
// an editor that writes UTF-8 and is taken as UTF-8 (Latin1ToUtf8 decides, for every
// reader of these files). The message texts of the agent's settings record are kept
// in ISO-8859-1 there, so a field of N bytes holds N - 1 characters whichever way the
// file spelled them: that is the length every configurator checks a text against.
#pragma once

#include <cstddef>
#include <string>

namespace korcfg {

// A message text of a file value, in ISO-8859-1; a character that ISO-8859-1 lacks
// becomes its nearest spelling there or '?'.
std::string MessageText(const std::string& value);

// A value of a hand-edited file fitted to a field of max bytes: cut to them, or
// emptied when `whole` (a command line cut short would be another command). Each
// distinct value that does not fit is reported once per process on standard error,
// naming `where` (the key, its section and file) and counting in `unit` (characters
// for a message text, which has one byte a character, else bytes).
std::string FitText(const std::string& value, size_t max, bool whole, const std::string& where,
                    const char* unit);

}  // namespace korcfg
