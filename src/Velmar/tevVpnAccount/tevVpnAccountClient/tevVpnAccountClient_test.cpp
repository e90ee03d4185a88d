/*
 * Checks the account client end to end against a local sealed test server that plays the service.
 * FakeService seals with the same key the client uses, answers each function from a name-to-JSON
 * map, turns answers that start with "!" into service errors, and records every call it receives.
 * Each test then compares the decoded results with the fixed answers, and the recorded names and
 * parameter texts with the exact JSON expected. A change to any record's member list or order
 * therefore shows up here.
 */
#include "Velmar/tevVpnAccount/tevVpnAccountClient/tevVpnAccountClient.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "zul/zulRpc/zulRpcTestServer.h"
#include "zulSettings/Settings.h"

namespace tevVpnAccountClient {
namespace {

// Built from the same settings value as the client's key, so the fake service and NewClient seal
// with the same key.
const zulCrypto::Key kAccountKey = zulCrypto::Get32PskFromString(zulSettings::accountServicePsk);

using Answers = std::map<std::string, std::string>;

// Plays the account service: answers each function with a fixed JSON (or a
// service error when the text starts with "!"), and keeps what it was sent.
struct FakeService {
  explicit FakeService(std::map<std::string, std::string> answers)
      : answers(std::move(answers)),
        server(zulRpc::test::SealedService(
            kAccountKey, [this](const zulRpc::Call& c) -> zulErr::Result<std::string> {
              std::lock_guard l(lock);
              calls.push_back(c);
              // this-> is needed: inside the constructor the bare name answers means the
              // parameter, which the initializer above has already moved from.
              auto it = this->answers.find(c.Name);
              // A function missing from the map fails, so a test only gets the answers it set.
              if (it == this->answers.end()) return zulErr::Fail("unknown function");
              // The text after the "!" becomes the error message; for example, "!abc" fails with
              // "abc".
              if (it->second.starts_with("!")) return zulErr::Fail(it->second.substr(1));
              return it->second;
            })) {}
  // Port() is where the server listens on the loopback address, and the client builds its URL from
  // this.
  std::string Addr() const { return "127.0.0.1:" + std::to_string(server.Port()); }

