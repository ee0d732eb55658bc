// Building the lines of the request server's text log (tcpipsrv.log): printf-style
// formatting that never cuts a line short, and the cleaning of texts that come from
// clients (version and system texts, file names) so that a peer cannot forge lines.
#pragma once

#include <string>

// printf into a string of whatever length the text needs.
std::string LogPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The text without control characters (bytes below 32 and 127).
std::string CleanLogText(const std::string& text);
