// The client's remote-service code against the real devserver program on
// loopback: the lookup client, the account client, the session state and the
// binding layer, as the login and the transfer panel use them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "Velmar/client/kvdb/kvdb.h"
#include "Velmar/client/tevClientBind/tevClientBind.h"
#include "Velmar/client/tevCommon/tevCommon.h"
#include "Velmar/qorDns/qorDnsClient/qorDnsClient.h"
#include "Velmar/qorDns/qorDnsProxyRpc/qorDnsProxyRpc.h"
#include "Velmar/tevVpnAccount/tevVpnAccountClient/tevVpnAccountClient.h"
#include "devserver/tests/devserverProcess.h"
#include "zul/zulNet/zulHttp/zulHttpTesting/zulHttpTesting.h"
#include "zul/zulTesting/zulTesting.h"

namespace {

using namespace std::chrono_literals;

// The text the tests expect back from the service for every refused login and every stale refresh;
// it is compared exactly, so it must match the devserver's message byte for byte.
constexpr const char* kWrongPassword = "邮箱与密码不匹配，请重新输入";

// A lookup endpoint in front of the devserver's: counts the queries, passes
// the sealed bytes through unchanged. A held relay keeps every query waiting
// until it is released.
struct Relay {
  // Each request is counted under the lock and then waits while held. The forward to the target
  // happens after the lock's scope closes, so Queries, Hold and Release stay usable while a query
  // is in flight. A failed forward becomes a 502 carrying the error text; otherwise the target's
  // answer bytes go back with 200.
  explicit Relay(std::string target)
      : server([this, target](const zulHttpTesting::Received& r) {
          {
            std::unique_lock l(lock);
            ++queries;
            // The wait gives up the lock while blocked, and the predicate rechecks held after
            // every wake, so a spurious wake-up does not let a held query through.
            released.wait(l, [&] { return !held; });
          }
          auto answer = zulRpc::HttpPost(
              target, "image/jpeg",
              std::span(reinterpret_cast<const uint8_t*>(r.Body.data()), r.Body.size()), 5s);
          if (!answer) return zulHttpTesting::Answer{502, answer.error().Message()};
          return zulHttpTesting::Answer{200, *answer};
        }) {}
  // A test that stops early must not leave the server's handler waiting.
  ~Relay() { Release(); }
  void Hold() {
    std::lock_guard l(lock);
    held = true;
  }
  void Release() {
    {
      std::lock_guard l(lock);
      held = false;
    }
    // The notify comes after the lock is dropped; every waiting handler wakes and finds held
    // false.
    released.notify_all();
  }
  int Queries() {
    std::lock_guard l(lock);
    return queries;
  }

