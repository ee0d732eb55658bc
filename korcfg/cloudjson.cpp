/*
 * Reads one JSON object in a single forward pass and writes strings back in quoted form. Parser
 * keeps one cursor, pos_, which its methods move past the text they accept; a false return ends
 * the whole parse, so nothing backs up. Object drives the pass, cutting each member's raw text out
 * between two cursor positions, while Value and Nested call each other to check and skip nested
 * values. ParseJsonObject hands the members over once the whole text has passed. searchJsonValue
 * does without the parser and relies on plain text search.
 */
#include "cloudjson.h"

#include <cstdint>

#include "strutils.h"

namespace korcfg {
namespace {

// A member's own value is at depth 0 and each bracket around a value adds one, so Value refuses
// depth 65. This bounds the recursion, and with it the stack a deeply nested text can use.
constexpr int kMaxDepth = 64;

// Keeps a reference to the text, not a copy, so the text must outlive the parser. pos_ is never
// reset: one instance reads one object.
class Parser {
 public:
  explicit Parser(const std::string& text) : s_(text) {}

  // Members are appended as they are accepted, so a false return can leave earlier ones in the
  // list. Repeated names are all kept, in order.
  bool Object(std::vector<JsonMember>* members) {
    SkipBlanks();
    if (!Take('{')) return false;
    SkipBlanks();
    if (Take('}')) return AtEnd();
    for (;;) {
      JsonMember m;
      SkipBlanks();
      size_t start = pos_;
      if (!String(&m.name)) return false;
      m.rawName = s_.substr(start, pos_ - start);
      SkipBlanks();
      if (!Take(':')) return false;
      SkipBlanks();
      start = pos_;
      bool isString = Peek() == '"';
      std::string decoded;
      if (!Value(0, isString ? &decoded : nullptr)) return false;
      m.rawValue = s_.substr(start, pos_ - start);
      // An accepted value is at least one character long, so rawValue[0] exists.
      if (isString)
        m.text = decoded;
      else if (m.rawValue != "null" && m.rawValue[0] != '{' && m.rawValue[0] != '[')
        m.text = m.rawValue;
      members->push_back(std::move(m));
      SkipBlanks();
      if (Take('}')) return AtEnd();
      if (!Take(',')) return false;
    }
  }

 private:
  // The '\0' given at the end of the text starts no JSON value, so a text that breaks off falls
  // through to Number and fails there.
  char Peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  bool Take(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  void SkipBlanks() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
      ++pos_;
  }
  bool AtEnd() {
    SkipBlanks();
    return pos_ == s_.size();
  }
  bool Literal(const char* word) {
    size_t n = std::char_traits<char>::length(word);
    if (s_.compare(pos_, n, word) != 0) return false;
    pos_ += n;
    return true;
  }

  // Any JSON value; a string is decoded into out when out is given.
  bool Value(int depth, std::string* out) {
    if (depth > kMaxDepth) return false;
    switch (Peek()) {
      case '"': {
        std::string ignored;
        return String(out != nullptr ? out : &ignored);
      }
      case '{': return Nested(depth, '}');
      case '[': return Nested(depth, ']');
      case 't': return Literal("true");
      case 'f': return Literal("false");
      case 'n': return Literal("null");
      default: return Number();
    }
  }

  // An object or array after its opening bracket, checked and skipped.
  bool Nested(int depth, char close) {
    ++pos_;
    SkipBlanks();
    // Only here may the closing bracket follow directly; after a comma the loop demands another
    // item, so [1,] fails.
    if (Take(close)) return true;
    for (;;) {
      SkipBlanks();
      if (close == '}') {
        std::string name;
        if (!String(&name)) return false;
        SkipBlanks();
        if (!Take(':')) return false;
        SkipBlanks();
      }
      if (!Value(depth + 1, nullptr)) return false;
      SkipBlanks();
      if (Take(close)) return true;
      if (!Take(',')) return false;
    }
  }

