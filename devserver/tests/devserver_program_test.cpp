// The real program on loopback: accounts made with the admin command, then the
// services used over HTTP the way the client uses them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "devserver/devVpnTesting/rawClient.h"
#include "devserver/tests/devserverClient.h"
#include "devserver/tests/devserverProcess.h"
#include "zul/zulNet/zulHttp/zulHttpTesting/zulHttpTesting.h"

namespace devserverTest {
namespace {

using zulHttpTesting::Fetch;
using zulHttpTesting::RawExchange;

// The exact refusal text the account service answers for an unknown user, a wrong password or a
// stale session key. The tests compare against it here, at the VPN servers and in the refused
// functions.
constexpr const char* kWrongPassword = "邮箱与密码不匹配，请重新输入";

// One server is shared by every test of this suite. Each test creates its own user, so no test
// depends on the order the others run in.
class DevserverProgram : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The two --answer flags configure the lookup keys Extra (two values) and Nothing (no value).
    // LookupAnswersTheConfiguredKeysWithTheClusterPrefix expects exactly these.
    server_ = new DevServer({"--answer", "Extra=a:1,b:2", "--answer", "Nothing="});
    ASSERT_TRUE(server_->Started()) << server_->Log();
    // The password goes in on standard input as one line ending in a newline.
    auto made = server_->Admin({"create-user", "alice@example.com", "--test-transfer", "2G"},
                               "alice's pass\n");
    ASSERT_EQ(made.ExitCode, 0) << made.Output;
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static std::string AccountAddr() {
    return "127.0.0.1:" + std::to_string(server_->Ports().Account);
  }
  static std::string LookupUrl() {
    return "http://127.0.0.1:" + std::to_string(server_->Ports().Lookup) + "/";
  }

  // Made in SetUpTestSuite and deleted in TearDownTestSuite, which stops the server and removes
  // its data directory.
  static DevServer* server_;
};
DevServer* DevserverProgram::server_ = nullptr;

TEST_F(DevserverProgram, LoginAnswersTheUserRecordOrTheWrongPasswordText) {
  // The last argument is the device id, which comes back unchanged in DeviceId.
  auto ok = Login(AccountAddr(), "alice@example.com", "alice's pass", "UUID 4C4C4544");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->Username, "alice@example.com");
  EXPECT_EQ(ok->Sk.size(), 32u);
  EXPECT_FALSE(ok->Id.empty());
  // "2G" from the create-user call is 2 × 2^30 = 2147483648 bytes.
  EXPECT_EQ(ok->TestTransfer, 2LL << 30);
  EXPECT_TRUE(ok->HasDataTransfer);
  EXPECT_EQ(ok->DeviceId, "UUID 4C4C4544");
  // OfficialWebsite names the web port chosen at start-up, not a fixed address.
  EXPECT_EQ(ok->OfficialWebsite, "http://127.0.0.1:" + std::to_string(server_->Ports().Web));
  EXPECT_GE(ok->ProductCount, 1u);
  // This is the zero time value, since alice has no paid period. set-paid changes it in
  // AdminChangesShowInTheUserRecord.
  EXPECT_EQ(ok->TransferPayEndTime, "0001-01-01T00:00:00Z");

  struct Case {
    const char* name;
    const char* password;
  } refused[] = {{"alice@example.com", "wrong"},
                 {"alice@example.com", ""},
                 {"bob@example.com", "alice's pass"},
                 {"", ""}};
  // Every refused case gets the same text, whether the user is unknown, the password is wrong or
  // both fields are empty.
  for (const auto& c : refused) {
    auto r = Login(AccountAddr(), c.name, c.password, "");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), kWrongPassword) << c.name;
  }

  // The log names the account, never its password or session key.
  std::string log = server_->Log();
  // The account Id must appear in the log while the password and the session key must not.
  EXPECT_NE(log.find(ok->Id), std::string::npos) << log;
  EXPECT_EQ(log.find("alice's pass"), std::string::npos);
  EXPECT_EQ(log.find(ok->Sk), std::string::npos);
}

