// The start-up binding layer: installs the default store and the name lookup
// client, refreshes the four endpoint names in the background, and gives the
// web actions their lookups.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Velmar/client/kvdb/kvdb.h"
#include "zul/zulErr/zulErr.h"
#include "zul/zulTask/zulTask.h"

namespace tevClientBind {

// The names the client needs once a user is logged in, always in this order.
inline constexpr std::array<std::string_view, 4> kQorDnsKeyList = {
    "OfficialWebsiteSchemeAndAddr", "ClientWebViewSchemeAndAddr", "ApiAddrList", "AIpList"};

// Wraps `storage` in the encrypting store and installs it as the default store,
// makes the name lookup client over it, starts one background lookup per name
// on `tasks` and returns at once. The caller waits for `tasks` before Release.
void Init(std::shared_ptr<kvdb::CacheStorager> storage, zulTask::TaskGroup& tasks);
// The same with other lookup endpoints than the built-in ones (tests, tools).
void InitWithEndpoints(std::shared_ptr<kvdb::CacheStorager> storage,
                       std::vector<std::string> proxyUrls, zulTask::TaskGroup& tasks);
// Removes what Init installed: the name lookup client (its destruction waits
// for the endpoint queries still running) and the default store.
void Release();

// Makes sure every name has an address, from the cache or else from the
// service; the four run in parallel. The error of a failing name (the last one
// recorded when several fail).
zulErr::Status QordnsEnsureInit();

// The cached address only ("" when none).
std::string QorDnsLookupFromCache(std::string_view key);
// The service's answer, or the cached one when the service cannot be reached.
zulErr::Result<std::string> qorDnsLookup(std::string_view key);
// The VPN server's address, looked up afresh.
zulErr::Result<std::string> GetAIp();

}  // namespace tevClientBind
