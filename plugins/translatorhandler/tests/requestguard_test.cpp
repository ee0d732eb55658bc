// The Host and Origin checks that keep pages of other sites away from the API.
#include <gtest/gtest.h>

#include "requestguard.h"

using namespace requestguard;

// Runs tables of header values and method names through the guard's three predicates. The host
// check looks at one header alone, while the origin check compares two headers of the same
// request.
TEST(RequestGuard, OnlyLoopbackNamesPassAsHost) {
  struct Case {
    const char* host;
    bool loopback;
  };
  const Case cases[] = {
      {"localhost", true},        {"localhost:8080", true},     {"LOCALHOST:80", true},
      {"127.0.0.1", true},        {"127.0.0.1:49152", true},    {"127.1.2.3:1", true},
      {"[::1]", true},            {"[::1]:8080", true},         {" 127.0.0.1:80 ", true},
      {"", false},                {"evil.example", false},      {"evil.example:8080", false},
      {"localhost.evil.example", false}, {"127.0.0.1.evil.example", false}, {"10.0.0.1:80", false},
      {"0.0.0.0", false},         {"[::2]:80", false},          {"[::1]x", false},
      {"127.0.0.1:http", false},  {"127.0.0.1:99999", false},   {"127.1", false},
      {"2130706433", false},      {"localhost:", false},        {"[::ffff:127.0.0.1]", true},
  };
  for (const Case& c : cases) EXPECT_EQ(IsLoopbackHost(QString::fromLatin1(c.host)), c.loopback) << c.host;
}

TEST(RequestGuard, OriginMustBeTheApisOwn) {
  struct Case {
    const char* origin;
    const char* host;
    bool own;
  };
  const Case cases[] = {
      {"", "127.0.0.1:8080", true},
      {"http://127.0.0.1:8080", "127.0.0.1:8080", true},
      {"HTTP://LocalHost:8080", "localhost:8080", true},
      {"http://127.0.0.1:8081", "127.0.0.1:8080", false},
      {"http://localhost:8080", "127.0.0.1:8080", false},
      {"https://127.0.0.1:8080", "127.0.0.1:8080", false},
      {"http://evil.example", "127.0.0.1:8080", false},
      {"null", "127.0.0.1:8080", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsOwnOrigin(QString::fromLatin1(c.origin), QString::fromLatin1(c.host)), c.own) << c.origin;
  }
}

TEST(RequestGuard, EveryMethodButGetAndHeadMayChangeState) {
  EXPECT_FALSE(ChangesState("HTTP_GET"));
  EXPECT_FALSE(ChangesState("HTTP_HEAD"));
  // Even an empty method name counts as changing state, so an unknown method falls on the strict
  // side.
  for (const char* method : {"HTTP_POST", "HTTP_PUT", "HTTP_DELETE", "HTTP_PATCH", "HTTP_OPTIONS", ""}) {
    EXPECT_TRUE(ChangesState(method)) << method;
  }
}
