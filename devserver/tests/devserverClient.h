// The calls the client makes to the devserver, for the program tests: login,
// refresh of the user record, name lookup. Results are reduced to the fields
// the tests look at.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "zul/zulErr/zulErr.h"

namespace devserverTest {

struct UserView {
  std::string Id, Sk, Username, DeviceId, OfficialWebsite, ProductType, WindowsUpdateInfo;
  std::string TransferPayEndTime;  // RFC 3339
  int64_t TestTransfer = 0, DataTransferMonth = 0, UsedTransfer = 0;
  int64_t WindowsVersionCode = 0;
  bool HasDataTransfer = false;
  size_t ProductCount = 0;
};

zulErr::Result<UserView> Login(const std::string& accountAddr, const std::string& username,
                               const std::string& password, const std::string& deviceId);
zulErr::Result<UserView> GetFrontUserInfo(const std::string& accountAddr, const std::string& id,
                                          const std::string& sk);
// Any function of the account service with a parameter object; the result JSON.
zulErr::Result<nlohmann::json> CallAccountService(const std::string& accountAddr,
                                                  const std::string& name,
                                                  const nlohmann::json& params);
zulErr::Result<std::vector<std::string>> LookupIpList(const std::string& url,
                                                      const std::string& key);

}  // namespace devserverTest
