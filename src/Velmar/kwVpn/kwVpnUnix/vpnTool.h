// Host routes that keep the VPN servers out of the tunnel, and the dialer that
// holds one for every open server connection.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "Velmar/kwVpn/kwVpnUnix/journal.h"
#include "zul/zulNet/conn.h"
#include "zul/zulNet/route.h"

namespace kwVpnUnix {

// The failure of a dial when the route table has no usable default gateway.
inline constexpr std::string_view kNoDefaultGatewayText =
    "can not get default gateway,(network unreadablie?)";

// The host routes of one request: excludeRouteMap counts the live connections
// per host (the address without its port); locker serialises every change of
// the map together with the route change that goes with it, so connections
// to one host add its /32 route once and delete it once, whatever threads
// dial and close them.
class excludeRouteManager {
 public:
  excludeRouteManager(zulNet::RouteSystem& routes, SystemChangeJournal& journal)
      : routes_(routes), journal_(journal) {}

  // Counts one more connection to the host of `address` ("host:port"); the
  // first adds the route "<host>/32" through `gateway` (journalled first).
  // Raises the splitter's error for a malformed address,
  // "[mustExcludeRouteOnAddr] m.excludeRouteMap[host]%d<0" for a broken count
  // and the route error.
  void mustExcludeRouteOnAddr(std::string_view address, std::string_view gateway);
  // Counts one connection less; the last deletes the route it added (the
  // host's /32 through the gateway it used: a route of the same network that
  // someone else set stays) and then forgets it in the journal. Raises
  // "[unexcludeRouteOnAddr] referenceCount==0" for a host without
  // connections, and the route error (the count is gone then all the same:
  // no connection is left to hold it).
  void mustUnexcludeRouteOnAddr(std::string_view address);

  // For tests: the count of a host (0 when absent).
  int CountForTest(const std::string& host);

 private:
  zulNet::RouteSystem& routes_;
  SystemChangeJournal& journal_;
  std::mutex locker;
  std::map<std::string, int> excludeRouteMap;
  std::map<std::string, std::string> gatewayOf;  // the gateway of each host's route
};

// Deletes every route of the table with this destination (CIDR text) and
// next hop, resp. on this interface with this next hop; an absent route is no
// error. Raises the route system's error.
void MustDeleteRoutesVia(zulNet::RouteSystem& routes, std::string_view ipNet,
                         std::string_view gatewayIp);
void MustDeleteDeviceRoutesVia(zulNet::RouteSystem& routes, int ifIndex,
                               std::string_view gatewayIp);

// The dialer of the server connections: pins a host route for the server's
// address to the physical default gateway, dials with `dial`, and hands back
// a connection whose close (once) closes it and releases the route. Any
// failure before the dial gives "can not ExcludeRouteOnAddr " and the
// failure's text, and nothing is dialled; a failed dial releases the route.
// The plain dialer of real sockets: "udp..." and "tcp..." networks.
zulErr::Result<zulNet::ConnPtr> PlainDial(std::string_view network, std::string_view address);

zulNet::Dialer NewExcludeRouteDialer(std::shared_ptr<excludeRouteManager> manager,
                                     zulNet::RouteSystem& routes, zulNet::Dialer dial);

}  // namespace kwVpnUnix
