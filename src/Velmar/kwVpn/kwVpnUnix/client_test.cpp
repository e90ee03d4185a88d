// The tunnel set-up: the request's fields, the device with its routes and DNS
// in both forms (all traffic, traffic outside China), its close, and the
// other-VPN test.
#include "Velmar/kwVpn/kwVpnUnix/client.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "Velmar/kwVpn/kwVpnClient/tunnelTestSupport.h"
#include "Velmar/kwVpn/kwVpnNotChinaRoute/notInChina.h"
#include "Velmar/kwVpn/kwVpnUnix/vpnSystemFake_test.h"

namespace kwVpnUnix {
namespace {

using kwVpnClient::testing::LogCapture;
using testing::Machine;
using testing::Strings;

// The table that must remain once the tunnel device's routes are left out. It includes a route on
// another interface (if 3) that must stay. Lines read "destination via gateway if index metric m".
const Strings kMachineTable = {
    "0.0.0.0/0 via 192.168.1.1 if 2 metric 25",
    "192.168.1.0/24 via 0.0.0.0 if 2 metric 25",
    "1.2.3.4/32 via 10.8.0.1 if 3 metric 25",
};

// Fixed credentials; notChina picks between the not-China form and the all-traffic form of the
// installation.
NewVpnClientRequestRequest input(bool notChina) {
  NewVpnClientRequestRequest in;
  in.UserId = "user-1";
  in.UserSk = "secret-1";
  in.IsChinaNotRoute = notChina;
  return in;
}

// Matches " if N " with both spaces, so index 7 does not also pick up "if 17" or "if 70".
Strings routesOn(zulNetTesting::RouteSystemFake& sys, int ifIndex) {
  Strings out;
  for (const auto& r : sys.Table())
    if (r.find(" if " + std::to_string(ifIndex) + " ") != std::string::npos) out.push_back(r);
  return out;
}

// Drops exact lines and keeps the order of the rest.
Strings without(Strings table, const Strings& drop) {
  std::set<std::string> gone(drop.begin(), drop.end());
  std::erase_if(table, [&](const std::string& r) { return gone.contains(r); });
  return table;
}

// The request copies the credentials and callbacks, leaves Closer empty and gives OnStatusChange a
// no-op.
TEST(NewVpnClientRequest, FillsTheRequest) {
  Machine m;
  auto in = input(false);
  std::vector<std::string> errors;
  in.OnError = [&](const std::string& e) { errors.push_back(e); };
  in.GetInOutChinaServerAddr = []() -> zulErr::Result<std::pair<std::string, std::string>> {
    return std::pair<std::string, std::string>{"1.1.1.1:31004", "2.2.2.2:31005"};
  };
  auto r = NewVpnClientRequest(in, m.System());
  EXPECT_EQ(r.Id, "user-1");
  EXPECT_EQ(r.Sk, "secret-1");
  EXPECT_FALSE(r.Closer);
  EXPECT_FALSE(r.IsAndroidChinaNotToVPN);
  EXPECT_FALSE(r.IsDirectProxyTest);
  ASSERT_TRUE(r.OnStatusChange && r.CanConnect && r.Dialer && r.EstablishTun);
  r.OnStatusChange(kwVpnCommon::VpnClientStatus("Connected"));  // does nothing
  ASSERT_TRUE(r.OnError);
  r.OnError("boom");
  EXPECT_EQ(errors, Strings{"boom"});
  EXPECT_EQ(r.GetInOutChinaServerAddr()->second, "2.2.2.2:31005");
}

TEST(EstablishTun, AllTrafficAddsTheTwoHalvesAndLeavesTheDefaultRoute) {
  Machine m;
  m.AddTunAdapter();                                  // the adapter outlives runs
  m.sys.AddRoute("1.1.1.0/24", "172.21.0.2", 7, 30);  // left by an earlier run
  auto r = NewVpnClientRequest(input(false), m.System());
  m.sys.ClearCalls();
  // The MTU given to EstablishTun reaches the device context unchanged (checked below).
  auto dev = r.EstablishTun(1399);
  ASSERT_TRUE(dev) << dev.error().Message();

  ASSERT_EQ(m.creates.size(), 1u);
  const auto& ctx = m.creates[0];
  EXPECT_EQ(ctx.SrcIp.String(), "172.21.0.1");
  EXPECT_EQ(ctx.DstIp.String(), "172.21.0.2");
  EXPECT_EQ(ctx.FirstIp.String(), "172.21.0.0");
  EXPECT_EQ(ctx.DhcpServerIp.String(), "172.21.0.2");
  EXPECT_EQ(ctx.Mask.String(), "255.255.255.252");
  EXPECT_EQ(ctx.Mtu, 1399);
  EXPECT_EQ(m.linkDns->Calls(), (Strings{"set 7 114.114.114.114 8.8.8.8"}));
  EXPECT_EQ(routesOn(m.sys, 7), (Strings{"0.0.0.0/1 via 172.21.0.2 if 7 metric 30",
                                         "128.0.0.0/1 via 172.21.0.2 if 7 metric 30"}))
      << "the earlier run's route is cleared first";
  EXPECT_EQ(without(m.sys.Table(), routesOn(m.sys, 7)), kMachineTable)
      << "the default route and the rest stay as they were";
  // The leftover route is deleted before the two halves are created, and the system is listed and
  // read once.
  EXPECT_EQ(m.sys.Calls(), (Strings{"list", "read", "delete batch 1",
                                    "delete 1.1.1.0/24 via 172.21.0.2 if 7 metric 30",
                                    "create 0.0.0.0/1 via 172.21.0.2 if 7 metric 30",
                                    "create 128.0.0.0/1 via 172.21.0.2 if 7 metric 30"}))
      << "one read of the system for the whole installation";

  // The stream reads and writes the device.
  auto fake = m.Device(0);
  // A 3-byte packet read into a 16-byte buffer returns 3, showing Read passes straight to the
  // device.
  fake->Inject({0x45, 1, 2});
  uint8_t buf[16];
  EXPECT_EQ(*(*dev)->Read(buf), 3u);
  const uint8_t out[] = {0x45, 9};
  EXPECT_EQ(*(*dev)->Write(out), 2u);
  EXPECT_EQ(fake->WrittenCount(), 1u);
}

// The not-China form adds the resolver host route, then the whole list as one batch. That gives
// list, read, create and batch: 4 calls in all.
TEST(EstablishTun, TrafficOutsideChinaRoutesTheResolverAndTheListInOneBatch) {
  Machine m;
  auto r = NewVpnClientRequest(input(true), m.System());
  m.sys.ClearCalls();
  auto dev = r.EstablishTun(1399);
  ASSERT_TRUE(dev) << dev.error().Message();
  auto lines = kwVpnNotChinaRoute::ListLines(kwVpnNotChinaRoute::NotInChinaDataListString());
  Strings calls = m.sys.Calls();
  ASSERT_EQ(calls.size(), 4u + lines.size());
  EXPECT_EQ(calls[0], "list");
  EXPECT_EQ(calls[1], "read");
  EXPECT_EQ(calls[2], "create 114.114.114.114/32 via 172.21.0.2 if 7 metric 30");
  EXPECT_EQ(calls[3], "batch " + std::to_string(lines.size()));
  Strings tun = routesOn(m.sys, 7);
  ASSERT_EQ(tun.size(), 1 + lines.size());
  // The resolver route comes first in the device's routes, so tun[1] is the list's first line.
  EXPECT_EQ(tun[1], std::string(lines[0]) + " via 172.21.0.2 if 7 metric 30");
  EXPECT_EQ(without(m.sys.Table(), tun), kMachineTable);
  EXPECT_EQ(m.linkDns->Calls(), (Strings{"set 7 114.114.114.114 8.8.8.8"}));

  // Close removes every route on the device, leaving exactly the starting table.
  ASSERT_TRUE((*dev)->Close());
  EXPECT_TRUE(routesOn(m.sys, 7).empty());
  EXPECT_EQ(m.sys.Table(), kMachineTable);
}

// The journal holds the two entries in the order they were recorded. Three concurrent closes and
// one later close give a single device close, a single deletion pass and a single DNS revert.
// After that the journal is empty.
TEST(EstablishTun, CloseRunsOnceHandingBackTheDnsClosingTheDeviceThenDeletingItsRoutes) {
  Machine m;
  auto r = NewVpnClientRequest(input(false), m.System());
  auto dev = r.EstablishTun(1399);
  ASSERT_TRUE(dev);
  auto changes = m.journal->Changes();
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].Kind, SystemChange::ChangeKind::DeviceRoutes);
  EXPECT_EQ(changes[1].Kind, SystemChange::ChangeKind::LinkDns);
  EXPECT_EQ(changes[1].IfName, "Pallowin Adapter");
  m.sys.ClearCalls();
  std::vector<std::thread> closers;
  for (int i = 0; i < 3; ++i) closers.emplace_back([&] { EXPECT_TRUE((*dev)->Close()); });
  for (auto& t : closers) t.join();
  EXPECT_TRUE((*dev)->Close());
  EXPECT_EQ(m.Device(0)->CloseCount(), 1);
  EXPECT_EQ(m.sys.Calls(), (Strings{"list", "read", "delete batch 2",
                                    "delete 0.0.0.0/1 via 172.21.0.2 if 7 metric 30",
                                    "delete 128.0.0.0/1 via 172.21.0.2 if 7 metric 30"}));
  EXPECT_EQ(m.sys.Table(), kMachineTable);
  EXPECT_EQ(m.linkDns->Calls(), (Strings{"set 7 114.114.114.114 8.8.8.8", "revert 7"}));
  EXPECT_TRUE(m.journal->Changes().empty());
}

