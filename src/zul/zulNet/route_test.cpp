/*
 * Exercises RouteContext against RouteSystemFake, which records each system request in Calls()
 * ("list", "read", "create …", "set …", "delete …", "batch N") and renders its routes through
 * Table() as "net via gateway if index metric m". Each test builds a Machine, runs Must*
 * operations on a context over its fake, and checks the table and call log afterwards. Raised
 * failures are turned back into their message by raisedText, so an empty string means the
 * operation went through. The last two tests check the text forms of RouteRuleV2 and NetDevice
 * directly.
 */
#include "zul/zulNet/route.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zul/zulNet/zulNetTesting/routeSystemFake.h"

namespace {

using zulNet::RouteContext;
using zulNetTesting::RouteSystemFake;
using Strings = std::vector<std::string>;

// A machine with a LAN adapter (index 2) whose default gateway lies in its
// on-link /8 but differs from the adapter's address in the second byte, and a
// tunnel adapter (index 7).
struct Machine {
  RouteSystemFake sys;
  // The two routes added here take Table()[0] and [1], so routes set by a test show up from index
  // 2 on; routes added without a metric read back as metric 25.
  Machine() {
    sys.AddDevice(1, "lo", {"127.0.0.1/8"});
    sys.AddDevice(2, "Ethernet", {"10.20.0.5/8", "fe80::1/64"});
    sys.AddDevice(7, "Pallowin", {"172.21.0.1/30"});
    sys.AddRoute("10.0.0.0/8", "0.0.0.0", 2);
    sys.AddRoute("0.0.0.0/0", "10.1.0.1", 2);
  }
};

// Runs f under PanicToError and returns the raised message, or "" when f finished without raising.
std::string raisedText(auto&& f) {
  auto st = zulErr::PanicToError(f);
  return st ? "" : st.error().Message();
}

TEST(RouteContext, AddsThroughTheDeviceWhoseNetworkHoldsTheGatewayWithMetric30) {
  Machine m;
  RouteContext ctx(m.sys);
  ctx.MustRouteSetWithString("1.2.3.77/24", "172.21.0.2");
  ctx.MustRouteSetWithString("8.8.8.8/32", "10.1.0.1");
  Strings table = m.sys.Table();
  EXPECT_EQ(table[2], "1.2.3.0/24 via 172.21.0.2 if 7 metric 30") << "host bits cleared";
  EXPECT_EQ(table[3], "8.8.8.8/32 via 10.1.0.1 if 2 metric 30")
      << "a gateway only inside the adapter's on-link /8 still finds the adapter";
  // Both sets share one "list" and one "read": the context keeps its devices and table after the
  // first use.
  EXPECT_EQ(m.sys.Calls(),
            (Strings{"list", "read", "create 1.2.3.0/24 via 172.21.0.2 if 7 metric 30",
                     "create 8.8.8.8/32 via 10.1.0.1 if 2 metric 30"}))
      << "a kept context reads the system once";
}

TEST(RouteContext, AnExistingRouteIsReplacedThroughTheSetCall) {
  Machine m;
  // A row that already exists, with metric 99; the create answers that it exists, so calls[2] is
  // that create and calls[3] the replacing set with metric 30.
  m.sys.AddRoute("1.2.3.4/32", "172.21.0.2", 7, 99);
  RouteContext ctx(m.sys);
  ctx.MustRouteSetWithString("1.2.3.4/32", "172.21.0.2");
  Strings calls = m.sys.Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[3], "set 1.2.3.4/32 via 172.21.0.2 if 7 metric 30");
  EXPECT_EQ(m.sys.Table()[2], "1.2.3.4/32 via 172.21.0.2 if 7 metric 30");
}

// The route answered "already exists" and was gone by the set (another program
// deleted it): it is created again rather than reported as set.
TEST(RouteContext, ARouteThatVanishesBeforeItsReplacementIsCreatedAgain) {
  Machine m;
  m.sys.AddRoute("1.2.3.4/32", "172.21.0.2", 7, 99);
  // The fake drops the route just before the next set, so after the set the context falls back to
  // a second create.
  m.sys.VanishBeforeNextSet();
  RouteContext ctx(m.sys);
  ctx.MustRouteSetWithString("1.2.3.4/32", "172.21.0.2");
  Strings calls = m.sys.Calls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[3], "set 1.2.3.4/32 via 172.21.0.2 if 7 metric 30");
  EXPECT_EQ(calls[4], "create 1.2.3.4/32 via 172.21.0.2 if 7 metric 30");
  EXPECT_EQ(m.sys.Table().back(), "1.2.3.4/32 via 172.21.0.2 if 7 metric 30");
}

