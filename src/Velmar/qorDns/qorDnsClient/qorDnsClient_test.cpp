/*
 * Drives Client against local HTTP test servers. Endpoint answers a fixed JSON body on the sealed
 * call protocol and can hold calls until released; Silent never answers, Failing always answers an
 * error, and deadUrl gives a URL with no server behind it. The tests cover random choice and
 * caching, fallback to the cache, single-flight joining, time limits, null answers, cache errors,
 * later batches, and an empty endpoint list.
 */
#include "Velmar/qorDns/qorDnsClient/qorDnsClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "Velmar/client/kvdb/kvdbTestUtil.h"
#include "zul/zulLog/zulLog.h"
#include "zul/zulRpc/zulRpcTestServer.h"
#include "zul/zulTesting/zulTesting.h"
#include "zulSettings/Settings.h"

namespace qorDnsClient {
namespace {

using namespace std::chrono_literals;
using zulHttpTesting::Answer;
using zulHttpTesting::Received;
using zulHttpTesting::Server;

// Derived from the same setting that NewClientOfProxy gives its clients, so the sealed test
// services can open the client's calls.
const zulCrypto::Key kLookupKey = zulCrypto::Get32PskFromString(zulSettings::lookupServicePsk);

using kvdbTest::MemoryStore;

// A lookup endpoint: answers `answer` for every key, counts the keys it was
// asked for. A held endpoint keeps every call waiting until it is released.
struct Endpoint {
  explicit Endpoint(std::string answerJson)
      : server(zulRpc::test::SealedService(kLookupKey, [this, answerJson](const zulRpc::Call& c) {
          std::unique_lock l(lock);
          keys.push_back(c.Name + " " + c.Params);
          released.wait(l, [&] { return !held; });
          return zulErr::Result<std::string>(answerJson);
        })) {}
  void Hold() {
    std::lock_guard l(lock);
    held = true;
  }
  void Release() {
    {
      std::lock_guard l(lock);
      held = false;
    }
    // Notifies after unlocking, so woken handlers don't immediately block on the lock again.
    released.notify_all();
  }
  size_t Keys() {
    std::lock_guard l(lock);
    return keys.size();
  }
  std::mutex lock;
  std::condition_variable released;
  bool held = false;
  std::vector<std::string> keys;
  // Declared last, so it is built after the lock, the condition and the key list that its handler
  // uses, and destroyed before them.
  Server server;
};

struct Silent {
  // Never answers, so a query to it ends only at the client's endpoint time limit ("i/o timeout").
  Server server{[](const Received&) { return zulHttpTesting::Never(); }};
};

struct Failing {
  Server server{zulRpc::test::SealedService(kLookupKey, [](const zulRpc::Call&) {
    return zulErr::Result<std::string>(zulErr::Fail("lookup service is down"));
  })};
};

std::string deadUrl() {
  // The server is destroyed when this returns, so nothing listens at the URL and a query to it
  // fails, for example with "connection refused".
  Server s([](const Received&) { return Answer{}; });
  return s.Url();
}

TEST(QorDnsClient, AnswerIsCachedUnderTheKeyAndOneAddressChosen) {
  auto store = std::make_shared<MemoryStore>();
  Endpoint a(R"({"Ans":["10.0.0.1:20017","10.0.0.2:20017"]})");
  Endpoint b(R"({"Ans":["10.0.0.1:20017","10.0.0.2:20017"]})");
  Client c(store, {a.server.Url(), b.server.Url()}, 2s);
  std::set<std::string> seen;
  // With two addresses, the chance that 40 random picks miss one of them is 2 × (1/2)^40, so both
  // are expected in seen.
  for (int i = 0; i < 40; ++i) {
    auto ip = c.ClientLookupIp("Pallowin.ApiAddrList");
    ASSERT_TRUE(ip) << ip.error().Message();
    seen.insert(*ip);
  }
  EXPECT_EQ(seen, (std::set<std::string>{"10.0.0.1:20017", "10.0.0.2:20017"}));
  // The cache holds the bare address list, not the "Ans" wrapper of the answer.
  EXPECT_EQ(*store->Get("Pallowin.ApiAddrList"), R"(["10.0.0.1:20017","10.0.0.2:20017"])");
  std::lock_guard l(a.lock);
  ASSERT_FALSE(a.keys.empty());
  EXPECT_EQ(a.keys[0], R"(LookupIpList {"Key":"Pallowin.ApiAddrList"})");
}

TEST(QorDnsClient, AllEndpointsDownFallsBackToTheCache) {
  auto store = std::make_shared<MemoryStore>();
  ASSERT_TRUE(store->Set("Pallowin.AIpList", R"(["a","b"])"));
  Failing f1, f2;
  Silent s1;
  // All four endpoints fit in one batch of five and all fail. The silent one ends at 300ms, and
  // the cached ["a","b"] answers.
  Client c(store, {deadUrl(), f1.server.Url(), f2.server.Url(), s1.server.Url()}, 300ms);
  zulTesting::LogCapture log;
  auto ip = c.ClientLookupIp("Pallowin.AIpList");
  ASSERT_TRUE(ip) << ip.error().Message();
  EXPECT_TRUE(*ip == "a" || *ip == "b") << *ip;
  EXPECT_TRUE(log.Mentions(R"("Cat":"qorDns")"));
  EXPECT_TRUE(log.Mentions(
      "[clientLookupIpListFromClientList] fail lookup service is down Pallowin.AIpList\\n"));
  EXPECT_TRUE(log.Mentions("[clientLookupIpListL1] clientLookupIpListFromClientList fail "));
  // The cache fallback counts as success, so ClientLookupIp logs no failure.
  EXPECT_FALSE(log.Mentions("[ClientLookupIp] clientLookupIpList fail"));
}

TEST(QorDnsClient, AllEndpointsDownAndNothingCachedIsAnError) {
  auto store = std::make_shared<MemoryStore>();
  Failing f1, f2;
  Client c(store, {deadUrl(), f1.server.Url(), f2.server.Url(), deadUrl()}, 1s);
  zulTesting::LogCapture log;
  auto ip = c.ClientLookupIp("Pallowin.AIpList");
  ASSERT_FALSE(ip);
  // The error is whichever endpoint failed last, so it is either the Failing message or the dead
  // URL's connection error.
  EXPECT_TRUE(ip.error().Message() == "lookup service is down" ||
              ip.error().Contains("connection refused"))
      << ip.error().Message();
  EXPECT_TRUE(log.Mentions("[clientLookupIpList] getIpListFromCache fail key not exist\\n"));
  EXPECT_TRUE(log.Mentions("[ClientLookupIp] clientLookupIpList fail "));
  EXPECT_EQ(c.ClientLookupIpFromCache("Pallowin.AIpList"), "");
  EXPECT_TRUE(
      log.Mentions("[getIpListFromCache] c.storage.Get fail key not exist Pallowin.AIpList\\n"));
  EXPECT_TRUE(log.Mentions(
      "[ClientLookupIpFromCache] getIpListFromCache fail key not exist Pallowin.AIpList"));
}

TEST(QorDnsClient, ConcurrentLookupsOfOneKeySendOneQueryPerEndpoint) {
  auto store = std::make_shared<MemoryStore>();
  std::vector<std::unique_ptr<Endpoint>> eps;
  std::vector<std::string> urls;
  for (int i = 0; i < 4; ++i) {
    eps.push_back(std::make_unique<Endpoint>(R"({"Ans":["x:1","y:2","z:3"]})"));
    eps.back()->Hold();
    urls.push_back(eps.back()->server.Url());
  }
  Client c(store, urls, 30s);
  std::vector<zulErr::Result<std::string>> results(2, zulErr::Fail("unset"));
  // The first lookup asks every endpoint, which hold its queries; the second
  // comes while they are held and joins it.
  std::thread t1([&] { results[0] = c.ClientLookupIp("Pallowin.AIpList"); });
  // Waits until every held endpoint has its one query from the first lookup before the second
  // lookup starts.
  ASSERT_TRUE(zulTesting::WaitUntil(
      [&] { return std::all_of(eps.begin(), eps.end(), [](auto& e) { return e->Keys() == 1; }); }));
  std::thread t2([&] { results[1] = c.ClientLookupIp("Pallowin.AIpList"); });
  // The second lookup must have joined the first before the endpoints are released; otherwise it
  // could start its own query.
  ASSERT_TRUE(zulTesting::WaitUntil([&] { return c.JoinedForTest() == 1; }));
  for (auto& e : eps) e->Release();
  t1.join();
  t2.join();
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(*r == "x:1" || *r == "y:2" || *r == "z:3");
  }
  for (auto& e : eps) EXPECT_EQ(e->Keys(), 1u);
  // The group keeps nothing: a later lookup asks again.
  ASSERT_TRUE(c.ClientLookupIp("Pallowin.AIpList"));
  // Uses WaitUntil because the lookup returns on the first answer while the other queries may
  // still be arriving.
  EXPECT_TRUE(zulTesting::WaitUntil(
      [&] { return std::all_of(eps.begin(), eps.end(), [](auto& e) { return e->Keys() == 2; }); }));
  EXPECT_EQ(c.JoinedForTest(), 1u);
}

TEST(QorDnsClient, SilentEndpointsDoNotDelayAQuickOne) {
  auto store = std::make_shared<MemoryStore>();
  Silent s1, s2, s3;
  Endpoint quick(R"({"Ans":["q:1"]})");
  Client c(store, {s1.server.Url(), quick.server.Url(), s2.server.Url(), s3.server.Url()}, 5s);
  auto start = std::chrono::steady_clock::now();
  auto ip = c.ClientLookupIp("Pallowin.AIpList");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(ip) << ip.error().Message();
  EXPECT_EQ(*ip, "q:1");
  // The endpoint limit is 5s, so finishing under 2s shows that the first answer did not wait for
  // the silent endpoints.
  EXPECT_LT(took, 2s);
}

TEST(QorDnsClient, SilentEndpointsAloneEndAtTheEndpointLimit) {
  auto store = std::make_shared<MemoryStore>();
  Silent s1, s2;
  Client c(store, {s1.server.Url(), s2.server.Url()}, 300ms);
  auto start = std::chrono::steady_clock::now();
  auto ip = c.ClientLookupIp("Pallowin.AIpList");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(ip);
  // Both endpoints time out at 300ms, so the last error is a timeout and the whole lookup stays
  // far under 2s.
  EXPECT_TRUE(ip.error().Contains("i/o timeout")) << ip.error().Message();
  EXPECT_LT(took, 2s);
}

TEST(QorDnsClient, EmptyAnswerIsCachedAsNullAndReportedAsMissingKey) {
  auto store = std::make_shared<MemoryStore>();
  ASSERT_TRUE(store->Set("Pallowin.Gone", R"(["old:1"])"));
  Endpoint e(R"({"Ans":null})");
  Client c(store, {e.server.Url()}, 2s);
  auto ip = c.ClientLookupIp("Pallowin.Gone");
  ASSERT_FALSE(ip);
  EXPECT_EQ(ip.error().Message(), "[ClientLookupIp] Key Not Exist [Pallowin.Gone]");
  // The null answer replaces the cached ["old:1"], so the cache read that follows finds no address
  // either.
  EXPECT_EQ(*store->Get("Pallowin.Gone"), "null");
  EXPECT_EQ(c.ClientLookupIpFromCache("Pallowin.Gone"), "");
}

TEST(QorDnsClient, CacheProblemsNeverFailALookupThatGotAnAnswer) {
  auto store = std::make_shared<MemoryStore>();
  store->failWrites = true;
  Endpoint e(R"({"Ans":["ok:1"]})");
  Client c(store, {e.server.Url()}, 2s);
  zulTesting::LogCapture log;
  auto ip = c.ClientLookupIp("Pallowin.AIpList");
  ASSERT_TRUE(ip) << ip.error().Message();
  EXPECT_EQ(*ip, "ok:1");
  // The answer still comes back though the cache write failed with "disk full".
  EXPECT_TRUE(log.Mentions("[clientLookupIpList] setIpListFromCache fail disk full\\n"));

  store->failWrites = false;
  ASSERT_TRUE(store->Set("Pallowin.Bad", "{not a list"));
  // Unreadable cached JSON gives "" and logs the parse failure.
  EXPECT_EQ(c.ClientLookupIpFromCache("Pallowin.Bad"), "");
  EXPECT_TRUE(log.Mentions("[getIpListFromCache] json.Unmarshal fail "));
}

TEST(QorDnsClient, LaterBatchesAreAskedWhenEarlierOnesFail) {
  auto store = std::make_shared<MemoryStore>();
  std::vector<std::unique_ptr<Failing>> failing;
  std::vector<std::string> urls;
  // Seven endpoints make batches of five and two in random order. Whichever batch holds the good
  // endpoint answers, so each of the five rounds gets "late:1".
  for (int i = 0; i < 6; ++i) {
    failing.push_back(std::make_unique<Failing>());
    urls.push_back(failing.back()->server.Url());
  }
  Endpoint good(R"({"Ans":["late:1"]})");
  urls.push_back(good.server.Url());
  Client c(store, urls, 2s);
  for (int i = 0; i < 5; ++i) {
    auto ip = c.ClientLookupIp("Pallowin.AIpList");
    ASSERT_TRUE(ip) << ip.error().Message();
    EXPECT_EQ(*ip, "late:1");
  }
}

TEST(QorDnsClient, NoEndpointsGiveAnEmptyAnswer) {
  Client c(std::make_shared<MemoryStore>(), {}, 1s);
  auto list = c.clientLookupIpListL1("Pallowin.AIpList");
  ASSERT_TRUE(list);
  // No endpoints means no batch runs, so the result is success with a null list.
  EXPECT_FALSE(*list);
}

}  // namespace
}  // namespace qorDnsClient
