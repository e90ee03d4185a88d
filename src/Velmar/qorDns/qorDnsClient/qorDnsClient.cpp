/*
 * Resolves a lookup key to an address list, caches it, and falls back to the cache when no
 * endpoint answers. ClientLookupIp goes through clientLookupIpList, which lets only one lookup per
 * key run at a time through the flights_ table. That lookup, lookupOnce, asks the endpoints
 * through clientLookupIpListL1, which splits them into random batches and hands each batch to
 * clientLookupIpListFromClientList. A batch's queries run on tasks of queries_, and the first good
 * answer wins. A process-wide default client sits behind processLock.
 */
#include "Velmar/qorDns/qorDnsClient/qorDnsClient.h"

#include "zul/zulChan/zulChan.h"
#include "zul/zulLog/zulLog.h"
#include "zul/zulRand/zulRandMath.h"
#include "zulSettings/Settings.h"

namespace qorDnsClient {

namespace {

// One record of category "qorDns": the values joined by single spaces, ending
// with a line break.
void logQorDns(std::initializer_list<std::string_view> values) {
  // Each value after the first gets one leading space, so {"fail", "boom", "k"} becomes "fail boom
  // k\n".
  std::string text;
  for (auto v : values) {
    if (!text.empty()) text += ' ';
    text += v;
  }
  text += '\n';
  zulLog::Log("qorDns", text);
}

// A null list (an "Ans":null answer) and an empty list both count as having no address.
bool isEmpty(const AddrList& list) {
  return !list || list->empty();
}

// The list must not be empty, so callers check isEmpty first. Intn of the size picks the index, so
// a list of two gives one of two entries.
std::string pick(const std::vector<std::string>& list) {
  return list[static_cast<size_t>(
      zulRand::ProcessMathRand().Intn(static_cast<int64_t>(list.size())))];
}

// Default hands out a copy of the shared_ptr, so a caller keeps its client alive even if
// SetDefault replaces it meanwhile.
std::mutex processLock;
std::shared_ptr<Client> processClient;

}  // namespace

std::vector<std::string> ProxyServerUrlList() {
  return {zulSettings::ProxyServerUrlList.begin(), zulSettings::ProxyServerUrlList.end()};
}

std::vector<qorDnsProxyRpc::Client_ProxyServerApi> NewDefaultClientOfProxy() {
  std::vector<qorDnsProxyRpc::Client_ProxyServerApi> out;
  // Unlike endpointClients, these clients get no TimeLimit set here.
  for (const auto& url : ProxyServerUrlList()) out.push_back(qorDnsProxyRpc::NewClientOfProxy(url));
  return out;
}

zulErr::Result<AddrList> clientLookupIpListFromClientList(
    const std::vector<qorDnsProxyRpc::Client_ProxyServerApi>& clients, const std::string& key,
    zulTask::TaskGroup& tasks) {
  // The results of the batch: one slot per endpoint, so no query waits to deliver.
  auto queue = std::make_shared<zulChan::Chan<zulErr::Result<AddrList>>>(clients.size());
  // Counts every endpoint whether or not its task started, because a failed Go puts an error in
  // the queue instead. This keeps the receive loop taking exactly one result per endpoint.
  size_t started = 0;
  for (const auto& c : clients) {
    // The lambda copies queue, c and key, so a task that finishes after this function has returned
    // still has a live queue to send to.
    bool running = tasks.Go([queue, c, key] {
      auto r = c.LookupIpList(key);
      if (!r) logQorDns({"[clientLookupIpListFromClientList] fail", r.error().Message(), key});
      queue->TrySend(std::move(r));
    });
    if (!running) {
      queue->TrySend(zulErr::Fail("[clientLookupIpListFromClientList] no task for the query"));
    }
    ++started;
  }
  // With no clients the loop below never runs, and the result is a successful null list.
  zulErr::Result<AddrList> last = AddrList{};
  for (size_t i = 0; i < started; ++i) {
    // Returns on the first success. For example, with results fail, ok, fail, it returns on the
    // second receive; if all fail, last holds the error received last.
    last = *queue->Recv();
    if (last) return last;  // the rest finish on their own; their results are dropped
  }
  return last;
}

Client::Client(std::shared_ptr<kvdb::CacheStorager> storage)
    : Client(std::move(storage), ProxyServerUrlList(),
             std::chrono::milliseconds(zulSettings::qorDnsEndpointTimeLimitMs)) {}

Client::Client(std::shared_ptr<kvdb::CacheStorager> storage, std::vector<std::string> proxyUrls,
               std::chrono::milliseconds endpointTimeLimit)
    : storage_(std::move(storage)),
      proxyUrls_(std::move(proxyUrls)),
      endpointTimeLimit_(endpointTimeLimit) {}

// Fresh endpoint clients are built for every lookup, each bounded by endpointTimeLimit_.
std::vector<qorDnsProxyRpc::Client_ProxyServerApi> Client::endpointClients() const {
  std::vector<qorDnsProxyRpc::Client_ProxyServerApi> out;
  for (const auto& url : proxyUrls_) {
    auto c = qorDnsProxyRpc::NewClientOfProxy(url);
    c.TimeLimit = endpointTimeLimit_;
    out.push_back(std::move(c));
  }
  return out;
}

zulErr::Result<AddrList> Client::clientLookupIpListL1(const std::string& key) {
  auto clients = endpointClients();
  // The random order spreads load over the endpoints. For example, 7 endpoints make a batch of
  // five positions, then one of two. A failed batch moves on to the next; with zero endpoints the
  // result is a successful null list.
  auto order = zulRand::ProcessMathRand().Perm(static_cast<int>(clients.size()));
  zulErr::Result<AddrList> last = AddrList{};
  for (size_t start = 0; start < order.size(); start += kBatchSize) {
    std::vector<qorDnsProxyRpc::Client_ProxyServerApi> batch;
    for (size_t i = start; i < order.size() && i < start + kBatchSize; ++i) {
      batch.push_back(clients[static_cast<size_t>(order[i])]);
    }
    last = clientLookupIpListFromClientList(batch, key, queries_);
    if (last) return last;
    logQorDns(
        {"[clientLookupIpListL1] clientLookupIpListFromClientList fail", last.error().Message()});
  }
  return last;
}

zulErr::Result<AddrList> Client::getIpListFromCache(const std::string& key) {
  if (!storage_) return zulErr::Fail("[getIpListFromCache] no cache store");
  auto text = storage_->Get(key);
  if (!text) {
    logQorDns({"[getIpListFromCache] c.storage.Get fail", text.error().Message(), key});
    return std::unexpected(text.error());
  }
  AddrList list;
  if (auto s = zulRpc::Unmarshal(*text, list); !s) {
    logQorDns({"[getIpListFromCache] json.Unmarshal fail", s.error().Message(), key});
    return std::unexpected(s.error());
  }
  return list;
}

// A null list is stored as the text "null", which reads back as an empty answer.
zulErr::Status Client::setIpListToCache(const std::string& key, const AddrList& list) {
  if (!storage_) return zulErr::Fail("[setIpListFromCache] no cache store");
  auto text = zulRpc::Marshal(list);
  if (!text) return std::unexpected(text.error());
  return storage_->Set(key, *text);
}

// Any successful answer, even a null one, overwrites the cached entry; a cache write error is only
// logged. When the endpoints fail and the cache also fails, the endpoints' error is returned, not
// the cache's.
zulErr::Result<AddrList> Client::lookupOnce(const std::string& key) {
  auto answer = clientLookupIpListL1(key);
  if (answer) {
    if (auto s = setIpListToCache(key, *answer); !s) {
      logQorDns({"[clientLookupIpList] setIpListFromCache fail", s.error().Message()});
    }
    return answer;
  }
  auto cached = getIpListFromCache(key);
  if (!cached) {
    logQorDns({"[clientLookupIpList] getIpListFromCache fail", cached.error().Message()});
    return answer;
  }
  return cached;
}

zulErr::Result<AddrList> Client::clientLookupIpList(const std::string& key) {
  std::promise<zulErr::Result<AddrList>> promise;
  std::shared_future<zulErr::Result<AddrList>> running;
  {
    std::lock_guard l(flightsLock_);
    // A second caller for a key already in flight takes its shared_future and blocks on it instead
    // of querying the endpoints again.
    if (auto it = flights_.find(key); it != flights_.end()) {
      running = it->second;
      ++joined_;
    } else {
      flights_.emplace(key, promise.get_future().share());
    }
  }
  if (running.valid()) return running.get();  // joins the lookup under way

  zulErr::Result<AddrList> r = AddrList{};
  // Turning an exception into an error keeps the promise always set. Otherwise waiting callers
  // would get a broken_promise exception from get() instead of a result.
  try {
    r = lookupOnce(key);
  } catch (...) {
    r = std::unexpected(zulErr::CurrentExceptionToError());
  }
  {
    std::lock_guard l(flightsLock_);
    // The entry is erased before the value is set, so nothing is kept: a caller arriving after
    // this starts its own lookup.
    flights_.erase(key);  // the next caller starts a new lookup
  }
  promise.set_value(r);
  return r;
}

zulErr::Result<std::string> Client::ClientLookupIp(const std::string& key) {
  auto list = clientLookupIpList(key);
  if (!list) {
    logQorDns({"[ClientLookupIp] clientLookupIpList fail", list.error().Message(), key});
    return std::unexpected(list.error());
  }
  // A successful lookup that answers null or empty still turns into a Key Not Exist error.
  if (isEmpty(*list)) return zulErr::Fail("[ClientLookupIp] Key Not Exist [" + key + "]");
  return pick(**list);
}

// Every failure, including a missing key or unreadable JSON, turns into "".
std::string Client::ClientLookupIpFromCache(const std::string& key) {
  auto list = getIpListFromCache(key);
  if (!list) {
    logQorDns({"[ClientLookupIpFromCache] getIpListFromCache fail", list.error().Message(), key});
    return "";
  }
  if (isEmpty(*list)) return "";
  return pick(**list);
}

void Init() {
  SetDefault(std::make_shared<Client>(kvdb::GetDefaultStorage()));
}

void SetDefault(std::shared_ptr<Client> c) {
  std::lock_guard l(processLock);
  processClient = std::move(c);
}

std::shared_ptr<Client> Default() {
  std::lock_guard l(processLock);
  return processClient;
}

}  // namespace qorDnsClient
