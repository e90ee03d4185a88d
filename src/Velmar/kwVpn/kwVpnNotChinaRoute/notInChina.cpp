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
  if (a == std::string_view::npos) return {};
  size_t b = s.find_last_not_of(kBlanks);
  return s.substr(a, b - a + 1);
}

}  // namespace

std::string_view NotInChinaDataListString() {
  return std::string_view(kNotInChinaDataList, kNotInChinaDataListSize);
}

void AddRoutesFromList(RouteSetter& routes, std::string_view list, std::string_view gateway) {
  while (!list.empty()) {
    size_t end = list.find('\n');
    std::string_view line = trim(list.substr(0, end));
    list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
    if (!line.empty()) routes.MustRouteSetWithString(line, gateway);
  }
}

void AddNotChinaRoute(RouteSetter& routes, std::string_view gateway) {
  AddRoutesFromList(routes, NotInChinaDataListString(), gateway);
}

}  // namespace kwVpnNotChinaRoute