  // Declared before server, so these members are built before the server can call the handler and
  // destroyed only after the server is gone.
  std::map<std::string, std::string> answers;
  std::mutex lock;
  std::vector<zulRpc::Call> calls;
  zulHttpTesting::Server server;
};

TEST(TevVpnAccountClient, LoginSendsTheRecordsAndReadsTheUser) {
  FakeService svc(
      Answers{{"UserLoginWithUsername",
               R"({"Info":{"Id":"u1","Sk":"k1","Username":"a@example.com",)"
               R"("VpnConfig":{"Type":"kwVpn","ServerAddr":"10.0.0.9"},)"
               R"("ProductList":[{"Id":"m","Rmb":30.5,"DataTransfer":107374182400}],)"
               R"("TransferPayEndTime":"2027-01-31T23:59:59+08:00",)"
               R"("MonthUsedTransfer":5000000000,"HasDataTransfer":true,)"
               R"("ConnectionLimit":3,"ProductType":"ByteLimitless","WindowsVersionCode":48}})"}});
  auto c = NewClient(svc.Addr());
  EXPECT_EQ(c.RemoteUrl, "http://" + svc.Addr() + "/ClientApi");
  ClientRequestContext ctx;
  // The CR and LF check that control characters in a member are escaped in the sent JSON instead
  // of breaking it.
  ctx.SimpleDeviceId = "UUID\r\r\n4C4C4544";
  ctx.DeviceType = "Windows";
  auto info = c.UserLoginWithUsername(ctx, "a@example.com", "p<w>");
  ASSERT_TRUE(info) << info.error().Message();
  // Checks the Ref as well as the Result, because success alone does not promise a user record.
  ASSERT_TRUE(*info);
  const FrontUserInfo& u = **info;
  EXPECT_EQ(u.Id, "u1");
  EXPECT_EQ(u.Sk, "k1");
  ASSERT_TRUE(u.VpnConfig);
  EXPECT_EQ(u.VpnConfig->ServerAddr, "10.0.0.9");
  ASSERT_TRUE(u.ProductList);
  ASSERT_EQ(u.ProductList->size(), 1u);
  // A value past 32 bits, so this only passes if the member is read as 64-bit.
  EXPECT_EQ((*u.ProductList)[0]->DataTransfer, 107374182400);
  // The answer's time text carries a zone offset, and the stored value is the absolute instant
  // that FromUnix gives.
  EXPECT_EQ(u.TransferPayEndTime, zulRpc::Time::FromUnix(1801411199));
  EXPECT_TRUE(u.TransferPayStartTime.IsZero()) << "members not sent keep the zero time";
  EXPECT_EQ(u.MonthUsedTransfer, 5000000000);
  EXPECT_EQ(u.ConnectionLimit, 3);
  EXPECT_EQ(u.WindowsVersionCode, 48);
  // A member absent from the answer stays empty.
  EXPECT_EQ(u.DeviceId, "");

  ASSERT_EQ(svc.calls.size(), 1u);
  EXPECT_EQ(svc.calls[0].Name, "UserLoginWithUsername");
  // Members the test never set are still sent, at their defaults, in the order of the member list.
  EXPECT_EQ(svc.calls[0].Params,
            R"({"Ctx":{"Id":"","Sk":"","Version":0,"SimpleDeviceId":"UUID\r\r\n4C4C4544",)"
            R"("DeviceType":"Windows"},"Username":"a@example.com","Password":"p\u003cw\u003e"})");
}

TEST(TevVpnAccountClient, StoredUserRecordWritesEveryMemberInOrder) {
  FrontUserInfo u;
  u.Id = "1";
  // Marshal writes every member, with null for empty Refs and the zero time for unset times. The
  // exact text fixes both the set of members and their order.
  auto j = zulRpc::Marshal(u);
  ASSERT_TRUE(j);
  EXPECT_EQ(
      *j,
      R"({"Id":"1","Sk":"","Username":"","VpnConfig":null,"ProductList":null,)"
      R"("TransferPayStartTime":"0001-01-01T00:00:00Z","MonthUpdateTime":"0001-01-01T00:00:00Z",)"
      R"("TransferPayEndTime":"0001-01-01T00:00:00Z","TransferPayUpdateTime":"0001-01-01T00:00:00Z",)"
      R"("MonthUsedTransfer":0,"DataTransferMonth":0,"HasDataTransfer":false,"DeviceId":"",)"
      R"("UsedTransfer":0,"TestTransfer":0,"ConnectionLimit":0,"OfficialWebsite":"",)"
      R"("ProductId":"","ProductType":"","HasReadSystemNotice":false,"AndroidVersionCode":0,)"
      R"("AndroidAPKDownloadUrl":"","IosVersionCode":0,"IosIPADownloadUrl":"",)"
      R"("MacVersionCode":0,"MacIPADownloadUrl":"","MacUpdateInfo":"","WindowsVersionCode":0,)"
      R"("WindowsUpdateInfo":"","WindowsDownloadUrl":""})");
}

TEST(TevVpnAccountClient, EveryFunctionByNameWithItsRecords) {
  FakeService svc(Answers{
      {"GetFrontUserInfo", R"({"Info":null})"},
      {"UserReadSystemNotice", R"({"Info":{"HasReadSystemNotice":true}})"},
      {"ClientRequestOrder", R"({"TransactionId":"T1"})"},
      {"ClientRequestPayCheck", R"({"Status":"Paid"})"},
      {"FrontFeedbackAddFromUser", "{}"},
      {"FrontFeedbackAddFromUserV2", R"({"Whatever":1})"},
      {"FrontFeedbackAddTicket", R"({"TicketId":"K"})"},
      {"FeedbackGetTicketListByUserId",
       R"({"Fbts":[{"TicketId":"K","Title":"t","CreateTime":"2026-12-01T08:00:00+08:00"}]})"},
  });
  auto c = NewClient(svc.Addr());
  // Aggregate order follows the members: Id, Sk, Version, SimpleDeviceId, DeviceType.
  ClientRequestContext ctx{"u1", "k1", 0, "", ""};

  auto none = c.GetFrontUserInfo(ctx);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_FALSE(*none) << "a null Info is an absent user record, not an error";
  auto notice = c.UserReadSystemNotice(ctx);
  ASSERT_TRUE(notice && *notice);
  EXPECT_TRUE((*notice)->HasReadSystemNotice);
  // value_or turns a failure into an empty text, so a failed call shows as a mismatch instead of
  // aborting the test.
  EXPECT_EQ(c.ClientRequestOrder(ctx, "iap").value_or(""), "T1");
  EXPECT_EQ(c.ClientRequestPayCheck(ctx, "T1").value_or(""), "Paid");
  EXPECT_TRUE(c.FrontFeedbackAddFromUser("u1", "k1", "hi", "Windows"));
  // The answer holds a member no record knows, and the call still succeeds.
  EXPECT_TRUE(c.FrontFeedbackAddFromUserV2("u1", "k1", "K", "hi", "Windows"));
  EXPECT_EQ(c.FrontFeedbackAddTicket("u1", "k1", "t", "bug").value_or(""), "K");
  auto list = c.FeedbackGetTicketListByUserId("u1");
  ASSERT_TRUE(list && *list);
  ASSERT_EQ((*list)->size(), 1u);
  // A ticket time read from text with an offset and compared as an instant.
  EXPECT_EQ((**list)[0].CreateTime, zulRpc::Time::FromUnix(1796083200));
  // LastReadTime is absent from the answer, so it keeps the zero time.
  EXPECT_TRUE((**list)[0].LastReadTime.IsZero());

  // The calls are made one after another, so the fake records them in this order.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"GetFrontUserInfo",
       R"({"Ctx":{"Id":"u1","Sk":"k1","Version":0,"SimpleDeviceId":"","DeviceType":""}})"},
      {"UserReadSystemNotice",
       R"({"Ctx":{"Id":"u1","Sk":"k1","Version":0,"SimpleDeviceId":"","DeviceType":""}})"},
      {"ClientRequestOrder",
       R"({"Ctx":{"Id":"u1","Sk":"k1","Version":0,"SimpleDeviceId":"","DeviceType":""},"IapId":"iap"})"},
      {"ClientRequestPayCheck",
       R"({"Ctx":{"Id":"u1","Sk":"k1","Version":0,"SimpleDeviceId":"","DeviceType":""},"TransactionId":"T1"})"},
      {"FrontFeedbackAddFromUser",
       R"({"UserId":"u1","Sk":"k1","Content":"hi","Platform":"Windows"})"},
      {"FrontFeedbackAddFromUserV2",
       R"({"UserId":"u1","Sk":"k1","TicketId":"K","Content":"hi","Platform":"Windows"})"},
      {"FrontFeedbackAddTicket", R"({"UserId":"u1","Sk":"k1","Title":"t","Type":"bug"})"},
      {"FeedbackGetTicketListByUserId", R"({"UserId":"u1"})"},
  };
  ASSERT_EQ(svc.calls.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(svc.calls[i].Name, expected[i].first);
    EXPECT_EQ(svc.calls[i].Params, expected[i].second);
  }
}

