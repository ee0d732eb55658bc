/*
 * Checks the table of HTML character references and the two functions that translate by it,
 * DecodeRefCodes and EncodeRefCodes. The table tests fix the order and uniqueness that encoding
 * depends on, since the first entry that matches wins. The case lists then pin each direction
 * separately, because the two are not exact inverses: the bytes 20 AC decode from &euro; but
 * encode as &nbsp;&not;. The last tests cover the round trip, null or empty input and long input.
 */
#include "htmlent.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

TEST(RefCodeTable, NamedReferencesThenPatterns) {
  EXPECT_EQ(ref_codes_vector[0].entity, "&quot;");
  EXPECT_EQ(ref_codes_vector[2].entity, "&apos;");
  EXPECT_EQ(ref_codes_vector[5].entity, "&nbsp;");
  EXPECT_EQ(ref_codes_vector[100].entity, "&yuml;");
  EXPECT_EQ(ref_codes_vector[101].entity, "&OElig;");
  EXPECT_EQ(ref_codes_vector[101].character, "\x01\x52");
  EXPECT_EQ(ref_codes_vector[252].entity, "&diams;");
  EXPECT_EQ(ref_codes_vector[252].character, "\x26\x66");
  EXPECT_EQ(ref_codes_vector[253].entity, "&#xn;");
  EXPECT_EQ(ref_codes_vector[254].entity, "&#n;");

  std::set<std::string> names, characters;
  // Stops before entries 253 and 254, the numeric patterns, which stand for no single character.
  for (size_t i = 0; i < 253; ++i) {
    const type_ref_code& r = ref_codes_vector[i];
    ASSERT_GE(r.entity.size(), 4u);
    EXPECT_EQ(r.entity.front(), '&');
    EXPECT_EQ(r.entity.back(), ';');
    EXPECT_TRUE(r.character.size() == 1 || r.character.size() == 2) << r.entity;
    names.insert(r.entity);
    characters.insert(r.character);
  }
  // A set drops duplicates, so a repeated name or character would make its count fall below 253.
  EXPECT_EQ(names.size(), 253u);
  EXPECT_EQ(characters.size(), 253u);
}

TEST(DecodeRefCodes, ReplacesReferencesByTheirBytes) {
  // Decoded output is not scanned again, so &amp;lt; stops at &lt;. Numeric references keep only
  // the low byte: 8364 is 0x20AC and gives AC, 0x100 gives a zero byte. Malformed or overflowing
  // ones stay as written. The explicit length for &forall; keeps its trailing zero byte.
  struct Case {
    std::string text, expected;
  } cases[] = {
      {"&amp;lt;", "&lt;"},
      {"&nbsp;", " "},
      {"&eacute;", "\xE9"},
      {"&euro;", std::string("\x20\xAC")},
      {"&#65;&#x41;", "AA"},
      {"&#8364;", "\xAC"},
      {"&#X41;", "&#X41;"},
      {"&#65", "&#65"},
      {"&#65 ;", "&#65 ;"},
      {"&AMP;", "&AMP;"},
      {"&#xn;&#n;", "cc"},
      {"a &lt;b&gt; &quot;c&quot; &apos;d&apos;", "a <b> \"c\" 'd'"},
      {"&forall;", std::string("\x22\x00", 2)},
      {"&", "&"},
      {"&&amp;;", "&&;"},
      {"&#x;", "&#x;"},
      {"&#;", "&#;"},
      {"&#x4G;", "&#x4G;"},
      {"&#x100;", std::string(1, '\0')},
      {"&#xFFFFFFFF;", "&#xFFFFFFFF;"},
      {"&#99999999999999999999;", "&#99999999999999999999;"},
      {"caf\xC3\xA9 &copy;", "caf\xC3\xA9 \xA9"},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeRefCodes(c.text), c.expected) << c.text;
}

TEST(EncodeRefCodes, ReplacesBytesByFirstMatchingReference) {
  // A one-byte entry early in the table beats a later two-byte one.
  struct Case {
    std::string text, expected;
  } cases[] = {
      {"a b", "a&nbsp;b"},
      {"\xE9", "&eacute;"},
      {"\xC3\xA9", "&Atilde;&copy;"},
      {"#)", "&lang;"},
      {"\xA0", "\xA0"},
      {"<a href=\"x\">&</a>", "&lt;a&nbsp;href=&quot;x&quot;&gt;&amp;&lt;/a&gt;"},
      {"\x20\xAC", "&nbsp;&not;"},
      {"\x01\x52", "&OElig;"},
      {"plain", "plain"},
  };
  for (const Case& c : cases) EXPECT_EQ(EncodeRefCodes(c.text), c.expected) << c.text;
}

TEST(RefCodes, DecodeUndoesEncodeOfLatin1Text) {
  std::string text;
  // The counter is an int because a char could never exceed 0xFF and the loop would not end.
  for (int b = 0x21; b <= 0xFF; ++b)
    if (b != 0xA0 && b != 0x7F) text.push_back(static_cast<char>(b));
  EXPECT_EQ(DecodeRefCodes(EncodeRefCodes(text)), text);
}

TEST(RefCodes, EmptyOrNullTextGivesEmptyString) {
  EXPECT_EQ(DecodeRefCodes(static_cast<const char*>(nullptr)), "");
  EXPECT_EQ(EncodeRefCodes(static_cast<const char*>(nullptr)), "");
  EXPECT_EQ(DecodeRefCodes(""), "");
  EXPECT_EQ(EncodeRefCodes(std::string()), "");
}

TEST(RefCodes, LongTextsAreHandledInOnePass) {
  // Searching for the semicolon afresh from each ampersand would cost about 20 billion steps here.
  std::string ampersands(200000, '&');
  EXPECT_EQ(DecodeRefCodes(ampersands + ";"), ampersands + ";");
  std::string blanks(200000, ' ');
  EXPECT_EQ(EncodeRefCodes(blanks).size(), 6 * blanks.size());
}

}  // namespace
