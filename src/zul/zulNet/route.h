// The IPv4 route table: reading it, the default route, adding and deleting
// routes. The rules live here once; the operating system is reached through
// RouteSystem, one implementation per platform (the IP helper API on Windows,
// rtnetlink on Linux) and a recording one in tests.
//
// Operations named Must... raise their failure; the tunnel set-up runs them
// inside a guard. The package-level forms each take a fresh snapshot of the
// system; a kept RouteContext reuses the snapshot of its first use.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zul/zulErr/zulErr.h"
#include "zul/zulNet/netDevice.h"
#include "zul/zulNet/zulNet.h"

namespace zulNet {

// One row of the IPv4 forward table in the IP helper's layout: fourteen
// 32-bit words; addresses and masks hold their four bytes in network order as
// they stand in memory. Linux rows are described in the same words (type 3
// direct / 4 via a gateway, protocol 3 for routes that we and other tools set,
// metric = route priority).
struct mIB_IPFORWARDROW {
  uint32_t DwForwardDest = 0;
  uint32_t DwForwardMask = 0;
  uint32_t DwForwardPolicy = 0;
  uint32_t DwForwardNextHop = 0;
  uint32_t DwForwardIfIndex = 0;
  uint32_t DwForwardType = 0;
  uint32_t DwForwardProto = 0;
  uint32_t DwForwardAge = 0;
  uint32_t DwForwardNextHopAS = 0;
  uint32_t DwForwardMetric1 = 0;
  uint32_t DwForwardMetric2 = 0;
  uint32_t DwForwardMetric3 = 0;
  uint32_t DwForwardMetric4 = 0;
  uint32_t DwForwardMetric5 = 0;
  bool operator==(const mIB_IPFORWARDROW&) const = default;
};

// An address of a row word (its bytes in memory order) and back.
IP RowAddr(uint32_t word);
uint32_t RowWord(const IP& ipv4);
// "1.2.3.0/24 via 10.0.0.1 if 3" (no "via" without a next hop), for error texts.
std::string RowText(const mIB_IPFORWARDROW& row);

inline constexpr uint32_t kRouteTypeDirect = 3;
inline constexpr uint32_t kRouteTypeIndirect = 4;
inline constexpr uint32_t kRouteProtoNetMgmt = 3;
inline constexpr uint32_t kRouteMetric = 30;

// One route as the program sees it.
class RouteRuleV2 {
 public:
  RouteRuleV2() = default;
  RouteRuleV2(const mIB_IPFORWARDROW& row, std::optional<NetDevice> outputIface);

  // Destination (16-byte IPv4-mapped address, 4-byte mask).
  const IPNet& GetDstIpNet() const { return dstIpNet_; }
  // Next hop, 16-byte IPv4-mapped form.
  const IP& GetGatewayIp() const { return gatewayIp_; }
  const std::optional<NetDevice>& GetOutInterface() const { return outputIface_; }
  bool IsIpv4() const { return true; }
  const mIB_IPFORWARDROW& OriginRow() const { return originRow_; }
  // "RouteRule dstIpNet:0.0.0.0/0 gatewayIp:10.0.0.1 outputIfaceName:[eth0] ..."
  std::string String() const;

 private:
  IPNet dstIpNet_;
  IP gatewayIp_;
  std::optional<NetDevice> outputIface_;
  mIB_IPFORWARDROW originRow_;
};

// What the route rules need of the operating system.
class RouteSystem {
 public:
  enum class RowResult { Done, AlreadyExists, NotFound };

  virtual ~RouteSystem() = default;
  virtual zulErr::Result<std::vector<NetDevice>> ListDevices() = 0;
  // The IPv4 forward table, unsorted, as the system lists it.
  virtual zulErr::Result<std::vector<mIB_IPFORWARDROW>> ReadForwardTable() = 0;
  // Each answers done, or the two outcomes the rules react to; any other
  // failure is an error carrying the system's error number.
  virtual zulErr::Result<RowResult> CreateEntry(const mIB_IPFORWARDROW& row) = 0;
  virtual zulErr::Result<RowResult> SetEntry(const mIB_IPFORWARDROW& row) = 0;
  virtual zulErr::Result<RowResult> DeleteEntry(const mIB_IPFORWARDROW& row) = 0;
  // Adds or replaces every row, stopping at the first failure. A platform
  // that can do it in one exchange with the kernel overrides this; the plain
  // form creates each row and sets it when it already exists.
  virtual zulErr::Status SetEntries(std::span<const mIB_IPFORWARDROW> rows);
  // Deletes every row; a row the system no longer has counts as deleted.
  // Stops at the first other failure. Overridden the same way; the plain
  // form deletes each row.
  virtual zulErr::Status DeleteEntries(std::span<const mIB_IPFORWARDROW> rows);
  // Creates the row, or sets it when it already exists; a row that vanishes
  // between the two is created again, so done always means the route is there.
  zulErr::Status CreateOrSetEntry(const mIB_IPFORWARDROW& row);
};

// The platform's route system (process-wide, stateless).
RouteSystem& SystemRouteSystem();

// A snapshot of the devices and the route table, taken on first use.
class RouteContext {
 public:
  explicit RouteContext(RouteSystem& sys = SystemRouteSystem()) : sys_(sys) {}

  // Reloads the snapshot and returns the table. A row whose interface index
  // is not among the devices fails the read with
  // "[mustParseDarwinRouteV2] can not found interface index %d".
  const std::vector<RouteRuleV2>& MustGetRouteTable();
  // The first route of a reloaded table whose mask has no one bits;
  // "[mustGetDefaultRouteRule] can not found default route".
  RouteRuleV2 MustGetDefaultRouteRule();
  // Adds the route (metric 30, through the device whose on-link network holds
  // the gateway), replacing an existing one for the same destination.
  void MustRouteSet(const IP& ip, const IP& mask, const IP& gateway);
  // Deletes the first route of the snapshot with this destination and prefix
  // length; an absent route is not an error.
  void MustRouteDelete(const IP& ip, const IP& mask);
  void MustRouteSetWithString(std::string_view ipNet, std::string_view gatewayIp);
  void MustRouteDeleteWithString(std::string_view ipNet);
  // Deletes every route of the snapshot on this interface, handed to the
  // system in one batch.
  void MustRouteDeleteWithOutputIfIndex(int ifIndex);
  // MustRouteSetWithString for many networks through one gateway, handed to
  // the system in one batch (the not-China list).
  void MustRouteSetManyWithString(std::span<const std::string_view> ipNets,
                                  std::string_view gatewayIp);

 private:
  void ensureLoaded();
  void load();
  mIB_IPFORWARDROW mustRowFor(const IPNet& dst, const IP& gateway);
  void mustDeleteRow(const mIB_IPFORWARDROW& row);

  RouteSystem& sys_;
  bool loaded_ = false;
  std::vector<NetDevice> netDeviceList_;
  std::vector<mIB_IPFORWARDROW> routeWinRowList_;
  std::vector<RouteRuleV2> routeList_;
};

// Package-level forms, each on a fresh context of the platform's system.
RouteRuleV2 MustGetDefaultRouteRule();
IP MustGetDefaultGatewayIP();
void MustRouteSetWithString(std::string_view ipNet, std::string_view gatewayIp);
void MustRouteDeleteWithString(std::string_view ipNet);
void MustRouteDeleteWithOutputIfIndex(int ifIndex);

}  // namespace zulNet
