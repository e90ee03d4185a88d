// The name lookup service's one function, LookupIpList, on the sealed call
// protocol: {"Key": full lookup key} -> {"Ans": [addresses] or null}.
// A key the service does not know gets an empty answer (null), which the
// client caches and reports as "Key Not Exist".
#pragma once

#include <string_view>

#include "devserver/devLookup/devLookupTable.h"
#include "devserver/devRpc/devRpc.h"
#include "zul/zulCrypto/zulCrypto.h"

namespace devLookup {

// The key the client seals its lookup calls with (build setting).
zulCrypto::Key ServiceKey();
// The cluster prefix of every lookup key (build setting shared with the client).
std::string_view ClusterName();

// `table` is read at each call; it must be complete before serving starts.
void Register(devRpc::Service& service, const Table& table);

}  // namespace devLookup
