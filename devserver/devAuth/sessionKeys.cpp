/*
 * A session key is the first 32 hex characters of an HMAC of "sk", the account id and SkVersion,
 * newline-separated; Check recomputes it and compares.
 */
#include "devserver/devAuth/sessionKeys.h"

namespace devAuth {

std::string SessionKeys::For(const devStore::Account& account) const {
  std::string message = "sk\n" + account.Id + "\n" + std::to_string(account.SkVersion);
  return devAuth::HmacSha256Hex(secret_, message).substr(0, 32);
}

bool SessionKeys::Check(const devStore::Account& account, std::string_view sk) const {
  if (sk.empty()) return false;
  return devAuth::ConstantTimeEqual(For(account), sk);
}

}  // namespace devAuth
