// The name lookup client: asks the lookup service's endpoints for a key (all of
// a batch at once, first good answer wins), joins concurrent lookups of one key,
// keeps the last answer of every key in the cache store and falls back to it
// when no endpoint answers.
//
// Threads: any number of lookups may run at once. The single-flight table is
// the only shared state (one lock); endpoint queries run on short-lived tasks
// of the client's own task group that report through a queue with one slot per
// endpoint, so none ever waits to deliver. Those still running when a batch has
// its answer finish on their own (each is bounded by the endpoint time limit);
// the client's destruction waits for them.
#pragma once

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Velmar/client/kvdb/kvdb.h"
#include "Velmar/qorDns/qorDnsProxyRpc/qorDnsProxyRpc.h"
#include "zul/zulErr/zulErr.h"
#include "zul/zulRpc/zulRpcJson.h"
#include "zul/zulTask/zulTask.h"

namespace qorDnsClient {

using AddrList = zulRpc::List<std::string>;  // null: an empty answer

// The built-in endpoints (build setting), in list order.
std::vector<std::string> ProxyServerUrlList();
// One endpoint client per entry of ProxyServerUrlList, in list order.
std::vector<qorDnsProxyRpc::Client_ProxyServerApi> NewDefaultClientOfProxy();

// Queries one batch of endpoints in parallel, each on a task of `tasks`: the
// first answer without an error, or the error of the last one to fail.
zulErr::Result<AddrList> clientLookupIpListFromClientList(
    const std::vector<qorDnsProxyRpc::Client_ProxyServerApi>& clients, const std::string& key,
    zulTask::TaskGroup& tasks);

class Client {
 public:
  // `proxyUrls` and `endpointTimeLimit` default to the build settings.
  explicit Client(std::shared_ptr<kvdb::CacheStorager> storage);
  Client(std::shared_ptr<kvdb::CacheStorager> storage, std::vector<std::string> proxyUrls,
         std::chrono::milliseconds endpointTimeLimit);

  // One of the key's addresses chosen at random, or the error.
  zulErr::Result<std::string> ClientLookupIp(const std::string& key);
  // One of the cached addresses chosen at random; "" when none. No network.
  std::string ClientLookupIpFromCache(const std::string& key);

  // The address list through the single-flight group; falls back to the cache.
  zulErr::Result<AddrList> clientLookupIpList(const std::string& key);
  // The service alone: batches of at most five endpoints in random order.
  zulErr::Result<AddrList> clientLookupIpListL1(const std::string& key);

  // Lookups that joined one under way (tests order their threads by it).
  size_t JoinedForTest() const { return joined_.load(); }

 private:
  std::vector<qorDnsProxyRpc::Client_ProxyServerApi> endpointClients() const;
  zulErr::Result<AddrList> lookupOnce(const std::string& key);
  zulErr::Result<AddrList> getIpListFromCache(const std::string& key);
  zulErr::Status setIpListToCache(const std::string& key, const AddrList& list);

  std::shared_ptr<kvdb::CacheStorager> storage_;
  std::vector<std::string> proxyUrls_;
  std::chrono::milliseconds endpointTimeLimit_;

  std::mutex flightsLock_;
  std::map<std::string, std::shared_future<zulErr::Result<AddrList>>, std::less<>> flights_;
  std::atomic<size_t> joined_{0};
  // Endpoint queries; last, so that it is waited for before anything else goes.
  zulTask::TaskGroup queries_;
};

// Largest number of endpoints asked at once.
inline constexpr size_t kBatchSize = 5;

// The process-wide client: Init makes it over the current default store.
void Init();
// Installs another client (tests, tools); nullptr removes it.
void SetDefault(std::shared_ptr<Client> c);
std::shared_ptr<Client> Default();

}  // namespace qorDnsClient
