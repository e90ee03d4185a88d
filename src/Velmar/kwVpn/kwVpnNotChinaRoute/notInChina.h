// The networks outside mainland China, built into the program as text (one
// canonical IPv4 CIDR per line, ascending, non-overlapping, none longer than
// /24; private and reserved space included, the /24s of the resolvers
// 114.114.114.114 and 223.5.5.5 left out; the rule is in README.md), and the
// routes into the tunnel that a not-China tunnel adds for them.
#pragma once

#include <string_view>
#include <vector>

#include "zul/zulNet/route.h"

namespace kwVpnNotChinaRoute {

// The built-in list: lines separated by a single line feed, none after the last.
std::string_view NotInChinaDataListString();

// The lines of a list text: split at line feeds, blanks around each line
// trimmed, empty lines skipped.
std::vector<std::string_view> ListLines(std::string_view list);

// Adds or replaces one route through `gateway` for every line of `list`, on
// one route context (the device list and route table are read once) and in
// one batch of the route system. A failure is raised; a line that does not
// parse stops the run before any route is added, a route that the system
// refuses stops it there and the routes already added stay.
void AddRoutesFromList(zulNet::RouteContext& ctx, std::string_view list, std::string_view gateway);

// AddRoutesFromList over the built-in list.
void AddNotChinaRoute(zulNet::RouteContext& ctx, std::string_view gateway);
// The same on a new context of the platform's route system.
void AddNotChinaRoute(std::string_view gateway);

}  // namespace kwVpnNotChinaRoute
