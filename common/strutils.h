// String helpers of the base library: case mapping, trimming, quoting, filling,
// character filtering, tokenizing and recoding between named encodings.
// Used by the INI classes, the configuration library, the drivers and the servers.
//
// Every helper comes as a worker taking a NUL-terminated pointer and a wrapper of
// the same name taking a std::string (read up to its first NUL byte). A null
// pointer counts as no text. Text is handled as 8-bit bytes; only the locale case
// mapping and RecodeStr interpret an encoding. No helper keeps state, so all may
// run on several threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Byte-wise case mapping through toupper/tolower of the current locale.
std::string UpperCase(const char* text);
std::string UpperCase(const std::string& text);
std::string LowerCase(const char* text);
std::string LowerCase(const std::string& text);

// Case mapping of the characters of the current locale's multibyte encoding.
// A text that does not convert in that encoding is returned unchanged.
std::string LocaleChangeCase(const char* text, bool upper);
std::string LocaleUpperCase(const char* text);
std::string LocaleUpperCase(const std::string& text);
std::string LocaleLowerCase(const char* text);
std::string LocaleLowerCase(const std::string& text);

// Remove blanks, tabs, line feeds and carriage returns (and nothing else).
std::string Trim(const char* text);
std::string Trim(const std::string& text);
std::string TrimLeft(const char* text);
std::string TrimLeft(const std::string& text);
std::string TrimRight(const char* text);
std::string TrimRight(const std::string& text);

// Adds the missing double quote at either end; inner quotes are left alone.
std::string QuotedStr(const char* text);
std::string QuotedStr(const std::string& text);
// Drops at most one double and one single quote at each end.
std::string UnQuotedStr(const char* text);
std::string UnQuotedStr(const std::string& text);

// Pads with fill up to length bytes; a longer text is never cut.
std::string FillLeft(const char* text, unsigned length, char fill);
std::string FillLeft(const std::string& text, unsigned length, char fill);
std::string FillRight(const char* text, unsigned length, char fill);
std::string FillRight(const std::string& text, unsigned length, char fill);

// keep false: drops every byte found in set; keep true: keeps only those bytes.
// A null or empty set returns the text unchanged.
std::string RemoveFromStr(const char* text, const char* set, bool keep);
std::string RemoveFromStr(const std::string& text, const std::string& set, bool keep);

// Converts text from one iconv encoding name to another; "" when that fails.
std::string RecodeStr(const char* text, const char* from, const char* to);
std::string RecodeStr(const std::string& text, const std::string& from, const std::string& to);

// Texts that leave the suite for terminals, desktops and mail, whose readers today
// expect UTF-8 where the suite's files hold ISO-8859-1. LocaleIsUtf8: whether the
// environment's locale (LC_ALL, LC_CTYPE, LANG, as the C library takes them) uses
// UTF-8; the process's own locale is neither consulted nor changed, so hosts that never
// call setlocale get the same answer. IsUtf8: whether text is well-formed UTF-8 (plain
// ASCII is). Latin1ToUtf8: a well-formed UTF-8 text as it is (it was recoded already),
// any other taken as ISO-8859-1 and recoded.
bool LocaleIsUtf8();
bool IsUtf8(const std::string& text);
std::string Latin1ToUtf8(const std::string& text);
// The character set of the environment's locale (taken as for LocaleIsUtf8): its codeset,
// or for a locale that is not installed here the part of its name after '.'; "" for the
// C and POSIX locales, which name none.
std::string LocaleCharset();
// A UTF-8 text in charset: a character that charset lacks becomes its nearest spelling
// there ("EUR" for the euro sign) or '?'. "" when charset is unknown.
std::string Utf8ToCharset(const std::string& text, const std::string& charset);
// The first maxChars characters of a UTF-8 text, never part of one.
std::string Utf8Prefix(const std::string& text, size_t maxChars);
// The length of the longest head of text, from byte `from` on, that holds at most
// maxBytes bytes and ends after a whole UTF-8 character (a byte of ISO-8859-1 text above
// 0x7F may be taken for part of one); 0 when the first character alone is longer.
size_t Utf8HeadBytes(const std::string& text, size_t maxBytes, size_t from = 0);

// Splits text at the separators into out (cleared first). The separators are
// tried in list order; consecutive separators give empty tokens, a trailing one
// gives no empty token. max > 0 makes out hold exactly max tokens (text beyond
// is dropped, missing tokens are empty); a null text leaves out empty.
void Tokenize(std::vector<std::string>& out, const char* text,
              const std::vector<std::string>& separators, uint32_t max = 0);
void Tokenize(std::vector<std::string>& out, const char* text, const char* separator,
              uint32_t max = 0);
void Tokenize(std::vector<std::string>& out, const char* text, char separator, uint32_t max = 0);

// As Tokenize, but the text and every remainder after a cut are trimmed first,
// so runs of blanks between words act as one blank separator.
void TrimTokenize(std::vector<std::string>& out, const char* text,
                  const std::vector<std::string>& separators, uint32_t max = 0);
void TrimTokenize(std::vector<std::string>& out, const char* text, const char* separator,
                  uint32_t max = 0);
void TrimTokenize(std::vector<std::string>& out, const char* text, char separator,
                  uint32_t max = 0);
