/*
 * Builds new strings from byte text: case mapping, trimming, quoting, padding, filtering,
 * splitting and recoding through iconv. Tokenize and TrimTokenize end in Split, which differs for
 * the two only in a trim flag and uses Trim for the whole text. LocaleCharset feeds LocaleIsUtf8,
 * while IsUtf8 decides for Latin1ToUtf8 whether RecodeStr runs at all. The case helpers follow the
 * process's current locale, so their results depend on an earlier setlocale; LocaleCharset reads
 * the environment instead. Failures raise no error code: the case mapping hands back its input,
 * the recoders an empty string.
 */
#include "strutils.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>

namespace {

bool IsTrimByte(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

std::string MapBytes(const char* text, int (*map)(int)) {
  if (!text) return {};
  std::string result(text);
  // Through unsigned char: a negative argument other than EOF is undefined for
  // the <cctype> functions; glibc maps both ranges alike, so nothing observable changes.
  for (char& c : result) c = static_cast<char>(map(static_cast<unsigned char>(c)));
  return result;
}

// The size test comes before the subtraction, which is unsigned and would wrap for a text longer
// than length. "7" filled on the left with '0' to length 3 gets a pad of two and becomes "007".
std::string Fill(const char* text, unsigned length, char fill, bool left) {
  if (!text) return {};
  std::string result(text);
  if (result.size() < length) {
    std::string pad(length - result.size(), fill);
    result = left ? pad + result : result + pad;
  }
  return result;
}

// The shared splitter behind Tokenize and TrimTokenize. It walks an offset
// instead of cutting the text and remembers where each separator next occurs,
// so a long text with many tokens is split in linear time.
void Split(std::vector<std::string>& out, const char* text,
           const std::vector<std::string>& separators, uint32_t max, bool trim) {
  // Clearing comes first, so a null text leaves out empty even when max asks for tokens. It also
  // means text must not point into a string held by out: that string is gone before text is read.
  out.clear();
  if (!text) return;
  const std::string whole = trim ? Trim(text) : std::string(text);
  const size_t npos = std::string::npos;
  // For each separator, the offset of its next occurrence, 0 until it is first searched. absent
  // marks those not found again, so that the rest of the text is not scanned for them at every
  // token.
  std::vector<size_t> next(separators.size(), 0);
  std::vector<bool> absent(separators.size(), false);
  size_t pos = 0;
  while (pos < whole.size()) {
    size_t at = npos;
    size_t sepLen = 0;
    // The first separator in the list that still occurs anywhere ahead wins, not the nearest one.
    // With ";" before ",", the text "a,b;c" is cut at ';' into "a,b" and "c"; the comma is only
    // tried once no ';' is left, and by then it lies behind pos.
    for (size_t i = 0; i < separators.size(); ++i) {
      // An empty separator would be found at pos itself and never advance the loop; it is passed
      // over, so a list of nothing else gives the whole text as one token.
      if (separators[i].empty() || absent[i]) continue;
      // An offset at or after pos is still the next occurrence and is reused. One behind pos was
      // consumed or skipped by another separator's cut and has to be searched again.
      if (next[i] < pos || next[i] == 0) next[i] = whole.find(separators[i], pos);
      if (next[i] == npos) {
        absent[i] = true;
        continue;
      }
      at = next[i];
      sepLen = separators[i].size();
      break;
    }
    // Tested before the token is stored, so the last token is cut at its separator like the others
    // and does not collect the remaining text: "a;b;c" with max 2 gives "a" and "b".
    if (max > 0 && out.size() >= max) break;
    if (at == npos) {
      out.push_back(whole.substr(pos));
      break;
    }
    out.push_back(whole.substr(pos, at - pos));
    pos = at + sepLen;
    // The end of the text is trimmed already; only the new start needs it.
    if (trim)
      while (pos < whole.size() && IsTrimByte(whole[pos])) ++pos;
  }
  while (max > 0 && out.size() < max) out.emplace_back();
}

void SplitAt(std::vector<std::string>& out, const char* text, const char* separator,
             uint32_t max, bool trim) {
  // Building a std::string from a null pointer is undefined, so this case ends here, with no
  // tokens even when max is set.
  if (!separator) {
    out.clear();
    return;
  }
  Split(out, text, {std::string(separator)}, max, trim);
}

}  // namespace

std::string UpperCase(const char* text) { return MapBytes(text, ::toupper); }
std::string UpperCase(const std::string& text) { return UpperCase(text.c_str()); }
std::string LowerCase(const char* text) { return MapBytes(text, ::tolower); }
std::string LowerCase(const std::string& text) { return LowerCase(text.c_str()); }

std::string LocaleChangeCase(const char* text, bool upper) {
  if (!text || !*text) return {};
  // Plain ASCII without a letter of the other case maps onto itself in every locale
  // (settings names, the usual case): no conversion, nothing allocated for short ones.
  const char* p = text;
  // First letter of the case to be changed; the scan below stops at a letter from there to 25
  // further, or at any byte above 0x7F.
  const char from = upper ? 'a' : 'A';
  while (*p && static_cast<unsigned char>(*p) < 0x80 && !(*p >= from && *p <= from + 25)) ++p;
  if (!*p) return std::string(text, static_cast<size_t>(p - text));
  const std::string input(text);
  const size_t length = input.size();

  // A character takes at least one byte, so length + 1 wide characters hold any result and its
  // terminator.
  std::vector<wchar_t> wide(length + 1, L'\0');
  std::mbstate_t state{};
  const char* src = text;
  if (std::mbsrtowcs(wide.data(), &src, length + 1, &state) == static_cast<size_t>(-1))
    return input;
  for (wchar_t& w : wide) {
    if (w == L'\0') break;
    w = static_cast<wchar_t>(upper ? std::towupper(static_cast<wint_t>(w))
                                   : std::towlower(static_cast<wint_t>(w)));
  }

  // A few letters grow in UTF-8 when their case changes; size the output for the
  // mapped text so that it is returned whole instead of being refused.
  const wchar_t* wsrc = wide.data();
  state = std::mbstate_t{};
  // With a null target wcsrtombs only counts the bytes, without the terminator; hence needed + 1
  // for the buffer and the resize afterwards, which drops the terminator again.
  const size_t needed = std::wcsrtombs(nullptr, &wsrc, 0, &state);
  if (needed == static_cast<size_t>(-1)) return input;
  std::string output(needed + 1, '\0');
  wsrc = wide.data();
  state = std::mbstate_t{};
  if (std::wcsrtombs(&output[0], &wsrc, output.size(), &state) == static_cast<size_t>(-1))
    return input;
  output.resize(needed);
  return output;
}

std::string LocaleUpperCase(const char* text) { return LocaleChangeCase(text, true); }
std::string LocaleUpperCase(const std::string& text) { return LocaleChangeCase(text.c_str(), true); }
std::string LocaleLowerCase(const char* text) { return LocaleChangeCase(text, false); }
std::string LocaleLowerCase(const std::string& text) { return LocaleChangeCase(text.c_str(), false); }

std::string TrimLeft(const char* text) {
  if (!text) return {};
  while (*text && IsTrimByte(*text)) ++text;
  return text;
}
std::string TrimLeft(const std::string& text) { return TrimLeft(text.c_str()); }

std::string TrimRight(const char* text) {
  if (!text) return {};
  size_t end = std::strlen(text);
  while (end > 0 && IsTrimByte(text[end - 1])) --end;
  return std::string(text, end);
}
std::string TrimRight(const std::string& text) { return TrimRight(text.c_str()); }

std::string Trim(const char* text) {
  if (!text) return {};
  while (*text && IsTrimByte(*text)) ++text;
  return TrimRight(text);
}
std::string Trim(const std::string& text) { return Trim(text.c_str()); }

// Empty text stays empty and does not become a pair of quotes. The two ends are tested separately,
// so a text quoted only in front gets just the closing quote.
std::string QuotedStr(const char* text) {
  if (!text || !*text) return {};
  std::string result(text);
  if (result.front() != '"') result.insert(result.begin(), '"');
  if (result.back() != '"') result.push_back('"');
  // A text of one quote passes both tests above, as its only byte is first and last at once. It is
  // taken as content and wrapped, giving three quotes.
  if (result == "\"") result = "\"\"\"";
  return result;
}
std::string QuotedStr(const std::string& text) { return QuotedStr(text.c_str()); }

std::string UnQuotedStr(const char* text) {
  if (!text) return {};
  std::string result(text);
  // Double quotes go first, then single ones, once each. "'x'" inside double quotes therefore
  // loses both pairs, while "x" inside single quotes keeps its double ones. The second empty test
  // matters for a lone quote, which the first erase has already used up.
  for (char quote : {'"', '\''}) {
    if (!result.empty() && result.front() == quote) result.erase(0, 1);
    if (!result.empty() && result.back() == quote) result.pop_back();
  }
  return result;
}
std::string UnQuotedStr(const std::string& text) { return UnQuotedStr(text.c_str()); }

std::string FillLeft(const char* text, unsigned length, char fill) {
  return Fill(text, length, fill, true);
}
std::string FillLeft(const std::string& text, unsigned length, char fill) {
  return Fill(text.c_str(), length, fill, true);
}
std::string FillRight(const char* text, unsigned length, char fill) {
  return Fill(text, length, fill, false);
}
std::string FillRight(const std::string& text, unsigned length, char fill) {
  return Fill(text.c_str(), length, fill, false);
}

std::string RemoveFromStr(const char* text, const char* set, bool keep) {
  if (!text) return {};
  if (!set || !*set) return text;
  // One flag per byte value, so each byte of text costs one lookup however long set is. From "a-b"
  // with set "-", keep false leaves "ab" and keep true leaves "-".
  bool member[256] = {};
  for (const char* p = set; *p; ++p) member[static_cast<unsigned char>(*p)] = true;
  std::string result;
  for (const char* p = text; *p; ++p)
    if (member[static_cast<unsigned char>(*p)] == keep) result.push_back(*p);
  return result;
}
std::string RemoveFromStr(const std::string& text, const std::string& set, bool keep) {
  return RemoveFromStr(text.c_str(), set.c_str(), keep);
}

std::string RecodeStr(const char* text, const char* from, const char* to) {
  if (!text || !from || !to || !*text) return {};
  const size_t length = std::strlen(text);
  // iconv_open takes the target encoding first, the reverse of this function's parameters.
  iconv_t converter = iconv_open(to, from);
  if (converter == reinterpret_cast<iconv_t>(-1)) return {};

  // The terminator goes through the converter too; the output room of twice the
  // input fits Latin-1 to UTF-8 exactly, which is what the system recodes.
  std::string input(text, length + 1);
  std::string output(2 * length + 1, '\0');
  char* in = &input[0];
  size_t inLeft = input.size();
  char* out = &output[0];
  size_t outLeft = output.size();
  const size_t done = iconv(converter, &in, &inLeft, &out, &outLeft);
  iconv_close(converter);
  // An unconvertible byte, a sequence cut short and a result too big for the output room all end
  // here; no partly converted text is returned.
  if (done == static_cast<size_t>(-1)) return {};
  return std::string(output.c_str());
}
std::string RecodeStr(const std::string& text, const std::string& from, const std::string& to) {
  return RecodeStr(text.c_str(), from.c_str(), to.c_str());
}

std::string LocaleCharset() {
  std::string charset;
  locale_t locale = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr));
  if (locale != static_cast<locale_t>(nullptr)) {
    const char* codeset = nl_langinfo_l(CODESET, locale);
    // Copied before freelocale, since the name may belong to the locale object.
    if (codeset != nullptr) charset = codeset;
    freelocale(locale);
    // The C and POSIX locales give plain ASCII: a setting of nobody's choice.
    return charset == "ANSI_X3.4-1968" ? std::string() : charset;
  }
  // A locale that is named but not installed here: its name tells the encoding.
  for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    // The variables stand in the order in which they override each other, and an empty one counts
    // as unset. The first one set decides alone: if its value has no '.', the answer is empty and
    // later variables are not asked.
    const char* value = std::getenv(variable);
    if (value == nullptr || *value == '\0') continue;
    const std::string name = value;
    const size_t dot = name.find('.');
    if (dot == std::string::npos) return std::string();
    // The part between '.' and an optional '@' modifier: in "de_DE.ISO-8859-15@euro" the dot is at
    // 5 and the '@' at 17, so 11 characters are taken, "ISO-8859-15".
    return name.substr(dot + 1, name.find('@', dot) == std::string::npos ? std::string::npos
                                                                         : name.find('@', dot) - dot - 1);
  }
  return charset;
}