TEST(RouteContext, DeletesTheFirstMatchingRouteAndToleratesAbsentOnes) {
  Machine m;
  m.sys.AddRoute("1.2.3.4/32", "172.21.0.2", 7);
  m.sys.AddRoute("1.2.3.4/32", "10.1.0.1", 2);
  RouteContext ctx(m.sys);
  ctx.MustRouteDeleteWithString("1.2.3.4/32");
  Strings table = m.sys.Table();
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(table[2], "1.2.3.4/32 via 10.1.0.1 if 2 metric 25") << "only the first listed goes";
  // Deleting a net the table does not hold raises nothing.
  EXPECT_EQ(raisedText([&] { RouteContext(m.sys).MustRouteDeleteWithString("9.9.9.9/32"); }), "");
  // A route that the system no longer finds (deleted behind the snapshot).
  RouteContext stale(m.sys);
  stale.MustRouteDeleteWithOutputIfIndex(99);  // loads the snapshot
  RouteContext(m.sys).MustRouteDeleteWithString("1.2.3.4/32");
  EXPECT_EQ(raisedText([&] { stale.MustRouteDeleteWithString("1.2.3.4/32"); }), "");
}

TEST(RouteContext, DeletesEveryRouteOfAnInterface) {
  Machine m;
  RouteContext(m.sys).MustRouteSetWithString("0.0.0.0/1", "172.21.0.2");
  RouteContext(m.sys).MustRouteSetWithString("128.0.0.0/1", "172.21.0.2");
  zulNet::RouteContext ctx(m.sys);
  // The log is cleared after ctx is built; the delete itself still has to load ctx's snapshot
  // before sending its batch.
  m.sys.ClearCalls();
  ctx.MustRouteDeleteWithOutputIfIndex(7);
  EXPECT_EQ(m.sys.Table(), (Strings{"10.0.0.0/8 via 0.0.0.0 if 2 metric 25",
                                    "0.0.0.0/0 via 10.1.0.1 if 2 metric 25"}));
  Strings calls = m.sys.Calls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[2], "delete batch 2") << "the interface's routes go to the system in one batch";
}

TEST(RouteContext, FailuresRaiseTheirTexts) {
  Machine m;
  struct Case {
    std::function<void(RouteContext&)> op;
    std::string text;
  } cases[] = {
      {[](RouteContext& c) { c.MustRouteSetWithString("1.2.3/24", "10.1.0.1"); },
       "[MustRouteSetWithString] net.ParseCIDR IpNetString [1.2.3/24] fail invalid CIDR address: "
       "1.2.3/24"},
      {[](RouteContext& c) { c.MustRouteSetWithString("1.2.3.0/24", "10.1.0"); },
       "[MustRouteSetWithString] can not parse gatewayIp [10.1.0]"},
      {[](RouteContext& c) { c.MustRouteSetWithString("1.2.3.0/24", "192.168.9.1"); },
       "[MustRouteSet] can not get dev from gatewayIp 192.168.9.1"},
      {[](RouteContext& c) { c.MustRouteDeleteWithString("x"); },
       "[MustRouteDeleteWithString] net.ParseCIDR IpNetString [x] fail invalid CIDR address: x"},
  };
  // Each case gets a fresh context, so one case's snapshot never feeds the next.
  for (auto& c : cases) {
    RouteContext ctx(m.sys);
    EXPECT_EQ(raisedText([&] { c.op(ctx); }), c.text);
  }
  // FailNext makes the next request of that kind fail with the given text, which is raised
  // unchanged.
  m.sys.FailNext("create", "create entry: Access is denied. (5)");
  EXPECT_EQ(
      raisedText([&] { RouteContext(m.sys).MustRouteSetWithString("1.0.0.0/8", "10.1.0.1"); }),
      "create entry: Access is denied. (5)");
  m.sys.FailNext("delete", "delete entry: error 87");
  EXPECT_EQ(raisedText([&] { RouteContext(m.sys).MustRouteDeleteWithString("0.0.0.0/0"); }),
            "delete entry: error 87");
}

