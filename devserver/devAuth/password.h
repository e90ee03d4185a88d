// Stored passwords: argon2id with a random salt, kept in argon2's own encoded form
// ("$argon2id$v=19$m=...,t=...,p=...$salt$hash"), so the cost travels with each
// hash and can be raised later without breaking old ones.
//
// A PasswordHasher is immutable after construction and safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "zul/zulErr/zulErr.h"

namespace devAuth {

struct PasswordCost {
  uint32_t memoryKiB;
  uint32_t iterations;
  uint32_t parallelism;
};

// The cost of the build settings.
PasswordCost DefaultPasswordCost();

class PasswordHasher {
 public:
  explicit PasswordHasher(PasswordCost cost = DefaultPasswordCost());

  zulErr::Result<std::string> Hash(std::string_view password) const;

  // True when `password` matches `encoded`. A malformed `encoded` never matches.
  bool Verify(std::string_view encoded, std::string_view password) const;

  // Spends the same work as a Verify against a real hash and returns false: used
  // for unknown user names, so that their answer takes as long as a wrong password.
  bool VerifyUnknownUser(std::string_view password) const;

 private:
  PasswordCost cost_;
  std::string decoy_;
};

}  // namespace devAuth
