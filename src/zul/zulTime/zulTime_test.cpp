/*
 * Table tests of FormatRfc3339 and ParseRfc3339 against fixed Stamp values: each fraction mode,
 * positive and negative offsets, a date before 1970, a leap day, both ends of the year range, the
 * accepted spellings, and refused texts whose error message must match exactly.
 */
#include "zul/zulTime/zulTime.h"

#include <gtest/gtest.h>

namespace {

using zulTime::Fraction;
using zulTime::Stamp;

// Midnight UTC, so the offset cases below shift only the written day and hour.
constexpr int64_t k2027 = 1799971200;  // 2027-01-15T00:00:00Z

TEST(ZulTime, FormatsEveryFractionAndOffset) {
  struct Case {
    Stamp s;
    Fraction f;
    const char* want;
  } cases[] = {
      {{k2027, 0, 0}, Fraction::kNone, "2027-01-15T00:00:00Z"},
      {{k2027, 500000000, 0}, Fraction::kNone, "2027-01-15T00:00:00Z"},
      {{k2027, 500000000, 0}, Fraction::kTrimmed, "2027-01-15T00:00:00.5Z"},
      {{k2027, 120000, 0}, Fraction::kTrimmed, "2027-01-15T00:00:00.00012Z"},
      {{k2027, 123456789, 0}, Fraction::kTrimmed, "2027-01-15T00:00:00.123456789Z"},
      {{k2027, 0, 0}, Fraction::kTrimmed, "2027-01-15T00:00:00Z"},
      {{k2027, 0, 0}, Fraction::kMillis, "2027-01-15T00:00:00.000Z"},
      {{k2027, 7999999, 0}, Fraction::kMillis, "2027-01-15T00:00:00.007Z"},
      // The offset moves the written day, not the instant.
      {{k2027 - 1, 0, 8 * 3600}, Fraction::kNone, "2027-01-15T07:59:59+08:00"},
      {{k2027, 0, -(5 * 3600 + 30 * 60)}, Fraction::kNone, "2027-01-14T18:30:00-05:30"},
      // Before 1970, and a leap day.
      {{-1, 250000000, 8 * 3600}, Fraction::kTrimmed, "1970-01-01T07:59:59.25+08:00"},
      {{951782400, 0, 0}, Fraction::kNone, "2000-02-29T00:00:00Z"},
      {{-62135596800, 0, 0}, Fraction::kNone, "0001-01-01T00:00:00Z"},
      {{253402300799, 0, 0}, Fraction::kNone, "9999-12-31T23:59:59Z"},
  };
  // ASSERT stops at the first case that yields no text and names the text it expected.
  for (const auto& c : cases) {
    auto text = zulTime::FormatRfc3339(c.s, c.f);
    ASSERT_TRUE(text) << c.want;
    EXPECT_EQ(*text, c.want);
  }
  // One second past 9999-12-31T23:59:59, and 367 days before 0001-01-01: year 0 has 366 days, so
  // that lands on the last day of year -1.
  for (int64_t sec : {int64_t{253402300800}, int64_t{-62135596800} - int64_t{86400} * 367}) {
    auto text = zulTime::FormatRfc3339({sec, 0, 0}, Fraction::kNone);
    ASSERT_FALSE(text) << sec;
    EXPECT_EQ(text.error().Message(), "year outside of range [0,9999]");
  }
}

TEST(ZulTime, ParsesWhatItWritesAndTheOtherSpellings) {
  struct Case {
    const char* text;
    Stamp want;
  } cases[] = {
      {"2027-01-15T00:00:00Z", {k2027, 0, 0}},
      {"2027-01-15t00:00:00z", {k2027, 0, 0}},
      {"2027-01-15T08:00:00+08:00", {k2027, 0, 8 * 3600}},
      {"2027-01-14T18:30:00-05:30", {k2027, 0, -(5 * 3600 + 30 * 60)}},
      {"2027-01-15T00:00:00.5Z", {k2027, 500000000, 0}},
      {"2027-01-15T00:00:00.123456789123Z", {k2027, 123456789, 0}},
      {"2000-02-29T00:00:00Z", {951782400, 0, 0}},
      {"1969-12-31T23:59:59Z", {-1, 0, 0}},
  };
  for (const auto& c : cases) {
    auto s = zulTime::ParseRfc3339(c.text);
    ASSERT_TRUE(s) << c.text;
    EXPECT_EQ(s->UnixSec, c.want.UnixSec) << c.text;
    EXPECT_EQ(s->Nsec, c.want.Nsec) << c.text;
    EXPECT_EQ(s->OffsetSec, c.want.OffsetSec) << c.text;
  }
  // Written with kTrimmed as ".067" and "-03:00", then read back; only UnixSec is compared.
  const Stamp back{k2027 + 12345, 67000000, -3 * 3600};
  EXPECT_EQ(zulTime::ParseRfc3339(*zulTime::FormatRfc3339(back, Fraction::kTrimmed))->UnixSec,
            back.UnixSec);
}

TEST(ZulTime, RefusesWhatIsNotATime) {
  // Each fails a different check: no time or no zone, a space for T, month 13, 29 February outside
  // a leap year, 31 April, hour 24, minute or second 60, a dot without digits, a one-digit offset
  // hour, offset hour 24, text after the zone, a word, a sign in the year.
  for (const char* text :
       {"", "2027-01-15", "2027-01-15 08:00:00Z", "2027-01-15T08:00:00", "2027-13-15T08:00:00Z",
        "2027-02-29T08:00:00Z", "2027-04-31T08:00:00Z", "2027-01-15T24:00:00Z",
        "2027-01-15T08:60:00Z", "2027-01-15T08:00:60Z", "2027-01-15T08:00:00.Z",
        "2027-01-15T08:00:00+8:00", "2027-01-15T08:00:00+24:00", "2027-01-15T08:00:00Zjunk",
        "yesterday", "+027-01-15T08:00:00Z"}) {
    auto s = zulTime::ParseRfc3339(text);
    ASSERT_FALSE(s) << text;
    // The message repeats the input exactly, the empty text included.
    EXPECT_EQ(s.error().Message(),
              "parsing time \"" + std::string(text) + "\" as RFC 3339: cannot parse");
  }
}

}  // namespace
