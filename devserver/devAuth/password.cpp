/*
 * Hashes passwords with argon2id under a configured cost and checks them against argon2's encoded
 * text. The constructor hashes a random password once into decoy_, so VerifyUnknownUser can run a
 * full verify that never matches.
 */
#include "devserver/devAuth/password.h"

#include <argon2.h>

#include <string>
#include <vector>

#include "zul/zulRand/zulRand.h"
#include "zulSettings/Settings.h"

namespace devAuth {

namespace {
constexpr size_t kSaltBytes = 16;
constexpr size_t kHashBytes = 32;
}  // namespace

PasswordCost DefaultPasswordCost() {
  return PasswordCost{static_cast<uint32_t>(zulSettings::devPasswordMemoryKiB),
                      static_cast<uint32_t>(zulSettings::devPasswordIterations),
                      static_cast<uint32_t>(zulSettings::devPasswordParallelism)};
}

PasswordHasher::PasswordHasher(PasswordCost cost) : cost_(cost) {
  decoy_ = zulErr::Must(Hash(zulRand::MustCryptoRandHex(16)));
}

zulErr::Result<std::string> PasswordHasher::Hash(std::string_view password) const {
  auto salt = zulRand::MustCryptoRandBytes(kSaltBytes);
  // argon2 gives the buffer size for these parameters; after encoding, the text is cut at its
  // first NUL.
  size_t len = argon2_encodedlen(cost_.iterations, cost_.memoryKiB, cost_.parallelism, kSaltBytes,
                                 kHashBytes, Argon2_id);
  std::string encoded(len, '\0');
  int rc = argon2id_hash_encoded(cost_.iterations, cost_.memoryKiB, cost_.parallelism,
                                 password.data(), password.size(), salt.data(), salt.size(),
                                 kHashBytes, encoded.data(), encoded.size());
  if (rc != ARGON2_OK) {
    return zulErr::Fail(std::string("[devAuth.Hash] ") + argon2_error_message(rc));
  }
  encoded.resize(encoded.find('\0'));
  return encoded;
}

bool PasswordHasher::Verify(std::string_view encoded, std::string_view password) const {
  std::string z(encoded);  // argon2 wants a terminated text
  // Only argon2id strings reach argon2, so argon2i and other texts are refused here. The cost is
  // read from the encoded text, not from cost_.
  if (z.rfind("$argon2id$", 0) != 0) return false;
  return argon2id_verify(z.c_str(), password.data(), password.size()) == ARGON2_OK;
}

bool PasswordHasher::VerifyUnknownUser(std::string_view password) const {
  (void)Verify(decoy_, password);
  return false;
}

}  // namespace devAuth
