#include "Velmar/client/tevClientBind/tevClientBind.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#ifdef __linux__
#include <sys/resource.h>
#include <unistd.h>
#endif

#include "Velmar/client/kvdb/kvdbTestUtil.h"
#include "Velmar/client/tevClientConfig/tevClientConfig.h"
#include "Velmar/qorDns/qorDnsClient/qorDnsClient.h"
#include "zul/zulRpc/zulRpcTestServer.h"
#include "zul/zulTesting/zulTesting.h"
#include "zulSettings/Settings.h"

namespace tevClientBind {
namespace {

using namespace std::chrono_literals;

using kvdbTest::MemoryStore;

// A lookup service answering from a table of full keys (JSON lists); a key
// missing from the table gets the service error "no such key"; `delay` holds
// every answer back.
struct LookupService {
  LookupService(std::map<std::string, std::string> table, std::chrono::milliseconds delay = 0ms)
      : table(std::move(table)),
        server(zulRpc::test::SealedService(
            zulCrypto::Get32PskFromString(zulSettings::lookupServicePsk),
            [this, delay](const zulRpc::Call& c) -> zulErr::Result<std::string> {
              std::this_thread::sleep_for(delay);
              std::lock_guard l(lock);
              keys.push_back(c.Params);
              for (const auto& [k, v] : this->table) {
                if (c.Params == R"({"Key":")" + k + R"("})") return R"({"Ans":)" + v + "}";
              }
              return zulErr::Fail("no such key");
            })) {}
  size_t Count() {
    std::lock_guard l(lock);
    return keys.size();
  }
  std::map<std::string, std::string> table;
  std::mutex lock;
  std::vector<std::string> keys;
  zulHttpTesting::Server server;
};

const std::map<std::string, std::string> kAllFour = {
    {"Pallowin.OfficialWebsiteSchemeAndAddr", R"(["http://127.0.0.1:20016"])"},
    {"Pallowin.ClientWebViewSchemeAndAddr", R"(["http://127.0.0.1:20016"])"},
    {"Pallowin.ApiAddrList", R"(["127.0.0.1:20017"])"},
    {"Pallowin.AIpList", R"(["127.0.0.1"])"},
};

bool allCached() {
  for (auto k : kQorDnsKeyList) {
    if (QorDnsLookupFromCache(k).empty()) return false;
  }
  return true;
}

class TevClientBind : public ::testing::Test {
 protected:
  void TearDown() override {
    tasks.Wait();
    Release();
  }
  zulTask::TaskGroup tasks;
};

TEST_F(TevClientBind, InitReturnsAtOnceAndFillsTheEncryptedCacheInTheBackground) {
  LookupService slow(kAllFour, 300ms);
  auto disk = std::make_shared<MemoryStore>();
  auto start = std::chrono::steady_clock::now();
  InitWithEndpoints(disk, {slow.server.Url()}, tasks);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_FALSE(allCached());

  ASSERT_TRUE(zulTesting::WaitUntil(allCached));
  EXPECT_EQ(QorDnsLookupFromCache("ApiAddrList"), "127.0.0.1:20017");
  // Everything went through the encrypting store: the parent holds one sealed
  // entry, no lookup key in plain text.
  EXPECT_EQ(disk->Size(), 1u);
  EXPECT_FALSE(disk->Get("Pallowin.ApiAddrList"));
  EXPECT_EQ(slow.Count(), 4u);
}

TEST_F(TevClientBind, EnsureInitWithEverythingCachedMakesNoRequest) {
  LookupService svc(kAllFour);
  InitWithEndpoints(std::make_shared<MemoryStore>(), {svc.server.Url()}, tasks);
  ASSERT_TRUE(zulTesting::WaitUntil(allCached));
  ASSERT_TRUE(zulTesting::WaitUntil([&] { return svc.Count() == 4; }));
  EXPECT_TRUE(QordnsEnsureInit());
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(svc.Count(), 4u);
}

TEST_F(TevClientBind, EnsureInitAsksForMissingNamesAndReportsFailures) {
  struct Case {
    std::map<std::string, std::string> table;
    std::string error;  // "" for success
  } cases[] = {
      {kAllFour, ""},
      {{{"Pallowin.OfficialWebsiteSchemeAndAddr", R"(["w"])"},
        {"Pallowin.ClientWebViewSchemeAndAddr", R"(["v"])"},
        {"Pallowin.ApiAddrList", R"([""])"},
        {"Pallowin.AIpList", R"(["a"])"}},
       "[QordnsEnsureInit] key [ApiAddrList] not exist"},
      {{{"Pallowin.OfficialWebsiteSchemeAndAddr", R"(["w"])"},
        {"Pallowin.ClientWebViewSchemeAndAddr", R"(["v"])"},
        {"Pallowin.ApiAddrList", R"(["api"])"}},
       "no such key"},
      {{{"Pallowin.OfficialWebsiteSchemeAndAddr", R"(["w"])"},
        {"Pallowin.ClientWebViewSchemeAndAddr", R"(["v"])"},
        {"Pallowin.ApiAddrList", R"(["api"])"},
        {"Pallowin.AIpList", "null"}},
       "[ClientLookupIp] Key Not Exist [Pallowin.AIpList]"},
  };
  for (const auto& c : cases) {
    LookupService svc(c.table);
    // Install the client without the background lookups: every name is missing.
    auto store = std::make_shared<MemoryStore>();
    kvdb::Init(store);
    qorDnsClient::SetDefault(std::make_shared<qorDnsClient::Client>(
        store, std::vector<std::string>{svc.server.Url()}, 2s));
    auto s = QordnsEnsureInit();
    EXPECT_EQ(s ? "" : s.error().Message(), c.error);
    EXPECT_EQ(svc.Count(), 4u) << "one lookup per missing name";
    std::lock_guard l(svc.lock);
    std::sort(svc.keys.begin(), svc.keys.end());
    EXPECT_EQ(svc.keys[0], R"({"Key":"Pallowin.AIpList"})")
        << "the service sees the cluster prefix";
  }
}

TEST_F(TevClientBind, GetAIpIsTheFullLookupOfTheVpnServerName) {
  LookupService svc(std::map<std::string, std::string>{{"Pallowin.AIpList", R"(["10.1.2.3"])"}});
  auto store = std::make_shared<MemoryStore>();
  kvdb::Init(store);
  qorDnsClient::SetDefault(std::make_shared<qorDnsClient::Client>(
      store, std::vector<std::string>{svc.server.Url()}, 2s));
  EXPECT_EQ(GetAIp().value_or("error"), "10.1.2.3");
  EXPECT_EQ(svc.Count(), 1u);
  EXPECT_EQ(GetAIp().value_or("error"), "10.1.2.3");
  EXPECT_EQ(svc.Count(), 2u) << "looked up afresh each time";

  {
    std::lock_guard l(svc.lock);
    svc.table.clear();  // the service now fails, the cache still answers
  }
  EXPECT_EQ(GetAIp().value_or("error"), "10.1.2.3");

  auto& debug = tevClientConfig::Config().DebugQorDnsKey;
  debug["AIpList"] = "192.0.2.7";
  EXPECT_EQ(GetAIp().value_or("error"), "192.0.2.7");
  EXPECT_EQ(QorDnsLookupFromCache("AIpList"), "192.0.2.7");
  debug.clear();
  EXPECT_EQ(svc.Count(), 3u) << "a debug answer needs no lookup";

  qorDnsClient::SetDefault(nullptr);
  EXPECT_FALSE(GetAIp());
  EXPECT_EQ(QorDnsLookupFromCache("AIpList"), "");
}

#if defined(__linux__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// A process that can make no more threads (out of memory for a stack, a
// thread limit) gets an error from the ensure step, not its end. The child
// process of the death test gets room for small allocations and none for a
// thread's stack. (The sanitizers reserve more address space than that.)
// Runs in the child: exits 0 when the ensure step answered with the error.
[[noreturn]] void ensureWithoutRoomForAThread() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  statm >> pages;
  const rlim_t room = pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (2 << 20);
  rlimit limit{room, room};
  if (setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(2);
  auto s = QordnsEnsureInit();
  const bool told =
      !s && s.error().Message() == "[QordnsEnsureInit] no thread could be made for the lookups";
  std::_Exit(told ? 0 : 3);
}

TEST(QordnsEnsureInitDeathTest, NoThreadForTheLookupsIsAnError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ensureWithoutRoomForAThread(), ::testing::ExitedWithCode(0), "");
}
#endif

TEST(TevClientConfig, FixedValues) {
  EXPECT_EQ(tevClientConfig::Config().ClusterName, zulSettings::clusterName);
  EXPECT_EQ(tevClientConfig::Config().CurrentVersion, zulSettings::clientCurrentVersion);
  EXPECT_TRUE(tevClientConfig::Config().DebugQorDnsKey.empty());
  EXPECT_EQ(tevClientConfig::FullKey("AIpList"), "Pallowin.AIpList");
}

}  // namespace
}  // namespace tevClientBind
