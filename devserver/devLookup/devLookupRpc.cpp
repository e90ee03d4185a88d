#include "devserver/devLookup/devLookupRpc.h"

#include <nlohmann/json.hpp>

#include "zulSettings/Settings.h"

namespace devLookup {

zulCrypto::Key ServiceKey() {
  return zulCrypto::Get32PskFromString(zulSettings::lookupServicePsk);
}

std::string_view ClusterName() {
  return zulSettings::clusterName;
}

void Register(devRpc::Service& service, const Table& table) {
  service.Add("LookupIpList", [&table](std::string_view p) -> zulErr::Result<std::string> {
    auto params = nlohmann::json::parse(p, nullptr, false);
    if (params.is_discarded() || !(params.is_object() || params.is_null())) {
      return zulErr::Fail("json: cannot parse the parameters");
    }
    std::string key;
    if (params.is_object()) {
      auto it = params.find("Key");
      if (it != params.end() && !it->is_null()) {
        if (!it->is_string()) return zulErr::Fail("json: Key is not a string");
        key = it->get<std::string>();
      }
    }
    nlohmann::json answer = nullptr;
    if (const auto* list = table.Find(key); list && !list->empty()) answer = *list;
    return nlohmann::json{{"Ans", std::move(answer)}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace);
  });
}

}  // namespace devLookup
