/*
 * Sends one sealed LookupIpList call to a lookup endpoint and hands back its answer list, which is
 * null when there are none.
 */
#include "Velmar/qorDns/qorDnsProxyRpc/qorDnsProxyRpc.h"

#include "zulSettings/Settings.h"

namespace qorDnsProxyRpc {

zulErr::Result<zulRpc::List<std::string>> Client_ProxyServerApi::LookupIpList(
    const std::string& Key) const {
  LookupIpList_Res res;
  // The result record is read only when the call succeeds; otherwise its error is returned.
  if (auto s = zulRpc::sendRequest(*this, "LookupIpList", LookupIpList_Req{Key}, res); !s) {
    return std::unexpected(s.error());
  }
  return std::move(res.Ans);
}

Client_ProxyServerApi NewClientOfProxy(std::string url) {
  return Client_ProxyServerApi{zulRpc::Client::Make(std::move(url), zulSettings::lookupServicePsk)};
}

}  // namespace qorDnsProxyRpc
