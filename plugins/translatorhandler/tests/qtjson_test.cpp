// QtJson::parse, the reader of request bodies.
#include <gtest/gtest.h>

#include "qtjson.h"

// Feeds text to the parser and checks both the resulting QVariant and the ok flag. Any JSON value
// may stand at the top level, not just an object, and surrounding blanks are accepted.
TEST(QtJson, ReadsObjectsArraysAndPlainValues) {
  bool ok = false;
  const QVariantMap map = QtJson::parse(R"({"name": "Nobreak", "port": 4375, "on": true, "list": [1, "a"]})", ok).toMap();
  ASSERT_TRUE(ok);
  EXPECT_EQ(map.value("name").toString(), "Nobreak");
  EXPECT_EQ(map.value("port").toInt(), 4375);
  EXPECT_TRUE(map.value("on").toBool());
  EXPECT_EQ(map.value("list").toList().size(), 2);

  EXPECT_EQ(QtJson::parse("[1,2,3]", ok).toList().size(), 3);
  EXPECT_TRUE(ok);
  EXPECT_EQ(QtJson::parse(" 42 ", ok).toInt(), 42);
  EXPECT_TRUE(ok);
  EXPECT_EQ(QtJson::parse(QString::fromUtf8("\"Relatório\""), ok).toString(), QString::fromUtf8("Relatório"));
  EXPECT_TRUE(ok);
}

TEST(QtJson, RefusesTextThatDoesNotParse) {
  // Covers empty and cut-off text, single quotes, a partial literal and anything left over after a
  // complete value.
  for (const char* text : {"", "{", "{\"a\":1", "{\"a\":1}}", "1,2", "[1],[2]", "{'a':1}", "nul", "{\"a\":1} x"}) {
    // Starts as true so that the parser itself has to clear it.
    bool ok = true;
    const QVariant value = QtJson::parse(QString::fromLatin1(text), ok);
    EXPECT_FALSE(ok) << text;
    EXPECT_FALSE(value.isValid()) << text;
  }
}