TEST_F(DevserverProgram, PasswordChangeInvalidatesTheOldSessionKey) {
  auto made = server_->Admin({"create-user", "carol@example.com"}, "first\n");
  ASSERT_EQ(made.ExitCode, 0) << made.Output;
  auto first = Login(AccountAddr(), "carol@example.com", "first", "");
  ASSERT_TRUE(first) << first.error().Message();
  // Refreshing with the login's session key returns that same key; a refresh does not rotate it.
  auto refreshed = GetFrontUserInfo(AccountAddr(), first->Id, first->Sk);
  ASSERT_TRUE(refreshed) << refreshed.error().Message();
  EXPECT_EQ(refreshed->Sk, first->Sk);
  EXPECT_EQ(refreshed->Username, "carol@example.com");

  auto changed = server_->Admin({"set-password", "carol@example.com"}, "second\n");
  ASSERT_EQ(changed.ExitCode, 0) << changed.Output;
  // The session key from before set-password is now refused with the same text as a bad password.
  auto stale = GetFrontUserInfo(AccountAddr(), first->Id, first->Sk);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().Message(), kWrongPassword);
  EXPECT_FALSE(Login(AccountAddr(), "carol@example.com", "first", ""));
  auto second = Login(AccountAddr(), "carol@example.com", "second", "");
  ASSERT_TRUE(second) << second.error().Message();
  // A login with the new password gets a different session key.
  EXPECT_NE(second->Sk, first->Sk);
  EXPECT_TRUE(GetFrontUserInfo(AccountAddr(), second->Id, second->Sk));
}

TEST_F(DevserverProgram, AdminChangesShowInTheUserRecord) {
  auto made = server_->Admin({"create-user", "dave@example.com"}, "pw\n");
  ASSERT_EQ(made.ExitCode, 0) << made.Output;
  // "5G" and "1M" become 5 × 2^30 = 5368709120 and 2^20 = 1048576 bytes, which the checks after
  // login expect.
  ASSERT_EQ(server_
                ->Admin({"set-paid", "dave@example.com", "--days", "30", "--month-bytes", "5G",
                         "--product-type", "ByteLimitless"})
                .ExitCode,
            0);
  ASSERT_EQ(server_->Admin({"set-traffic", "dave@example.com", "--used", "1M"}).ExitCode, 0);
  // set-update names a platform, not a user, yet its version code and update text show in dave's
  // record.
  ASSERT_EQ(
      server_->Admin({"set-update", "windows", "--version", "48", "--info", "新版本"}).ExitCode, 0);
  auto a = Login(AccountAddr(), "dave@example.com", "pw", "");
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->DataTransferMonth, 5LL << 30);
  EXPECT_EQ(a->UsedTransfer, 1LL << 20);
  EXPECT_EQ(a->ProductType, "ByteLimitless");
  EXPECT_EQ(a->WindowsVersionCode, 48);
  EXPECT_EQ(a->WindowsUpdateInfo, "新版本");
  // With --days 30 the paid end time is no longer the zero value, and it is written with a +08:00
  // offset.
  EXPECT_NE(a->TransferPayEndTime, "0001-01-01T00:00:00Z");
  EXPECT_TRUE(a->TransferPayEndTime.ends_with("+08:00")) << a->TransferPayEndTime;

  auto listed = server_->Admin({"list"});
  ASSERT_EQ(listed.ExitCode, 0);
  EXPECT_NE(listed.Output.find("\"Username\":\"dave@example.com\""), std::string::npos);
  // No "argon2" text may appear, so list does not print stored password hashes.
  EXPECT_EQ(listed.Output.find("argon2"), std::string::npos);
  auto bad = server_->Admin({"set-password", "nobody@example.com"}, "x\n");
  // For an unknown user the admin command exits with 1 and names the user in its output.
  EXPECT_EQ(bad.ExitCode, 1);
  EXPECT_NE(bad.Output.find("user not found: nobody@example.com"), std::string::npos);
}

