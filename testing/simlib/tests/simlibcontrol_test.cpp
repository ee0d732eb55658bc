// The binder the simulators' control headers share: calls bound by name, null where the
// library has none or does not load, and the whole text of a copy call.
#include "simlibcontrol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace {

// A binder over the C library, which every test process has.
struct LibcControl : SimLibControl {
  size_t (*Strlen)(const char*) = nullptr;
  int (*Missing)() = nullptr;
  explicit LibcControl(const std::string& path) : SimLibControl(path) {
    Bind(Strlen, "strlen");
    Bind(Missing, "SimLibNoSuchCall");
  }
  using SimLibControl::CopiedText;
};

TEST(SimLibControl, BindsTheCallsTheLibraryHasAndLeavesTheOthersNull) {
  LibcControl libc("libc.so.6");
  ASSERT_NE(libc.lib, nullptr);
  ASSERT_NE(libc.Strlen, nullptr);
  EXPECT_EQ(libc.Strlen("simulator"), 9u);
  EXPECT_EQ(libc.Missing, nullptr);
}

TEST(SimLibControl, ALibraryThatDoesNotLoadLeavesEveryCallNull) {
  LibcControl none("/nonexistent/simlib-none.so");
  EXPECT_EQ(none.lib, nullptr);
  EXPECT_EQ(none.Strlen, nullptr);
  EXPECT_EQ(none.Missing, nullptr);
}

TEST(SimLibControl, CopiedTextIsTheWholeTextOfTheCopyCall) {
  for (const std::string& text : {std::string(), std::string("open 2\nwrite 2 \"Q1\"\n"), std::string(5000, 'x')}) {
    const std::string copied = LibcControl::CopiedText([&](char* buf, int32_t size) {
      const auto n = static_cast<int32_t>(text.size());
      if (buf && size > 0) {
        const size_t m = std::min(text.size(), static_cast<size_t>(size - 1));
        std::memcpy(buf, text.data(), m);
        buf[m] = '\0';
      }
      return n;
    });
    EXPECT_EQ(copied, text);
  }
}

}  // namespace
