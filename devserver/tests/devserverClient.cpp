#include "devserver/tests/devserverClient.h"

#include <nlohmann/json.hpp>

#include "devserver/tests/httpGet.h"
#include "zul/zulCrypto/zulCrypto.h"
#include "zulSettings/Settings.h"

namespace devserverTest {

namespace {

zulErr::Result<nlohmann::json> call(uint16_t port, const std::string& path, std::string_view psk,
                                    const std::string& name, const nlohmann::json& params) {
  auto key = zulCrypto::Get32PskFromString(psk);
  std::string json = params.dump();
  std::vector<uint8_t> plain{static_cast<uint8_t>(name.size())};
  plain.insert(plain.end(), name.begin(), name.end());
  plain.insert(plain.end(), json.begin(), json.end());
  auto sealed = zulCrypto::CompressAndEncryptBytesEncodeV2(key, plain);
  auto answer =
      HttpRequest(port, "POST", path, std::string(sealed.begin(), sealed.end()), "image/jpeg");
  if (answer.Status == 0) return zulErr::Fail("connection failed");
  auto opened = zulCrypto::CompressAndEncryptBytesDecodeV2(
      key, std::span(reinterpret_cast<const uint8_t*>(answer.Body.data()), answer.Body.size()));
  if (!opened) return std::unexpected(opened.error());
  if (opened->empty()) return zulErr::Fail("len(outByte)==0");
  std::string rest(opened->begin() + 1, opened->end());
  if ((*opened)[0] == 1) return zulErr::Fail(rest);
  if ((*opened)[0] != 2) return zulErr::Fail("protocol error");
  return nlohmann::json::parse(rest);
}

uint16_t portOf(const std::string& hostPort) {
  return static_cast<uint16_t>(std::stoi(hostPort.substr(hostPort.rfind(':') + 1)));
}

UserView view(const nlohmann::json& info) {
  UserView v;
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
  v.ProductCount = info["ProductList"].size();
  return v;
}

}  // namespace

zulErr::Result<UserView> Login(const std::string& accountAddr, const std::string& username,
                               const std::string& password, const std::string& deviceId) {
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

zulErr::Result<std::vector<std::string>> LookupIpList(const std::string& url,
                                                      const std::string& key) {
  auto r = call(portOf(url.substr(0, url.size() - 1)), "/", zulSettings::lookupServicePsk,
                "LookupIpList", {{"Key", key}});
  if (!r) return std::unexpected(r.error());
  if ((*r)["Ans"].is_null()) return std::vector<std::string>{};
  return (*r)["Ans"].get<std::vector<std::string>>();
}

}  // namespace devserverTest
