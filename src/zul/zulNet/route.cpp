/*
 * Converts between the route row's 32-bit address words and IP values, shows rows and rules as
 * text, and builds the multi-row and create-or-set operations from RouteSystem's single-row calls.
 * RouteContext keeps the device list and forward table that it reads from its RouteSystem. Reading
 * the table or the default route always reloads them, while setting and deleting reuse whatever
 * was already loaded. A new row goes out through the first device whose IPv4 network holds the
 * gateway. Most failures panic rather than return, and the free functions at the end each use a
 * new RouteContext.
 */
#include "zul/zulNet/route.h"

#include "zul/zulBinary/zulBinary.h"

#include <algorithm>
#include <iostream>

namespace zulNet {
namespace {

// Names of the row's type and protocol words as the route text shows them.
std::string typeName(uint32_t t) {
  static constexpr const char* names[] = {"MIB_IPROUTE_TYPE_OTHER", "MIB_IPROUTE_TYPE_INVALID",
                                          "MIB_IPROUTE_TYPE_DIRECT", "MIB_IPROUTE_TYPE_INDIRECT"};
  // Codes 1 to 4 map in order (4 gives MIB_IPROUTE_TYPE_INDIRECT); any other code is shown as its
  // number.
  if (t >= 1 && t <= 4) return names[t - 1];
  return std::to_string(t);
}

std::string protoName(uint32_t p) {
  static constexpr const char* names[] = {
      "MIB_IPPROTO_OTHER", "MIB_IPPROTO_LOCAL", "MIB_IPPROTO_NETMGMT", "MIB_IPPROTO_ICMP",
      "MIB_IPPROTO_EGP",   "MIB_IPPROTO_GGP",   "MIB_IPPROTO_HELLO",   "MIB_IPPROTO_RIP",
      "MIB_IPPROTO_IS_IS", "MIB_IPPROTO_ES_IS", "MIB_IPPROTO_CISCO",   "MIB_IPPROTO_BBN",
      "MIB_IPPROTO_OSPF",  "MIB_IPPROTO_BGP"};
  // 1 to 14 come from the table and three larger codes by name; any other code is shown as its
  // number.
  if (p >= 1 && p <= 14) return names[p - 1];
  switch (p) {
    case 10002:
      return "MIB_IPPROTO_NT_AUTOSTATIC";
    case 10006:
      return "MIB_IPPROTO_NT_STATIC";
    case 10007:
      return "MIB_IPPROTO_NT_STATIC_NON_DOD";
  }
  return std::to_string(p);
}

IPNet mustParseRouteCidr(std::string_view text, std::string_view op) {
  auto net = ParseCIDR(text);
  if (!net) {
    // op names the caller in the panic text.
    zulErr::Panic("[" + std::string(op) + "] net.ParseCIDR IpNetString [" + std::string(text) +
                  "] fail " + net.error().Message());
  }
  return *net;
}

IP mustParseGateway(std::string_view text) {
  auto gw = IP::Parse(text);
  // The gateway must be IPv4; an address that has no 4-byte form panics.
  if (!gw || !gw->To4()) {
    zulErr::Panic("[MustRouteSetWithString] can not parse gatewayIp [" + std::string(text) + "]");
  }
  return *gw;
}

int maskOnes(uint32_t maskWord) {
  return IPMaskGetOnes(RowAddr(maskWord));
}

}  // namespace

IP RowAddr(uint32_t w) {
  // The word's lowest byte is the first octet: 0x0001A8C0 gives 192.168.1.0.
  return IP::V4(static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8),
                static_cast<uint8_t>(w >> 16), static_cast<uint8_t>(w >> 24));
}

uint32_t RowWord(const IP& ip) {
  auto v4 = ip.To4();
  if (!v4) return 0;
  return zulBinary::Uint32LE(v4->Bytes());
}

std::string RowText(const mIB_IPFORWARDROW& r) {
  std::string s = RowAddr(r.DwForwardDest).String() + "/" +
                  std::to_string(IPMaskGetOnes(RowAddr(r.DwForwardMask)));
  if (r.DwForwardNextHop != 0) s += " via " + RowAddr(r.DwForwardNextHop).String();
  return s + " if " + std::to_string(r.DwForwardIfIndex);
}

RouteRuleV2::RouteRuleV2(const mIB_IPFORWARDROW& row, std::optional<NetDevice> outputIface)
    : dstIpNet_{RowAddr(row.DwForwardDest).To16(), RowAddr(row.DwForwardMask)},
      gatewayIp_(RowAddr(row.DwForwardNextHop).To16()),
      outputIface_(std::move(outputIface)),
      originRow_(row) {}

