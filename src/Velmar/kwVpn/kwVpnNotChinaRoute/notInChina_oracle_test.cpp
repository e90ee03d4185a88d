// The not-China list against libmaxminddb on the database it was made from:
// over the whole IPv4 space, the list covers exactly the /24s that the rule
// puts in it when the reference reader's answers decide.
#include <gtest/gtest.h>

#include "Velmar/kwVpn/kwVpnNotChinaRoute/notChinaRule_test.h"
#include "Velmar/kwVpn/kwVpnNotChinaRoute/notInChina.h"
#include "zul/zulIpToCountry/buildData.h"
#include "zul/zulIpToCountry/mmdbOracle_test.h"

namespace {

TEST(NotChinaRouteOracle, ListFollowsTheRuleOverTheReferenceReader) {
  zulIpToCountry::testing::Oracle oracle(PALLOWIN_COUNTRY_MMDB);
  ASSERT_TRUE(oracle.Ok());
  auto ranges = oracle.Ranges();
  ASSERT_TRUE(ranges);
  // Reserved space belongs to no country, whatever the data says.
  kwVpnNotChinaRoute::testing::ExpectListFollowsRule(kwVpnNotChinaRoute::NotInChinaDataListString(),
                                                     zulIpToCountry::WithReservedBlank(*ranges));
}

}  // namespace
