/*
 * Registers the account service's RPC functions on a devRpc::Service and turns Accounts results
 * into the client's wire records. Login, user info and notice-read each go through Accounts and
 * then build the same Info_Res through one shared Records object, which also reads products and
 * client versions from the store. Purchase and feedback functions always fail: with kNotAvailable
 * for a valid session, and with Authenticate's error otherwise. The ticket-list function fails
 * with kNotAvailable without any check.
 */
#include "devserver/devAccount/devAccountRpc.h"

#include <algorithm>
#include <cstdint>

#include "Velmar/tevVpnAccount/tevVpnAccountClient/tevVpnAccountClient.h"
#include "zul/zulRpc/zulRpc.h"
#include "zulSettings/Settings.h"

namespace devAccount {

namespace {

namespace rec = tevVpnAccountClient;
using zulErr::Result;

// Eight hours in seconds, passed to FromUnix as the UTC+8 offset.
constexpr int32_t kChinaOffset = 8 * 3600;

// Written in UTC+8, the zone the service's users live in; 0 (never set) is the
// zero time, which the records write as the first instant of year 1 in UTC.
zulRpc::Time timeOf(int64_t unixSeconds) {
  // A stored 0 maps to the default Time, not to the epoch shifted by eight hours. Any other value,
  // such as 1800000000, is written as that instant with the +8 offset.
  if (unixSeconds == 0) return zulRpc::Time{};
  return zulRpc::Time::FromUnix(unixSeconds, 0, kChinaOffset);
}

int32_t int32Of(int64_t v) {
  // The value is clamped before narrowing so that large values saturate: 3000000000 becomes
  // 2147483647 rather than wrapping to a negative number.
  return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

class Records {
 public:
  // Holds references only, so the Accounts and Offer given to Register must outlive every handler
  // that shares this object.
  Records(Accounts& accounts, const Offer& offer) : accounts_(accounts), offer_(offer) {}

  Result<rec::Info_Res> Info(const devStore::Account& a) {
    // Products and versions are read on every Info call. A failure of either read becomes
    // kServiceUnavailable through internal, which, unlike internalError, logs nothing.
    auto products = accounts_.Store().Products();
    if (!products) return internal(products.error());
    auto versions = accounts_.Store().ClientVersions();
    if (!versions) return internal(versions.error());
    // A platform missing from the store yields a default-constructed ClientVersion, so its code
    // and URLs are the defaults.
    auto version = [&](const char* platform) {
      auto it = versions->find(platform);
      return it == versions->end() ? devStore::ClientVersion{} : it->second;
    };
    rec::FrontUserInfo info;
    info.Id = a.Id;
    // The key is computed from the account itself, so a login answer carries the key that
    // Authenticate accepts afterwards.
    info.Sk = accounts_.SessionKey(a);
    info.Username = a.Username;
    info.VpnConfig = rec::VpnConfig{"kwVpn", offer_.VpnServerAddr, a.Username, "", ""};
    // The list is engaged even when the store has no products, so the record holds an empty list
    // rather than no list.
    info.ProductList.emplace();
    for (const auto& p : *products) {
      info.ProductList->push_back(rec::Product{p.Id, p.ProductGroupType, p.Name, p.Description,
                                               p.Type, p.Rmb, int32Of(p.Duration), p.DurationStr,
                                               p.DataTransfer, p.GiftTransfer});
    }
    info.TransferPayStartTime = timeOf(a.PayStart);
    info.MonthUpdateTime = timeOf(a.MonthUpdate);
    info.TransferPayEndTime = timeOf(a.PayEnd);
    info.TransferPayUpdateTime = timeOf(a.PayUpdate);
    info.MonthUsedTransfer = a.MonthUsedTransfer;
    info.DataTransferMonth = a.DataTransferMonth;
    // Evaluated at the Accounts clock at the moment the record is built.
    info.HasDataTransfer = a.HasDataTransfer(accounts_.Now());
    info.DeviceId = a.DeviceId;
    info.UsedTransfer = a.UsedTransfer;
    info.TestTransfer = a.TestTransfer;
    info.ConnectionLimit = int32Of(a.ConnectionLimit);
    info.OfficialWebsite = offer_.OfficialWebsite;
    info.ProductId = a.ProductId;
    info.ProductType = a.ProductType;
    info.HasReadSystemNotice = a.HasReadSystemNotice;
    auto android = version("android"), ios = version("ios"), mac = version("mac"),
         windows = version("windows");
    info.AndroidVersionCode = int32Of(android.VersionCode);
    info.AndroidAPKDownloadUrl = android.DownloadUrl;
    info.IosVersionCode = int32Of(ios.VersionCode);
    info.IosIPADownloadUrl = ios.DownloadUrl;
    info.MacVersionCode = int32Of(mac.VersionCode);
    info.MacIPADownloadUrl = mac.DownloadUrl;
    info.MacUpdateInfo = mac.UpdateInfo;
    info.WindowsVersionCode = int32Of(windows.VersionCode);
    info.WindowsUpdateInfo = windows.UpdateInfo;
    info.WindowsDownloadUrl = windows.DownloadUrl;
    return rec::Info_Res{std::move(info)};
  }

 private:
  static std::unexpected<zulErr::Error> internal(const zulErr::Error&) {
    return std::unexpected(zulErr::Error(std::string(kServiceUnavailable)));
  }
  Accounts& accounts_;
  const Offer& offer_;
};

}  // namespace

zulCrypto::Key ServiceKey() {
  return zulCrypto::Get32PskFromString(zulSettings::accountServicePsk);
}

void Register(devRpc::Service& service, Accounts& accounts, const Offer& offer) {
  // One Records instance is shared by the three handlers through shared_ptr, which keeps it alive
  // as long as any handler copy exists.
  auto records = std::make_shared<Records>(accounts, offer);

  service.AddRecords<rec::UserLoginWithUsername_Req, rec::UserLoginWithUsername_Res>(
      "UserLoginWithUsername",
      [&accounts, records](const rec::UserLoginWithUsername_Req& r) -> Result<rec::Info_Res> {
        // The device id comes from Ctx.SimpleDeviceId. Login's errors (kWrongPassword or
        // kServiceUnavailable) pass through unchanged.
        auto a = accounts.Login(r.Username, r.Password, r.Ctx.SimpleDeviceId);
        if (!a) return std::unexpected(a.error());
        return records->Info(*a);
      });
  // Functions of one session: Ctx carries the caller's id and key.
  service.AddRecords<rec::GetFrontUserInfo_Req, rec::GetFrontUserInfo_Res>(
      "GetFrontUserInfo", [&accounts, records](const rec::CtxOnly_Req& r) -> Result<rec::Info_Res> {
        auto a = accounts.Authenticate(r.Ctx.Id, r.Ctx.Sk);
        if (!a) return std::unexpected(a.error());
        return records->Info(*a);
      });
  service.AddRecords<rec::UserReadSystemNotice_Req, rec::UserReadSystemNotice_Res>(
      "UserReadSystemNotice",
      [&accounts, records](const rec::CtxOnly_Req& r) -> Result<rec::Info_Res> {
        auto a = accounts.ReadSystemNotice(r.Ctx.Id, r.Ctx.Sk);
        if (!a) return std::unexpected(a.error());
        return records->Info(*a);
      });

  // Purchases and feedback tickets are not offered here: a caller with a valid
  // session learns that, anyone else gets the usual refusal.
  auto refuse = [&accounts](const std::string& id, const std::string& sk) -> zulErr::Error {
    // The refusal is returned as an Error, not as a Result, so each handler wraps it in
    // std::unexpected.
    auto a = accounts.Authenticate(id, sk);
    if (!a) return a.error();
    return zulErr::Error(std::string(kNotAvailable));
  };
  service.AddRecords<rec::ClientRequestOrder_Req, rec::ClientRequestOrder_Res>(
      "ClientRequestOrder",
      [refuse](const rec::ClientRequestOrder_Req& r) -> Result<rec::ClientRequestOrder_Res> {
        return std::unexpected(refuse(r.Ctx.Id, r.Ctx.Sk));
      });
  service.AddRecords<rec::ClientRequestPayCheck_Req, rec::ClientRequestPayCheck_Res>(
      "ClientRequestPayCheck",
      [refuse](const rec::ClientRequestPayCheck_Req& r) -> Result<rec::ClientRequestPayCheck_Res> {
        return std::unexpected(refuse(r.Ctx.Id, r.Ctx.Sk));
      });
  service.AddRecords<rec::FrontFeedbackAddFromUser_Req, rec::NoResult_Res>(
      "FrontFeedbackAddFromUser",
      [refuse](const rec::FrontFeedbackAddFromUser_Req& r) -> Result<rec::NoResult_Res> {
        // The feedback requests carry the id and key in UserId and Sk instead of Ctx.
        return std::unexpected(refuse(r.UserId, r.Sk));
      });
  service.AddRecords<rec::FrontFeedbackAddFromUserV2_Req, rec::NoResult_Res>(
      "FrontFeedbackAddFromUserV2",
      [refuse](const rec::FrontFeedbackAddFromUserV2_Req& r) -> Result<rec::NoResult_Res> {
        return std::unexpected(refuse(r.UserId, r.Sk));
      });
  service.AddRecords<rec::FrontFeedbackAddTicket_Req, rec::FrontFeedbackAddTicket_Res>(
      "FrontFeedbackAddTicket",
      [refuse](
          const rec::FrontFeedbackAddTicket_Req& r) -> Result<rec::FrontFeedbackAddTicket_Res> {
        return std::unexpected(refuse(r.UserId, r.Sk));
      });
  // Asks by user id alone, without a session key: nothing is told.
  service
      .AddRecords<rec::FeedbackGetTicketListByUserId_Req, rec::FeedbackGetTicketListByUserId_Res>(
          "FeedbackGetTicketListByUserId",
          [](const rec::FeedbackGetTicketListByUserId_Req&)
              -> Result<rec::FeedbackGetTicketListByUserId_Res> {
            // Fails before looking at the request, so no store or session lookup takes place.
            return zulErr::Fail(std::string(kNotAvailable));
          });
}

}  // namespace devAccount
