/*
 * Feeds fixed inputs, mostly tables of cases run through a loop, to the string helpers and
 * compares the results byte by byte. The helpers trim, map case, quote, pad, split and convert
 * between character sets. Text outside ASCII is spelled in hex escapes, so the results do not
 * depend on the encoding of this source. The locale and the environment belong to the whole
 * process: the LocaleCase fixture sets the locale back to "C" after each test, and ScopedEnv
 * limits each environment change to one loop round.
 */
#include "strutils.h"

#include "testfiles.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <vector>

namespace {

using Tokens = std::vector<std::string>;

// Vertical tab, form feed and the Latin-1 no-break space 0xA0 stay, so the trimmed set is narrower
// than what isspace accepts. Blanks between words stay too: "\t a b \r\n" becomes "a b".
TEST(Trim, RemovesOnlyBlankTabLineFeedAndCarriageReturn) {
  struct Case {
    const char* text;
    std::string both, left, right;
  } cases[] = {
      {"\t a b \r\n", "a b", "a b \r\n", "\t a b"},
      {"   ", "", "", ""},
      {"", "", "", ""},
      {"\v x \f", "\v x \f", "\v x \f", "\v x \f"},
      {"\xA0x\xA0", "\xA0x\xA0", "\xA0x\xA0", "\xA0x\xA0"},
      {"x", "x", "x", "x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Trim(c.text), c.both) << c.text;
    EXPECT_EQ(TrimLeft(c.text), c.left) << c.text;
    EXPECT_EQ(TrimRight(c.text), c.right) << c.text;
    EXPECT_EQ(Trim(std::string(c.text)), c.both) << c.text;
  }
}

// A null text is not padded either: FillLeft of null to width 3 gives "", while an empty text of
// that width gives three fill characters. For RecodeStr a null charset name counts like a null
// text.
TEST(StrUtils, NullTextGivesEmptyString) {
  const char* none = nullptr;
  EXPECT_EQ(Trim(none), "");
  EXPECT_EQ(TrimLeft(none), "");
  EXPECT_EQ(TrimRight(none), "");
  EXPECT_EQ(UpperCase(none), "");
  EXPECT_EQ(LowerCase(none), "");
  EXPECT_EQ(LocaleUpperCase(none), "");
  EXPECT_EQ(QuotedStr(none), "");
  EXPECT_EQ(UnQuotedStr(none), "");
  EXPECT_EQ(FillLeft(none, 3, '0'), "");
  EXPECT_EQ(FillRight(none, 3, '0'), "");
  EXPECT_EQ(RemoveFromStr(none, ":", false), "");
  EXPECT_EQ(RecodeStr(none, "ISO_8859-1", "UTF-8"), "");
  EXPECT_EQ(RecodeStr("a", nullptr, "UTF-8"), "");
  EXPECT_EQ(RecodeStr("a", "UTF-8", nullptr), "");
}

TEST(StrUtils, StringWrapperStopsAtFirstNul) {
  // The explicit length 5 keeps the NUL and "cd" in the string; built from the literal alone it
  // would hold just "ab", and the test would show nothing.
  const std::string withNul("ab\0cd", 5);
  EXPECT_EQ(UpperCase(withNul), "AB");
  EXPECT_EQ(FillRight(withNul, 4, '.'), "ab..");
}

// 0xE9 and 0xC9 are the small and capital form of one letter in Latin-1, so a mapping that went
// beyond ASCII would turn one into the other.
TEST(CaseMapping, ByteWiseChangesOnlyAsciiLettersInCLocale) {
  EXPECT_EQ(UpperCase("abc xyz 09 \xE9"), "ABC XYZ 09 \xE9");
  EXPECT_EQ(LowerCase("ABC XYZ 09 \xC9"), "abc xyz 09 \xC9");
}

// The multibyte mappings follow the process locale. TearDown also runs after a skipped SetUp and
// restores "C", on which the byte-wise case test relies.
class LocaleCase : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::setlocale(LC_ALL, "C.UTF-8")) GTEST_SKIP() << "no C.UTF-8 locale";
  }
  void TearDown() override { std::setlocale(LC_ALL, "C"); }
};

