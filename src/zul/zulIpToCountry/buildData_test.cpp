/*
 * Tests of the build-data helpers on small hand-made address worlds: CIDR splitting of single
 * ranges, the per-/24 route rule with short runs and left-out addresses, the blanking of reserved
 * blocks, and escaping in generated C++ source. Most worlds are full-coverage range lists, the
 * form the data tool passes in.
 */
#include "zul/zulIpToCountry/buildData.h"

#include <gtest/gtest.h>

#include "zul/zulIpToCountry/mmdbSamples_test.h"

namespace {

using namespace zulIpToCountry;

// The address a.b.c.d as a number, short for the tables below.
constexpr auto A = &zulIpToCountry::testing::SampleAddr;

TEST(BuildData, RangeToCidrsGivesTheFewestAlignedBlocks) {
  struct Case {
    uint32_t first, last;
    std::vector<std::string> want;
  } cases[] = {
      {0, UINT32_MAX, {"0.0.0.0/0"}},
      {A(10, 0, 0, 0), A(10, 255, 255, 255), {"10.0.0.0/8"}},
      {A(1, 2, 3, 4), A(1, 2, 3, 4), {"1.2.3.4/32"}},
      {A(1, 0, 0, 1), A(1, 0, 0, 6), {"1.0.0.1/32", "1.0.0.2/31", "1.0.0.4/31", "1.0.0.6/32"}},
      {A(255, 255, 255, 254), UINT32_MAX, {"255.255.255.254/31"}},
      {A(114, 114, 114, 115),
       A(114, 114, 114, 127),
       {"114.114.114.115/32", "114.114.114.116/30", "114.114.114.120/29"}},
  };
  for (const auto& c : cases) EXPECT_EQ(RangeToCidrs(c.first, c.last), c.want) << c.first;
}

// The per-/24 rule of the route list on a small world: everything US but for
// the CN pieces below.
TEST(BuildData, RouteNetworksOutsideDecidesPerBlock24) {
  std::vector<V4Range> cn = {
      {A(1, 0, 0, 0), A(1, 0, 7, 255), "CN"},    // 8 whole /24s: out of the list
      {A(1, 0, 8, 0), A(1, 0, 8, 127), "CN"},    // half of 1.0.8.0/24: mixed, in
      {A(1, 0, 10, 0), A(1, 0, 10, 255), "CN"},  // a /24 split in two ranges
      {A(1, 0, 11, 0), A(1, 0, 11, 255), "HK"},  //
      {A(1, 0, 12, 0), A(1, 0, 14, 255), "CN"},  // 3 /24s: a short run, in
      {A(1, 0, 16, 0), A(1, 0, 19, 255), "CN"},  // 4 /24s: out
      {A(1, 0, 24, 0), A(1, 0, 24, 255), "CN"},  // short, but holds a left-out address
      {A(2, 0, 0, 0), A(2, 0, 0, 255), "CN"},    // short run at the list's top edge
  };
  // Split 1.0.10.0/24 into two ranges of one code: still one whole China /24.
  std::vector<V4Range> world;
  uint64_t next = 0;
  // Fills any gap before first with US and records the end, so the world covers the space in
  // order.
  auto put = [&](uint32_t first, uint32_t last, std::string code) {
    if (first > next) world.push_back({uint32_t(next), first - 1, "US"});
    world.push_back({first, last, std::move(code)});
    next = uint64_t(last) + 1;
  };
  for (const auto& r : cn) {
    if (r.first == A(1, 0, 10, 0)) {
      put(r.first, A(1, 0, 10, 99), "CN");
      put(A(1, 0, 10, 100), r.last, "CN");
    } else {
      put(r.first, r.last, r.code);
    }
  }
  world.push_back({uint32_t(next), UINT32_MAX, "US"});
  // The second address lies in US space, so its /24 becomes a run of one.
  const uint32_t leftOut[] = {A(1, 0, 24, 9), A(9, 9, 9, 9) /* not China: out all the same */};

  // With shortRun 4, a run needs four whole CN /24s, unless it holds the /24 of a left-out
  // address.
  auto runs = Blocks24Inside(world, "CN", leftOut, 4);
  auto in = [](const std::vector<Block24Run>& rs, int a, int b, int c) {
    uint32_t block = A(a, b, c, 0) >> 8;
    for (const auto& r : rs)
      if (block >= r.first && block < r.end) return true;
    return false;
  };
  EXPECT_TRUE(in(runs, 1, 0, 0) && in(runs, 1, 0, 7)) << "a long China run stays out of the list";
  EXPECT_FALSE(in(runs, 1, 0, 8)) << "a mixed /24 is in the list";
  EXPECT_FALSE(in(runs, 1, 0, 10)) << "a lone China /24 is a short run";
  EXPECT_FALSE(in(runs, 1, 0, 12) || in(runs, 1, 0, 14)) << "three China /24s are a short run";
  EXPECT_TRUE(in(runs, 1, 0, 16) && in(runs, 1, 0, 19)) << "four China /24s stay out";
  EXPECT_TRUE(in(runs, 1, 0, 24)) << "a left-out address keeps its short run out";
  EXPECT_TRUE(in(runs, 9, 9, 9)) << "a left-out address is out whatever the data says";
  EXPECT_FALSE(in(runs, 2, 0, 0));
  EXPECT_EQ(runs, (std::vector<Block24Run>{{A(1, 0, 0, 0) >> 8, A(1, 0, 8, 0) >> 8},
                                           {A(1, 0, 16, 0) >> 8, A(1, 0, 20, 0) >> 8},
                                           {A(1, 0, 24, 0) >> 8, A(1, 0, 25, 0) >> 8},
                                           {A(9, 9, 9, 0) >> 8, A(9, 9, 10, 0) >> 8}}));

  std::vector<std::string> want = {
      "0.0.0.0/8",   "1.0.8.0/21",  "1.0.20.0/22",  "1.0.25.0/24", "1.0.26.0/23", "1.0.28.0/22",
      "1.0.32.0/19", "1.0.64.0/18", "1.0.128.0/17", "1.1.0.0/16",  "1.2.0.0/15",  "1.4.0.0/14",
      "1.8.0.0/13",  "1.16.0.0/12", "1.32.0.0/11",  "1.64.0.0/10", "1.128.0.0/9", "2.0.0.0/7",
      "4.0.0.0/6",   "8.0.0.0/8",   "9.0.0.0/13",   "9.8.0.0/16",  "9.9.0.0/21",  "9.9.8.0/24",
      "9.9.10.0/23", "9.9.12.0/22", "9.9.16.0/20",  "9.9.32.0/19", "9.9.64.0/18", "9.9.128.0/17",
      "9.10.0.0/15", "9.12.0.0/14", "9.16.0.0/12",  "9.32.0.0/11", "9.64.0.0/10", "9.128.0.0/9",
      "10.0.0.0/7",  "12.0.0.0/6",  "16.0.0.0/4",   "32.0.0.0/3",  "64.0.0.0/2",  "128.0.0.0/1",
  };
  EXPECT_EQ(RouteNetworksOutside(world, "CN", leftOut, 4), want);
  // With no short-run rule, every whole China /24 stays out.
  auto strict = Blocks24Inside(world, "CN", {}, 0);
  EXPECT_TRUE(in(strict, 1, 0, 10) && in(strict, 1, 0, 12) && in(strict, 2, 0, 0));
  EXPECT_FALSE(in(strict, 1, 0, 8));
}

TEST(BuildData, ReservedBlocksAreBlankWhateverTheData) {
  // Data that places everything in AU except one CN block straddling 10/8.
  std::vector<V4Range> ranges = {
      {0, A(9, 255, 255, 255), "AU"},
      {A(10, 0, 0, 0) - 256, A(11, 0, 0, 255), "CN"},
      {A(11, 0, 1, 0), UINT32_MAX, "AU"},
  };
  ranges[0].last = ranges[1].first - 1;
  auto out = WithReservedBlank(ranges);
  // Covers the space in order, neighbours merged.
  uint64_t next = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i].first, next);
    if (i) {
      // No two neighbours share a code, which shows that push merged the pieces.
      EXPECT_NE(out[i].code, out[i - 1].code);
    }
    next = uint64_t(out[i].last) + 1;
  }
  EXPECT_EQ(next, uint64_t(1) << 32);
  auto at = [&](uint32_t a) {
    for (const auto& r : out)
      if (a >= r.first && a <= r.last) return r.code;
    return std::string("none");
  };
  EXPECT_EQ(at(A(0, 1, 2, 3)), "");
  EXPECT_EQ(at(A(1, 1, 1, 1)), "AU");
  EXPECT_EQ(at(A(9, 255, 255, 0)), "CN");
  EXPECT_EQ(at(A(10, 0, 0, 0)), "");
  EXPECT_EQ(at(A(11, 0, 0, 0)), "CN");
  EXPECT_EQ(at(A(127, 0, 0, 1)), "");
  EXPECT_EQ(at(A(172, 31, 255, 255)), "");
  EXPECT_EQ(at(A(172, 32, 0, 0)), "AU");
  EXPECT_EQ(at(A(192, 168, 1, 1)), "");
  EXPECT_EQ(at(A(100, 64, 0, 1)), "");
  EXPECT_EQ(at(A(224, 0, 0, 1)), "");
  EXPECT_EQ(at(UINT32_MAX), "");
  EXPECT_EQ(at(A(223, 255, 255, 255)), "AU");
}

TEST(BuildData, CppTextConstantEscapesEverything) {
  std::string text =
      "a\"b\\c\nd\x01"
      "7";
  std::string src = CppTextConstant("ns", "kText", text);
  EXPECT_NE(src.find("namespace ns {"), std::string::npos);
  // The text is 9 bytes. The \x01 escape is followed by "" so that the '7' after it is not read as
  // another hex digit.
  EXPECT_NE(src.find("\"a\\\"b\\\\c\\nd\\x01\"\"7\""), std::string::npos) << src;
  EXPECT_NE(src.find("const size_t kTextSize = 9;"), std::string::npos);
}

}  // namespace
