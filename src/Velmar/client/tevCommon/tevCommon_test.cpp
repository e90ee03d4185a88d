/*
 * Tests the session-state functions against an in-memory store that is installed as the default
 * before each test. The lookup client has no endpoints, so only cache entries can answer. Teardown
 * removes the identifier source, the status reader, the lookup client and the store, so no global
 * state passes from one test to the next. Paths that reach the network use small sealed RPC
 * services on local ports, which record the params they received. Several tests run a table of
 * cases through one body.
 */
#include "Velmar/client/tevCommon/tevCommon.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "Velmar/client/kvdb/kvdb.h"
#include "Velmar/client/kvdb/kvdbTestUtil.h"
#include "Velmar/qorDns/qorDnsClient/qorDnsClient.h"
#include "zul/zulRpc/zulRpcTestServer.h"
#include "zul/zulView/zulViewResource/Generated/Generated.h"
#include "zulSettings/Settings.h"

namespace tevCommon {
namespace {

using kvdbTest::MemoryStore;

// Every test starts from an empty default store and no lookup answers.
class TevCommon : public ::testing::Test {
 protected:
  void SetUp() override {
    store = std::make_shared<MemoryStore>();
    kvdb::Init(store);
    // The empty endpoint list means names resolve only from entries a test writes into the store.
    qorDnsClient::SetDefault(std::make_shared<qorDnsClient::Client>(
        store, std::vector<std::string>{}, std::chrono::seconds(1)));
  }
  void TearDown() override {
    SetMachineIdentifierSourceForTest(nullptr);
    SetVpnStatusReader(nullptr);
    qorDnsClient::SetDefault(nullptr);
    kvdb::Init(nullptr);
  }
  std::shared_ptr<MemoryStore> store;
};

TEST_F(TevCommon, ChinaRouteChoiceIsStoredAsJsonTruthValue) {
  EXPECT_FALSE(GetIsChinaRoute()) << "fresh installation";
  MustSetIsChinaRoute(true);
  EXPECT_EQ(*store->Get("IsChinaRoute"), "true");
  EXPECT_TRUE(GetIsChinaRoute());
  MustSetIsChinaRoute(false);
  EXPECT_EQ(*store->Get("IsChinaRoute"), "false");
  // Each value that is not exactly the JSON literal true reads as false, including the empty text
  // and the quoted string "true".
  for (const char* junk : {"yes", "", "1", "\"true\""}) {
    ASSERT_TRUE(store->Set("IsChinaRoute", junk));
    EXPECT_FALSE(GetIsChinaRoute()) << junk;
  }
  // With failWrites the store's Set fails, and mustStoreSet turns that into a raised error.
  store->failWrites = true;
  EXPECT_THROW(MustSetIsChinaRoute(true), zulErr::Raised);
}

TEST_F(TevCommon, UserRecordStoredReadAndLoggedOut) {
  auto missing = GetFrontUserInfo();
  ASSERT_FALSE(missing);
  // "key not exist" is the store's message for an absent key, passed through unchanged.
  EXPECT_EQ(missing.error().Message(), "key not exist");

  tevVpnAccountClient::FrontUserInfo u;
  u.Id = "u1";
  u.Sk = "k1";
  u.Username = "a@example.com";
  // 2 GiB does not fit in 32 bits, so this checks that the field round-trips as 64-bit. The time
  // carries a +8 h offset that must also survive.
  u.TestTransfer = 2LL << 30;
  u.TransferPayEndTime = zulRpc::Time::FromUnix(1801411199, 0, 8 * 3600);
  MustSetFrontUserInfo(u);
  // rfind at position 0 is a prefix test: the stored JSON must open with Id, Sk and Username in
  // that order.
  EXPECT_EQ(
      store->Get("FrontUserInfo")->rfind(R"({"Id":"u1","Sk":"k1","Username":"a@example.com")", 0),
      0u);
  auto back = GetFrontUserInfo();
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->Username, "a@example.com");
  EXPECT_EQ(back->TestTransfer, 2LL << 30);
  EXPECT_EQ(back->TransferPayEndTime, u.TransferPayEndTime);

