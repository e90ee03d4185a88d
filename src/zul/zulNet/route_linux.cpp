// The route system on Linux: devices, addresses and the IPv4 main table
// through rtnetlink, described in the forward-row words of route.h.
//
// Which kernel routes become rows: IPv4 unicast routes of the main table
// that leave through a device. Left out are routes of other tables (local,
// policy tables), blackhole/unreachable/prohibit and other non-unicast kinds,
// cached clones, routes whose next hop is not IPv4, and the routes that the
// kernel keeps for the devices' own addresses (protocol "kernel"): those come
// and go with the addresses, and deleting them, for example when every route
// of the tunnel device is removed, would cut the device off from its own
// link, the tunnel's next hop included. A route with several next hops is
// one row with its first next hop; deleting that row deletes the route.
//
// Row words on Linux: type 3 direct (no gateway) / 4 via a gateway, protocol
// the route's protocol number (3 "boot" is what `ip route add` and these
// rows use), metric the route's priority.
#include <arpa/inet.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <cerrno>
#include <map>

#include "zul/zulNet/netlink.h"
#include "zul/zulNet/route.h"

namespace zulNet {
namespace {

IP addrOf(std::span<const uint8_t> p) {
  if (p.size() == 4) return IP::V4(p[0], p[1], p[2], p[3]);
  if (p.size() == 16) {
    std::array<uint8_t, 16> b;
    std::copy(p.begin(), p.end(), b.begin());
    return IP::V6(b);
  }
  return IP();
}

IP prefixMask(int ones, int bits) {
  std::array<uint8_t, 16> b{};
  for (int i = 0; i < bits / 8; ++i) {
    int take = std::clamp(ones - i * 8, 0, 8);
    b[static_cast<size_t>(i)] = static_cast<uint8_t>(0xFF00 >> take);
  }
  if (bits == 32) return IP::V4(b[0], b[1], b[2], b[3]);
  return IP::V6(b);
}

uint32_t wordOf(std::span<const uint8_t> p) {
  uint32_t w = 0;
  if (p.size() == 4) std::memcpy(&w, p.data(), 4);
  return w;
}

enum class routeOp { create, replace, createOrReplace, remove };

// One route message for a row; an error when the row cannot be one.
zulErr::Status addRouteMessage(NetlinkRequest& req, const mIB_IPFORWARDROW& row, routeOp op,
                               std::string_view opName) {
  int ones = IPMaskGetOnes(RowAddr(row.DwForwardMask));
  if (ones < 0) {
    return zulErr::Fail(
        SystemCallError(std::string(opName) + " " + RowText(row), EINVAL, "not a prefix mask"));
  }
  if (row.DwForwardProto > 255) {
    return zulErr::Fail(SystemCallError(std::string(opName) + " " + RowText(row), EINVAL,
                                        "no such route protocol on Linux"));
  }
  const bool viaGateway = row.DwForwardNextHop != 0;
  rtmsg m{};
  m.rtm_family = AF_INET;
  m.rtm_dst_len = static_cast<unsigned char>(ones);
  m.rtm_table = RT_TABLE_MAIN;
  m.rtm_type = RTN_UNICAST;
  uint16_t type = RTM_NEWROUTE;
  uint16_t flags = 0;
  switch (op) {
    case routeOp::create:
      flags = NLM_F_CREATE | NLM_F_EXCL;
      break;
    case routeOp::replace:
      flags = NLM_F_REPLACE;
      break;
    case routeOp::createOrReplace:
      flags = NLM_F_CREATE | NLM_F_REPLACE;
      break;
    case routeOp::remove:
      type = RTM_DELROUTE;
      break;
  }
  if (op == routeOp::remove) {
    // Any scope and protocol: the destination, next hop, device and metric
    // name the route.
    m.rtm_scope = RT_SCOPE_NOWHERE;
    m.rtm_protocol = RTPROT_UNSPEC;
  } else {
    m.rtm_scope = viaGateway ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
    m.rtm_protocol =
        row.DwForwardProto ? static_cast<unsigned char>(row.DwForwardProto) : RTPROT_BOOT;
  }
  req.Begin(type, flags, m);
  req.AttrU32(RTA_TABLE, RT_TABLE_MAIN);
  uint32_t dst = row.DwForwardDest & row.DwForwardMask;
  req.Attr(RTA_DST, &dst, 4);
  if (viaGateway) req.Attr(RTA_GATEWAY, &row.DwForwardNextHop, 4);
  if (row.DwForwardIfIndex != 0) req.AttrU32(RTA_OIF, row.DwForwardIfIndex);
  if (op != routeOp::remove || row.DwForwardMetric1 != 0) {
    req.AttrU32(RTA_PRIORITY, row.DwForwardMetric1);
  }
  return {};
}

// The row of a route message; nullopt for routes that are not rows (above).
std::optional<mIB_IPFORWARDROW> rowOf(const NetlinkMessage& msg) {
  if (msg.type != RTM_NEWROUTE) return std::nullopt;
  auto m = msg.Header<rtmsg>();
  if (!m || m->rtm_family != AF_INET || m->rtm_type != RTN_UNICAST) return std::nullopt;
  if (m->rtm_flags & RTM_F_CLONED) return std::nullopt;
  if (m->rtm_protocol == RTPROT_KERNEL) return std::nullopt;
  NetlinkAttrs a = msg.Attrs(sizeof(rtmsg));
  if (a.U32(RTA_TABLE).value_or(m->rtm_table) != RT_TABLE_MAIN) return std::nullopt;
  if (a.Get(RTA_VIA)) return std::nullopt;

  mIB_IPFORWARDROW row;
  if (auto d = a.Get(RTA_DST)) row.DwForwardDest = wordOf(*d);
  row.DwForwardMask = RowWord(prefixMask(m->rtm_dst_len, 32));
  if (auto g = a.Get(RTA_GATEWAY)) row.DwForwardNextHop = wordOf(*g);
  row.DwForwardIfIndex = a.U32(RTA_OIF).value_or(0);
  if (row.DwForwardIfIndex == 0) {
    // Several next hops: the first one.
    if (auto mp = a.Get(RTA_MULTIPATH); mp && mp->size() >= sizeof(rtnexthop)) {
      rtnexthop nh;
      std::memcpy(&nh, mp->data(), sizeof nh);
      if (nh.rtnh_len >= sizeof nh && nh.rtnh_len <= mp->size()) {
        row.DwForwardIfIndex = static_cast<uint32_t>(nh.rtnh_ifindex);
        NetlinkAttrs nha(mp->subspan(sizeof nh, nh.rtnh_len - sizeof nh));
        if (nha.Get(RTA_VIA)) return std::nullopt;
        if (auto g = nha.Get(RTA_GATEWAY)) row.DwForwardNextHop = wordOf(*g);
      }
    }
  }
  if (row.DwForwardIfIndex == 0) return std::nullopt;
  row.DwForwardType = row.DwForwardNextHop ? kRouteTypeIndirect : kRouteTypeDirect;
  row.DwForwardProto = m->rtm_protocol;
  row.DwForwardMetric1 = a.U32(RTA_PRIORITY).value_or(0);
  return row;
}

class netlinkRouteSystem : public RouteSystem {
 public:
  explicit netlinkRouteSystem(NetlinkOpener open) : open_(std::move(open)) {}