  std::mutex lock;
  std::condition_variable released;
  bool held = false;
  int queries = 0;
  zulHttpTesting::Server server;  // last: it stops before the gate goes
};

// An endpoint that never answers, used to show that the client does not wait on it.
struct Silent {
  zulHttpTesting::Server server{
      [](const zulHttpTesting::Received&) { return zulHttpTesting::Never(); }};
};

std::string deadUrl() {
  // The server is destroyed when the function returns, so the URL names a loopback port with no
  // listener. The endpoints-down test expects connections there to be refused.
  zulHttpTesting::Server s(
      [](const zulHttpTesting::Received&) { return zulHttpTesting::Answer{}; });
  return s.Url();
}

class RemoteClient : public ::testing::Test {
 protected:
  // One devserver serves the whole suite. Both users get the password "pass word 1", passed on
  // stdin with a newline, and a 1G test transfer. Only the first test changes alice's password.
  static void SetUpTestSuite() {
    server_ = new devserverTest::DevServer();
    ASSERT_TRUE(server_->Started()) << server_->Log();
    for (const char* user : {"alice@example.com", "bob@example.com"}) {
      auto made = server_->Admin({"create-user", user, "--test-transfer", "1G"}, "pass word 1\n");
      ASSERT_EQ(made.ExitCode, 0) << made.Output;
    }
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void TearDown() override {
    // Background tasks the client started are waited for before the binding is released, in that
    // order.
    tasks_.Wait();
    tevClientBind::Release();
  }

  static std::string LookupUrl() {
    return "http://127.0.0.1:" + std::to_string(server_->Ports().Lookup) + "/";
  }
  static std::string AccountAddr() {
    return "127.0.0.1:" + std::to_string(server_->Ports().Account);
  }
  // The client's cache on disk in this test's directory, as start-up opens it.
  std::shared_ptr<kvdb::CacheStorager> Disk() {
    return std::make_shared<kvdb::fileCacheStorage>(dir_ + "/cache/");
  }
  // Start-up against the devserver's lookup service, then the four names.
  void StartClient() {
    tevClientBind::InitWithEndpoints(Disk(), {LookupUrl()}, tasks_);
    auto s = tevClientBind::QordnsEnsureInit();
    ASSERT_TRUE(s) << s.error().Message();
  }
  // The login action's calls: the account address from the cache, the machine
  // identifier, the service, then the record into the store.
  zulErr::Status Login(const std::string& user, const std::string& password) {
    tevVpnAccountClient::ClientRequestContext ctx;
    ctx.SimpleDeviceId = tevCommon::MustGetWindowsUUID();
    ctx.DeviceType = "Windows";
    auto client =
        tevVpnAccountClient::NewClient(tevClientBind::QorDnsLookupFromCache("ApiAddrList"));
    auto info = client.UserLoginWithUsername(ctx, user, password);
    if (!info) return std::unexpected(info.error());
    if (!*info) return zulErr::Fail("no user record");
    tevCommon::MustSetFrontUserInfo(**info);
    return {};
  }

  static devserverTest::DevServer* server_;
  zulTesting::TempDir tmp_;
  const std::string dir_ = tmp_.Str();
  zulTask::TaskGroup tasks_;
};
devserverTest::DevServer* RemoteClient::server_ = nullptr;

TEST_F(RemoteClient, LoginStoresTheRecordAndThePanelRefreshFollowsThePassword) {
  StartClient();
  // After start-up the cached account address is the devserver's account port, which Login then
  // uses.
  EXPECT_EQ(tevClientBind::QorDnsLookupFromCache("ApiAddrList"), AccountAddr());

  ASSERT_TRUE(Login("alice@example.com", "pass word 1"));
  // The record is in the encrypted cache file: a restart reads it back.
  kvdb::Init(kvdb::NewEncryptCacheStorage(Disk()));
  auto stored = tevCommon::GetFrontUserInfo();
  ASSERT_TRUE(stored) << stored.error().Message();
  EXPECT_EQ(stored->Username, "alice@example.com");
  // 1LL << 30 is 1073741824 bytes, the "1G" given at user creation.
  EXPECT_EQ(stored->TestTransfer, 1LL << 30);
  EXPECT_EQ(stored->DeviceId, tevCommon::MustGetWindowsUUID());
  EXPECT_EQ(stored->Sk.size(), 32u);

  auto refreshed = tevCommon::ReloadFrontUserInfo();
  ASSERT_TRUE(refreshed) << refreshed.error().Message();

  // Changing the password on the server makes the stored credentials stale, so the next refresh is
  // refused.
  auto changed = server_->Admin({"set-password", "alice@example.com"}, "pass word 2\n");
  ASSERT_EQ(changed.ExitCode, 0) << changed.Output;
  auto stale = tevCommon::ReloadFrontUserInfo();
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().Message(), kWrongPassword);
  EXPECT_EQ(tevCommon::GetFrontUserInfo()->Username, "alice@example.com")
      << "a failed refresh keeps the stored record";

  auto old = Login("alice@example.com", "pass word 1");
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().Message(), kWrongPassword);
  EXPECT_TRUE(Login("alice@example.com", "pass word 2"));
  EXPECT_TRUE(tevCommon::ReloadFrontUserInfo());
}

TEST_F(RemoteClient, WrongCredentialsGetTheServiceText) {
  StartClient();
  for (auto [user, password] :
       {std::pair{"bob@example.com", "wrong"}, std::pair{"bob@example.com", ""},
        std::pair{"nobody@example.com", "pass word 1"}}) {
    auto r = Login(user, password);
    ASSERT_FALSE(r) << user;
    EXPECT_EQ(r.error().Message(), kWrongPassword) << user;
  }
  EXPECT_FALSE(tevCommon::GetFrontUserInfo()) << "nothing stored after a refused login";
}

TEST_F(RemoteClient, ServiceIsAskedWithTheClusterPrefix) {
  StartClient();
  auto direct = qorDnsProxyRpc::NewClientOfProxy(LookupUrl());
  auto prefixed = direct.LookupIpList("Pallowin.AIpList");
  // The full key with the cluster prefix yields a non-empty list. The check below passes only if
  // the bare key gives no list or an empty one.
  ASSERT_TRUE(prefixed && *prefixed && !(*prefixed)->empty());
  auto bare = direct.LookupIpList("AIpList");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(*bare && !(*bare)->empty()) << "the service knows only full keys";
  // GetAIp, called with no prefix, returns the first entry of the prefixed list.
  EXPECT_EQ(tevClientBind::GetAIp().value_or("error"), (**prefixed)[0]);
}