// Zero-valued fields are left out of the text.
std::string RouteRuleV2::String() const {
  std::string s = "RouteRule ";
  if (!IPNetIsZero(dstIpNet_)) s += "dstIpNet:" + dstIpNet_.String() + " ";
  if (!gatewayIp_.Empty()) s += "gatewayIp:" + gatewayIp_.String() + " ";
  if (outputIface_) {
    s += "outputIfaceName:[" + outputIface_->GetName() + "] ";
    s += "outputIfaceIndex:" + std::to_string(outputIface_->GetIndex()) + " ";
  }
  const mIB_IPFORWARDROW& r = originRow_;
  if (r.DwForwardType != 0) s += "DwForwardType:" + typeName(r.DwForwardType) + " ";
  if (r.DwForwardProto != 0) s += "DwForwardProto:" + protoName(r.DwForwardProto) + " ";
  if (r.DwForwardAge != 0) s += "DwForwardAge:" + std::to_string(r.DwForwardAge) + " ";
  if (r.DwForwardMetric1 != 0) s += "DwForwardMetric1:" + std::to_string(r.DwForwardMetric1) + " ";
  return s;
}

zulErr::Status RouteSystem::CreateOrSetEntry(const mIB_IPFORWARDROW& row) {
  auto r = CreateEntry(row);
  // If the row exists it is set; if it vanished before the set, it is created again.
  if (r && *r == RowResult::AlreadyExists) r = SetEntry(row);
  if (r && *r == RowResult::NotFound) r = CreateEntry(row);
  if (!r) return zulErr::Fail(r.error());
  // Anything but Done after these steps means the route kept changing, e.g. AlreadyExists, then
  // NotFound, then AlreadyExists.
  if (*r != RowResult::Done) {
    return zulErr::Fail("[CreateOrSetEntry] the route changed while it was being set");
  }
  return {};
}

zulErr::Status RouteSystem::SetEntries(std::span<const mIB_IPFORWARDROW> rows) {
  // Stops at the first failure, leaving earlier rows applied.
  for (const mIB_IPFORWARDROW& row : rows) {
    if (auto st = CreateOrSetEntry(row); !st) return st;
  }
  return {};
}

zulErr::Status RouteSystem::DeleteEntries(std::span<const mIB_IPFORWARDROW> rows) {
  for (const mIB_IPFORWARDROW& row : rows) {
    // Only an error stops the loop; a NotFound result counts as deleted.
    if (auto r = DeleteEntry(row); !r) return zulErr::Fail(r.error());
  }
  return {};
}

void RouteContext::ensureLoaded() {
  if (!loaded_) load();
}

void RouteContext::load() {
  // Cleared first, so a panic partway leaves the cache marked unloaded and the next ensureLoaded
  // reads again.
  loaded_ = false;
  netDeviceList_ = zulErr::Must(sys_.ListDevices());
  routeWinRowList_ = zulErr::Must(sys_.ReadForwardTable());
  routeList_.clear();
  routeList_.reserve(routeWinRowList_.size());
  for (const mIB_IPFORWARDROW& row : routeWinRowList_) {
    auto dev = std::find_if(netDeviceList_.begin(), netDeviceList_.end(), [&](const NetDevice& d) {
      return d.GetIndex() == static_cast<int>(row.DwForwardIfIndex);
    });
    // Every row's interface index must match a listed device, or the load panics.
    if (dev == netDeviceList_.end()) {
      zulErr::Panic("[mustParseDarwinRouteV2] can not found interface index " +
                    std::to_string(row.DwForwardIfIndex));
    }
    routeList_.emplace_back(row, *dev);
  }
  loaded_ = true;
}

const std::vector<RouteRuleV2>& RouteContext::MustGetRouteTable() {
  // Always rereads, unlike ensureLoaded.
  load();
  return routeList_;
}

RouteRuleV2 RouteContext::MustGetDefaultRouteRule() {
  load();
  for (const RouteRuleV2& r : routeList_) {
    // The first row in table order with a zero-length mask is the default route.
    if (IPMaskGetOnes(r.GetDstIpNet().mask) == 0) return r;
  }
  zulErr::Panic("[mustGetDefaultRouteRule] can not found default route");
}

