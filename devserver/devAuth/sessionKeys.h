// Session keys (`Sk`) of the account service. A key is derived from a server
// secret, the account id and the account's password generation, so no key is
// stored anywhere: a login hands out the same key until the password changes,
// and a password change makes every earlier key fail at once.
//
// Immutable after construction; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "devserver/devAuth/secret.h"
#include "devserver/devStore/devStore.h"

namespace devAuth {

class SessionKeys {
 public:
  explicit SessionKeys(const devAuth::Key& secret) : secret_(secret) {}

  // 32 lowercase hexadecimal characters.
  std::string For(const devStore::Account& account) const;
  // Compares in constant time; an empty key never matches.
  bool Check(const devStore::Account& account, std::string_view sk) const;

 private:
  devAuth::Key secret_;
};

}  // namespace devAuth