  zulErr::Result<std::vector<NetDevice>> ListDevices() override {
    constexpr std::string_view op = "getadaptersaddresses";
    auto sock = open_(op);
    if (!sock) return zulErr::Fail(sock.error());

    struct device {
      int index;
      std::string name;
      bool pointToPoint;
      std::vector<IPNet> nets;
    };
    std::vector<device> devices;
    NetlinkRequest links;
    links.Begin(RTM_GETLINK, NLM_F_DUMP, ifinfomsg{});
    links.AttrU32(IFLA_EXT_MASK, RTEXT_FILTER_SKIP_STATS);
    auto s = sock->Query(
        links, [&] { devices.clear(); },
        [&](const NetlinkMessage& m) -> zulErr::Status {
          auto ifi = m.Header<ifinfomsg>();
          if (m.type != RTM_NEWLINK || !ifi) return {};
          auto name = m.Attrs(sizeof(ifinfomsg)).String(IFLA_IFNAME);
          devices.push_back(
              {ifi->ifi_index, name.value_or(""), (ifi->ifi_flags & IFF_POINTOPOINT) != 0, {}});
          return {};
        });
    if (!s) return zulErr::Fail(s.error());

    std::map<int, size_t> byIndex;
    NetlinkRequest addrs;
    addrs.Begin(RTM_GETADDR, NLM_F_DUMP, ifaddrmsg{});
    s = sock->Query(
        addrs,
        [&] {
          byIndex.clear();
          for (size_t i = 0; i < devices.size(); ++i) {
            devices[i].nets.clear();
            byIndex[devices[i].index] = i;
          }
        },
        [&](const NetlinkMessage& m) -> zulErr::Status {
          auto ifa = m.Header<ifaddrmsg>();
          if (m.type != RTM_NEWADDR || !ifa) return {};
          int bits = ifa->ifa_family == AF_INET ? 32 : ifa->ifa_family == AF_INET6 ? 128 : 0;
          auto dev = byIndex.find(static_cast<int>(ifa->ifa_index));
          if (bits == 0 || dev == byIndex.end()) return {};  // a device newer than the list
          NetlinkAttrs a = m.Attrs(sizeof(ifaddrmsg));
          // The device's own address: IFA_LOCAL where the kernel gives it (on a
          // point-to-point link IFA_ADDRESS is the far end).
          auto own = a.Get(IFA_LOCAL);
          if (!own) own = a.Get(IFA_ADDRESS);
          IP ip = own ? addrOf(*own) : IP();
          if (ip.Empty() || static_cast<int>(ip.Len()) * 8 != bits) return {};
          devices[dev->second].nets.push_back(IPNet{ip, prefixMask(ifa->ifa_prefixlen, bits)});
          return {};
        });
    if (!s) return zulErr::Fail(s.error());

    std::vector<NetDevice> out;
    out.reserve(devices.size());
    for (device& d : devices) {
      out.emplace_back(d.index, std::move(d.name), std::move(d.nets), d.pointToPoint);
    }
    return out;
  }

