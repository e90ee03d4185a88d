#include "Velmar/client/tevClientBind/tevClientBind.h"

#include <mutex>
#include <optional>

#include "Velmar/client/tevClientConfig/tevClientConfig.h"
#include "Velmar/kwVpn/kwVpnCommon/config.h"
#include "Velmar/qorDns/qorDnsClient/qorDnsClient.h"
#include "zulSettings/Settings.h"

namespace tevClientBind {

void Init(std::shared_ptr<kvdb::CacheStorager> storage, zulTask::TaskGroup& tasks) {
  InitWithEndpoints(std::move(storage), qorDnsClient::ProxyServerUrlList(), tasks);
}

void InitWithEndpoints(std::shared_ptr<kvdb::CacheStorager> storage,
                       std::vector<std::string> proxyUrls, zulTask::TaskGroup& tasks) {
  kwVpnCommon::DebugLevel = 0;
  kvdb::Init(kvdb::NewEncryptCacheStorage(std::move(storage)));
  qorDnsClient::SetDefault(std::make_shared<qorDnsClient::Client>(
      kvdb::GetDefaultStorage(), std::move(proxyUrls),
      std::chrono::milliseconds(zulSettings::qorDnsEndpointTimeLimitMs)));
  // Fill the cache in the background; results and errors are dropped (the
  // lookup client logs its failures).
  for (auto key : kQorDnsKeyList) {
    tasks.Go([key] { (void)qorDnsLookup(key); });
  }
}

void Release() {
  qorDnsClient::SetDefault(nullptr);
  kvdb::Init(nullptr);
}

zulErr::Status QordnsEnsureInit() {
  std::mutex lock;
  std::optional<zulErr::Error> recorded;
  bool allStarted = true;
  {
    // Declared after what its tasks use: its end waits for every task. A task
    // group also turns "no thread could be made" into an answer, where a
    // thread object would end the process.
    zulTask::TaskGroup tasks;
    for (auto key : kQorDnsKeyList) {
      const bool started = tasks.Go([&, key] {
        if (!QorDnsLookupFromCache(key).empty()) return;
        auto ip = qorDnsLookup(key);
        std::optional<zulErr::Error> err;
        if (!ip) {
          err = ip.error();
        } else if (ip->empty()) {
          err = zulErr::Error("[QordnsEnsureInit] key [" + std::string(key) + "] not exist");
        }
        if (err) {
          std::lock_guard l(lock);
          recorded = std::move(err);
        }
      });
      if (!started) {
        allStarted = false;
        break;
      }
    }
  }
  if (!allStarted)
    return zulErr::Fail("[QordnsEnsureInit] no thread could be made for the lookups");
  if (recorded) return std::unexpected(*recorded);
  return {};
}

std::string QorDnsLookupFromCache(std::string_view key) {
  return tevClientConfig::QorDnsLookupFromCache(key);
}

zulErr::Result<std::string> qorDnsLookup(std::string_view key) {
  return tevClientConfig::QorDnsLookup(key);
}

zulErr::Result<std::string> GetAIp() {
  return qorDnsLookup("AIpList");
}

}  // namespace tevClientBind