TEST(RouteContext, DefaultRouteIsTheFirstWithAnEmptyMask) {
  Machine m;
  RouteContext ctx(m.sys);
  zulNet::RouteRuleV2 r = ctx.MustGetDefaultRouteRule();
  EXPECT_EQ(r.GetGatewayIp().String(), "10.1.0.1");
  // The gateway IP is held in its 16-byte form even though it is IPv4.
  EXPECT_EQ(r.GetGatewayIp().Len(), 16u);
  ASSERT_TRUE(r.GetOutInterface());
  EXPECT_EQ(r.GetOutInterface()->GetName(), "Ethernet");
  EXPECT_EQ(r.String(),
            "RouteRule dstIpNet:0.0.0.0/0 gatewayIp:10.1.0.1 outputIfaceName:[Ethernet] "
            "outputIfaceIndex:2 DwForwardType:MIB_IPROUTE_TYPE_INDIRECT "
            "DwForwardProto:MIB_IPPROTO_NETMGMT DwForwardMetric1:25 ");

  // A fake with a device but no routes: no row has an empty mask, so the default route lookup
  // raises.
  RouteSystemFake empty;
  empty.AddDevice(2, "Ethernet", {"10.20.0.5/8"});
  EXPECT_EQ(raisedText([&] { RouteContext(empty).MustGetDefaultRouteRule(); }),
            "[mustGetDefaultRouteRule] can not found default route");
}

TEST(RouteContext, ARowOnAnUnknownInterfaceFailsTheTableRead) {
  Machine m;
  // Index 42 belongs to no device, and this one row fails the whole table read rather than being
  // dropped.
  m.sys.AddRoute("5.5.5.0/24", "10.1.0.1", 42);
  EXPECT_EQ(raisedText([&] { RouteContext(m.sys).MustGetRouteTable(); }),
            "[mustParseDarwinRouteV2] can not found interface index 42");
}

TEST(RouteContext, ManyRoutesGoToTheSystemInOneBatch) {
  Machine m;
  std::vector<std::string_view> nets = {"1.0.0.0/8", "2.0.0.0/8", "3.0.0.0/8"};
  // All three nets leave through index 7 and reach the system as one batch after the list and
  // read.
  RouteContext(m.sys).MustRouteSetManyWithString(nets, "172.21.0.2");
  Strings calls = m.sys.Calls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[2], "batch 3");
  EXPECT_EQ(m.sys.Table().back(), "3.0.0.0/8 via 172.21.0.2 if 7 metric 30");
}

TEST(RouteRuleV2, StringNamesTypesAndProtocolsAndLeavesOutZeroes) {
  zulNet::mIB_IPFORWARDROW row;
  // Type 3 and protocol 10002 are printed by name, and fields left at zero (interface, metrics)
  // are left out; the zero next hop still shows as gatewayIp:0.0.0.0.
  row.DwForwardDest = zulNet::RowWord(*zulNet::IP::Parse("1.2.3.0"));
  row.DwForwardMask = zulNet::RowWord(*zulNet::IP::Parse("255.255.255.0"));
  row.DwForwardType = 3;
  row.DwForwardProto = 10002;
  row.DwForwardAge = 7;
  EXPECT_EQ(zulNet::RouteRuleV2(row, std::nullopt).String(),
            "RouteRule dstIpNet:1.2.3.0/24 gatewayIp:0.0.0.0 DwForwardType:MIB_IPROUTE_TYPE_DIRECT "
            "DwForwardProto:MIB_IPPROTO_NT_AUTOSTATIC DwForwardAge:7 ");
  row.DwForwardMask = zulNet::RowWord(*zulNet::IP::Parse("255.0.255.0"));  // not a prefix
  row.DwForwardType = 9;
  row.DwForwardProto = 77;
  // A mask that is not a prefix drops dstIpNet from the text, and numbers with no known name print
  // as plain digits.
  EXPECT_EQ(zulNet::RouteRuleV2(row, std::nullopt).String(),
            "RouteRule gatewayIp:0.0.0.0 DwForwardType:9 DwForwardProto:77 DwForwardAge:7 ");
}

TEST(NetDevice, StringListsAddressesAsJson) {
  // The trailing true marks the device point-to-point, shown as the closing PointToPoint word;
  // ipList holds the addresses alone, without their masks.
  zulNet::NetDevice d(
      3, "eth0",
      {zulNet::IPNet{*zulNet::IP::Parse("10.0.0.2"), *zulNet::IP::Parse("255.0.0.0")},
       zulNet::IPNet{*zulNet::IP::Parse("fe80::1"), zulNet::MustParseCIDR("::/64").mask}},
      true);
  EXPECT_EQ(d.String(),
            "zulNet.Interface index:3 name:eth0 ipList:[\"10.0.0.2\",\"fe80::1\"] PointToPoint");
  EXPECT_EQ(d.GetFirstIpv4IP().String(), "10.0.0.2");
  // With only an IPv6 address, GetFirstIpv4IP returns an empty IP.
  EXPECT_TRUE(zulNet::NetDevice(4, "v6only",
                                {zulNet::IPNet{*zulNet::IP::Parse("fe80::2"),
                                               zulNet::MustParseCIDR("::/64").mask}})
                  .GetFirstIpv4IP()
                  .Empty());
}

}  // namespace