  MustDelFrontUserInfo();
  EXPECT_EQ(*store->Get("FrontUserInfo"), "");
  EXPECT_FALSE(GetFrontUserInfo()) << "the empty text after logout reads as nobody logged in";
}

TEST_F(TevCommon, MachineIdentifierIsReadOnceAndKeptAsItCame) {
  int runs = 0;
  // The text has a header line, trailing spaces, and "\r\r\n" runs at the end. Trimming removes
  // only the trailing part, so the header line and the inner "\r\r\n" stay in the expected value.
  const std::string output =
      "UUID                                  \r\r\n4C4C4544-0042-3510-8052-B4C04F4B4E32  "
      "\r\r\n\r\r\n";
  SetMachineIdentifierSourceForTest([&]() -> zulErr::Result<std::string> {
    ++runs;
    return output;
  });
  const std::string expected =
      "UUID                                  \r\r\n4C4C4544-0042-3510-8052-B4C04F4B4E32";
  EXPECT_EQ(MustGetWindowsUUID(), expected);
  // The second call reads the store; runs staying 1 shows the source was not asked again.
  EXPECT_EQ(MustGetWindowsUUID(), expected);
  auto id = MustGetUUID();
  EXPECT_EQ(id.ID, expected);
  EXPECT_EQ(id.Type, "Windows");
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(*store->Get("WindowsUUID"), expected);

  // After a restart the stored text is used as it stands.
  auto restarted = std::make_shared<MemoryStore>();
  // A fresh store stands in for a restart. Its value is returned untrimmed because only freshly
  // read output is trimmed.
  ASSERT_TRUE(restarted->Set("WindowsUUID", "UUID \n stored"));
  kvdb::Init(restarted);
  EXPECT_EQ(MustGetWindowsUUID(), "UUID \n stored");
  EXPECT_EQ(runs, 1);
}

TEST_F(TevCommon, FailingIdentifierCommandIsRaised) {
  SetMachineIdentifierSourceForTest(
      []() -> zulErr::Result<std::string> { return zulErr::Fail("exit status 1"); });
  try {
    MustGetWindowsUUID();
    FAIL() << "no failure raised";
  } catch (const zulErr::Raised& r) {
    EXPECT_EQ(r.error().Message(), "Error get uuid faild: exit status 1");
  }
  // The failed read stored nothing, so a later call will try the source again.
  EXPECT_FALSE(store->Get("WindowsUUID"));
}

// Where the machine's identifier comes from, on machines with and without the
// firmware's file.
TEST_F(TevCommon, MachineIdentifierFromTheFirmwareElseTheMachineId) {
  // The process id in the directory name keeps parallel runs of the test binary from sharing
  // files.
  auto dir = std::filesystem::temp_directory_path() / ("tevCommonId" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto write = [&](const char* name, const char* text) {
    std::ofstream(dir / name) << text;
    return (dir / name).string();
  };
  const std::string product = write("product", "4C4C4544-0042-3510\n");
  const std::string blank = write("blank", " \n");
  const std::string machine = write("machine", "0123456789abcdef\n");
  const std::string absent = (dir / "absent").string();
  // A product file with text is returned as read, trailing newline included. A blank or absent
  // product file falls through to the machine id file.
  struct Case {
    std::string productPath, machinePath, want;
  } cases[] = {
      {product, machine, "4C4C4544-0042-3510\n"},
      {blank, machine, "0123456789abcdef\n"},
      {absent, machine, "0123456789abcdef\n"},
  };
  for (const auto& c : cases) {
    auto out = MachineIdentifierFromFiles(c.productPath, c.machinePath);
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(*out, c.want);
  }
  // When both files are absent or blank, the error names both paths.
  auto none = MachineIdentifierFromFiles(absent, blank);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no product uuid (" + absent + ") and no " + blank);
  // End to end through the file reader: the machine id's newline is trimmed, leaving the id
  // itself.
  SetMachineIdentifierSourceForTest([&] { return MachineIdentifierFromFiles(absent, machine); });
  EXPECT_FALSE(MustGetWindowsUUID().empty());
  std::filesystem::remove_all(dir);
}

// Returns a fixed status and error text, so the UI status can be checked field by field.
struct FixedReader : VpnStatusReader {
  kwVpnCommon::VpnClientStatus GetCurrentStatus() override {
    return kwVpnCommon::VpnClientStatus("Connecting");
  }
  std::string GetLastError() override { return "连接失败"; }
};

TEST_F(TevCommon, UiStatusFromTheTunnelAndTheStore) {
  // With no reader installed, the status falls back to DisConnected with an empty error.
  auto idle = GetUiStatus();
  EXPECT_EQ(idle.ConnectStatus.String(), "DisConnected");
  EXPECT_EQ(idle.LastError, "");
  EXPECT_FALSE(idle.IsChinaRoute);

  SetVpnStatusReader(std::make_shared<FixedReader>());
  MustSetIsChinaRoute(true);
  auto busy = GetUiStatus();
  EXPECT_EQ(busy.ConnectStatus.String(), "Connecting");
  EXPECT_EQ(busy.LastError, "连接失败");
  EXPECT_TRUE(busy.IsChinaRoute);
  // Nothing in these tests postpones the update, so the flag keeps its initial true.
  EXPECT_TRUE(ShowUpdateMessage.load());
}

TEST_F(TevCommon, OfficialWebsiteComesFromTheLookupCacheOnly) {
  EXPECT_EQ(GetOfficialWebsiteUrl(), "");
  // The cache key is the cluster-prefixed full name holding a JSON list. The single-entry list
  // comes back as the bare address.
  ASSERT_TRUE(store->Set("Pallowin.OfficialWebsiteSchemeAndAddr", R"(["http://127.0.0.1:20016"])"));
  EXPECT_EQ(GetOfficialWebsiteUrl(), "http://127.0.0.1:20016");
}

// The account service for the refresh: answers GetFrontUserInfo with `answer`.
struct AccountService {
  explicit AccountService(std::string answer)
      : server(zulRpc::test::SealedService(
            zulCrypto::Get32PskFromString(zulSettings::accountServicePsk),
            [this, answer](const zulRpc::Call& c) -> zulErr::Result<std::string> {
              std::lock_guard l(lock);
              params.push_back(c.Params);
              // An answer starting with "!" becomes a service error whose message is the rest of
              // the text.
              if (answer.starts_with("!")) return zulErr::Fail(answer.substr(1));
              return answer;
            })) {}
  // host:port without a scheme, the form the ApiAddrList entry holds.
  std::string Addr() const { return "127.0.0.1:" + std::to_string(server.Port()); }
  std::mutex lock;
  std::vector<std::string> params;
  zulHttpTesting::Server server;
};

TEST_F(TevCommon, ReloadReplacesTheStoredRecordOrKeepsIt) {
  struct Case {
    const char* answer;
    bool ok;
    const char* error;
    const char* usernameAfter;
  } cases[] = {
      {R"({"Info":{"Id":"u1","Sk":"k1","Username":"a@example.com","UsedTransfer":777}})", true, "",
       "a@example.com"},
      {"!邮箱与密码不匹配，请重新输入", false, "邮箱与密码不匹配，请重新输入", "old@example.com"},
      {R"({"Info":null})", false, "[ReloadFrontUserInfo] the service sent no user record",
       "old@example.com"},
  };
  for (const auto& c : cases) {
    AccountService svc(c.answer);
    // Written on every pass because each case's service listens on a different port.
    ASSERT_TRUE(store->Set("Pallowin.ApiAddrList", "[\"" + svc.Addr() + "\"]"));
    tevVpnAccountClient::FrontUserInfo old;
    old.Id = "u1";
    old.Sk = "k1";
    old.Username = "old@example.com";
    old.DeviceId = "dev";
    MustSetFrontUserInfo(old);

    auto r = ReloadFrontUserInfo();
    ASSERT_EQ(r.has_value(), c.ok) << c.answer;
    if (!c.ok) {
      EXPECT_EQ(r.error().Message(), c.error);
    }
    EXPECT_EQ(GetFrontUserInfo()->Username, c.usernameAfter);
    ASSERT_EQ(svc.params.size(), 1u);
    // The request context is built from the stored Id and Sk only; Version and the device fields
    // keep their defaults.
    EXPECT_EQ(svc.params[0],
              R"({"Ctx":{"Id":"u1","Sk":"k1","Version":0,"SimpleDeviceId":"","DeviceType":""}})");
  }
}

TEST_F(TevCommon, ReloadWhenLoggedOutMakesNoRequest) {
  AccountService svc(R"({"Info":{"Id":"x"}})");
  ASSERT_TRUE(store->Set("Pallowin.ApiAddrList", "[\"" + svc.Addr() + "\"]"));
  // Both the absent key and the empty text left by logout fail before a client is made, which
  // Requests() confirms as 0.
  auto missing = ReloadFrontUserInfo();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "key not exist");
  MustDelFrontUserInfo();
  EXPECT_FALSE(ReloadFrontUserInfo());
  EXPECT_EQ(svc.server.Requests(), 0);
}

TEST_F(TevCommon, ResourceSetHoldsTheTrayImages) {
  auto& set = GettevCommonViewResource();
  // Both calls must return the same static object.
  EXPECT_EQ(&set, &GettevCommonViewResource());
  auto icon = Generated::GetByteByName("MenuIcon.png");
  ASSERT_TRUE(icon);
  ASSERT_GT(icon->size(), 8u);
  // The byte checks that the named resource holds PNG data rather than an empty or placeholder
  // entry.
  EXPECT_EQ((*icon)[1], 'P');
}

}  // namespace
}  // namespace tevCommon
