// Devices, routes and link DNS against the Linux kernel, each case in a fresh
// network namespace of its own (zulNetTesting/netns.h) holding a LAN device
// (one end of a veth pair, 10.20.0.5/8 with its gateway 10.1.0.1) and the
// tunnel device (172.21.0.1 peer 172.21.0.2/30). `ip -j` is the oracle. Needs
// root.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "zul/zulLog/zulLog.h"
#include "zul/zulNet/linkDns.h"
#include "zul/zulNet/resolvedLinkDns.h"
#include "zul/zulNet/route.h"
#include "zul/zulNet/zulNetTesting/netns.h"
#include "zul/zulNet/zulTapTun/taptun.h"
#include "zul/zulTesting/zulTesting.h"

namespace zulNet {
namespace {

using zulNetTesting::Ip;
using zulNetTesting::IpJson;
using Strings = std::vector<std::string>;

// The LAN and the tunnel device in the calling thread's namespace.
struct machine {
  int lan = 0;
  zulTapTun::CreateIpv4TunContext tun;

  machine() {
    Ip({"link", "set", "lo", "up"});
    Ip({"link", "add", "lan0", "type", "veth", "peer", "name", "lan1"});
    Ip({"addr", "add", "10.20.0.5/8", "dev", "lan0"});
    // The IPv6 address gives lan0 a second family for the device-list test; "nodad" skips
    // duplicate address detection so the address is usable at once.
    Ip({"addr", "add", "fd00::5/64", "dev", "lan0", "nodad"});
    Ip({"link", "set", "lan0", "up"});
    Ip({"link", "set", "lan1", "up"});
    // The kernel's interface index of lan0, taken from the JSON of `ip -j link show`.
    lan = IpJson({"link", "show", "lan0"})[0]["ifindex"];
    tun.SrcIp = IP::V4(172, 21, 0, 1);
    tun.DstIp = IP::V4(172, 21, 0, 2);
    tun.Mask = IP::V4(255, 255, 255, 252);
    tun.Mtu = 1399;
    auto st = zulTapTun::CreateIpv4Tun(tun);
    // A fatal assertion cannot be used in a constructor, so a failed tunnel is only recorded and
    // the case goes on; its later checks then fail.
    if (!st) ADD_FAILURE() << st.error().Message();
  }
  ~machine() {
    // ReturnTun is set only when the tunnel was made; the result of Close is dropped.
    if (tun.ReturnTun) (void)tun.ReturnTun->Close();
  }
  int Tun() const { return tun.ReturnDev.GetIndex(); }
  std::string TunName() const { return tun.ReturnDev.GetName(); }
};

std::string rowText(const mIB_IPFORWARDROW& r) {
  return RowAddr(r.DwForwardDest).String() + "/" +
         std::to_string(IPMaskGetOnes(RowAddr(r.DwForwardMask))) + " via " +
         RowAddr(r.DwForwardNextHop).String() + " if " + std::to_string(r.DwForwardIfIndex) +
         " type " + std::to_string(r.DwForwardType) + " proto " + std::to_string(r.DwForwardProto) +
         " metric " + std::to_string(r.DwForwardMetric1);
}

// A set, because ReadForwardTable is unsorted; equal rows collapse into one entry.
std::set<std::string> tableRows() {
  std::set<std::string> out;
  for (const auto& r : zulErr::Must(SystemRouteSystem().ReadForwardTable())) out.insert(rowText(r));
  return out;
}

// `ip -j -d route show <args>` as "dst [via gateway] [dev name] [metric m]
// proto p" lines (ip leaves out what the filter already names).
Strings kernelRoutes(Strings args) {
  args.insert(args.begin(), {"-d", "route", "show"});
  Strings out;
  for (const auto& r : IpJson(args)) {
    std::string s = r.value("dst", "?");
    if (r.contains("gateway")) s += " via " + r["gateway"].get<std::string>();
    if (r.contains("dev")) s += " dev " + r["dev"].get<std::string>();
    if (r.contains("metric")) s += " metric " + std::to_string(r["metric"].get<int>());
    s += " proto " + r.value("protocol", "?");
    out.push_back(s);
  }
  return out;
}

std::string raisedText(auto&& f) {
  // An empty text means f raised nothing, so EXPECT_EQ(..., "") asserts that the call succeeded.
  auto st = zulErr::PanicToError(f);
  return st ? "" : st.error().Message();
}

mIB_IPFORWARDROW row(const std::string& cidr, const std::string& gateway, int ifIndex,
                     uint32_t metric = kRouteMetric) {
  IPNet net = MustParseCIDR(cidr);
  mIB_IPFORWARDROW r;
  r.DwForwardDest = RowWord(net.ip);
  r.DwForwardMask = RowWord(net.mask);
  r.DwForwardNextHop = RowWord(*IP::Parse(gateway));
  r.DwForwardIfIndex = static_cast<uint32_t>(ifIndex);
  r.DwForwardType = kRouteTypeIndirect;
  r.DwForwardProto = kRouteProtoNetMgmt;
  r.DwForwardMetric1 = metric;
  return r;
}

TEST(KernelDevices, TheListIsWhatTheKernelHas) {
  PALLOWIN_IN_FRESH_NETNS([] {
    machine m;
    auto list = GetNetDeviceList();
    ASSERT_TRUE(list) << list.error().Message();
    auto kernel = IpJson({"addr", "show"});
    // The device list must have the same count and order as `ip addr show`, and each device must
    // list its addresses in the kernel's order.
    ASSERT_EQ(list->size(), kernel.size());
    for (size_t i = 0; i < kernel.size(); ++i) {
      const auto& k = kernel[i];
      const NetDevice& d = (*list)[i];
      std::string name = k["ifname"];
      EXPECT_EQ(d.GetIndex(), k["ifindex"].get<int>()) << name;
      EXPECT_EQ(d.GetName(), name);
      std::vector<std::string> flags = k["flags"];
      bool ptp = std::find(flags.begin(), flags.end(), "POINTOPOINT") != flags.end();
      EXPECT_EQ(d.IsPointToPoint(), ptp) << name;
      Strings want, got;
      for (const auto& a : k["addr_info"]) {
        want.push_back(a["local"].get<std::string>() + "/" +
                       std::to_string(a["prefixlen"].get<int>()));
      }
      for (const IPNet& n : d.GetIpNetList()) {
        got.push_back(n.ip.String() + "/" + std::to_string(IPMaskGetOnes(n.mask)));
      }
      EXPECT_EQ(got, want) << name;
    }
    // The LAN shows both families, the tunnel its own address (not its far end).
    auto lan = GetNetDeviceByIndex(m.lan);
    ASSERT_TRUE(lan);
    // The IPv4 address is first because it was added before fd00::5.
    EXPECT_EQ(lan->GetIpNetList().front().String(), "10.20.0.5/8");
    EXPECT_EQ(lan->GetFirstIpv4IP(), IP::V4(10, 20, 0, 5));
    // The second address is fd00::5 in its 16-byte form.
    EXPECT_EQ(lan->GetIpList()[1].Len(), 16u);
    EXPECT_TRUE(GetNetDeviceByIndex(m.Tun())->String().ends_with("PointToPoint"));
    EXPECT_EQ(GetNetDeviceByIndex(9999).error().Message(),
              "[GetNetDeviceByIndex] can not found net device with index 9999");
  });
}

TEST(KernelRoutes, RowsAreTheMainTablesUnicastRoutesThroughDevices) {
  PALLOWIN_IN_FRESH_NETNS([] {
    machine m;
    const std::string lan = std::to_string(m.lan);
    // "proto static" is protocol 4 in the row; the metric becomes the route's priority, here 100.
    Ip({"route", "add", "default", "via", "10.1.0.1", "dev", "lan0", "metric", "100", "proto",
        "static"});
    // A route without a gateway becomes type 3. It has proto 3, because `ip route add` uses boot
    // by default, and metric 0, because no priority was given.
    Ip({"route", "add", "5.6.7.0/24", "dev", "lan0"});
    Ip({"route", "add", "7.7.0.0/16", "nexthop", "via", "10.1.0.1", "dev", "lan0", "nexthop", "via",
        "172.21.0.2", "dev", m.TunName()});
    // Left out: another table, a blackhole, the kernel's routes of the addresses.
    Ip({"route", "add", "8.8.0.0/16", "via", "10.1.0.1", "table", "100"});
    Ip({"route", "add", "blackhole", "9.9.9.0/24"});
    EXPECT_EQ(tableRows(), (std::set<std::string>{
                               "0.0.0.0/0 via 10.1.0.1 if " + lan + " type 4 proto 4 metric 100",
                               "5.6.7.0/24 via 0.0.0.0 if " + lan + " type 3 proto 3 metric 0",
                               "7.7.0.0/16 via 10.1.0.1 if " + lan + " type 4 proto 3 metric 0",
                           }));
    // Gateways come back in the 16-byte IPv4-mapped form, hence To16.
    EXPECT_EQ(MustGetDefaultGatewayIP(), IP::V4(10, 1, 0, 1).To16());
    EXPECT_NE(MustGetDefaultRouteRule().String().find("outputIfaceName:[lan0]"), std::string::npos);
    // Deleting the multipath route's row deletes the route.
    RouteContext().MustRouteDeleteWithString("7.7.0.0/16");
    // Deleting the row built from the first next hop removes the whole route, not just that hop.
    EXPECT_EQ(kernelRoutes({"7.7.0.0/16"}), Strings{});
  });
}

TEST(KernelRoutes, AddReplaceAndDeleteThroughTheRouteRules) {
  PALLOWIN_IN_FRESH_NETNS([] {
    machine m;
    const std::string tun = m.TunName();
    // A fresh namespace has no default route until one is set below.
    EXPECT_EQ(raisedText([] { MustGetDefaultGatewayIP(); }),
              "[mustGetDefaultRouteRule] can not found default route");
    // The default route through a gateway that lies only in the LAN's /8.
    MustRouteSetWithString("0.0.0.0/0", "10.1.0.1");
    // "metric 30" is kRouteMetric, and "proto boot" is protocol 3, which the rule rows carry.
    EXPECT_EQ(kernelRoutes({"default"}),
              Strings{"default via 10.1.0.1 dev lan0 metric 30 proto boot"});
    EXPECT_EQ(MustGetDefaultGatewayIP(), IP::V4(10, 1, 0, 1).To16());

    // Host bits cleared; the same destination again replaces it.
    MustRouteSetWithString("1.2.3.77/24", "10.1.0.1");
    EXPECT_EQ(kernelRoutes({"1.2.3.0/24"}),
              Strings{"1.2.3.0/24 via 10.1.0.1 dev lan0 metric 30 proto boot"});
    // A second set for the same destination replaces the first; one route remains, now via
    // 10.1.0.2.
    MustRouteSetWithString("1.2.3.0/24", "10.1.0.2");
    EXPECT_EQ(kernelRoutes({"1.2.3.0/24"}),
              Strings{"1.2.3.0/24 via 10.1.0.2 dev lan0 metric 30 proto boot"});
    MustRouteDeleteWithString("1.2.3.0/24");
    EXPECT_EQ(kernelRoutes({"1.2.3.0/24"}), Strings{});
    EXPECT_EQ(raisedText([] { MustRouteDeleteWithString("1.2.3.0/24"); }), "")
        << "an absent route is no error";
    // A kept context whose route went behind its back.
    MustRouteSetWithString("1.2.4.0/24", "10.1.0.1");
    RouteContext stale;
    stale.MustGetRouteTable();
    MustRouteDeleteWithString("1.2.4.0/24");
    EXPECT_EQ(raisedText([&] { stale.MustRouteDeleteWithString("1.2.4.0/24"); }), "");

    // Everything into the tunnel, then the tunnel's routes removed: the LAN's
    // routes and the tunnel's own link stay.
    MustRouteSetWithString("0.0.0.0/1", "172.21.0.2");
    MustRouteSetWithString("128.0.0.0/1", "172.21.0.2");
    MustRouteSetWithString("8.8.8.8/32", "10.1.0.1");
    EXPECT_EQ(kernelRoutes({"dev", tun}).size(), 3u);
    MustRouteDeleteWithOutputIfIndex(m.Tun());
    // The kernel's own route of the tunnel's address is never a row, so it is not deleted and the
    // tunnel keeps its link.
    EXPECT_EQ(kernelRoutes({"dev", tun}), Strings{"172.21.0.0/30 proto kernel"});
    EXPECT_EQ(kernelRoutes({"8.8.8.8"}),
              Strings{"8.8.8.8 via 10.1.0.1 dev lan0 metric 30 proto boot"});
    EXPECT_EQ(kernelRoutes({"default"}).size(), 1u);
  });
}

TEST(KernelRoutes, RefusalsCarryTheOperationAndTheSystemsError) {
  PALLOWIN_IN_FRESH_NETNS([] {
    machine m;
    RouteSystem& sys = SystemRouteSystem();
    using R = RouteSystem::RowResult;
    const std::string lan = std::to_string(m.lan);

    EXPECT_EQ(raisedText([] { MustRouteSetWithString("1.2.3.0/24", "192.0.2.1"); }),
              "[MustRouteSet] can not get dev from gatewayIp 192.0.2.1");
    // The kernel's refusals, named.
    auto offLink = sys.CreateEntry(row("1.2.3.0/24", "192.0.2.1", m.lan));
    ASSERT_FALSE(offLink);
    EXPECT_TRUE(
        offLink.error().Message().starts_with("CreateIpForwardEntry 1.2.3.0/24 via 192.0.2.1 if " +
                                              lan + ": Network is unreachable (errno 101"))
        << offLink.error().Message();
    // This is a direct row on an interface that does not exist: errno 19, and the text has no
    // "via" since the next hop is 0.
    mIB_IPFORWARDROW onNoDevice = row("1.2.3.0/24", "0.0.0.0", 9999);
    onNoDevice.DwForwardType = kRouteTypeDirect;
    auto noDevice = sys.CreateEntry(onNoDevice);
    ASSERT_FALSE(noDevice);
    EXPECT_TRUE(noDevice.error().Message().starts_with(
        "CreateIpForwardEntry 1.2.3.0/24 if 9999: No such device (errno 19"))
        << noDevice.error().Message();

    // The outcomes the rules react to.
    mIB_IPFORWARDROW r = row("1.2.3.0/24", "10.1.0.1", m.lan);
    // Replace without create on an absent route maps to NotFound, and so does a delete of it.
    EXPECT_EQ(sys.SetEntry(r), R::NotFound);
    EXPECT_EQ(sys.DeleteEntry(r), R::NotFound);
    EXPECT_EQ(sys.CreateEntry(r), R::Done);
    // A second create of the same row is refused by the kernel, which maps to AlreadyExists.
    EXPECT_EQ(sys.CreateEntry(r), R::AlreadyExists);
    r.DwForwardNextHop = RowWord(IP::V4(10, 1, 0, 9));
    EXPECT_EQ(sys.SetEntry(r), R::Done);
    EXPECT_EQ(kernelRoutes({"1.2.3.0/24"}),
              Strings{"1.2.3.0/24 via 10.1.0.9 dev lan0 metric 30 proto boot"});
    EXPECT_EQ(sys.DeleteEntry(r), R::Done);

    // A batch stops at its first refused row and names it.
    std::vector<mIB_IPFORWARDROW> rows{row("2.0.0.0/24", "10.1.0.1", m.lan),
                                       row("2.0.1.0/24", "192.0.2.1", m.lan),
                                       row("2.0.2.0/24", "10.1.0.1", m.lan)};
    auto batch = sys.SetEntries(rows);
    ASSERT_FALSE(batch);
    EXPECT_TRUE(
        batch.error().Message().starts_with("CreateIpForwardEntry 2.0.1.0/24 via 192.0.2.1 if " +
                                            lan + ": Network is unreachable (errno 101"))
        << batch.error().Message();
    EXPECT_EQ(kernelRoutes({"2.0.0.0/24"}).size(), 1u);
  });
}

TEST(KernelRoutes, SevenThousandRoutesGoInAndOutQuickly) {
  PALLOWIN_IN_FRESH_NETNS([] {
    machine m;
    const std::string tun = m.TunName();
    constexpr int kRoutes = 7000;
    Strings texts;
    for (int i = 0; i < kRoutes; ++i) {
      texts.push_back(std::to_string(11 + i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                      std::to_string(i % 256) + ".0/24");
    }
    std::vector<std::string_view> nets(texts.begin(), texts.end());
    auto t0 = std::chrono::steady_clock::now();
    RouteContext().MustRouteSetManyWithString(nets, "172.21.0.2");
    auto t1 = std::chrono::steady_clock::now();
    // The + 1 is the kernel's route of the tunnel's /30, which stays.
    EXPECT_EQ(kernelRoutes({"dev", tun}).size(), size_t{kRoutes} + 1);
    auto t2 = std::chrono::steady_clock::now();
    // The package form reads a fresh snapshot holding all 7000 rows and removes the tunnel's rows
    // in one batch.
    MustRouteDeleteWithOutputIfIndex(m.Tun());
    auto t3 = std::chrono::steady_clock::now();
    EXPECT_EQ(kernelRoutes({"dev", tun}).size(), 1u);
    auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
    std::printf("%d routes: installed in %.0f ms, removed in %.0f ms\n", kRoutes, ms(t1 - t0),
                ms(t3 - t2));
    // The aim is well under a second each; the bound leaves room for a busy machine.
    EXPECT_LT(t1 - t0, std::chrono::seconds(10));
    EXPECT_LT(t3 - t2, std::chrono::seconds(10));
  });
}

TEST(KernelLinkDns, WithoutSystemdResolvedTheResolverIsLeftAlone) {
  // With systemd-resolved answering, the path under test would not run, so the case is skipped.
  if (ResolvedLinkDns::SocketAnswers(kResolvedSocket)) {
    GTEST_SKIP() << "systemd-resolved runs on this machine; its path is tested through hooks";
  }
  auto readAll = [](const char* path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  };
  // The namespace is only a network namespace, so the file is shared with the host, and comparing
  // it before and after shows whether anything wrote it.
  const std::string before = readAll("/etc/resolv.conf");
  PALLOWIN_IN_FRESH_NETNS([&] {
    machine m;
    std::string lines;
    {
      // The capture lasts only for this block, so the lines are collected before it ends.
      zulTesting::LogCapture log;
      auto set = SetLinkDns(m.tun.ReturnDev, {IP::V4(114, 114, 114, 114), IP::V4(8, 8, 8, 8)});
      auto revert = RevertLinkDns(m.tun.ReturnDev);
      EXPECT_TRUE(set) << set.error().Message();
      EXPECT_TRUE(revert) << revert.error().Message();
      for (const std::string& l : log.Lines()) lines += l + "\n";
    }
    EXPECT_NE(lines.find("[SetLinkDns] systemd-resolved is not running"), std::string::npos)
        << lines;
    // The log must name the tunnel device that the DNS was meant for.
    EXPECT_NE(lines.find(m.TunName()), std::string::npos) << lines;
  });
  EXPECT_EQ(readAll("/etc/resolv.conf"), before);
}

}  // namespace
}  // namespace zulNet
