#include "Velmar/kwVpn/kwVpnNotChinaRoute/notInChina.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "zul/zulIpToCountry/zulIpToCountry.h"
#include "zul/zulNet/zulNet.h"

namespace {

using kwVpnNotChinaRoute::NotInChinaDataListString;

// Records every route; raises on the network named in failOn.
class RecordingRoutes : public kwVpnNotChinaRoute::RouteSetter {
 public:
  std::vector<std::pair<std::string, std::string>> added;
  std::string failOn;
  void MustRouteSetWithString(std::string_view ipNet, std::string_view gatewayIp) override {
    if (ipNet == failOn) zulErr::Panic("[MustRouteSetWithString] route set failed");
    added.emplace_back(ipNet, gatewayIp);
  }
};

std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t end = text.find('\n', start);
    out.emplace_back(text.substr(start, end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

bool Covered(const std::vector<zulNet::IPNet>& nets, std::string_view addr) {
  auto ip = zulNet::IP::Parse(addr).value();
  for (const auto& n : nets)
    if (n.Contains(ip)) return true;
  return false;
}

// Canonical CIDR lines, one per line feed, ascending and non-overlapping;
// private and reserved space inside, the two Chinese resolvers outside.
TEST(NotChinaRoute, BuiltInListIsCanonicalAndOrdered) {
  std::string_view text = NotInChinaDataListString();
  ASSERT_FALSE(text.empty());
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(text.find('\r'), std::string_view::npos);
  EXPECT_EQ(text.find(' '), std::string_view::npos);
  auto lines = Lines(text);
  EXPECT_GT(lines.size(), 1000u);
  std::vector<zulNet::IPNet> nets;
  uint64_t nextFree = 0, covered = 0;
  for (const auto& line : lines) {
    auto net = zulNet::ParseCIDR(line);
    ASSERT_TRUE(net) << line;
    ASSERT_EQ(net->String(), line) << "not canonical";
    int ones = zulNet::IPNetGetOnes(*net);
    ASSERT_GE(ones, 1) << line;
    uint64_t first = net->ip.V4Uint();
    ASSERT_GE(first, nextFree) << "out of order or overlapping: " << line;
    uint64_t size = uint64_t(1) << (32 - ones);
    nextFree = first + size;
    covered += size;
    nets.push_back(*net);
  }
  // Most of the space, but far from all of it (mainland China is left out).
  EXPECT_GT(covered, (uint64_t(1) << 32) * 8 / 10);
  EXPECT_LT(covered, (uint64_t(1) << 32) * 95 / 100);
  for (const char* inside :
       {"0.0.0.1", "10.0.0.1", "127.0.0.1", "172.16.0.1", "172.21.0.2", "192.168.1.1",
        "169.254.0.1", "224.0.0.1", "255.255.255.255", "8.8.8.8", "1.1.1.1"})
    EXPECT_TRUE(Covered(nets, inside)) << inside;
  for (const char* outside : {"114.114.114.114", "223.5.5.5"})
    EXPECT_FALSE(Covered(nets, outside)) << outside;
}

// The list and the country lookup come from the same data: an address is in
// the list exactly when the lookup does not give "CN" (the two resolvers
// aside). Every line's edges and random addresses.
TEST(NotChinaRoute, BuiltInListAgreesWithTheCountryLookup) {
  std::vector<std::pair<uint64_t, uint64_t>> blocks;  // [first, end)
  for (const auto& line : Lines(NotInChinaDataListString())) {
    auto net = zulNet::MustParseCIDR(line);
    uint64_t first = net.ip.V4Uint();
    blocks.emplace_back(first, first + (uint64_t(1) << (32 - zulNet::IPNetGetOnes(net))));
  }
  auto covered = [&](uint32_t a) {
    auto it = std::upper_bound(blocks.begin(), blocks.end(),
                               std::pair<uint64_t, uint64_t>(a, UINT64_MAX));
    return it != blocks.begin() && a < std::prev(it)->second;
  };
  std::vector<uint32_t> sample;
  for (const auto& [first, end] : blocks) {
    for (uint64_t a : {first - 1, first, end - 1, end})
      if (a <= UINT32_MAX) sample.push_back(static_cast<uint32_t>(a));
  }
  uint32_t x = 12345;
  for (int i = 0; i < 200000; ++i) sample.push_back(x = x * 1664525u + 1013904223u);
  size_t china = 0, mismatches = 0;
  for (uint32_t a : sample) {
    bool isChina = zulIpToCountry::MustGetCountryIsoCode(a) == "CN";
    china += isChina;
    bool want = !isChina && a != 0x72727272u && a != 0xdf050505u;
    if (covered(a) != want && ++mismatches < 10)
      ADD_FAILURE() << zulNet::IP::FromV4(a).String() << " in list: " << covered(a);
  }
  EXPECT_EQ(mismatches, 0u);
  EXPECT_GT(china, 1000u);
}

TEST(NotChinaRoute, AddNotChinaRouteAddsEveryLineInOrder) {
  RecordingRoutes routes;
  kwVpnNotChinaRoute::AddNotChinaRoute(routes, "172.21.0.2");
  auto lines = Lines(NotInChinaDataListString());
  ASSERT_EQ(routes.added.size(), lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    ASSERT_EQ(routes.added[i].first, lines[i]);
    ASSERT_EQ(routes.added[i].second, "172.21.0.2");
  }
}

TEST(NotChinaRoute, LinesAreTrimmedAndEmptyLinesSkipped) {
  RecordingRoutes routes;
  kwVpnNotChinaRoute::AddRoutesFromList(routes, " 1.0.0.0/24\t\n\n  \n8.0.0.0/6\r\n9.9.9.0/24",
                                        "172.21.0.2");
  using P = std::pair<std::string, std::string>;
  EXPECT_THAT(routes.added,
              ::testing::ElementsAre(P{"1.0.0.0/24", "172.21.0.2"}, P{"8.0.0.0/6", "172.21.0.2"},
                                     P{"9.9.9.0/24", "172.21.0.2"}));
}

TEST(NotChinaRoute, FirstFailureStopsTheRunAndKeepsEarlierRoutes) {
  RecordingRoutes routes;
  routes.failOn = "8.0.0.0/6";
  try {
    kwVpnNotChinaRoute::AddRoutesFromList(routes, "1.0.0.0/24\n8.0.0.0/6\n9.9.9.0/24",
                                          "172.21.0.2");
    FAIL() << "no failure raised";
  } catch (const zulErr::Raised& r) {
    EXPECT_EQ(r.error().Message(), "[MustRouteSetWithString] route set failed");
  }
  ASSERT_EQ(routes.added.size(), 1u);
  EXPECT_EQ(routes.added[0].first, "1.0.0.0/24");
}

}  // namespace