  zulErr::Result<std::vector<mIB_IPFORWARDROW>> ReadForwardTable() override {
    auto sock = open_("GetIpForwardTable");
    if (!sock) return zulErr::Fail(sock.error());
    std::vector<mIB_IPFORWARDROW> rows;
    NetlinkRequest req;
    rtmsg m{};
    m.rtm_family = AF_INET;
    req.Begin(RTM_GETROUTE, NLM_F_DUMP, m);
    auto s = sock->Query(
        req, [&] { rows.clear(); },
        [&](const NetlinkMessage& msg) -> zulErr::Status {
          if (auto row = rowOf(msg)) rows.push_back(*row);
          return {};
        });
    if (!s) return zulErr::Fail(s.error());
    return rows;
  }

  zulErr::Result<RowResult> CreateEntry(const mIB_IPFORWARDROW& row) override {
    return one(row, routeOp::create, "CreateIpForwardEntry", EEXIST, RowResult::AlreadyExists);
  }

  zulErr::Result<RowResult> SetEntry(const mIB_IPFORWARDROW& row) override {
    // Replace only: nothing to replace is the system's "not found".
    return one(row, routeOp::replace, "SetIpForwardEntry", ENOENT, RowResult::NotFound);
  }

  zulErr::Result<RowResult> DeleteEntry(const mIB_IPFORWARDROW& row) override {
    return one(row, routeOp::remove, "DeleteIpForwardEntry", ESRCH, RowResult::NotFound);
  }

  // Every row as one request of add-or-replace messages, sent many to a send;
  // the first refused row is the error. The answers are read after the whole
  // request has gone out, so rows after a refused one may be in as well: a
  // caller that fails here removes the device's routes as a whole.
  zulErr::Status SetEntries(std::span<const mIB_IPFORWARDROW> rows) override {
    return batch(rows, routeOp::createOrReplace, "CreateIpForwardEntry");
  }

  // The same with delete messages; rows the kernel no longer has are skipped.
  zulErr::Status DeleteEntries(std::span<const mIB_IPFORWARDROW> rows) override {
    return batch(rows, routeOp::remove, "DeleteIpForwardEntry");
  }

 private:
  zulErr::Result<RowResult> one(const mIB_IPFORWARDROW& row, routeOp op, std::string_view opName,
                                int outcomeErrno, RowResult outcome) {
    NetlinkRequest req;
    if (auto s = addRouteMessage(req, row, op, opName); !s) return zulErr::Fail(s.error());
    auto sock = open_(opName);
    if (!sock) return zulErr::Fail(sock.error());
    auto acks = sock->Exchange(req);
    if (!acks) return zulErr::Fail(acks.error());
    const NetlinkAck& a = acks->front();
    if (a.error == 0) return RowResult::Done;
    // ESRCH and ENOENT both mean "no such route" to a delete or a replace.
    bool absent = outcome == RowResult::NotFound && (a.error == ESRCH || a.error == ENOENT);
    if (a.error == outcomeErrno || absent) return outcome;
    return zulErr::Fail(
        SystemCallError(std::string(opName) + " " + RowText(row), a.error, a.kernelText));
  }

  zulErr::Status batch(std::span<const mIB_IPFORWARDROW> rows, routeOp op,
                       std::string_view opName) {
    if (rows.empty()) return {};
    NetlinkRequest req;
    for (const mIB_IPFORWARDROW& row : rows) {
      if (auto s = addRouteMessage(req, row, op, opName); !s) return s;
    }
    auto sock = open_(opName);
    if (!sock) return zulErr::Fail(sock.error());
    auto acks = sock->Exchange(req);
    if (!acks) return zulErr::Fail(acks.error());
    for (size_t i = 0; i < acks->size(); ++i) {
      const NetlinkAck& a = (*acks)[i];
      bool gone = op == routeOp::remove && (a.error == ESRCH || a.error == ENOENT);
      if (a.error != 0 && !gone) {
        return zulErr::Fail(
            SystemCallError(std::string(opName) + " " + RowText(rows[i]), a.error, a.kernelText));
      }
    }
    return {};
  }

  NetlinkOpener open_;
};

}  // namespace

std::unique_ptr<RouteSystem> NewNetlinkRouteSystem(NetlinkOpener open) {
  return std::make_unique<netlinkRouteSystem>(std::move(open));
}

RouteSystem& SystemRouteSystem() {
  static netlinkRouteSystem sys(NetlinkSocket::Open);
  return sys;
}

}  // namespace zulNet