bool LocaleIsUtf8() {
  const std::string upper = UpperCase(LocaleCharset());
  // Both spellings are needed because LocaleCharset may return part of a locale's name, as in
  // "en_US.utf8", and not only the C library's codeset.
  return upper == "UTF-8" || upper == "UTF8";
}

std::string Utf8ToCharset(const std::string& text, const std::string& charset) {
  iconv_t converter = iconv_open((charset + "//TRANSLIT").c_str(), "UTF-8");
  if (converter == reinterpret_cast<iconv_t>(-1)) return {};
  std::string result;
  std::string input = text;
  char* in = input.empty() ? nullptr : &input[0];
  size_t inLeft = input.size();
  char buffer[256];
  while (inLeft > 0) {
    char* out = buffer;
    size_t outLeft = sizeof buffer;
    const size_t done = iconv(converter, &in, &inLeft, &out, &outLeft);
    // iconv keeps what it converted before it stopped, so the buffer is saved whatever the
    // outcome. E2BIG only means that the buffer was full, and the next round goes on with it
    // emptied.
    result.append(buffer, sizeof buffer - outLeft);
    if (done != static_cast<size_t>(-1) || errno == E2BIG) continue;
    if (errno != EILSEQ) break;  // a sequence cut at the end: nothing follows it
    // A character with no spelling there: one '?' for it, and on after it.
    result += '?';
    // At least one byte is skipped, so the loop advances even on a stray continuation byte; the
    // continuation bytes after it (10xxxxxx) go too, which keeps one character from giving several
    // '?'.
    do {
      ++in;
      --inLeft;
    } while (inLeft > 0 && (static_cast<unsigned char>(*in) & 0xC0) == 0x80);
  }
  // A character set with shift states ends in its initial state.
  char* out = buffer;
  size_t outLeft = sizeof buffer;
  if (iconv(converter, nullptr, nullptr, &out, &outLeft) != static_cast<size_t>(-1))
    result.append(buffer, sizeof buffer - outLeft);
  iconv_close(converter);
  return result;
}