TEST_F(LocaleCase, MapsMultibyteLetters) {
  EXPECT_EQ(LocaleUpperCase("a\xC3\xA9z"), "A\xC3\x89Z");     // é -> É
  EXPECT_EQ(LocaleLowerCase("A\xC3\x89Z"), "a\xC3\xA9z");
  EXPECT_EQ(LocaleChangeCase("\xC3\xA7\xC3\xA3o", true), "\xC3\x87\xC3\x83O");  // ção
  EXPECT_EQ(LocaleUpperCase(std::string("abc")), "ABC");
  EXPECT_EQ(LocaleUpperCase(""), "");
}

TEST_F(LocaleCase, InvalidMultibyteTextIsReturnedUnchanged) {
  // 0xE9 opens a three-byte sequence that never comes. The valid letters before it are left alone
  // as well: the text is mapped as a whole or not at all.
  EXPECT_EQ(LocaleUpperCase("abc\xE9"), "abc\xE9");
  EXPECT_EQ(LocaleLowerCase("ABC\xC3"), "ABC\xC3");
}

// Three bytes go in and four come out, so a result limited to the input's length would lose the
// final X.
TEST_F(LocaleCase, LetterThatGrowsWhenMappedIsReturnedWhole) {
  // U+0250 (2 bytes) upper-cases to U+2C6F (3 bytes).
  EXPECT_EQ(LocaleUpperCase("\xC9\x90x"), "\xE2\xB1\xAFX");
}

// Each end is judged on its own, and an empty text stays empty. A lone quote counts for neither
// end, so it is wrapped like a letter and gives three quotes.
TEST(Quoting, QuotedStrAddsOnlyMissingDoubleQuotes) {
  struct Case {
    const char* text;
    const char* quoted;
  } cases[] = {
      {"", ""},
      {"abc", "\"abc\""},
      {"\"abc", "\"abc\""},
      {"abc\"", "\"abc\""},
      {"\"", "\"\"\""},
      {"a\"b", "\"a\"b\""},
      {"'a'", "\"'a'\""},
  };
  for (const Case& c : cases) EXPECT_EQ(QuotedStr(c.text), c.quoted) << c.text;
}

