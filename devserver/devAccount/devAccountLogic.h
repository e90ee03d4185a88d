// What the account service decides, apart from the wire records: logins by
// name and password, callers identified by id and session key, and the texts
// the client shows or keys on.
//
// Safe for concurrent calls (the store serialises its own access; hashing runs
// outside any lock).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "devserver/devAuth/password.h"
#include "devserver/devAuth/sessionKeys.h"
#include "devserver/devStore/devStore.h"
#include "zul/zulErr/zulErr.h"

namespace devAccount {

// The answer to a wrong name, a wrong password and a stale session key alike;
// the client logs the user out when a refresh gets exactly this text.
inline constexpr std::string_view kWrongPassword = "邮箱与密码不匹配，请重新输入";
inline constexpr std::string_view kNotAvailable = "该功能暂不可用";
inline constexpr std::string_view kServiceUnavailable = "服务暂时不可用，请稍后再试";
// The tunnel's refusal when the account may carry no more traffic (the words
// of the client's own traffic panel).
inline constexpr std::string_view kNoTraffic = "没有流量啦！";

class Accounts {
 public:
  Accounts(devStore::Store& store, const devAuth::PasswordHasher& hasher,
           const devAuth::SessionKeys& keys, std::function<int64_t()> now);

  // Checks the password; an unknown name costs a hash too and gets the same
  // text. A non-empty device id is remembered with the account.
  zulErr::Result<devStore::Account> Login(const std::string& username, std::string_view password,
                                          std::string_view deviceId);

  // The account whose current session key is `sk`; kWrongPassword otherwise.
  zulErr::Result<devStore::Account> Authenticate(const std::string& id, std::string_view sk);

  zulErr::Result<devStore::Account> ReadSystemNotice(const std::string& id, std::string_view sk);

  // Admission to the tunnel: the account whose current session key is `sk`
  // and that may carry traffic now; kWrongPassword or kNoTraffic otherwise.
  zulErr::Result<devStore::Account> AdmitTunnel(const std::string& id, std::string_view sk);
  // Counts tunnelled bytes against the account. Answers the text its tunnel
  // sessions end with when it may carry no more (kNoTraffic; kWrongPassword
  // for an account that is gone), nullopt while it may; a store failure is
  // an error (the caller keeps the bytes).
  zulErr::Result<std::optional<std::string>> CountTunnelTraffic(const std::string& id,
                                                                int64_t bytes);

  std::string SessionKey(const devStore::Account& a) const { return keys_.For(a); }
  int64_t Now() const { return now_(); }
  devStore::Store& Store() { return store_; }

 private:
  devStore::Store& store_;
  const devAuth::PasswordHasher& hasher_;
  const devAuth::SessionKeys& keys_;
  std::function<int64_t()> now_;
};

}  // namespace devAccount
