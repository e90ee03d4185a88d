/*
 * Implements Client_ClientApi, the account service client. Each method names a remote function,
 * builds its request record from its arguments, and passes both to call with an extractor that
 * takes one field out of that method's result record. Methods that return nothing use NoResult_Res
 * with `nothing`, and status reduces their result to a Status. NewClient makes a client for the
 * service's ClientApi path, with the account service key.
 */
#include "Velmar/tevVpnAccount/tevVpnAccountClient/tevVpnAccountClient.h"

#include "zulSettings/Settings.h"

namespace tevVpnAccountClient {

namespace {

// What each method hands back from its result record.
auto info = [](Info_Res& r) { return std::move(r.Info); };
// Gives call a value to hand back for methods that have no result; status then drops it.
auto nothing = [](NoResult_Res&) { return true; };

// Keeps only the error; a successful value is discarded.
zulErr::Status status(const zulErr::Result<bool>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace

// The service's functions: name, request record from the arguments, result.
zulErr::Result<zulRpc::Ref<FrontUserInfo>> Client_ClientApi::UserLoginWithUsername(
    const ClientRequestContext& Ctx, const std::string& Username,
    const std::string& Password) const {
  // UserLoginWithUsername, GetFrontUserInfo and UserReadSystemNotice all read the same Info_Res
  // record through the info extractor.
  return call<Info_Res>("UserLoginWithUsername", UserLoginWithUsername_Req{Ctx, Username, Password},
                        info);
}

zulErr::Result<zulRpc::Ref<FrontUserInfo>> Client_ClientApi::GetFrontUserInfo(
    const ClientRequestContext& Ctx) const {
  return call<Info_Res>("GetFrontUserInfo", GetFrontUserInfo_Req{Ctx}, info);
}

zulErr::Result<zulRpc::Ref<FrontUserInfo>> Client_ClientApi::UserReadSystemNotice(
    const ClientRequestContext& Ctx) const {
  return call<Info_Res>("UserReadSystemNotice", UserReadSystemNotice_Req{Ctx}, info);
}

zulErr::Result<std::string> Client_ClientApi::ClientRequestOrder(const ClientRequestContext& Ctx,
                                                                 const std::string& IapId) const {
  return call<ClientRequestOrder_Res>("ClientRequestOrder", ClientRequestOrder_Req{Ctx, IapId},
                                      [](auto& r) { return std::move(r.TransactionId); });
}

zulErr::Result<std::string> Client_ClientApi::ClientRequestPayCheck(
    const ClientRequestContext& Ctx, const std::string& TransactionId) const {
  // Hands back the Status field of the result record as the pay check's result.
  return call<ClientRequestPayCheck_Res>("ClientRequestPayCheck",
                                         ClientRequestPayCheck_Req{Ctx, TransactionId},
                                         [](auto& r) { return std::move(r.Status); });
}

zulErr::Status Client_ClientApi::FrontFeedbackAddFromUser(const std::string& UserId,
                                                          const std::string& Sk,
                                                          const std::string& Content,
                                                          const std::string& Platform) const {
  // Succeeds with an empty Status when the call succeeds, and passes on the call's error
  // otherwise.
  return status(call<NoResult_Res>("FrontFeedbackAddFromUser",
                                   FrontFeedbackAddFromUser_Req{UserId, Sk, Content, Platform},
                                   nothing));
}

zulErr::Status Client_ClientApi::FrontFeedbackAddFromUserV2(const std::string& UserId,
                                                            const std::string& Sk,
                                                            const std::string& TicketId,
                                                            const std::string& Content,
                                                            const std::string& Platform) const {
  return status(call<NoResult_Res>(
      "FrontFeedbackAddFromUserV2",
      FrontFeedbackAddFromUserV2_Req{UserId, Sk, TicketId, Content, Platform}, nothing));
}

zulErr::Result<std::string> Client_ClientApi::FrontFeedbackAddTicket(
    const std::string& UserId, const std::string& Sk, const std::string& Title,
    const std::string& Type) const {
  // Hands back the id of the new ticket from the result record.
  return call<FrontFeedbackAddTicket_Res>("FrontFeedbackAddTicket",
                                          FrontFeedbackAddTicket_Req{UserId, Sk, Title, Type},
                                          [](auto& r) { return std::move(r.TicketId); });
}

zulErr::Result<zulRpc::List<kwVpnAccountClient::FeedbackTicket>>
Client_ClientApi::FeedbackGetTicketListByUserId(const std::string& UserId) const {
  // Hands back the ticket list, which may be null when the service sends none.
  return call<FeedbackGetTicketListByUserId_Res>("FeedbackGetTicketListByUserId",
                                                 FeedbackGetTicketListByUserId_Req{UserId},
                                                 [](auto& r) { return std::move(r.Fbts); });
}

Client_ClientApi NewClient(std::string_view serviceAddr) {
  Client_ClientApi c;
  static_cast<zulRpc::Client&>(c) = zulRpc::Client::Make(
      "http://" + std::string(serviceAddr) + "/ClientApi", zulSettings::accountServicePsk);
  return c;
}

}  // namespace tevVpnAccountClient
