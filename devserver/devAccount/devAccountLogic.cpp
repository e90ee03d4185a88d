/*
 * Implements the account decisions on top of a store, a password hasher, session keys and an
 * injected clock. Login and Authenticate each produce an Account. ReadSystemNotice and AdmitTunnel
 * first call Authenticate and then act on the account it returns, while CountTunnelTraffic goes to
 * the store by id alone. Every identity refusal uses the single kWrongPassword text. Store
 * failures are logged and replaced by kServiceUnavailable, except in CountTunnelTraffic, which
 * passes the store error through unchanged.
 */
#include "devserver/devAccount/devAccountLogic.h"

#include "zul/zulLog/zulLog.h"

namespace devAccount {

namespace {
// A username longer than kMaxUsername never reaches the store and takes the unknown-user path. A
// device id that is empty or longer than kMaxDeviceId is simply not stored, and the login still
// succeeds.
constexpr size_t kMaxDeviceId = 256;
constexpr size_t kMaxUsername = 254;

zulErr::Error wrongPassword() {
  return zulErr::Error(std::string(kWrongPassword));
}

// Store failures are logged here and reach the caller as one plain text, so the
// database's own messages stay on the server.
std::unexpected<zulErr::Error> internalError(const zulErr::Error& e) {
  zulLog::Log("devserver", "[devAccount] store fail", e);
  return std::unexpected(zulErr::Error(std::string(kServiceUnavailable)));
}
}  // namespace

Accounts::Accounts(devStore::Store& store, const devAuth::PasswordHasher& hasher,
                   const devAuth::SessionKeys& keys, std::function<int64_t()> now)
    : store_(store), hasher_(hasher), keys_(keys), now_(std::move(now)) {}

zulErr::Result<devStore::Account> Accounts::Login(const std::string& username,
                                                  std::string_view password,
                                                  std::string_view deviceId) {
  std::optional<devStore::Account> account;
  // An empty or over-long name skips the lookup and leaves account empty; for example, a
  // 300-character name is refused without a query. Only a failing lookup gives kServiceUnavailable
  // instead of the refusal.
  if (!username.empty() && username.size() <= kMaxUsername) {
    auto found = store_.FindByUsername(username, now_());
    if (!found) return internalError(found.error());
    account = std::move(*found);
  }
  if (!account) {
    // The unknown-name and wrong-password branches return the same error text and both spend a
    // hash; only their log lines differ.
    hasher_.VerifyUnknownUser(password);
    zulLog::Log("devserver", "[devAccount] login refused: unknown user");
    return std::unexpected(wrongPassword());
  }
  if (!hasher_.Verify(account->PasswordHash, password)) {
    zulLog::Log("devserver", "[devAccount] login refused: wrong password", account->Id);
    return std::unexpected(wrongPassword());
  }
  zulLog::Log("devserver", "[devAccount] login", account->Id);
  // The device id is written only when it is new. If SetDeviceId fails, the failure is logged and
  // the login still succeeds, with the returned account keeping its old DeviceId.
  if (!deviceId.empty() && deviceId.size() <= kMaxDeviceId && deviceId != account->DeviceId) {
    if (auto s = store_.SetDeviceId(account->Id, std::string(deviceId)); !s) {
      zulLog::Log("devserver", "[devAccount] SetDeviceId fail", s.error());
    } else {
      account->DeviceId = deviceId;
    }
  }
  return std::move(*account);
}

zulErr::Result<devStore::Account> Accounts::Authenticate(const std::string& id,
                                                         std::string_view sk) {
  // An empty id or key is refused before the store is asked. A missing account (inner nullopt) and
  // a key mismatch get the same text, while a store failure gets kServiceUnavailable.
  if (id.empty() || sk.empty()) return std::unexpected(wrongPassword());
  auto found = store_.FindById(id, now_());
  if (!found) return internalError(found.error());
  if (!*found || !keys_.Check(**found, sk)) return std::unexpected(wrongPassword());
  return std::move(**found);
}

zulErr::Result<devStore::Account> Accounts::ReadSystemNotice(const std::string& id,
                                                             std::string_view sk) {
  auto a = Authenticate(id, sk);
  if (!a) return a;
  // The flag is set in the store first and then on the returned copy, so the caller sees the new
  // state without a second lookup.
  if (auto s = store_.MarkSystemNoticeRead(a->Id); !s) return internalError(s.error());
  a->HasReadSystemNotice = true;
  return a;
}

zulErr::Result<devStore::Account> Accounts::AdmitTunnel(const std::string& id,
                                                        std::string_view sk) {
  auto a = Authenticate(id, sk);
  if (!a) return a;
  // The second check reads the clock again, separately from the read made inside Authenticate.
  if (!a->HasDataTransfer(now_())) return zulErr::Fail(std::string(kNoTraffic));
  return a;
}

zulErr::Result<std::optional<std::string>> Accounts::CountTunnelTraffic(const std::string& id,
                                                                        int64_t bytes) {
  // The clock is read once, so the store update and the allowance check below use the same
  // instant.
  const int64_t now = now_();
  auto a = store_.CountTraffic(id, bytes, now);
  if (!a) return zulErr::Fail(a.error());
  // A store failure is an error that is not logged here. A missing account gives kWrongPassword as
  // a value, and an exhausted allowance gives kNoTraffic. An empty optional means the account may
  // go on.
  if (!*a) return std::optional<std::string>(std::string(kWrongPassword));
  if (!(*a)->HasDataTransfer(now)) return std::optional<std::string>(std::string(kNoTraffic));
  return std::optional<std::string>();
}

}  // namespace devAccount
