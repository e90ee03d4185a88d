#include "Velmar/kwVpn/kwVpnNotChinaRoute/notInChina.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Velmar/kwVpn/kwVpnNotChinaRoute/notChinaRule_test.h"
#include "zul/zulIpToCountry/zulIpToCountry.h"
#include "zul/zulNet/zulNet.h"
#include "zul/zulNet/zulNetTesting/routeSystemFake.h"

namespace {

using kwVpnNotChinaRoute::NotInChinaDataListString;
using zulNetTesting::RouteSystemFake;
using Strings = std::vector<std::string>;

bool Covered(std::string_view list, std::string_view addr) {
  auto ip = zulNet::IP::Parse(addr).value();
  for (std::string_view line : kwVpnNotChinaRoute::ListLines(list))
    if (zulNet::MustParseCIDR(line).Contains(ip)) return true;
  return false;
}

// The text's shape, and the telling addresses in and out of it.
TEST(NotChinaRoute, BuiltInListTextAndTellingAddresses) {
  std::string_view text = NotInChinaDataListString();
  ASSERT_FALSE(text.empty());
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(text.find('\r'), std::string_view::npos);
  EXPECT_EQ(text.find(' '), std::string_view::npos);
  EXPECT_EQ(text.find("\n\n"), std::string_view::npos);
  // About the size of a list of China's networks, whatever the data's year.
  size_t lines = kwVpnNotChinaRoute::ListLines(text).size();
  EXPECT_GT(lines, 3000u);
  EXPECT_LT(lines, 20000u);
  for (const char* inside :
       {"0.0.0.1", "10.0.0.1", "127.0.0.1", "172.16.0.1", "172.21.0.2", "192.168.1.1",
        "169.254.0.1", "224.0.0.1", "255.255.255.255", "8.8.8.8", "1.1.1.1"})
    EXPECT_TRUE(Covered(text, inside)) << inside;
  for (const char* outside : {"114.114.114.114", "114.114.114.1", "223.5.5.5", "223.5.5.200"})
    EXPECT_FALSE(Covered(text, outside)) << outside;
}

// The list and the country lookup come from the same data: over the whole
// IPv4 space, the list covers exactly the /24s that the rule puts in it.
TEST(NotChinaRoute, BuiltInListFollowsTheRuleOverTheCountryLookup) {
  auto ranges = zulIpToCountry::MustGetTable().Ranges();
  for (const auto& r : ranges) {  // the ranges are the lookup's answers
    ASSERT_EQ(zulIpToCountry::MustGetCountryIsoCode(r.first), r.code);
    ASSERT_EQ(zulIpToCountry::MustGetCountryIsoCode(r.last), r.code);
  }
  kwVpnNotChinaRoute::testing::ExpectListFollowsRule(NotInChinaDataListString(), ranges);
}

// A machine with its LAN adapter and the tunnel adapter that holds the gateway.
struct Machine {
  RouteSystemFake sys;
  Machine() {
    sys.AddDevice(2, "Ethernet", {"192.168.1.20/24"});
    sys.AddDevice(7, "Pallowin", {"172.21.0.1/30"});
    sys.AddRoute("0.0.0.0/0", "192.168.1.1", 2);
  }
};

TEST(NotChinaRoute, AddNotChinaRouteReadsTheSystemOnceAndAddsEveryLineInOneBatch) {
  Machine m;
  zulNet::RouteContext ctx(m.sys);
  kwVpnNotChinaRoute::AddNotChinaRoute(ctx, "172.21.0.2");
  auto lines = kwVpnNotChinaRoute::ListLines(NotInChinaDataListString());
  Strings calls = m.sys.Calls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0], "list");
  EXPECT_EQ(calls[1], "read");
  EXPECT_EQ(calls[2], "batch " + std::to_string(lines.size()));
  Strings table = m.sys.Table();
  ASSERT_EQ(table.size(), lines.size() + 1);
  EXPECT_EQ(table[0], "0.0.0.0/0 via 192.168.1.1 if 2 metric 25") << "the default route stays";
  for (size_t i = 0; i < lines.size(); ++i)
    ASSERT_EQ(table[i + 1], std::string(lines[i]) + " via 172.21.0.2 if 7 metric 30");
}

TEST(NotChinaRoute, LinesAreTrimmedAndEmptyLinesSkipped) {
  Machine m;
  zulNet::RouteContext ctx(m.sys);
  kwVpnNotChinaRoute::AddRoutesFromList(ctx, " 1.0.0.0/24\t\n\n  \n8.0.0.0/6\r\n9.9.9.0/24",
                                        "172.21.0.2");
  EXPECT_EQ(m.sys.Table(), (Strings{"0.0.0.0/0 via 192.168.1.1 if 2 metric 25",
                                    "1.0.0.0/24 via 172.21.0.2 if 7 metric 30",
                                    "8.0.0.0/6 via 172.21.0.2 if 7 metric 30",
                                    "9.9.9.0/24 via 172.21.0.2 if 7 metric 30"}));
}

std::string raisedText(auto&& f) {
  auto st = zulErr::PanicToError(f);
  return st ? "" : st.error().Message();
}

TEST(NotChinaRoute, FailuresStopTheRun) {
  {  // The system refuses the second route: the first stays, the third is not tried.
    Machine m;
    m.sys.AddRoute("8.0.0.0/6", "10.9.9.9", 7);  // makes the second a replace
    m.sys.FailNext("set", "set failed");
    zulNet::RouteContext ctx(m.sys);
    EXPECT_EQ(raisedText([&] {
                kwVpnNotChinaRoute::AddRoutesFromList(ctx, "1.0.0.0/24\n8.0.0.0/6\n9.9.9.0/24",
                                                      "172.21.0.2");
              }),
              "set failed");
    Strings table = m.sys.Table();
    EXPECT_EQ(table.size(), 3u);
    EXPECT_EQ(table[1], "8.0.0.0/6 via 10.9.9.9 if 7 metric 25");
    EXPECT_EQ(table[2], "1.0.0.0/24 via 172.21.0.2 if 7 metric 30");
  }
  {  // A line that does not parse: nothing is added.
    Machine m;
    zulNet::RouteContext ctx(m.sys);
    EXPECT_EQ(raisedText([&] {
                kwVpnNotChinaRoute::AddRoutesFromList(ctx, "1.0.0.0/24\n8.0.0.300/6", "172.21.0.2");
              }),
              "[MustRouteSetWithString] net.ParseCIDR IpNetString [8.0.0.300/6] fail "
              "invalid CIDR address: 8.0.0.300/6");
    EXPECT_EQ(m.sys.Table().size(), 1u);
  }
}

}  // namespace