// Each case fails after the device exists. The device must be closed once, the table restored, the
// DNS reverted last (even when setting it failed) and the journal emptied.
TEST(EstablishTun, FailuresCloseTheNewDeviceAndLeaveNothingBehind) {
  struct Case {
    const char* name;
    std::function<void(Machine&)> arrange;
    std::string want;
  } cases[] = {
      {"a route is refused", [](Machine& m) { m.sys.FailNext("create", "create failed"); },
       "create failed"},
      {"the route table cannot be read", [](Machine& m) { m.sys.FailNext("read", "read failed"); },
       "read failed"},
      {"the DNS cannot be set",
       [](Machine& m) {
         m.linkDns->FailNext("set", "exec: \"resolvectl\": executable file not found in $PATH");
       },
       "exec: \"resolvectl\": executable file not found in $PATH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    auto r = NewVpnClientRequest(input(true), m.System());
    c.arrange(m);
    auto dev = r.EstablishTun(1399);
    ASSERT_FALSE(dev);
    EXPECT_EQ(dev.error().Message(), c.want);
    ASSERT_EQ(m.devices.size(), 1u);
    EXPECT_EQ(m.Device(0)->CloseCount(), 1) << "no half-configured device stays open";
    EXPECT_EQ(m.sys.Table(), kMachineTable);
    EXPECT_EQ(m.linkDns->Calls().back(), "revert 7");
    EXPECT_TRUE(m.journal->Changes().empty());
  }
  {  // The device cannot be made: its error, unchanged, and nothing else.
    Machine m;
    auto r = NewVpnClientRequest(input(false), m.System());
    m.createFailure = "can not found tap guid";
    auto dev = r.EstablishTun(1399);
    ASSERT_FALSE(dev);
    EXPECT_EQ(dev.error().Message(), "can not found tap guid");
    EXPECT_TRUE(m.linkDns->Calls().empty());
    EXPECT_TRUE(m.journal->Changes().empty());
  }
}

// Close still reports success when an undo fails. The failure is logged under its step's name, and
// only the failed change stays in the journal. A failed DNS revert does not stop the route
// deletion.
TEST(EstablishTun, FailuresOfCloseAreLoggedAndKeptForTheNextStart) {
  {
    Machine m;
    LogCapture logs;
    auto dev = NewVpnClientRequest(input(false), m.System()).EstablishTun(1399);
    ASSERT_TRUE(dev);
    m.sys.FailNext("read", "read failed");
    EXPECT_TRUE((*dev)->Close());
    EXPECT_EQ(m.Device(0)->CloseCount(), 1);
    EXPECT_EQ(logs.Count("error", "\"uninstallAllPassRoute\",\"read failed\""), 1u);
    auto changes = m.journal->Changes();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].Kind, SystemChange::ChangeKind::DeviceRoutes);
  }
  {
    Machine m;
    LogCapture logs;
    auto dev = NewVpnClientRequest(input(false), m.System()).EstablishTun(1399);
    ASSERT_TRUE(dev);
    m.linkDns->FailNext("revert", "resolvectl revert: exit status 1");
    EXPECT_TRUE((*dev)->Close());
    EXPECT_EQ(m.Device(0)->CloseCount(), 1);
    EXPECT_EQ(m.sys.Table(), kMachineTable) << "the routes go all the same";
    EXPECT_EQ(logs.Count("error", "\"revertTunnelDns\",\"resolvectl revert: exit status 1\""), 1u);
    auto changes = m.journal->Changes();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].Kind, SystemChange::ChangeKind::LinkDns);
  }
}

