// The little JSON that the configuration library needs for korcloud.json: a
// reader of one JSON object that keeps every member's text as it stood (so
// members it does not know are written back unchanged), string escaping for
// the values it writes, and the lenient one-line key look-up that reads files
// which are not valid JSON. The cloud connector writes the file with Qt; the
// library does not link Qt.
#pragma once

#include <string>
#include <vector>

#include "strutils.h"  // IsUtf8: JSON text must be well-formed UTF-8

namespace korcfg {

struct JsonMember {
  std::string rawName;   // the quoted name as it stood in the text
  std::string name;      // the name decoded
  std::string rawValue;  // the value's text as it stood (any JSON value)
  // The value as a setting: a string decoded, a number or true/false as
  // written; empty for null, objects and arrays.
  std::string text;
};

// Parses text as one JSON object (RFC 8259; surrounding white space allowed)
// into its members in order. False for anything else, also for objects nested
// more than 64 levels deep.
bool ParseJsonObject(const std::string& text, std::vector<JsonMember>* members);

// text as a JSON string: in double quotes, with '"', '\\' and the control
// characters escaped. Bytes from 0x80 up are copied as they are.
std::string JsonQuote(const std::string& text);

// The value of key in a one-line JSON text, found without parsing: the first
// occurrence of the quoted key, letter case aside, then the text from the
// next ':' up to the next ',' or '}', trimmed and unquoted. Empty when the key
// is not found.
std::string searchJsonValue(const std::string& text, const std::string& key);

}  // namespace korcfg
