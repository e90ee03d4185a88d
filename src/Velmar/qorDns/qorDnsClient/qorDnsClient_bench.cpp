// Name lookup round trips against a running lookup service (the devserver):
//
//   PALLOWIN_LOOKUP_URL=http://127.0.0.1:20018/ qorDnsClient_bench
//
// "Rpc": one sealed LookupIpList call on a new connection. "Lookup/N": the
// whole client path of one lookup with N endpoints (all the same service):
// single-flight, one query thread per endpoint, first answer wins, cache write.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "Velmar/client/kvdb/kvdbTestUtil.h"
#include "Velmar/qorDns/qorDnsClient/qorDnsClient.h"

namespace {

using kvdbTest::MemoryStore;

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
  qorDnsClient::Client c(std::make_shared<MemoryStore>(), urls, std::chrono::seconds(5));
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
