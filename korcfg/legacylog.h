// Reader of the event logs that an older generation of the suite exported:
// an enciphered text (SAFER SK-64, chained mode, key from a fixed passphrase),
// one event per line, turned into 72-byte newlog_struct entries of the current
// event log. The log reader calls it for files with the extension "cry". The
// file is never written; calls share no state.
#pragma once

#include <string>

// Reads and deciphers the file at path. On success *buffer receives a block
// of newlog_struct entries (owned by the caller, freed with
// Close_Korvalent3x_Log) and the result is its size in bytes, a multiple of
// 72; 0 on any failure or when no entry results (*buffer is then unchanged).
int Load_Korvalent3x_Log(const char* path, void** buffer);
// Frees a block of Load_Korvalent3x_Log and sets *buffer to NULL.
void Close_Korvalent3x_Log(void** buffer);

namespace korcfg {

// The fixed passphrase of the legacy files (28 bytes), for the reader and for
// tests that produce such files.
std::string LegacyLogPassphrase();

// Turns the deciphered bytes of a legacy file into entries; "" when they fail
// the plausibility test or their text (up to the first NUL) holds no line.
std::string ParseLegacyLogText(const std::string& text);

}  // namespace korcfg
