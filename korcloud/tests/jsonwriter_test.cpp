// The JSON text of the request bodies and of korcloud.json.
#include "jsonwriter.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <cmath>
#include <limits>

namespace {

// Checks the JSON writer against exact text, so a changed digit, indent or line end fails here.
// The first test calls numberText directly; the others pass a whole QJsonObject through
// toIndentedText.
TEST(KorJson, NumbersAreWrittenWithSixSignificantDigits) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {230, "230"},
      {static_cast<double>(127.3f), "127.3"},  // a float widened to double
      {1234567, "1.23457e+06"},
      {5, "5"},
      {-1, "-1"},
      {0, "0"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {300000, "300000"},
      {4294967295.0, "4.29497e+09"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(KorJson::numberText(c.value), c.text) << c.value;
}

// Members go in out of order and must come out sorted by character code, which puts "B" before
// "empty" because capitals precede small letters. An empty object or array still takes two lines,
// and the text ends with a line break.
TEST(KorJson, IndentedFormNestsObjectsAndArraysWithSortedKeys) {
  QJsonObject inner;
  inner.insert("z", 1);
  inner.insert("a", QJsonArray{1.5, 2});
  QJsonObject root;
  root.insert("vars", inner);
  root.insert("B", true);
  root.insert("empty", QJsonObject());
  root.insert("list", QJsonArray());
  root.insert("text", QString("x"));
  EXPECT_EQ(KorJson::toIndentedText(root).toStdString(),
            "{\n"
            "    \"B\": true,\n"
            "    \"empty\": {\n"
            "    },\n"
            "    \"list\": [\n"
            "    ],\n"
            "    \"text\": \"x\",\n"
            "    \"vars\": {\n"
            "        \"a\": [\n"
            "            1.5,\n"
            "            2\n"
            "        ],\n"
            "        \"z\": 1\n"
            "    }\n"
            "}\n");
}

TEST(KorJson, StringsAreEscapedAsJsonRequires) {
  QJsonObject root;
  root.insert("s", QString::fromUtf8("a\"b\\c\nd\te\x01/\xc3\xa9"));
  EXPECT_EQ(KorJson::toIndentedText(root).toStdString(),
            "{\n    \"s\": \"a\\\"b\\\\c\\nd\\te\\u0001/\xc3\xa9\"\n}\n");
}

TEST(KorJson, EmptyObjectIsTwoLines) {
  EXPECT_EQ(KorJson::toIndentedText(QJsonObject()).toStdString(), "{\n}\n");
}

}  // namespace
