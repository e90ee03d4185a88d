// Test helper: the not-China list's rule restated per /24 over country ranges,
// and the comparison of a list text with it over the whole IPv4 space.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iomanip>
#include <iostream>
#include <map>
#include <span>
#include <string_view>
#include <vector>

#include "Velmar/kwVpn/kwVpnNotChinaRoute/notInChina.h"
#include "zul/zulIpToCountry/buildData.h"
#include "zul/zulNet/zulNet.h"

namespace kwVpnNotChinaRoute::testing {

inline constexpr uint32_t kBlocks = 1u << 24;

// What the rule makes of every /24, one byte each.
enum : uint8_t { kOutside = 0, kChina = 1, kMixed = 2, kShortRun = 3, kPinned = 4 };

// `ranges` cover the space in order, reserved space blank. A /24 is China when
// all its addresses are CN; a run of fewer than kNotChinaShortRun China /24s
// is taken into the list unless it holds a resolver's /24; the resolvers' /24s
// are China whatever the data says.
inline std::vector<uint8_t> RuleBlocks(std::span<const zulIpToCountry::V4Range> ranges) {
  std::vector<uint16_t> cn(kBlocks, 0);
  for (const auto& r : ranges) {
    if (r.code != "CN") continue;
    for (uint64_t a = r.first; a <= r.last; ++a) {
      uint64_t blockEnd = (a | 255) < r.last ? (a | 255) : r.last;
      cn[a >> 8] = static_cast<uint16_t>(cn[a >> 8] + (blockEnd - a + 1));
      a = blockEnd;
    }
  }
  std::vector<uint8_t> out(kBlocks);
  for (uint32_t b = 0; b < kBlocks; ++b) out[b] = cn[b] == 256 ? kChina : cn[b] ? kMixed : kOutside;
  std::vector<uint32_t> pinned;
  for (uint32_t a : zulIpToCountry::kNotChinaLeftOut) pinned.push_back(a >> 8);
  for (uint32_t b = 0; b < kBlocks;) {
    uint32_t e = b;
    while (e < kBlocks && (out[e] == kChina) == (out[b] == kChina)) ++e;
    bool holds =
        std::any_of(pinned.begin(), pinned.end(), [&](uint32_t p) { return p >= b && p < e; });
    if (out[b] == kChina && e - b < zulIpToCountry::kNotChinaShortRun && !holds)
      std::fill(out.begin() + b, out.begin() + e, kShortRun);
    b = e;
  }
  for (uint32_t p : pinned) out[p] = kPinned;
  return out;
}

// Checks the list text against the rule: canonical lines, ascending and apart,
// none longer than /24, covering exactly the /24s the rule puts in. Prints the
// figures of the list.
inline void ExpectListFollowsRule(std::string_view text,
                                  std::span<const zulIpToCountry::V4Range> ranges) {
  std::vector<uint8_t> rule = RuleBlocks(ranges);
  std::vector<uint8_t> covered(kBlocks, 0);
  std::map<int, size_t> prefixes;
  uint64_t nextFree = 0, addresses = 0;
  size_t lines = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    ++lines;
    auto net = zulNet::ParseCIDR(line);
    ASSERT_TRUE(net) << line;
    ASSERT_EQ(net->String(), line) << "not canonical";
    int ones = zulNet::IPNetGetOnes(*net);
    ASSERT_GE(ones, 1) << line;
    ASSERT_LE(ones, 24) << "longer than /24: " << line;
    uint64_t first = net->ip.V4Uint(), size = uint64_t(1) << (32 - ones);
    ASSERT_GE(first, nextFree) << "out of order or overlapping: " << line;
    nextFree = first + size;
    addresses += size;
    ++prefixes[ones];
    std::fill(covered.begin() + (first >> 8), covered.begin() + ((first + size) >> 8), 1);
  }
  size_t wrong = 0, mixed = 0, shortRun = 0;
  for (uint32_t b = 0; b < kBlocks; ++b) {
    bool want = rule[b] == kOutside || rule[b] == kMixed || rule[b] == kShortRun;
    mixed += covered[b] && rule[b] == kMixed;
    shortRun += covered[b] && rule[b] == kShortRun;
    if (bool(covered[b]) != want && ++wrong <= 10) {
      ADD_FAILURE() << zulNet::IP::FromV4(b << 8).String() << "/24 (rule class " << int(rule[b])
                    << ") in list: " << int(covered[b]);
    }
  }
  EXPECT_EQ(wrong, 0u);
  std::cout << "not-China list: " << lines << " lines covering " << addresses << " addresses ("
            << std::fixed << std::setprecision(1)
            << double(addresses) * 100 / double(uint64_t(1) << 32) << " %); " << mixed
            << " mixed /24s and " << shortRun << " China /24s of short runs in it; prefixes";
  for (auto [p, n] : prefixes) std::cout << " /" << p << ":" << n;
  std::cout << std::endl;
}

}  // namespace kwVpnNotChinaRoute::testing