// Only an IPv4 address together with an exact-case "ppp" or "utun" prefix refuses. IPv6-only
// devices, other names and a different case are allowed.
TEST(CanConnect, RefusesBesideAnotherVpnWithAnAddress) {
  struct Case {
    const char* name;
    std::vector<std::string> cidrs;
    bool refuse;
  } cases[] = {
      {"ppp0", {"10.64.0.2/32"}, true},  {"ppp0", {}, false},
      {"ppp0", {"fe80::1/64"}, false},   {"utun3", {"fe80::2/64", "10.9.0.2/24"}, true},
      {"PPP0", {"10.64.0.2/32"}, false}, {"eth-ppp0", {"10.64.0.2/32"}, false},
      {"tun0", {"10.8.0.2/24"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " with " + std::to_string(c.cidrs.size()) + " addresses");
    Machine m;
    m.sys.AddDevice(9, c.name, c.cidrs);
    auto st = NewVpnClientRequest(input(false), m.System()).CanConnect();
    if (c.refuse) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), "系统中已经开启了其他vpn,请先关闭其他vpn.");
    } else {
      EXPECT_TRUE(st);
    }
  }
  {  // A device list that cannot be read lets the connect go ahead, logged.
    Machine m;
    LogCapture logs;
    m.sys.AddDevice(9, "ppp0", {"10.64.0.2/32"});
    m.sys.FailNext("list", "list failed");
    EXPECT_TRUE(NewVpnClientRequest(input(false), m.System()).CanConnect());
    EXPECT_EQ(logs.Count("kwVpnUnix", "\"hasOtherVpn GetNetDeviceList\",\"list failed\""), 1u);
  }
}

}  // namespace
}  // namespace kwVpnUnix
