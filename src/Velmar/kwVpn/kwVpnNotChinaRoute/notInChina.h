// The networks outside mainland China, built into the program as text (one
// canonical IPv4 CIDR per line, ascending, non-overlapping; private and
// reserved space included, the resolvers 114.114.114.114 and 223.5.5.5 left
// out), and the routes into the tunnel that a not-China tunnel adds for them.
#pragma once

#include <string_view>

namespace kwVpnNotChinaRoute {

// Where the routes go. The platform's route context implements it; one
// context serves a whole run, so the device list and route table are read
// once. MustRouteSetWithString adds or replaces the route for the network
// (CIDR text) through the gateway (address text) and raises on failure.
class RouteSetter {
 public:
  virtual ~RouteSetter() = default;
  virtual void MustRouteSetWithString(std::string_view ipNet, std::string_view gatewayIp) = 0;
};

// The built-in list: lines separated by a single line feed, none after the last.
std::string_view NotInChinaDataListString();

// Adds one route through `gateway` for every line of `list` in order (blanks
// around a line trimmed, empty lines skipped). The first failure is raised and
// stops the run; routes already added stay.
void AddRoutesFromList(RouteSetter& routes, std::string_view list, std::string_view gateway);

// AddRoutesFromList over the built-in list.
void AddNotChinaRoute(RouteSetter& routes, std::string_view gateway);

}  // namespace kwVpnNotChinaRoute
