/*
 * Checks the escapers on sample inputs: H's entities and NUL replacement, the characters Urlv
 * keeps, Jsonv's HTML-safe strings and key order, and the panic on NaN.
 */
#include "zul/zulXss/zulXss.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "zul/zulErr/zulErr.h"

namespace {

TEST(zulXss, HEscapesMarkupQuotesAndNul) {
  // The NUL case's expected value is split into two literals, because "\xBDb" would read the b as
  // a further hex digit.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"<b>", "&lt;b&gt;"},
      {"a&b", "a&amp;b"},
      {"\"x\" 'y'", "&#34;x&#34; &#39;y&#39;"},
      {std::string("a\0b", 3),
       "a\xEF\xBF\xBD"
       "b"},
      {"中文 plain", "中文 plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(zulXss::H(c.in), c.want) << c.in;
  // Arithmetic arguments take the template overload, which goes through DefaultText.
  EXPECT_EQ(zulXss::H(42), "42");
  EXPECT_EQ(zulXss::H(true), "true");
}

TEST(zulXss, UrlvKeepsOnlyUnreservedLettersDigitsAndDashDotUnderscore) {
  EXPECT_EQ(zulXss::Urlv("a b/d"), "a%20b%2Fd");
  // '~' is encoded although the other punctuation here is kept.
  EXPECT_EQ(zulXss::Urlv("A-z.0_9~"), "A-z.0_9%7E");
  EXPECT_EQ(zulXss::Urlv("中"), "%E4%B8%AD");
  EXPECT_EQ(zulXss::Urlv("?n=x&y"), "%3Fn%3Dx%26y");
  EXPECT_EQ(zulXss::Urlv(-7), "-7");
}

TEST(zulXss, JsonvCannotEndAnInlineScript) {
  nlohmann::ordered_json v = {
      {"z", "</script><b>&"}, {"a", "\u2028\u2029"}, {"n", 3}, {"ok", true}};
  EXPECT_EQ(zulXss::Jsonv(v),
            R"({"z":"\u003c/script\u003e\u003cb\u003e\u0026","a":"\u2028\u2029","n":3,"ok":true})");
  // Objects of the unordered kind come out with sorted keys.
  nlohmann::json m = {{"b", 1}, {"a", nullptr}};
  EXPECT_EQ(zulXss::Jsonv(m), R"({"a":null,"b":1})");
  EXPECT_EQ(zulXss::Jsonv(nlohmann::ordered_json::array({1.5, "x"})), R"([1.5,"x"])");
}

TEST(zulXss, JsonvRaisesOnValuesJsonCannotHold) {
  nlohmann::ordered_json nan = std::numeric_limits<double>::quiet_NaN();
  // PanicToError turns the panic into a failed status, so its message can be compared.
  auto st = zulErr::PanicToError([&] { zulXss::Jsonv(nan); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "json: unsupported value: NaN");
}

}  // namespace
