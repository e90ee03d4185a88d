/*
 * Makes the client's RPC calls against a running devserver on loopback. call sends one named
 * function with JSON parameters through zulRpc under a pre-shared key and parses the answer.
 * portOf keeps only the port of the given address, and view copies the fields the tests check out
 * of an account answer's Info object.
 */
#include "devserver/tests/devserverClient.h"

#include <nlohmann/json.hpp>

#include "zul/zulNet/zulNet.h"
#include "zul/zulRpc/zulRpc.h"
#include "zulSettings/Settings.h"

namespace devserverTest {

namespace {

// One call through the client's own protocol code, with JSON texts.
zulErr::Result<nlohmann::json> call(uint16_t port, const std::string& path, std::string_view psk,
                                    const std::string& name, const nlohmann::json& params) {
  auto client = zulRpc::Client::Make("http://127.0.0.1:" + std::to_string(port) + path, psk);
  auto answer = zulRpc::CallJson(client, name, params.dump());
  if (!answer) return std::unexpected(answer.error());
  // Parsing with exceptions off yields a discarded value on bad text, so a malformed answer
  // becomes an error that carries the raw text.
  auto json = nlohmann::json::parse(*answer, nullptr, false);
  if (json.is_discarded()) return zulErr::Fail("answer is not JSON: " + *answer);
  return json;
}

// The port of "host:port" or "http://host:port/" (0 when there is none); the
// calls go to loopback whatever the host.
uint16_t portOf(std::string_view address) {
  if (address.starts_with("http://")) address.remove_prefix(7);
  if (address.ends_with('/')) address.remove_suffix(1);
  auto hp = zulNet::SplitHostPort(address);
  return hp ? hp->Port : 0;
}

UserView view(const nlohmann::json& info) {
  UserView v;
  // Each implicit conversion throws nlohmann's type error when the field holds another JSON type.
  v.Id = info["Id"];
  v.Sk = info["Sk"];
  v.Username = info["Username"];
  v.DeviceId = info["DeviceId"];
  v.OfficialWebsite = info["OfficialWebsite"];
  v.ProductType = info["ProductType"];
  v.WindowsUpdateInfo = info["WindowsUpdateInfo"];
  v.TransferPayEndTime = info["TransferPayEndTime"];
  v.TestTransfer = info["TestTransfer"];
  v.DataTransferMonth = info["DataTransferMonth"];
  v.UsedTransfer = info["UsedTransfer"];
  v.WindowsVersionCode = info["WindowsVersionCode"];
  v.HasDataTransfer = info["HasDataTransfer"];
  // size() counts the array's elements; a null ProductList counts 0.
  v.ProductCount = info["ProductList"].size();
  return v;
}

}  // namespace

zulErr::Result<UserView> Login(const std::string& accountAddr, const std::string& username,
                               const std::string& password, const std::string& deviceId) {
  // Before login there is no session, so the context's Id and Sk are empty.
  nlohmann::json params = {{"Ctx",
                            {{"Id", ""},
                             {"Sk", ""},
                             {"Version", 0},
                             {"SimpleDeviceId", deviceId},
                             {"DeviceType", "Windows"}}},
                           {"Username", username},
                           {"Password", password}};
  auto r = call(portOf(accountAddr), "/ClientApi", zulSettings::accountServicePsk,
                "UserLoginWithUsername", params);
  if (!r) return std::unexpected(r.error());
  return view((*r)["Info"]);
}

zulErr::Result<UserView> GetFrontUserInfo(const std::string& accountAddr, const std::string& id,
                                          const std::string& sk) {
  nlohmann::json params = {{"Ctx", {{"Id", id}, {"Sk", sk}, {"Version", 0}}}};
  auto r = call(portOf(accountAddr), "/ClientApi", zulSettings::accountServicePsk,
                "GetFrontUserInfo", params);
  if (!r) return std::unexpected(r.error());
  return view((*r)["Info"]);
}

zulErr::Result<nlohmann::json> CallAccountService(const std::string& accountAddr,
                                                  const std::string& name,
                                                  const nlohmann::json& params) {
  return call(portOf(accountAddr), "/ClientApi", zulSettings::accountServicePsk, name, params);
}

zulErr::Result<std::vector<std::string>> LookupIpList(const std::string& url,
                                                      const std::string& key) {
  // The lookup service is reached at path / with its own pre-shared key, unlike the account calls
  // on /ClientApi.
  auto r = call(portOf(url), "/", zulSettings::lookupServicePsk, "LookupIpList", {{"Key", key}});
  if (!r) return std::unexpected(r.error());
  // A null Ans means no addresses and gives an empty list; otherwise every element must be a
  // string, or get throws.
  if ((*r)["Ans"].is_null()) return std::vector<std::string>{};
  return (*r)["Ans"].get<std::vector<std::string>>();
}

}  // namespace devserverTest