TEST_F(DevserverProgram, VpnServersAdmitTheLoggedInUserOnTheirTwoPorts) {
  auto made = server_->Admin({"create-user", "gina@example.com", "--test-transfer", "1G"}, "pw\n");
  ASSERT_EQ(made.ExitCode, 0) << made.Output;
  auto me = Login(AccountAddr(), "gina@example.com", "pw", "");
  ASSERT_TRUE(me) << me.error().Message();
  ASSERT_NE(server_->Ports().VpnInChina, 0);
  // Both VPN ports must be bound and must differ, since the loop below dials each one.
  ASSERT_NE(server_->Ports().VpnOutChina, server_->Ports().VpnInChina);
  // Each VPN port must accept the account's Id and Sk from the login.
  for (uint16_t port : {server_->Ports().VpnInChina, server_->Ports().VpnOutChina}) {
    auto c = devVpnTesting::RawClient::Dial("127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(c) << c.error().Message();
    auto r = (*c)->Auth(me->Id, me->Sk);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Cmd, 3) << port << " " << r->ErrorMessage;  // a new client id
  }
  // After the password change, the old key is answered with a message rather than a failed
  // exchange. Auth succeeds, and the message carries the wrong-password text.
  ASSERT_EQ(server_->Admin({"set-password", "gina@example.com"}, "other\n").ExitCode, 0);
  auto c =
      devVpnTesting::RawClient::Dial("127.0.0.1:" + std::to_string(server_->Ports().VpnOutChina));
  auto r = (*c)->Auth(me->Id, me->Sk);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->ErrorMessage, kWrongPassword);
  // The log names the account, never the session key.
  EXPECT_EQ(server_->Log().find(me->Sk), std::string::npos);
}

TEST_F(DevserverProgram, UserRecordCarriesEveryMemberTheClientReads) {
  auto made = server_->Admin({"create-user", "erin@example.com", "--test-transfer", "1G"}, "pw\n");
  ASSERT_EQ(made.ExitCode, 0) << made.Output;
  // Calls the login function directly to get the raw JSON record, so any extra or missing member
  // is caught.
  auto r = CallAccountService(
      AccountAddr(), "UserLoginWithUsername",
      {{"Ctx", {{"DeviceType", "Windows"}}}, {"Username", "erin@example.com"}, {"Password", "pw"}});
  ASSERT_TRUE(r) << r.error().Message();
  const auto& info = (*r)["Info"];
  std::vector<std::string> members;
  // Only the member names are collected; any name beyond or short of the expected list fails the
  // comparison.
  for (const auto& [name, value] : info.items()) members.push_back(name);
  std::vector<std::string> expected = {"AndroidAPKDownloadUrl",
                                       "AndroidVersionCode",
                                       "ConnectionLimit",
                                       "DataTransferMonth",
                                       "DeviceId",
                                       "HasDataTransfer",
                                       "HasReadSystemNotice",
                                       "Id",
                                       "IosIPADownloadUrl",
                                       "IosVersionCode",
                                       "MacIPADownloadUrl",
                                       "MacUpdateInfo",
                                       "MacVersionCode",
                                       "MonthUpdateTime",
                                       "MonthUsedTransfer",
                                       "OfficialWebsite",
                                       "ProductId",
                                       "ProductList",
                                       "ProductType",
                                       "Sk",
                                       "TestTransfer",
                                       "TransferPayEndTime",
                                       "TransferPayStartTime",
                                       "TransferPayUpdateTime",
                                       "UsedTransfer",
                                       "Username",
                                       "VpnConfig",
                                       "WindowsDownloadUrl",
                                       "WindowsUpdateInfo",
                                       "WindowsVersionCode"};
  EXPECT_EQ(members, expected);  // both sorted by name
  // The VPN server address is the --host value given in the DevServer arguments.
  EXPECT_EQ(info["VpnConfig"]["ServerAddr"], "127.0.0.1");
  ASSERT_FALSE(info["ProductList"].empty());
  // Each listed member must be present in the first product.
  for (const char* m : {"Id", "Name", "Type", "Rmb", "Duration", "DataTransfer"}) {
    EXPECT_TRUE(info["ProductList"][0].contains(m)) << m;
  }
  // erin is new, so the month counter starts at 0 and the notice flag at false.
  EXPECT_EQ(info["MonthUsedTransfer"], 0);
  EXPECT_EQ(info["HasReadSystemNotice"], false);
}