mIB_IPFORWARDROW RouteContext::mustRowFor(const IPNet& dst, const IP& gateway) {
  // Works from the cached devices, which may be older than the system's.
  ensureLoaded();
  auto dst4 = dst.ip.To4();
  if (!dst4 || dst.mask.Len() != 4) {
    zulErr::Panic("[MustRouteSet] not an IPv4 network " + dst.String());
  }
  const NetDevice* out = nullptr;
  for (const NetDevice& d : netDeviceList_) {
    // Devices with a non-positive index are skipped.
    if (d.GetIndex() <= 0) continue;
    for (const IPNet& n : d.GetIpNetList()) {
      if (n.mask.Len() == 4 && n.Contains(gateway)) {
        out = &d;
        break;
      }
    }
    if (out) break;
  }
  if (!out) zulErr::Panic("[MustRouteSet] can not get dev from gatewayIp " + gateway.String());
  mIB_IPFORWARDROW row;
  row.DwForwardDest = RowWord(*dst4) & RowWord(dst.mask);
  row.DwForwardMask = RowWord(dst.mask);
  row.DwForwardNextHop = RowWord(gateway);
  row.DwForwardIfIndex = static_cast<uint32_t>(out->GetIndex());
  row.DwForwardType = kRouteTypeIndirect;
  row.DwForwardProto = kRouteProtoNetMgmt;
  row.DwForwardMetric1 = kRouteMetric;
  return row;
}

void RouteContext::MustRouteSet(const IP& ip, const IP& mask, const IP& gateway) {
  mIB_IPFORWARDROW row = mustRowFor(IPNet{ip, mask}, gateway);
  if (auto st = sys_.CreateOrSetEntry(row); !st) zulErr::Panic(st.error());
}

void RouteContext::MustRouteSetWithString(std::string_view ipNet, std::string_view gatewayIp) {
  IPNet net = mustParseRouteCidr(ipNet, "MustRouteSetWithString");
  MustRouteSet(net.ip, net.mask, mustParseGateway(gatewayIp));
}

void RouteContext::MustRouteSetManyWithString(std::span<const std::string_view> ipNets,
                                              std::string_view gatewayIp) {
  IP gateway = mustParseGateway(gatewayIp);
  std::vector<mIB_IPFORWARDROW> rows;
  rows.reserve(ipNets.size());
  for (std::string_view text : ipNets) {
    // Every row is built first, so a bad CIDR panics before any route changes.
    rows.push_back(mustRowFor(mustParseRouteCidr(text, "MustRouteSetWithString"), gateway));
  }
  zulErr::PanicIfError(sys_.SetEntries(rows));
}

void RouteContext::mustDeleteRow(const mIB_IPFORWARDROW& row) {
  auto r = sys_.DeleteEntry(row);
  if (!r) {
    std::cout << "syscallDeleteIpForwardEntry " << r.error().Message() << std::endl;
    zulErr::Panic(r.error());
  }
}

// Deletes only the first cached row whose destination word equals the unmasked ip and whose mask
// has the same length; with no match it does nothing.
void RouteContext::MustRouteDelete(const IP& ip, const IP& mask) {
  ensureLoaded();
  uint32_t dest = RowWord(ip);
  int ones = IPMaskGetOnes(mask);
  for (const mIB_IPFORWARDROW& row : routeWinRowList_) {
    if (row.DwForwardDest == dest && maskOnes(row.DwForwardMask) == ones) {
      mustDeleteRow(row);
      return;
    }
  }
}

void RouteContext::MustRouteDeleteWithString(std::string_view ipNet) {
  IPNet net = mustParseRouteCidr(ipNet, "MustRouteDeleteWithString");
  MustRouteDelete(net.ip, net.mask);
}

void RouteContext::MustRouteDeleteWithOutputIfIndex(int ifIndex) {
  ensureLoaded();
  std::vector<mIB_IPFORWARDROW> rows;
  for (const mIB_IPFORWARDROW& row : routeWinRowList_) {
    if (static_cast<int>(row.DwForwardIfIndex) == ifIndex) rows.push_back(row);
  }
  // With no rows on the interface, the route system is not called.
  if (rows.empty()) return;
  if (auto st = sys_.DeleteEntries(rows); !st) {
    std::cout << "syscallDeleteIpForwardEntry " << st.error().Message() << std::endl;
    zulErr::Panic(st.error());
  }
}

RouteRuleV2 MustGetDefaultRouteRule() {
  // A new context, so each call reads the table afresh.
  return RouteContext().MustGetDefaultRouteRule();
}

IP MustGetDefaultGatewayIP() {
  return MustGetDefaultRouteRule().GetGatewayIp();
}

void MustRouteSetWithString(std::string_view ipNet, std::string_view gatewayIp) {
  RouteContext().MustRouteSetWithString(ipNet, gatewayIp);
}

void MustRouteDeleteWithString(std::string_view ipNet) {
  RouteContext().MustRouteDeleteWithString(ipNet);
}

void MustRouteDeleteWithOutputIfIndex(int ifIndex) {
  RouteContext().MustRouteDeleteWithOutputIfIndex(ifIndex);
}

}  // namespace zulNet
