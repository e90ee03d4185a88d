// The account service client: Client_ClientApi with one method per function of
// the service's ClientApi, over the sealed call protocol. Every record below is
// written and read as JSON with its member names as they stand.
//
// A client value holds no connection; callers make one per call.
#pragma once

#include <string>
#include <vector>

#include "Velmar/kwVpnAccount/kwVpnAccountClient/kwVpnAccountClient.h"
#include "zul/zulErr/zulErr.h"
#include "zul/zulRpc/zulRpc.h"

namespace tevVpnAccountClient {

// The caller's identity, sent as Ctx.
struct ClientRequestContext {
  // Every member is sent even when it is unset. A default context goes out as empty strings and a
  // zero Version, as the tests' expected request texts show.
  std::string Id;
  std::string Sk;
  int32_t Version = 0;
  std::string SimpleDeviceId;
  std::string DeviceType;
};
// These names set both which members travel and their order in the JSON text. The tests compare
// that text byte for byte, so adding, dropping or reordering a name changes what the service
// receives.
ZUL_RPC_FIELDS(ClientRequestContext, Id, Sk, Version, SimpleDeviceId, DeviceType)

struct VpnConfig {
  std::string Type;
  std::string ServerAddr;
  std::string Username;
  std::string Password;
  std::string Psk;
};
ZUL_RPC_FIELDS(VpnConfig, Type, ServerAddr, Username, Password, Psk)

struct Product {
  std::string Id;
  std::string ProductGroupType;
  std::string Name;
  std::string Description;
  std::string Type;
  // Read from a JSON number with a fraction; the login test sends 30.5.
  double Rmb = 0;
  int32_t Duration = 0;
  std::string DurationStr;
  // 64 bits because values can pass the 32-bit range: the login test reads 107374182400 here.
  int64_t DataTransfer = 0;
  int64_t GiftTransfer = 0;
};
ZUL_RPC_FIELDS(Product, Id, ProductGroupType, Name, Description, Type, Rmb, Duration, DurationStr,
               DataTransfer, GiftTransfer)

struct FrontUserInfo {
  std::string Id;
  std::string Sk;
  std::string Username;
  // An empty Ref is written as null, and a null in the answer leaves it empty, so check it before
  // use as the tests do.
  zulRpc::Ref<::tevVpnAccountClient::VpnConfig> VpnConfig;
  // The list and each of its entries are Refs, so a reader checks the list first and then the
  // element before dereferencing.
  zulRpc::List<zulRpc::Ref<::tevVpnAccountClient::Product>> ProductList;
  // A time member the answer leaves out keeps the zero time (IsZero), and the zero time is still
  // written when the record is marshalled.
  zulRpc::Time TransferPayStartTime;
  zulRpc::Time MonthUpdateTime;
  zulRpc::Time TransferPayEndTime;
  zulRpc::Time TransferPayUpdateTime;
  // 64-bit counters; the login test reads 5000000000, past the int32 range.
  int64_t MonthUsedTransfer = 0;
  int64_t DataTransferMonth = 0;
  bool HasDataTransfer = false;
  std::string DeviceId;
  int64_t UsedTransfer = 0;
  int64_t TestTransfer = 0;
  int32_t ConnectionLimit = 0;
  std::string OfficialWebsite;
  std::string ProductId;
  std::string ProductType;
  bool HasReadSystemNotice = false;
  int32_t AndroidVersionCode = 0;
  std::string AndroidAPKDownloadUrl;
  int32_t IosVersionCode = 0;
  std::string IosIPADownloadUrl;
  int32_t MacVersionCode = 0;
  std::string MacIPADownloadUrl;
  std::string MacUpdateInfo;
  int32_t WindowsVersionCode = 0;
  std::string WindowsUpdateInfo;
  std::string WindowsDownloadUrl;
};
// Lists all 30 members in declaration order. The stored-record test pins the exact output, so a
// new member needs its name added here and in that test's expected text.
ZUL_RPC_FIELDS(FrontUserInfo, Id, Sk, Username, VpnConfig, ProductList, TransferPayStartTime,
               MonthUpdateTime, TransferPayEndTime, TransferPayUpdateTime, MonthUsedTransfer,
               DataTransferMonth, HasDataTransfer, DeviceId, UsedTransfer, TestTransfer,
               ConnectionLimit, OfficialWebsite, ProductId, ProductType, HasReadSystemNotice,
               AndroidVersionCode, AndroidAPKDownloadUrl, IosVersionCode, IosIPADownloadUrl,
               MacVersionCode, MacIPADownloadUrl, MacUpdateInfo, WindowsVersionCode,
               WindowsUpdateInfo, WindowsDownloadUrl)

// --- one request and one result record per function, in declaration order ---

struct UserLoginWithUsername_Req {
  ClientRequestContext Ctx;
  std::string Username;
  std::string Password;
};
ZUL_RPC_FIELDS(UserLoginWithUsername_Req, Ctx, Username, Password)

// Functions that take only the caller's identity.
struct CtxOnly_Req {
  ClientRequestContext Ctx;
};
ZUL_RPC_FIELDS(CtxOnly_Req, Ctx)
using GetFrontUserInfo_Req = CtxOnly_Req;
using UserReadSystemNotice_Req = CtxOnly_Req;

// Functions that answer the user record.
struct Info_Res {
  // A null Info in the answer is a success with an empty Ref, not an error. Callers of the three
  // functions sharing this record must test the Ref as well as the Result.
  zulRpc::Ref<FrontUserInfo> Info;
};
ZUL_RPC_FIELDS(Info_Res, Info)
using UserLoginWithUsername_Res = Info_Res;
using GetFrontUserInfo_Res = Info_Res;
using UserReadSystemNotice_Res = Info_Res;

struct ClientRequestOrder_Req {
  ClientRequestContext Ctx;
  std::string IapId;
};
ZUL_RPC_FIELDS(ClientRequestOrder_Req, Ctx, IapId)
struct ClientRequestOrder_Res {
  std::string TransactionId;
};
ZUL_RPC_FIELDS(ClientRequestOrder_Res, TransactionId)

struct ClientRequestPayCheck_Req {
  ClientRequestContext Ctx;
  std::string TransactionId;
};
ZUL_RPC_FIELDS(ClientRequestPayCheck_Req, Ctx, TransactionId)
struct ClientRequestPayCheck_Res {
  std::string Status;
};
ZUL_RPC_FIELDS(ClientRequestPayCheck_Res, Status)

struct FrontFeedbackAddFromUser_Req {
  // The feedback functions carry UserId and Sk as their own members rather than inside a Ctx, so
  // their JSON has no Ctx object.
  std::string UserId;
  std::string Sk;
  std::string Content;
  std::string Platform;
};
ZUL_RPC_FIELDS(FrontFeedbackAddFromUser_Req, UserId, Sk, Content, Platform)

struct FrontFeedbackAddFromUserV2_Req {
  std::string UserId;
  std::string Sk;
  std::string TicketId;
  std::string Content;
  std::string Platform;
};
ZUL_RPC_FIELDS(FrontFeedbackAddFromUserV2_Req, UserId, Sk, TicketId, Content, Platform)

struct FrontFeedbackAddTicket_Req {
  std::string UserId;
  std::string Sk;
  std::string Title;
  std::string Type;
};
ZUL_RPC_FIELDS(FrontFeedbackAddTicket_Req, UserId, Sk, Title, Type)
struct FrontFeedbackAddTicket_Res {
  std::string TicketId;
};
ZUL_RPC_FIELDS(FrontFeedbackAddTicket_Res, TicketId)

struct FeedbackGetTicketListByUserId_Req {
  std::string UserId;
};
ZUL_RPC_FIELDS(FeedbackGetTicketListByUserId_Req, UserId)
struct FeedbackGetTicketListByUserId_Res {
  // Tickets are held by value, not behind Refs, so each element can be read directly once the list
  // itself is checked.
  zulRpc::List<kwVpnAccountClient::FeedbackTicket> Fbts;
};
ZUL_RPC_FIELDS(FeedbackGetTicketListByUserId_Res, Fbts)

// A function without results: any JSON object is accepted as its answer.
struct NoResult_Res {};
// The record has no members to match, so any members in the answer are passed over. The test
// answers one such function with an unknown member, and the call still succeeds.
constexpr auto RpcFields(const NoResult_Res*) {
  return zulRpc::Record<NoResult_Res>("NoResult_Res");
}

// RemoteUrl comes from zulRpc::Client. The tests show each method sending the service function of
// its own name, with the members of its _Req record in their listed order.
class Client_ClientApi : public zulRpc::Client {
 public:
  // Fails with the service's own error text when the service refuses the login. Succeeds with an
  // empty Ref when the answer's Info is null.
  zulErr::Result<zulRpc::Ref<FrontUserInfo>> UserLoginWithUsername(
      const ClientRequestContext& Ctx, const std::string& Username,
      const std::string& Password) const;
  zulErr::Result<zulRpc::Ref<FrontUserInfo>> GetFrontUserInfo(
      const ClientRequestContext& Ctx) const;
  zulErr::Result<zulRpc::Ref<FrontUserInfo>> UserReadSystemNotice(
      const ClientRequestContext& Ctx) const;
  // Returns the TransactionId member of the answer; the test passes that text on to
  // ClientRequestPayCheck.
  zulErr::Result<std::string> ClientRequestOrder(const ClientRequestContext& Ctx,
                                                 const std::string& IapId) const;
  zulErr::Result<std::string> ClientRequestPayCheck(const ClientRequestContext& Ctx,
                                                    const std::string& TransactionId) const;
  // Reports only success or the error; no member of the answer is handed back.
  zulErr::Status FrontFeedbackAddFromUser(const std::string& UserId, const std::string& Sk,
                                          const std::string& Content,
                                          const std::string& Platform) const;
  zulErr::Status FrontFeedbackAddFromUserV2(const std::string& UserId, const std::string& Sk,
                                            const std::string& TicketId, const std::string& Content,
                                            const std::string& Platform) const;
  zulErr::Result<std::string> FrontFeedbackAddTicket(const std::string& UserId,
                                                     const std::string& Sk,
                                                     const std::string& Title,
                                                     const std::string& Type) const;
  // Returns the answer's Fbts list, which callers test before indexing, as the test does with list
  // && *list.
  zulErr::Result<zulRpc::List<kwVpnAccountClient::FeedbackTicket>> FeedbackGetTicketListByUserId(
      const std::string& UserId) const;

 private:
  // One call: the request record built from the arguments, the result record
  // reduced to what the method returns (`pick`), or the error.
  template <class Res, class Req, class Pick>
  auto call(std::string_view apiName, const Req& req, Pick pick) const
      -> zulErr::Result<decltype(pick(std::declval<Res&>()))> {
    // Built with defaults, so any member the answer leaves out keeps its default: empty, zero or
    // the zero time.
    Res res;
    // Transport failures, service errors and decoding errors all end here. The error is passed on
    // as it is, so the service's message reaches the caller unchanged.
    if (auto s = zulRpc::sendRequest(*this, apiName, req, res); !s) {
      return std::unexpected(s.error());
    }
    // pick runs only on success, and its return type sets the method's result type. For example, a
    // pick that returns res.TransactionId makes a Result<std::string>.
    return pick(res);
  }
};

// "http://" + serviceAddr + "/ClientApi" with the account service's key.
Client_ClientApi NewClient(std::string_view serviceAddr);

}  // namespace tevVpnAccountClient