std::string Utf8Prefix(const std::string& text, size_t maxChars) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Continuation bytes are not counted, so the cut falls on the first byte of character maxChars
    // + 1. For "aéb" and 2 that is byte 3, and "aé" is returned whole.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars++ == maxChars) return text.substr(0, i);
  }
  return text;
}

size_t Utf8HeadBytes(const std::string& text, size_t maxBytes, size_t from) {
  if (from >= text.size()) return 0;
  // Limiting maxBytes to what is left keeps the sum from overflowing. The end then moves back
  // while it would split a character: "aé" with 2 bytes gives 1. A caller advancing by the result
  // must handle 0, which would leave it in place.
  size_t end = from + std::min(maxBytes, text.size() - from);
  while (end > from && end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return end - from;
}

bool IsUtf8(const std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    size_t more = 0;
    uint32_t code = 0;
    if (lead < 0x80) {
      ++i;
      // The lead ranges leave out 0xC0 and 0xC1, which could only start overlong forms, and 0xF5
      // upwards, which would pass 0x10FFFF.
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      more = 1;
      code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      more = 2;
      code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      more = 3;
      code = lead & 0x07;
    } else {
      return false;
    }
    // The last byte of the sequence must lie inside the text; one cut off at the end makes the
    // whole text invalid.
    if (i + more >= text.size()) return false;
    for (size_t k = 1; k <= more; ++k) {
      const unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // Overlong forms, UTF-16 surrogates and code points beyond Unicode are not UTF-8.
    const uint32_t least[] = {0, 0x80, 0x800, 0x10000};
    // least is indexed by the number of continuation bytes. E0 80 AF decodes to 0x2F, below the
    // 0x800 that a three-byte form must reach, and is rejected.
    if (code < least[more] || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return false;
    i += more + 1;
  }
  return true;
}

// The test comes first so that text already in UTF-8 is not recoded twice. A lone E9 fails it and
// becomes C3 A9; ISO-8859-1 bytes that happen to form valid UTF-8 are left as they are.
std::string Latin1ToUtf8(const std::string& text) {
  return IsUtf8(text) ? text : RecodeStr(text, "ISO_8859-1", "UTF-8");
}

void Tokenize(std::vector<std::string>& out, const char* text,
              const std::vector<std::string>& separators, uint32_t max) {
  Split(out, text, separators, max, false);
}
void Tokenize(std::vector<std::string>& out, const char* text, const char* separator,
              uint32_t max) {
  SplitAt(out, text, separator, max, false);
}
void Tokenize(std::vector<std::string>& out, const char* text, char separator, uint32_t max) {
  Split(out, text, {std::string(1, separator)}, max, false);
}

// Blanks are removed after a cut but not before one: "a ; b" split at ';' gives "a " with its
// blank, and "b".
void TrimTokenize(std::vector<std::string>& out, const char* text,
                  const std::vector<std::string>& separators, uint32_t max) {
  Split(out, text, separators, max, true);
}
void TrimTokenize(std::vector<std::string>& out, const char* text, const char* separator,
                  uint32_t max) {
  SplitAt(out, text, separator, max, true);
}
void TrimTokenize(std::vector<std::string>& out, const char* text, char separator,
                  uint32_t max) {
  Split(out, text, {std::string(1, separator)}, max, true);
}