TEST_F(DevserverProgram, FunctionsTheClientDoesNotUseAnswerPlainRefusals) {
  auto made = server_->Admin({"create-user", "frank@example.com"}, "pw\n");
  ASSERT_EQ(made.ExitCode, 0) << made.Output;
  auto me = Login(AccountAddr(), "frank@example.com", "pw", "");
  ASSERT_TRUE(me) << me.error().Message();
  // ctx carries the live session key. staleCtx keeps the same Id with a 32-character key that is
  // not the real one, showing the session is checked before a function is refused.
  nlohmann::json ctx = {{"Id", me->Id}, {"Sk", me->Sk}, {"Version", 0}};
  nlohmann::json staleCtx = {{"Id", me->Id}, {"Sk", std::string(32, '0')}};
  // The text the service gives for the functions listed here that it does not serve.
  const std::string notAvailable = "该功能暂不可用";
  struct Case {
    const char* function;
    nlohmann::json params;
    std::string error;
  } cases[] = {
      {"ClientRequestOrder", {{"Ctx", ctx}, {"IapId", "month"}}, notAvailable},
      {"ClientRequestOrder", {{"Ctx", staleCtx}, {"IapId", "month"}}, kWrongPassword},
      {"ClientRequestPayCheck", {{"Ctx", ctx}, {"TransactionId", "1"}}, notAvailable},
      {"FrontFeedbackAddFromUser",
       {{"UserId", me->Id}, {"Sk", me->Sk}, {"Content", "hi"}, {"Platform", "Windows"}},
       notAvailable},
      {"FrontFeedbackAddFromUserV2",
       {{"UserId", me->Id}, {"Sk", ""}, {"TicketId", "1"}, {"Content", "hi"}},
       kWrongPassword},
      {"FrontFeedbackAddTicket",
       {{"UserId", me->Id}, {"Sk", me->Sk}, {"Title", "t"}},
       notAvailable},
      {"FeedbackGetTicketListByUserId", {{"UserId", me->Id}}, notAvailable},
      {"GetFrontUserInfo", {{"Ctx", {{"Id", me->Id}, {"Sk", 5}}}}, ""},  // wrong kind: an error
      {"DeleteAllUsers", {{"Ctx", ctx}}, "unknown function: DeleteAllUsers"},
  };
  // Every case must fail. An empty expected error only requires a failure, as with the number
  // given for Sk where text belongs.
  for (const auto& c : cases) {
    auto r = CallAccountService(AccountAddr(), c.function, c.params);
    ASSERT_FALSE(r) << c.function << " " << c.params.dump();
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().Message(), c.error) << c.function;
    }
  }

  // Reading the system notice is answered with the record, marked as read.
  auto read = CallAccountService(AccountAddr(), "UserReadSystemNotice", {{"Ctx", ctx}});
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ((*read)["Info"]["HasReadSystemNotice"], true);
  // The flag is stored: a fresh GetFrontUserInfo still reports the notice as read.
  auto again = CallAccountService(AccountAddr(), "GetFrontUserInfo", {{"Ctx", ctx}});
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ((*again)["Info"]["HasReadSystemNotice"], true);
}

TEST_F(DevserverProgram, LookupAnswersTheConfiguredKeysWithTheClusterPrefix) {
  std::string web = "http://127.0.0.1:" + std::to_string(server_->Ports().Web);
  struct Case {
    std::string key;
    std::vector<std::string> answer;
  } cases[] = {
      {"Pallowin.ApiAddrList", {AccountAddr()}},
      {"Pallowin.AIpList", {"127.0.0.1"}},
      {"Pallowin.OfficialWebsiteSchemeAndAddr", {web}},
      {"Pallowin.ClientWebViewSchemeAndAddr", {web}},
      {"Pallowin.Extra", {"a:1", "b:2"}},
      {"Pallowin.Nothing", {}},
      {"ApiAddrList", {}},  // without the prefix the key is unknown
      {"Pallowin.Unknown", {}},
  };
  // Every key gets an answer, even an unknown one, whose answer is an empty list. Only keys with
  // the Pallowin. prefix map to configured values, and "Nothing=" configures an empty list.
  for (const auto& c : cases) {
    auto ans = LookupIpList(LookupUrl(), c.key);
    ASSERT_TRUE(ans) << c.key << ": " << ans.error().Message();
    EXPECT_EQ(*ans, c.answer) << c.key;
  }
}