TEST_F(RemoteClient, EndpointsDownUseTheCacheOrFail) {
  StartClient();
  const std::string aip = tevClientBind::GetAIp().value_or("error");
  auto store = kvdb::GetDefaultStorage();
  // Four dead endpoints with a 1s timeout.
  std::vector<std::string> down = {deadUrl(), deadUrl(), deadUrl(), deadUrl()};
  // The new client uses the store that StartClient filled, so GetAIp is answered from the cache
  // despite the dead endpoints.
  qorDnsClient::SetDefault(std::make_shared<qorDnsClient::Client>(store, down, 1s));
  auto cached = tevClientBind::GetAIp();
  ASSERT_TRUE(cached) << cached.error().Message();
  EXPECT_EQ(*cached, aip);

  // A fresh directory has no cached entries, so the lookup must reach an endpoint and fails with a
  // refused connection. A cache miss yields an empty string, and EnsureInit fails too.
  auto empty = std::make_shared<kvdb::fileCacheStorage>(dir_ + "/empty/");
  kvdb::Init(kvdb::NewEncryptCacheStorage(empty));
  qorDnsClient::SetDefault(
      std::make_shared<qorDnsClient::Client>(kvdb::GetDefaultStorage(), down, 1s));
  auto none = tevClientBind::GetAIp();
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Contains("connection refused")) << none.error().Message();
  EXPECT_EQ(tevClientBind::QorDnsLookupFromCache("AIpList"), "");
  auto ensure = tevClientBind::QordnsEnsureInit();
  EXPECT_FALSE(ensure);
}

TEST_F(RemoteClient, ConcurrentLookupsShareOneQueryPerEndpoint) {
  kvdb::Init(kvdb::NewEncryptCacheStorage(Disk()));
  std::vector<std::unique_ptr<Relay>> relays;
  std::vector<std::string> urls;
  for (int i = 0; i < 4; ++i) {
    relays.push_back(std::make_unique<Relay>(LookupUrl()));
    // Each relay is held before its URL is handed out, so the first query blocks on arrival.
    relays.back()->Hold();
    urls.push_back(relays.back()->server.Url());
  }
  // The 30s timeout outlasts the waits below, so held queries do not time out while the test runs.
  auto client = std::make_shared<qorDnsClient::Client>(kvdb::GetDefaultStorage(), urls, 30s);
  qorDnsClient::SetDefault(client);
  zulErr::Result<std::string> a = zulErr::Fail("unset"), b = zulErr::Fail("unset");
  // The first lookup asks every relay, which hold its query; the second comes
  // while they are held and joins it.
  std::thread t1([&] { a = tevClientBind::GetAIp(); });
  // The wait results are only asserted after the relays are released and the threads joined. A
  // failed wait therefore still unblocks the handlers instead of leaving threads stuck.
  const bool allAsked = zulTesting::WaitUntil([&] {
    return std::all_of(relays.begin(), relays.end(), [](auto& r) { return r->Queries() == 1; });
  });
  std::thread t2([&] { b = tevClientBind::GetAIp(); });
  // A joined count of 1 shows the second lookup attached to the query already in flight.
  const bool joined = zulTesting::WaitUntil([&] { return client->JoinedForTest() == 1; });
  for (auto& r : relays) r->Release();
  t1.join();
  t2.join();
  ASSERT_TRUE(allAsked);
  ASSERT_TRUE(joined);
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(*a, *b);
  // Exactly one query per relay means the second lookup sent nothing of its own.
  for (const auto& r : relays) EXPECT_EQ(r->Queries(), 1);
}

TEST_F(RemoteClient, SilentEndpointsDoNotHoldUpTheAnswer) {
  kvdb::Init(kvdb::NewEncryptCacheStorage(Disk()));
  // Three silent endpoints surround one unheld relay in third place.
  Silent s1, s2, s3;
  Relay quick(LookupUrl());
  qorDnsClient::SetDefault(std::make_shared<qorDnsClient::Client>(
      kvdb::GetDefaultStorage(),
      std::vector<std::string>{s1.server.Url(), s2.server.Url(), quick.server.Url(),
                               s3.server.Url()},
      5s));
  auto start = std::chrono::steady_clock::now();
  auto api = tevClientBind::qorDnsLookup("ApiAddrList");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(api) << api.error().Message();
  EXPECT_EQ(*api, AccountAddr());
  // Staying under 2s against a 5s timeout shows that the answer comes as soon as the quick
  // endpoint replies, without waiting on the silent ones.
  EXPECT_LT(took, 2s);
}

}  // namespace
