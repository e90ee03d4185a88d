#include "zul/zulJson/zulJson.h"

#include <gtest/gtest.h>

namespace {

TEST(ZulJson, QuotesLikeTheServicePrograms) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"<b>&", R"("\u003cb\u003e\u0026")"},
      {"line\nnext\ttab\r", R"("line\nnext\ttab\r")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"中文", "\"中文\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"bad\xff byte", R"("bad\ufffd byte")"},
      {"\xC0\x80", R"("\ufffd\ufffd")"},             // overlong NUL
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},   // surrogate half
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},  // 4-byte sequence kept
      {"cut\xE4\xB8", R"("cut\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zulJson::Quote(c.in), c.want) << "input: " << c.in;
  }
}

}  // namespace
