// The not-China list against libmaxminddb on the database it was made from:
// an address is in the list exactly when the database does not place it in
// mainland China or it is reserved space, and it is not one of the two
// resolvers left out.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "Velmar/kwVpn/kwVpnNotChinaRoute/notInChina.h"
#include "zul/zulIpToCountry/buildData.h"
#include "zul/zulIpToCountry/mmdbOracle_test.h"
#include "zul/zulNet/zulNet.h"

namespace {

struct Block {
  uint64_t first, end;  // [first, end)
};

std::vector<Block> ParseList(std::string_view text) {
  std::vector<Block> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    auto net = zulNet::MustParseCIDR(text.substr(0, nl));
    uint64_t first = net.ip.V4Uint();
    out.push_back({first, first + (uint64_t(1) << (32 - zulNet::IPNetGetOnes(net)))});
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  return out;
}

bool Covered(const std::vector<Block>& blocks, uint32_t a) {
  auto it = std::upper_bound(blocks.begin(), blocks.end(), a,
                             [](uint64_t v, const Block& b) { return v < b.first; });
  return it != blocks.begin() && a < std::prev(it)->end;
}

TEST(NotChinaRouteOracle, ListHoldsExactlyTheAddressesOutsideChina) {
  zulIpToCountry::testing::Oracle oracle(PALLOWIN_COUNTRY_MMDB);
  ASSERT_TRUE(oracle.Ok());
  auto blocks = ParseList(kwVpnNotChinaRoute::NotInChinaDataListString());
  std::vector<uint32_t> boundaries;
  ASSERT_TRUE(oracle.Ranges(&boundaries));

  std::mt19937 rng(3141);
  std::vector<uint32_t> sample(1'000'000);
  for (auto& a : sample) a = static_cast<uint32_t>(rng());
  sample.insert(sample.end(), boundaries.begin(), boundaries.end());
  // Each side of every line's edges too.
  for (const auto& b : blocks) {
    for (uint64_t a : {b.first - 1, b.first, b.end - 1, b.end})
      if (a <= UINT32_MAX) sample.push_back(static_cast<uint32_t>(a));
  }
  const uint32_t leftOut[] = {0x72727272u /*114.114.114.114*/, 0xdf050505u /*223.5.5.5*/};
  size_t inChina = 0, mismatches = 0;
  for (uint32_t a : sample) {
    auto o = oracle.Lookup(a);
    ASSERT_TRUE(o);
    bool china = o->code == "CN";
    inChina += china;
    bool reserved = false;
    for (const auto& r : zulIpToCountry::ReservedV4()) reserved |= a >= r.first && a <= r.last;
    bool want = (!china || reserved) && a != leftOut[0] && a != leftOut[1];
    if (Covered(blocks, a) != want && ++mismatches < 10)
      ADD_FAILURE() << "address " << a << " (" << o->code << ") in list: " << !want;
  }
  EXPECT_EQ(mismatches, 0u);
  EXPECT_GT(inChina, 10000u);  // the sample does reach into China
  for (uint32_t a : leftOut) EXPECT_FALSE(Covered(blocks, a));
}

}  // namespace
