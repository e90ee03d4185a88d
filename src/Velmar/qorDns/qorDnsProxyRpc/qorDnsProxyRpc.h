// The RPC client of the name lookup service's ProxyServerApi: one function,
// LookupIpList, on the sealed call protocol.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "zul/zulErr/zulErr.h"
#include "zul/zulRpc/zulRpc.h"

namespace qorDnsProxyRpc {

struct LookupIpList_Req {
  std::string Key;  // the full lookup key ("Pallowin.ApiAddrList")
};
ZUL_RPC_FIELDS(LookupIpList_Req, Key)

struct LookupIpList_Res {
  zulRpc::List<std::string> Ans;  // addresses; null for none
};
ZUL_RPC_FIELDS(LookupIpList_Res, Ans)

// RemoteUrl and Psk of one lookup endpoint. Holds no connection.
struct Client_ProxyServerApi : zulRpc::Client {
  // One call "LookupIpList": the answer list (null stays absent) or the error.
  zulErr::Result<zulRpc::List<std::string>> LookupIpList(const std::string& Key) const;
};

// An endpoint client with the lookup service's key (build setting).
Client_ProxyServerApi NewClientOfProxy(std::string url);

}  // namespace qorDnsProxyRpc
