#include "devserver/devAccount/devAccountRpc.h"

#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

#include "zulSettings/Settings.h"

namespace devAccount {

namespace {

using json = nlohmann::ordered_json;
using zulErr::Result;

constexpr int64_t kChinaOffset = 8 * 3600;

// RFC 3339 in UTC+8, the zone the service's users live in; the zero time
// (never set) is the first instant of year 1 in UTC.
std::string rfc3339(int64_t unixSeconds) {
  if (unixSeconds == 0) return "0001-01-01T00:00:00Z";
  std::time_t t = static_cast<std::time_t>(unixSeconds + kChinaOffset);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d+08:00", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// Parameter records: absent members read as empty, as the client's decoder
// would leave them; a member of the wrong kind is an error.
Result<nlohmann::json> parseParams(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return zulErr::Fail("json: cannot parse the parameters");
  if (j.is_null()) return nlohmann::json::object();
  if (!j.is_object()) return zulErr::Fail("json: parameters are not an object");
  return j;
}

Result<std::string> text(const nlohmann::json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return zulErr::Fail(std::string("json: ") + name + " is not a string");
  return it->get<std::string>();
}

struct Ctx {
  std::string Id, Sk, SimpleDeviceId;
};

Result<Ctx> ctx(const nlohmann::json& params) {
  auto it = params.find("Ctx");
  if (it == params.end() || it->is_null()) return Ctx{};
  if (!it->is_object()) return zulErr::Fail("json: Ctx is not an object");
  Ctx c;
  for (auto [name, field] : {std::pair{"Id", &c.Id}, std::pair{"Sk", &c.Sk},
                             std::pair{"SimpleDeviceId", &c.SimpleDeviceId}}) {
    auto v = text(*it, name);
    if (!v) return std::unexpected(v.error());
    *field = std::move(*v);
  }
  return c;
}

class Records {
 public:
  Records(Accounts& accounts, const Offer& offer) : accounts_(accounts), offer_(offer) {}

  Result<std::string> Info(const devStore::Account& a) {
    auto products = accounts_.Store().Products();
    if (!products) return internal(products.error());
    auto versions = accounts_.Store().ClientVersions();
    if (!versions) return internal(versions.error());
    auto version = [&](const char* platform) {
      auto it = versions->find(platform);
      return it == versions->end() ? devStore::ClientVersion{} : it->second;
    };
    json list = json::array();
    for (const auto& p : *products) {
      list.push_back(json{{"Id", p.Id},
                          {"ProductGroupType", p.ProductGroupType},
                          {"Name", p.Name},
                          {"Description", p.Description},
                          {"Type", p.Type},
                          {"Rmb", p.Rmb},
                          {"Duration", p.Duration},
                          {"DurationStr", p.DurationStr},
                          {"DataTransfer", p.DataTransfer},
                          {"GiftTransfer", p.GiftTransfer}});
    }
    int64_t now = accounts_.Now();
    auto android = version("android"), ios = version("ios"), mac = version("mac"),
         windows = version("windows");
    json info = {
        {"Id", a.Id},
        {"Sk", accounts_.SessionKey(a)},
        {"Username", a.Username},
        {"VpnConfig",
         {{"Type", "kwVpn"},
          {"ServerAddr", offer_.VpnServerAddr},
          {"Username", a.Username},
          {"Password", ""},
          {"Psk", ""}}},
        {"ProductList", std::move(list)},
        {"TransferPayStartTime", rfc3339(a.PayStart)},
        {"MonthUpdateTime", rfc3339(a.MonthUpdate)},
        {"TransferPayEndTime", rfc3339(a.PayEnd)},
        {"TransferPayUpdateTime", rfc3339(a.PayUpdate)},
        {"MonthUsedTransfer", a.MonthUsedTransfer},
        {"DataTransferMonth", a.DataTransferMonth},
        {"HasDataTransfer", a.HasDataTransfer(now)},
        {"DeviceId", a.DeviceId},
        {"UsedTransfer", a.UsedTransfer},
        {"TestTransfer", a.TestTransfer},
        {"ConnectionLimit", a.ConnectionLimit},
        {"OfficialWebsite", offer_.OfficialWebsite},
        {"ProductId", a.ProductId},
        {"ProductType", a.ProductType},
        {"HasReadSystemNotice", a.HasReadSystemNotice},
        {"AndroidVersionCode", android.VersionCode},
        {"AndroidAPKDownloadUrl", android.DownloadUrl},
        {"IosVersionCode", ios.VersionCode},
        {"IosIPADownloadUrl", ios.DownloadUrl},
        {"MacVersionCode", mac.VersionCode},
        {"MacIPADownloadUrl", mac.DownloadUrl},
        {"MacUpdateInfo", mac.UpdateInfo},
        {"WindowsVersionCode", windows.VersionCode},
        {"WindowsUpdateInfo", windows.UpdateInfo},
        {"WindowsDownloadUrl", windows.DownloadUrl},
    };
    return json{{"Info", std::move(info)}}.dump(-1, ' ', false,
                                                nlohmann::json::error_handler_t::replace);
  }

 private:
  static std::unexpected<zulErr::Error> internal(const zulErr::Error& e) {
    (void)e;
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
  auto records = std::make_shared<Records>(accounts, offer);

  service.Add("UserLoginWithUsername",
              [&accounts, records](std::string_view p) -> Result<std::string> {
                auto params = parseParams(p);
                if (!params) return std::unexpected(params.error());
                auto c = ctx(*params);
                if (!c) return std::unexpected(c.error());
                auto username = text(*params, "Username");
                if (!username) return std::unexpected(username.error());
                auto password = text(*params, "Password");
                if (!password) return std::unexpected(password.error());
                auto a = accounts.Login(*username, *password, c->SimpleDeviceId);
                if (!a) return std::unexpected(a.error());
                return records->Info(*a);
              });

  // Functions of one session: Ctx carries the caller's id and key.
  auto withSession = [&accounts, records](bool markNoticeRead) {
    return [&accounts, records, markNoticeRead](std::string_view p) -> Result<std::string> {
      auto params = parseParams(p);
      if (!params) return std::unexpected(params.error());
      auto c = ctx(*params);
      if (!c) return std::unexpected(c.error());
      auto a = markNoticeRead ? accounts.ReadSystemNotice(c->Id, c->Sk)
                              : accounts.Authenticate(c->Id, c->Sk);
      if (!a) return std::unexpected(a.error());
      return records->Info(*a);
    };
  };
  service.Add("GetFrontUserInfo", withSession(false));
  service.Add("UserReadSystemNotice", withSession(true));

  // Purchases and feedback tickets are not offered here: a caller with a valid
  // session learns that, anyone else gets the usual refusal.
  auto notAvailable = [&accounts](const char* idMember, const char* skMember) {
    return [&accounts, idMember, skMember](std::string_view p) -> Result<std::string> {
      auto params = parseParams(p);
      if (!params) return std::unexpected(params.error());
      std::string id, sk;
      if (idMember == nullptr) {
        auto c = ctx(*params);
        if (!c) return std::unexpected(c.error());
        id = c->Id;
        sk = c->Sk;
      } else {
        auto i = text(*params, idMember);
        if (!i) return std::unexpected(i.error());
        auto s = text(*params, skMember);
        if (!s) return std::unexpected(s.error());
        id = *i;
        sk = *s;
      }
      auto a = accounts.Authenticate(id, sk);
      if (!a) return std::unexpected(a.error());
      return zulErr::Fail(std::string(kNotAvailable));
    };
  };
  service.Add("ClientRequestOrder", notAvailable(nullptr, nullptr));
  service.Add("ClientRequestPayCheck", notAvailable(nullptr, nullptr));
  service.Add("FrontFeedbackAddFromUser", notAvailable("UserId", "Sk"));
  service.Add("FrontFeedbackAddFromUserV2", notAvailable("UserId", "Sk"));
  service.Add("FrontFeedbackAddTicket", notAvailable("UserId", "Sk"));
  // Asks by user id alone, without a session key: nothing is told.
  service.Add("FeedbackGetTicketListByUserId", [](std::string_view) -> Result<std::string> {
    return zulErr::Fail(std::string(kNotAvailable));
  });
}

}  // namespace devAccount