TEST_F(DevserverProgram, CollectorRecordsHits) {
  // Hits from earlier requests may already exist, so only hits after the last one seen so far are
  // fetched.
  auto before = Fetch(server_->Ports().Collect, "GET", "/collect/hits");
  ASSERT_EQ(before.code, 200);
  int64_t last = 0;
  // Parsed into a named value: a range-for over a member of a temporary would
  // read freed memory.
  auto earlier = nlohmann::json::parse(before.body);
  // last ends as the Id of the final hit in the list, or 0 when there are none.
  for (const auto& h : earlier["Hits"]) last = h["Id"];
  std::string query =
      "cid=UA-0-0c&ea=%E8%BF%9E%E6%8E%A5%E6%88%90%E5%8A%9F&ec=%E8%BF%9E%E6%8E%A5&t=event&tid=UA-0-"
      "0&v=1";
  // ea and ec are percent-encoded UTF-8. The collector keeps the raw Query and also stores the
  // decoded texts in Params.
  EXPECT_EQ(Fetch(server_->Ports().Collect, "POST", "/collect?" + query).code, 200);
  auto after =
      Fetch(server_->Ports().Collect, "GET", "/collect/hits?after=" + std::to_string(last));
  ASSERT_EQ(after.code, 200);
  auto hits = nlohmann::json::parse(after.body)["Hits"];
  // Exactly one hit is expected: the POST above.
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0]["Query"], query);
  EXPECT_EQ(hits[0]["Params"]["ea"], "连接成功");
  EXPECT_EQ(hits[0]["Params"]["ec"], "连接");
}

TEST_F(DevserverProgram, ForeignBodiesAndPathsAreRefused) {
  auto ports = server_->Ports();
  // A body with a foreign content type is a 400 at /ClientApi. Any other path is a 404 on both the
  // account and lookup ports.
  EXPECT_EQ(Fetch(ports.Account, "POST", "/ClientApi", "<html>", {"Content-Type: image/jpeg"}).code,
            400);
  EXPECT_EQ(Fetch(ports.Account, "POST", "/other", "x", {"Content-Type: image/jpeg"}).code, 404);
  EXPECT_EQ(Fetch(ports.Lookup, "POST", "/x", "x", {"Content-Type: image/jpeg"}).code, 404);
  // A body over 16 MiB is refused from its announced length, before it is sent.
  EXPECT_EQ(RawExchange(ports.Account, "POST /ClientApi HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                           std::to_string((16 << 20) + 1) + "\r\n\r\n")
                .code,
            413);
  // The web port serves the registration page.
  EXPECT_EQ(Fetch(ports.Web, "GET", "/windowsRegister").code, 200);
}

TEST(DevserverProgramLifecycle, StopsCleanlyOnSignalAndFreesItsPorts) {
  // A server of its own, so stopping it leaves the shared suite server running.
  DevServer server;
  ASSERT_TRUE(server.Started()) << server.Log();
  auto port = server.Ports().Account;
  // SIGTERM must lead to exit code 0.
  EXPECT_EQ(server.Stop(), 0);
  // Fetch gives 0 when no answer arrives, so the account port is no longer listening.
  EXPECT_EQ(Fetch(port, "GET", "/").code, 0);
  // A clean stop removes ports.json.
  EXPECT_FALSE(std::filesystem::exists(server.DataDir() / "ports.json"));
  // The accounts stay in the data directory for the next start.
  auto listed = server.Admin({"list"});
  // list still works after the stop because the directory is only removed when server is
  // destroyed.
  EXPECT_EQ(listed.ExitCode, 0);
}

TEST(DevserverProgramLifecycle, BusyPortIsAStartFailure) {
  DevServer first;
  ASSERT_TRUE(first.Started());
  // The second server gets its own data directory under the first's, so only the account port
  // collides.
  auto r = RunProgram({"serve", "--data", (first.DataDir() / "other").string(), "--account-port",
                       std::to_string(first.Ports().Account), "--lookup-port", "0",
                       "--collect-port", "0", "--web-port", "0"},
                      "");
  // A busy port exits with 1 and a listen error naming the address.
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_NE(r.Output.find("listen 127.0.0.1:"), std::string::npos) << r.Output;
  // 70000 is above the largest TCP port, 65535, so the arguments are rejected as usage with exit
  // 2.
  auto usage = RunProgram({"serve", "--account-port", "70000"}, "");
  EXPECT_EQ(usage.ExitCode, 2);
  // Answers must name an address clients can reach, not the wildcard.
  auto wildcard = RunProgram(
      {"serve", "--data", (first.DataDir() / "wild").string(), "--host", "0.0.0.0",
       "--account-port", "0", "--lookup-port", "0", "--collect-port", "0", "--web-port", "0"},
      "");
  // Binding the wildcard address without --advertise must fail with 1.
  EXPECT_EQ(wildcard.ExitCode, 1);
  EXPECT_NE(wildcard.Output.find("--advertise is needed"), std::string::npos) << wildcard.Output;
}

}  // namespace
}  // namespace devserverTest
