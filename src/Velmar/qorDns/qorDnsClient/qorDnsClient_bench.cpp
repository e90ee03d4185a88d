// Name lookup round trips against a running lookup service (the devserver):
//
//   PALLOWIN_LOOKUP_URL=http://127.0.0.1:20018/ qorDnsClient_bench
//
// "Rpc": one sealed LookupIpList call on a new connection. "Lookup/N": the
// whole client path of one lookup with N endpoints (all the same service):
// single-flight, one query thread per endpoint, first answer wins, cache write.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>
#include <mutex>

#include "Velmar/qorDns/qorDnsClient/qorDnsClient.h"

namespace {

class MemStore : public kvdb::CacheStorager {
 public:
  zulErr::Result<std::string> Get(std::string_view key) override {
    std::lock_guard l(lock_);
    auto it = map_.find(std::string(key));
    if (it == map_.end()) return std::unexpected(kvdb::KeyNotExist);
    return it->second;
  }
  zulErr::Status Set(std::string_view key, std::string_view value) override {
    std::lock_guard l(lock_);
    map_[std::string(key)] = value;
    return {};
  }

 private:
  std::mutex lock_;
  std::map<std::string, std::string> map_;
};

std::string lookupUrl() {
  const char* u = std::getenv("PALLOWIN_LOOKUP_URL");
  return u ? u : "http://127.0.0.1:20018/";
}

void Rpc(benchmark::State& state) {
  auto c = qorDnsProxyRpc::NewClientOfProxy(lookupUrl());
  for (auto _ : state) {
    auto r = c.LookupIpList("Pallowin.AIpList");
    if (!r || !*r) {
      state.SkipWithError(r ? "empty answer" : r.error().Message().c_str());
      break;
    }
  }
}
BENCHMARK(Rpc)->UseRealTime();

void Lookup(benchmark::State& state) {
  std::vector<std::string> urls(static_cast<size_t>(state.range(0)), lookupUrl());
  qorDnsClient::Client c(std::make_shared<MemStore>(), urls, std::chrono::seconds(5));
  for (auto _ : state) {
    auto r = c.ClientLookupIp("Pallowin.AIpList");
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      break;
    }
  }
}
BENCHMARK(Lookup)->Arg(1)->Arg(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
