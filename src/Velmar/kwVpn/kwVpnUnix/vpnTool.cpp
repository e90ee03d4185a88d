/*
 * Keeps a /32 host route through the physical default gateway for each VPN server host while
 * connections to it are open. The dialer reads the default gateway, has excludeRouteManager count
 * one more connection (the first adds the journal entry, then the route), dials, and wraps the
 * connection so that closing it releases the count. The last release deletes only the row with
 * that destination, mask and next hop, then forgets the journal entry. Everything inside raises
 * panics, which the dialer turns into returned errors.
 */
#include "Velmar/kwVpn/kwVpnUnix/vpnTool.h"

#include <functional>

#include "zul/zulLog/zulLog.h"
#include "zul/zulNet/RwcConn.h"
#include "zul/zulNet/zulNet.h"

namespace kwVpnUnix {
namespace {

// The host of a server address, which comes from the lookup service's answer:
// only a dotted IPv4 address may become a host route (and a journal line).
std::string mustSplitHost(std::string_view address) {
  std::string host = zulErr::Must(zulNet::SplitHostPort(address)).Host;
  auto ip = zulNet::IP::Parse(host);
  // Only a 4-byte address passes. The tests refuse "server.example", "[::1]" and a host holding a
  // newline, so none of that text reaches the route table or the journal.
  if (!ip || ip->Len() != 4) {
    zulErr::Panic("address " + std::string(address) + ": the host is not an IPv4 address");
  }
  return host;
}

SystemChange hostRouteChange(const std::string& host, std::string_view gateway = {}) {
  SystemChange c;
  c.Kind = SystemChange::ChangeKind::HostRoute;
  c.Net = host + "/32";
  c.Gateway = std::string(gateway);
  return c;
}

}  // namespace

void excludeRouteManager::mustExcludeRouteOnAddr(std::string_view address,
                                                 std::string_view gateway) {
  std::string host = mustSplitHost(address);
  std::lock_guard lock(locker);
  int count = excludeRouteMap.contains(host) ? excludeRouteMap[host] : 0;
  // Neither method stores a count below 1, so a negative one means the map is broken.
  if (count < 0) {
    zulErr::Panic("[mustExcludeRouteOnAddr] m.excludeRouteMap[host]" + std::to_string(count) +
                  "<0");
  }
  // A later connection only raises the count. Its gateway is ignored, and the route keeps the
  // gateway saved in gatewayOf by the first.
  if (count > 0) {
    excludeRouteMap[host] = count + 1;
    return;
  }
  SystemChange change = hostRouteChange(host, gateway);
  // The journal is written before the route, so a killed process leaves the route on record for
  // the next start. If MustRecord raises, no route is created.
  journal_.MustRecord(change);
  try {
    zulNet::RouteContext(routes_).MustRouteSetWithString(change.Net, gateway);
  } catch (...) {
    // The route failed, so the entry is dropped again. The error is rethrown with no count stored,
    // and the next dial starts from nothing.
    journal_.Forget(change);  // nothing was added
    throw;
  }
  // Count and gateway are stored only after both the journal and the route succeeded.
  excludeRouteMap[host] = 1;
  gatewayOf[host] = std::string(gateway);
}

void excludeRouteManager::mustUnexcludeRouteOnAddr(std::string_view address) {
  std::string host = mustSplitHost(address);
  std::lock_guard lock(locker);
  auto it = excludeRouteMap.find(host);
  // An absent host reads as 0, so an unbalanced release raises instead of going negative. Only the
  // host counts: any port releases.
  int count = it == excludeRouteMap.end() ? 0 : it->second;
  if (count < 1) zulErr::Panic("[unexcludeRouteOnAddr] referenceCount==0");
  if (count > 1) {
    it->second = count - 1;
    return;
  }
  // The count is erased before the route delete, so it is gone even when the delete raises.
  excludeRouteMap.erase(it);
  // The delete uses the gateway the route was added through, not the current default, so a gateway
  // change in between still matches the row.
  std::string gateway = std::move(gatewayOf[host]);
  gatewayOf.erase(host);
  SystemChange change = hostRouteChange(host, gateway);
  // Matching on next hop leaves a route of the same /32 through another gateway alone. If this
  // raises, the Forget below does not run and the journal entry stays.
  MustDeleteRoutesVia(routes_, change.Net, gateway);
  journal_.Forget(change);
}

namespace {

// Reads the whole forward table, keeps the rows that match and deletes them in one call. With no
// match nothing is called, which is why an absent route is no error.
void mustDeleteRows(zulNet::RouteSystem& routes,
                    const std::function<bool(const zulNet::mIB_IPFORWARDROW&)>& match) {
  std::vector<zulNet::mIB_IPFORWARDROW> rows = zulErr::Must(routes.ReadForwardTable());
  std::erase_if(rows, [&](const zulNet::mIB_IPFORWARDROW& r) { return !match(r); });
  if (!rows.empty()) zulErr::PanicIfError(routes.DeleteEntries(rows));
}

// Rows store addresses as words, so the gateway must parse as IPv4 to be compared with
// DwForwardNextHop.
uint32_t mustGatewayWord(std::string_view gatewayIp) {
  auto gw = zulNet::IP::Parse(gatewayIp);
  if (!gw || !gw->To4()) {
    zulErr::Panic("[MustDeleteRoutesVia] can not parse gatewayIp [" + std::string(gatewayIp) + "]");
  }
  return zulNet::RowWord(*gw);
}

}  // namespace

void MustDeleteRoutesVia(zulNet::RouteSystem& routes, std::string_view ipNet,
                         std::string_view gatewayIp) {
  zulNet::IPNet net = zulNet::MustParseCIDR(ipNet);
  uint32_t dest = zulNet::RowWord(net.ip), mask = zulNet::RowWord(net.mask);
  uint32_t hop = mustGatewayWord(gatewayIp);
  mustDeleteRows(routes, [&](const zulNet::mIB_IPFORWARDROW& r) {
    return r.DwForwardDest == dest && r.DwForwardMask == mask && r.DwForwardNextHop == hop;
  });
}

// Destination is not checked: every route on the interface through that hop goes.
void MustDeleteDeviceRoutesVia(zulNet::RouteSystem& routes, int ifIndex,
                               std::string_view gatewayIp) {
  uint32_t hop = mustGatewayWord(gatewayIp);
  mustDeleteRows(routes, [&](const zulNet::mIB_IPFORWARDROW& r) {
    return static_cast<int>(r.DwForwardIfIndex) == ifIndex && r.DwForwardNextHop == hop;
  });
}

int excludeRouteManager::CountForTest(const std::string& host) {
  std::lock_guard lock(locker);
  auto it = excludeRouteMap.find(host);
  return it == excludeRouteMap.end() ? 0 : it->second;
}

zulNet::Dialer NewExcludeRouteDialer(std::shared_ptr<excludeRouteManager> manager,
                                     zulNet::RouteSystem& routes, zulNet::Dialer dial) {
  // routes is captured by reference, so the route system must outlive the dialer. The manager is
  // shared with every wrapped connection.
  return [manager = std::move(manager), &routes, dial = std::move(dial)](
             std::string_view network,
             std::string_view address) -> zulErr::Result<zulNet::ConnPtr> {
    auto excluded = zulErr::PanicToError([&] {
      // The gateway is read again at every dial, so each new host gets the current default
      // gateway.
      zulNet::IP gateway = zulNet::RouteContext(routes).MustGetDefaultRouteRule().GetGatewayIp();
      auto gw4 = gateway.To4();
      if (!gw4 || gw4->V4Uint() == 0) zulErr::Panic(std::string(kNoDefaultGatewayText));
      manager->mustExcludeRouteOnAddr(address, gw4->String());
    });
    // One error path covers all failures before the dial: no default route, unreadable table, bad
    // address, journal write, route creation. In each case nothing is dialled.
    if (!excluded) return zulErr::Fail("can not ExcludeRouteOnAddr " + excluded.error().Message());

    // The dial happens while the host route is in place, so its packets leave through the physical
    // gateway.
    auto conn = dial(network, address);
    if (!conn) {
      // A failed dial gives its count back. A release failure is only logged, and the caller sees
      // the dial's own error.
      auto undone = zulErr::PanicToError([&] { manager->mustUnexcludeRouteOnAddr(address); });
      if (!undone) zulLog::Log("error", "mustUnexcludeRouteOnAddr", undone.error().Message());
      return zulErr::Fail(conn.error());
    }
    zulNet::ConnPtr inner = *conn;
    std::string addr(address);
    // The close function ignores the inner Close result and release errors, and always reports
    // success.
    return std::make_shared<zulNet::RwcOverConn>(inner, [inner, manager, addr]() -> zulErr::Status {
      (void)inner->Close();
      auto undone = zulErr::PanicToError([&] { manager->mustUnexcludeRouteOnAddr(addr); });
      if (!undone) zulLog::Log("error", "mustUnexcludeRouteOnAddr", undone.error().Message());
      return {};
    });
  };
}

}  // namespace kwVpnUnix
