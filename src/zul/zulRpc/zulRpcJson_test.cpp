/*
 * Tests the JSON record codec. Outer holds each field kind it supports: string, int32, int64,
 * bool, Time, Ref, List of Ref and List of string. The tests check the exact written text, a full
 * round trip, case-insensitive reading, and the wording of kind, range, parse and year errors.
 */
#include "zul/zulRpc/zulRpcJson.h"

#include <gtest/gtest.h>

namespace zulRpcJsonTest {

using zulRpc::List;
using zulRpc::Ref;
using zulRpc::Time;

struct Inner {
  std::string Type;
  double Rmb = 0;
};
ZUL_RPC_FIELDS(Inner, Type, Rmb)

struct Outer {
  std::string Name;
  int32_t Small = 0;
  int64_t Big = 0;
  bool Flag = false;
  Time When;
  Ref<Inner> One;
  List<Ref<Inner>> Many;
  List<std::string> Texts;
};
ZUL_RPC_FIELDS(Outer, Name, Small, Big, Flag, When, One, Many, Texts)

TEST(ZulRpcJson, WritesMembersInTableOrderWithNullsAndZeroTime) {
  Outer o;
  o.Name = "<a&b>";
  auto j = zulRpc::Marshal(o);
  ASSERT_TRUE(j);
  EXPECT_EQ(*j, R"({"Name":"\u003ca\u0026b\u003e","Small":0,"Big":0,"Flag":false,)"
                R"("When":"0001-01-01T00:00:00Z","One":null,"Many":null,"Texts":null})");

  // 2^53+1 survives because int64 is written and read without passing through double.
  o.Big = 9007199254740993;  // beyond a double's precision
  // 1700000000 is 22:13:20 UTC. At +08:00 that is 06:13:20 on the next day, and the fraction 0.5
  // is trimmed to ".5".
  o.When = Time::FromUnix(1700000000, 500000000, 8 * 3600);
  o.One = Inner{"kwVpn", 12.5};
  o.Many = std::vector<Ref<Inner>>{Inner{"a", 0.1}, std::nullopt};
  // An engaged but empty list is written as [], not null.
  o.Texts = std::vector<std::string>{};
  j = zulRpc::Marshal(o);
  ASSERT_TRUE(j);
  EXPECT_NE(j->find(R"("Big":9007199254740993)"), std::string::npos) << *j;
  EXPECT_NE(j->find(R"("When":"2023-11-15T06:13:20.5+08:00")"), std::string::npos) << *j;
  EXPECT_NE(j->find(R"("One":{"Type":"kwVpn","Rmb":12.5})"), std::string::npos) << *j;
  EXPECT_NE(j->find(R"("Many":[{"Type":"a","Rmb":0.1},null])"), std::string::npos) << *j;
  EXPECT_NE(j->find(R"("Texts":[])"), std::string::npos) << *j;

  Outer back;
  ASSERT_TRUE(zulRpc::Unmarshal(*j, back));
  EXPECT_EQ(back.Big, o.Big);
  EXPECT_EQ(back.When, o.When);
  // The offset survives reading even though == ignores it.
  EXPECT_EQ(back.When.OffsetSec, 8 * 3600);
  ASSERT_TRUE(back.One);
  EXPECT_EQ(back.One->Rmb, 12.5);
  ASSERT_TRUE(back.Many);
  ASSERT_EQ(back.Many->size(), 2u);
  EXPECT_FALSE((*back.Many)[1]);
  ASSERT_TRUE(back.Texts);
  EXPECT_TRUE(back.Texts->empty());
}

TEST(ZulRpcJson, ReadsLikeTheServicesProgramsWrite) {
  Outer o;
  // "name" reaches Name only through the case-insensitive fallback; "Unknown" is skipped.
  ASSERT_TRUE(zulRpc::Unmarshal(
      R"({"name":"lower case matches","Unknown":{"x":1},"When":"0001-01-01T00:00:00Z",)"
      R"("One":null,"Many":null,"Texts":["a","b"]})",
      o));
  EXPECT_EQ(o.Name, "lower case matches");
  EXPECT_TRUE(o.When.IsZero());
  EXPECT_FALSE(o.One);
  EXPECT_FALSE(o.Many);
  ASSERT_TRUE(o.Texts);
  EXPECT_EQ(*o.Texts, (std::vector<std::string>{"a", "b"}));

  Time t;
  ASSERT_TRUE(zulRpc::Unmarshal(R"("2026-12-15T20:00:00.123-05:30")", t));
  // 20:00 at -05:30 is 01:30 UTC on the next day, so 5 h 30 min is added to the same wall clock
  // read as UTC.
  EXPECT_EQ(t.UnixSec, 1797364800 + 5 * 3600 + 1800);
  EXPECT_EQ(t.Nsec, 123000000);
}

TEST(ZulRpcJson, WrongKindsAndRangesAreErrors) {
  struct Case {
    const char* json;
    const char* part;  // of the error message
  } cases[] = {
      {R"({"Small":2147483648})", "into field Outer.Small of type int32"},
      {R"({"Small":1.5})", "Outer.Small"},
      {R"({"Big":"1"})", "cannot unmarshal string into field Outer.Big of type int64"},
      {R"({"Flag":1})", "Outer.Flag"},
      {R"({"When":"2026-02-30T00:00:00Z"})", "parsing time"},
      {R"({"When":"yesterday"})", "parsing time"},
      {R"({"Many":{}})", "Outer.Many"},
      {R"({"One":{"Rmb":"x"}})", "Outer.One.Rmb"},
      {R"([1,2])", "cannot unmarshal array into value of type Outer"},
      {R"({"Name":"x")", "json: "},
      {"", "json: "},
  };
  // A fresh Outer per case, so no case sees another's values.
  for (const auto& c : cases) {
    Outer o;
    auto s = zulRpc::Unmarshal(c.json, o);
    ASSERT_FALSE(s) << c.json;
    EXPECT_TRUE(s.error().Contains(c.part)) << c.json << " -> " << s.error().Message();
  }
}

TEST(ZulRpcJson, TimesOutsideTheWritableYearsFail) {
  Outer o;
  // Year 0 is a leap year, so 366 days before year 1 is its first instant, which still formats.
  o.When = Time::FromUnix(-62135596800 - 86400LL * 366);  // year 0 is still fine
  EXPECT_TRUE(zulRpc::Marshal(o));
  // 253402300800 is 10000-01-01T00:00:00Z, the first instant past year 9999.
  o.When = Time::FromUnix(253402300800);  // year 10000
  auto j = zulRpc::Marshal(o);
  ASSERT_FALSE(j);
  EXPECT_TRUE(j.error().Contains("year outside of range"));
}

}  // namespace zulRpcJsonTest
