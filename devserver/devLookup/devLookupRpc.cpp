/*
 * Serves LookupIpList from a table captured by reference, so the table must outlive the service;
 * the service key is derived from the lookup pre-shared key setting.
 */
#include "devserver/devLookup/devLookupRpc.h"

#include "Velmar/qorDns/qorDnsProxyRpc/qorDnsProxyRpc.h"
#include "zulSettings/Settings.h"

namespace devLookup {

zulCrypto::Key ServiceKey() {
  return zulCrypto::Get32PskFromString(zulSettings::lookupServicePsk);
}

std::string_view ClusterName() {
  return zulSettings::clusterName;
}

void Register(devRpc::Service& service, const Table& table) {
  using qorDnsProxyRpc::LookupIpList_Req;
  using qorDnsProxyRpc::LookupIpList_Res;
  service.AddRecords<LookupIpList_Req, LookupIpList_Res>(
      "LookupIpList", [&table](const LookupIpList_Req& r) -> zulErr::Result<LookupIpList_Res> {
        LookupIpList_Res res;  // an unknown key or an empty answer is null
        // A missing key and an empty list both leave Ans as constructed.
        if (const auto* list = table.Find(r.Key); list && !list->empty()) res.Ans = *list;
        return res;
      });
}

}  // namespace devLookup
