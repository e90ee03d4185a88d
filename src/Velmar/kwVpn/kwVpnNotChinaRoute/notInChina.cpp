/*
 * Turns the route list compiled into the program into tunnel routes. The text is cut into trimmed,
 * non-empty lines, and every line goes to the route context in one call with the gateway. The
 * overload without a context makes a fresh one first.
 */
#include "Velmar/kwVpn/kwVpnNotChinaRoute/notInChina.h"

#include <cstddef>

namespace kwVpnNotChinaRoute {

// Made at build time from the country database (countryDataTool).
extern const char kNotInChinaDataList[];
extern const size_t kNotInChinaDataListSize;

namespace {

std::string_view trim(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\r\v\f";
  size_t a = s.find_first_not_of(kBlanks);
  // A line of only blanks comes back empty, and ListLines then drops it.
  if (a == std::string_view::npos) return {};
  size_t b = s.find_last_not_of(kBlanks);
  return s.substr(a, b - a + 1);
}

}  // namespace

std::string_view NotInChinaDataListString() {
  return std::string_view(kNotInChinaDataList, kNotInChinaDataListSize);
}

std::vector<std::string_view> ListLines(std::string_view list) {
  std::vector<std::string_view> lines;
  while (!list.empty()) {
    size_t end = list.find('\n');
    std::string_view line = trim(list.substr(0, end));
    list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

void AddRoutesFromList(zulNet::RouteContext& ctx, std::string_view list, std::string_view gateway) {
  const std::vector<std::string_view> lines = ListLines(list);
  ctx.MustRouteSetManyWithString(lines, gateway);
}

void AddNotChinaRoute(zulNet::RouteContext& ctx, std::string_view gateway) {
  AddRoutesFromList(ctx, NotInChinaDataListString(), gateway);
}

void AddNotChinaRoute(std::string_view gateway) {
  zulNet::RouteContext ctx;
  AddNotChinaRoute(ctx, gateway);
}

}  // namespace kwVpnNotChinaRoute