// Double quotes go first, then single ones, at most one of each kind per end. So "'w'" in double
// quotes loses both pairs, while '"w"' in single quotes keeps its double ones: they were not
// outermost when double quotes were looked for.
TEST(Quoting, UnQuotedStrDropsEachQuoteAtMostOnce) {
  struct Case {
    const char* text;
    const char* bare;
  } cases[] = {
      {"\"abc", "abc"},
      {"abc\"", "abc"},
      {"'\"w\"'", "\"w\""},
      {"\"'w'\"", "w"},
      {"\"\"\"", "\""},
      {"''x''", "'x'"},
      {"", ""},
      {"'", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(UnQuotedStr(c.text), c.bare) << c.text;
}

TEST(Quoting, UnQuotedStrUndoesQuotedStr) {
  // The list holds no text that begins or ends with a single quote: 'a' would be wrapped in double
  // quotes and then lose both pairs, coming back as a.
  for (const char* text : {"abc", "a\"b", "a'b", "x", "\""})
    EXPECT_EQ(UnQuotedStr(QuotedStr(text)), text) << text;
}

TEST(Filling, PadsWithoutEverCutting) {
  EXPECT_EQ(FillLeft("7", 3, '0'), "007");
  EXPECT_EQ(FillLeft("1234", 3, '0'), "1234");
  EXPECT_EQ(FillLeft("", 3, '*'), "***");
  EXPECT_EQ(FillRight("ab", 4, ' '), "ab  ");
  EXPECT_EQ(FillRight(std::string("abcde"), 4, ' '), "abcde");
  EXPECT_EQ(FillLeft(std::string("x"), 0, '0'), "x");
}

// The last argument picks the direction: false drops the characters of the set, true keeps only
// those. A null or empty set changes nothing in either direction, so "abc" with true stays "abc"
// and does not become empty.
TEST(RemoveFromStr, RemovesOrKeepsMembersOfTheSet) {
  EXPECT_EQ(RemoveFromStr("12:34", ":", false), "1234");
  EXPECT_EQ(RemoveFromStr("12:34", ":", true), ":");
  EXPECT_EQ(RemoveFromStr("a1b2c3", "0123456789", true), "123");
  EXPECT_EQ(RemoveFromStr("\xE9x\xE9", "\xE9", false), "x");
  EXPECT_EQ(RemoveFromStr("abc", nullptr, false), "abc");
  EXPECT_EQ(RemoveFromStr("abc", "", true), "abc");
  EXPECT_EQ(RemoveFromStr(std::string("a-b-c"), std::string("-"), false), "abc");
}

// A max of 0 means no limit, and then a separator at the very end opens no further token: ",a,"
// gives "" and "a". Any other max gives exactly that many tokens: "a" with 3 is filled up with two
// empty ones, and "a,b,c" with 2 loses the c.
TEST(Tokenize, SplitsAtSeparatorCharacter) {
  struct Case {
    const char* text;
    uint32_t max;
    Tokens tokens;
  } cases[] = {
      {"a,b,,c", 0, {"a", "b", "", "c"}},
      {",a,", 0, {"", "a"}},
      {"a,b,c", 2, {"a", "b"}},
      {"a", 3, {"a", "", ""}},
      {"", 0, {}},
      {"", 2, {"", ""}},
      {",", 0, {""}},
      {"name,1.2.3.4,4375,x", 3, {"name", "1.2.3.4", "4375"}},
  };
  for (const Case& c : cases) {
    // The old entry shows that the list is cleared first, not appended to.
    Tokens out{"stale"};
    Tokenize(out, c.text, ',', c.max);
    EXPECT_EQ(out, c.tokens) << c.text << " max " << c.max;
  }
}

TEST(Tokenize, NullTextOrSeparatorLeavesListEmpty) {
  Tokens out{"stale"};
  Tokenize(out, nullptr, ',', 3);
  EXPECT_TRUE(out.empty());
  out = {"stale"};
  Tokenize(out, "a,b", static_cast<const char*>(nullptr), 3);
  EXPECT_TRUE(out.empty());
  out = {"stale"};
  TrimTokenize(out, nullptr, Tokens{","}, 2);
  EXPECT_TRUE(out.empty());
}

TEST(Tokenize, EmptySeparatorGivesWholeText) {
  Tokens out;
  Tokenize(out, "a,b", "", 0);
  EXPECT_EQ(out, Tokens{"a,b"});
}

// At each step the first separator in the list that occurs in the remaining text cuts it. In
// "a,b;c" the semicolon is listed first, so "a,b" comes off although the comma stands earlier. An
// empty entry beside others is passed over.
TEST(Tokenize, ListOrderDecidesNotPosition) {
  Tokens out;
  Tokenize(out, "a,b;c", Tokens{";", ","}, 0);
  EXPECT_EQ(out, (Tokens{"a,b", "c"}));
  Tokenize(out, "a,b;c", Tokens{"", ","}, 0);
  EXPECT_EQ(out, (Tokens{"a", "b;c"}));
}

TEST(Tokenize, MultiByteSeparatorMatchesWhole) {
  Tokens out;
  Tokenize(out, "a::b:c::", "::", 0);
  EXPECT_EQ(out, (Tokens{"a", "b:c"}));
}

// Only the text and what remains after each cut are trimmed, so "a " keeps the blank before its
// comma. With a blank as separator, trimming the remainder makes a run of blanks count as one.
TEST(TrimTokenize, TrimsTextAndEveryRemainder) {
  Tokens out;
  TrimTokenize(out, " a , b ", ',', 0);
  EXPECT_EQ(out, (Tokens{"a ", "b"}));
  TrimTokenize(out, "  root   1  0.0  S   bash   extra \n", ' ', 5);
  EXPECT_EQ(out, (Tokens{"root", "1", "0.0", "S", "bash"}));
  TrimTokenize(out, " \t ", ",", 0);
  EXPECT_TRUE(out.empty());
}

TEST(Tokenize, LongTextWithManyTokens) {
  std::string text;
  // The first separator never occurs in these 600000 bytes. Searching the whole remainder for it
  // again at every token would read about 60 billion bytes.
  for (int i = 0; i < 200000; ++i) text += "ab;";
  Tokens out;
  Tokenize(out, text.c_str(), Tokens{"|", ";"}, 0);
  ASSERT_EQ(out.size(), 200000u);
  EXPECT_EQ(out.back(), "ab");
}

TEST(RecodeStr, ConvertsBetweenNamedEncodings) {
  EXPECT_EQ(RecodeStr("\xE9", "ISO_8859-1", "UTF-8"), "\xC3\xA9");
  EXPECT_EQ(RecodeStr(std::string("Atualiza\xE7\xE3o"), "ISO_8859-1", "UTF-8"),
            "Atualiza\xC3\xA7\xC3\xA3o");
  EXPECT_EQ(RecodeStr("\xC3\xA9", "UTF-8", "ISO_8859-1"), "\xE9");
  // Every Latin-1 byte doubles at most: the whole range fits the output room.
  std::string all;
  // The counter is an int because an unsigned char never exceeds 0xFF and the loop would not end.
  for (int b = 0x80; b <= 0xFF; ++b) all.push_back(static_cast<char>(b));
  EXPECT_EQ(RecodeStr(all, "ISO_8859-1", "UTF-8").size(), 2 * all.size());
}

// Latin1ToUtf8 keeps text that is valid UTF-8 already, so a second pass does no harm. Anything
// else is converted byte by byte: C0 AF becomes C3 80 C2 AF.
TEST(Utf8Output, TextsBecomeUtf8OnceAndOnlyWhereTheLocaleSaysSo) {
  const struct {
    const char* text;
    bool utf8;
    const char* recoded;
  } texts[] = {
      {"plain ASCII", true, "plain ASCII"},
      {"el\xE9trica", false, "el\xC3\xA9trica"},
      {"el\xC3\xA9trica", true, "el\xC3\xA9trica"},  // recoded already: kept
      {"\xC0\xAF", false, "\xC3\x80\xC2\xAF"},      // an overlong "/" is no UTF-8
      {"\xED\xA0\x80", false, "\xC3\xAD\xC2\xA0\xC2\x80"},  // nor a surrogate
      {"fim \xC3", false, "fim \xC3\x83"},             // nor a cut sequence
      {"\xF0\x9F\x94\x8B", true, "\xF0\x9F\x94\x8B"},
  };
  for (const auto& t : texts) {
    EXPECT_EQ(IsUtf8(t.text), t.utf8) << t.text;
    EXPECT_EQ(Latin1ToUtf8(t.text), t.recoded) << t.text;
  }
  // The character set that the locale names, and whether it is UTF-8.
  const struct {
    // LC_ALL wins over LANG, even when it is plain "C". The charset is what follows the dot, up to
    // an "@" if there is one.
    const char* lcAll;
    const char* lang;
    const char* charset;
    bool utf8;
  } locales[] = {
      {"", "C.UTF-8", "UTF-8", true},
      {"", "C", "", false},
      {"", "", "", false},
      {"C.UTF-8", "C", "UTF-8", true},
      {"C", "C.UTF-8", "", false},
      {"POSIX", "C.UTF-8", "", false},
      {"", "xx_YY.utf8", "utf8", true},  // not installed: its name tells
      {"", "xx_YY.ISO-8859-1", "ISO-8859-1", false},
      {"", "xx_YY.ISO-8859-15@euro", "ISO-8859-15", false},
      {"", "xx_YY", "", false},
  };
  for (const auto& l : locales) {
    korinst::ScopedEnv all("LC_ALL", *l.lcAll ? l.lcAll : nullptr);
    // LC_CTYPE ranks between the other two, so a value from the machine running the test would
    // upset the table.
    korinst::ScopedEnv ctype("LC_CTYPE", nullptr);
    korinst::ScopedEnv lang("LANG", *l.lang ? l.lang : nullptr);
    EXPECT_EQ(LocaleCharset(), l.charset) << l.lcAll << " / " << l.lang;
    EXPECT_EQ(LocaleIsUtf8(), l.utf8) << l.lcAll << " / " << l.lang;
  }
}

TEST(Utf8Output, TextsAreSpelledInOtherCharsetsAndCutAfterWholeCharacters) {
  // The literal with the battery sign is split because the hex escape \x8B would otherwise swallow
  // the letter b.
  const struct {
    const char* text;
    const char* charset;
    const char* spelled;
  } texts[] = {
      {"el\xC3\xA9trica", "ISO-8859-1", "el\xE9trica"},
      {"5 \xE2\x82\xAC", "ISO-8859-1", "5 EUR"},         // no euro sign there: its spelling
      {"5 \xE2\x82\xAC", "ISO-8859-15", "5 \xA4"},       // but here
      {"\xE2\x80\x9Cok\xE2\x80\x9D", "ISO-8859-1", "\"ok\""},
      {"a\xF0\x9F\x94\x8B" "b", "ISO-8859-1", "a?b"},  // none at all: one '?'
      {"", "ISO-8859-1", ""},
      {"a", "NO-SUCH-CODESET", ""},
  };
  for (const auto& t : texts) EXPECT_EQ(Utf8ToCharset(t.text, t.charset), t.spelled) << t.text;
  std::string many;
  for (int i = 0; i < 300; ++i) many += "\xC3\xA7";
  EXPECT_EQ(Utf8ToCharset(many, "ISO-8859-1"), std::string(300, '\xE7'));
  // Utf8Prefix counts characters, not bytes: three of them are five bytes here.
  EXPECT_EQ(Utf8Prefix("a\xC3\xA7\xC3\xA3o", 3), "a\xC3\xA7\xC3\xA3");
  EXPECT_EQ(Utf8Prefix("a\xC3\xA7\xC3\xA3o", 2), "a\xC3\xA7");
  EXPECT_EQ(Utf8Prefix("abc", 5), "abc");
  EXPECT_EQ(Utf8Prefix("abc", 0), "");
  // A head of at most so many bytes ends after a whole character.
  const struct {
    const char* text;
    // from is the byte offset where the head starts, and bytes is its length from there. With a
    // limit of 3 from offset 1, the first letter takes 2 bytes and the next would need 4, so the
    // head ends at 2.
    size_t maxBytes, from, bytes;
  } heads[] = {
      {"a\xC3\xA7\xC3\xA3o", 2, 0, 1}, {"a\xC3\xA7\xC3\xA3o", 3, 0, 3}, {"a\xC3\xA7\xC3\xA3o", 9, 0, 6},
      {"a\xC3\xA7\xC3\xA3o", 2, 1, 2}, {"a\xC3\xA7\xC3\xA3o", 3, 1, 2}, {"a\xE2\x82\xAC", 3, 0, 1},
      {"\xE2\x82\xAC", 2, 0, 0},        {"abc", 5, 3, 0},                    {"abc", 0, 0, 0},
  };
  for (const auto& h : heads) {
    EXPECT_EQ(Utf8HeadBytes(h.text, h.maxBytes, h.from), h.bytes) << h.text << " " << h.maxBytes << " " << h.from;
  }
}

TEST(RecodeStr, FailureGivesEmptyString) {
  // The "ab" converted before the cut sequence is dropped too: there are no partial results.
  EXPECT_EQ(RecodeStr("ab\xC3", "UTF-8", "ISO_8859-1"), "");
  EXPECT_EQ(RecodeStr("\xE2\x82\xAC", "UTF-8", "ISO_8859-1"), "");  // euro not in Latin-1
  EXPECT_EQ(RecodeStr("abc", "NO-SUCH-CODESET", "UTF-8"), "");
  EXPECT_EQ(RecodeStr("", "ISO_8859-1", "UTF-8"), "");
  // Output longer than twice the input does not fit.
  EXPECT_EQ(RecodeStr("\xE2\x82\xAC", "UTF-8", "UTF-32LE"), "");
}

}  // namespace