  bool Digits() {
    size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }

  bool Number() {
    Take('-');
    // A leading 0 ends the integer part: for 01 the method succeeds after the 0, and the caller
    // then fails on the 1, where it needs a comma or a closing bracket.
    if (Take('0')) {
      // no leading zeros
    } else if (Peek() >= '1' && Peek() <= '9') {
      Digits();
    } else {
      return false;
    }
    if (Take('.') && !Digits()) return false;
    if (Peek() == 'e' || Peek() == 'E') {
      ++pos_;
      if (!Take('+')) Take('-');
      if (!Digits()) return false;
    }
    return true;
  }

  bool Hex4(uint32_t* value) {
    if (pos_ + 4 > s_.size()) return false;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[pos_++];
      // Each digit shifts the earlier ones up by four bits: 00e9 gives 0, 0, 0xE and then 0xE9.
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= c - '0';
      else if (c >= 'a' && c <= 'f')
        v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        v |= c - 'A' + 10;
      else
        return false;
    }
    *value = v;
    return true;
  }

  // The lead byte carries the top bits and each following byte six more: 0xE9 becomes 0xC0 | 3 and
  // 0x80 | 0x29, that is C3 A9.
  static void AppendUtf8(std::string* out, uint32_t cp) {
    if (cp < 0x80) {
      out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // Bytes from 0x80 up are copied unchecked, which is why ParseJsonObject tests the text with
  // IsUtf8 first.
  bool String(std::string* out) {
    if (!Take('"')) return false;
    for (;;) {
      if (pos_ >= s_.size()) return false;
      unsigned char c = static_cast<unsigned char>(s_[pos_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') {
        out->push_back(static_cast<char>(c));
        continue;
      }
      if (pos_ >= s_.size()) return false;
      char e = s_[pos_++];
      switch (e) {
        case '"': out->push_back('"'); break;
        case '\\': out->push_back('\\'); break;
        case '/': out->push_back('/'); break;
        case 'b': out->push_back('\b'); break;
        case 'f': out->push_back('\f'); break;
        case 'n': out->push_back('\n'); break;
        case 'r': out->push_back('\r'); break;
        case 't': out->push_back('\t'); break;
        case 'u': {
          uint32_t cp = 0;
          if (!Hex4(&cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t low = 0;
            if (!Take('\\') || !Take('u') || !Hex4(&low) || low < 0xDC00 || low > 0xDFFF)
              return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return false;
          }
          AppendUtf8(out, cp);
          break;
        }
        default: return false;
      }
    }
  }

  const std::string& s_;
  size_t pos_ = 0;
};

}  // namespace

bool ParseJsonObject(const std::string& text, std::vector<JsonMember>* members) {
  // Parsing into a local list leaves *members untouched on failure.
  std::vector<JsonMember> parsed;
  Parser parser(text);
  if (!IsUtf8(text) || !parser.Object(&parsed)) return false;
  *members = std::move(parsed);
  return true;
}

std::string JsonQuote(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  // The unsigned type matters: as negative chars, bytes from 0x80 up would pass the test for
  // control characters below.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

// For {"Port": 80} and the key port, the name is found at 1, the colon at 7 and the brace at 11,
// which leaves " 80" and, trimmed, 80. The offset comes from the lower-cased copy but is used in
// text, so LowerCase has to keep the length.
std::string searchJsonValue(const std::string& text, const std::string& key) {
  const std::string needle = QuotedStr(LowerCase(key));
  const size_t at = LowerCase(text).find(needle);
  if (at == std::string::npos) return "";
  const size_t colon = text.find(':', at);
  if (colon == std::string::npos) return "";
  size_t end = text.find_first_of(",}", colon);
  if (end == std::string::npos) end = text.size();
  return UnQuotedStr(Trim(text.substr(colon + 1, end - colon - 1)));
}

}  // namespace korcfg
