// The client's configuration record and the two lookup entry points the rest
// of the program calls; both put the cluster name in front of the lookup name.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "zul/zulErr/zulErr.h"

namespace tevClientConfig {

struct ConfigT {
  std::string ClusterName;
  int CurrentVersion = 0;
  // Fixed answers for debugging: a name with a non-empty entry is answered from
  // here without any lookup. Fill it before the first lookup, never later.
  std::map<std::string, std::string, std::less<>> DebugQorDnsKey;
};

// The process's configuration (cluster name and version are build settings).
ConfigT& Config();

// ClusterName + "." + name, the key sent to the service and used in the cache.
std::string FullKey(std::string_view name);

// The debug override, else a lookup through the process's name lookup client.
zulErr::Result<std::string> QorDnsLookup(std::string_view name);
// The debug override, else a cached address ("" when none). No network.
std::string QorDnsLookupFromCache(std::string_view name);

}  // namespace tevClientConfig