TEST(TevVpnAccountClient, ErrorsReachTheCallerUnchangedWithEmptyResults) {
  // The "!" makes the fake fail this function with the rest of the text, which must reach the
  // caller unchanged.
  FakeService svc(Answers{{"UserLoginWithUsername", "!邮箱与密码不匹配，请重新输入"},
                          {"GetFrontUserInfo", R"({"Info":{"ConnectionLimit":"three"}})"}});
  auto c = NewClient(svc.Addr());
  // {} is a default context: empty strings and a zero Version.
  auto wrong = c.UserLoginWithUsername({}, "a@example.com", "bad");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "邮箱与密码不匹配，请重新输入");
  auto badJson = c.GetFrontUserInfo({});
  ASSERT_FALSE(badJson);
  EXPECT_TRUE(badJson.error().Contains("Info.ConnectionLimit")) << badJson.error().Message();

  // An empty lookup cache gives an empty address: the call fails in transport.
  auto noAddr = NewClient("");
  EXPECT_EQ(noAddr.RemoteUrl, "http:///ClientApi");
  auto r = noAddr.GetFrontUserInfo({});
  ASSERT_FALSE(r);
  // The failure comes from the transport, whose error names the missing host.
  EXPECT_TRUE(r.error().Contains("no Host")) << r.error().Message();
}

}  // namespace
}  // namespace tevVpnAccountClient
