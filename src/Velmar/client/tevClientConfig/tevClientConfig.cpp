/*
 * Answers name lookups for the rest of the client. Each entry point first checks the debug table
 * in the process-wide configuration. Only when that table has no non-empty answer does it build
 * the cluster-prefixed key and ask the installed default lookup client, over the network or from
 * its cache. The configuration is a function-local static built once from the build settings.
 */
#include "Velmar/client/tevClientConfig/tevClientConfig.h"

#include "Velmar/qorDns/qorDnsClient/qorDnsClient.h"
#include "zulSettings/Settings.h"

namespace tevClientConfig {

namespace {

// An entry holding "" counts as no override, so the name still goes to the client. The pointer
// refers into the static map and stays valid while that entry is not erased.
const std::string* debugAnswer(std::string_view name) {
  const auto& m = Config().DebugQorDnsKey;
  auto it = m.find(name);
  return it != m.end() && !it->second.empty() ? &it->second : nullptr;
}

}  // namespace

// Built on the first call, which the language makes thread-safe; the debug table starts empty.
ConfigT& Config() {
  static ConfigT c{std::string(zulSettings::clusterName),
                   static_cast<int>(zulSettings::clientCurrentVersion),
                   {}};
  return c;
}

std::string FullKey(std::string_view name) {
  return Config().ClusterName + "." + std::string(name);
}

zulErr::Result<std::string> QorDnsLookup(std::string_view name) {
  if (const auto* fixed = debugAnswer(name)) return *fixed;
  auto client = qorDnsClient::Default();
  // Without a client this is an error, whereas the cache path below answers "" in the same
  // situation.
  if (!client) return zulErr::Fail("[QorDnsLookup] the name lookup client is not initialised");
  return client->ClientLookupIp(FullKey(name));
}

std::string QorDnsLookupFromCache(std::string_view name) {
  if (const auto* fixed = debugAnswer(name)) return *fixed;
  auto client = qorDnsClient::Default();
  // No client reads the same as a cache miss, so callers cannot tell the two apart.
  if (!client) return "";
  return client->ClientLookupIpFromCache(FullKey(name));
}

}  // namespace tevClientConfig
