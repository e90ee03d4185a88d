/*
 * Checks that a session key is 32 characters, repeats for the same id and generation, and fails
 * for a new generation, another id, another secret, or an empty, shortened or upper-cased key.
 */
#include "devserver/devAuth/sessionKeys.h"

#include <gtest/gtest.h>

namespace devAuth {
namespace {

devStore::Account account(std::string id, int64_t version) {
  devStore::Account a;
  a.Id = std::move(id);
  a.SkVersion = version;
  return a;
}

TEST(SessionKeys, KeyIsStableUntilThePasswordGenerationChanges) {
  devAuth::Key secret;
  secret.fill(7);
  SessionKeys keys(secret);
  auto a1 = account("abc", 1);
  std::string sk = keys.For(a1);
  EXPECT_EQ(sk.size(), 32u);
  EXPECT_EQ(sk, keys.For(account("abc", 1)));
  EXPECT_TRUE(keys.Check(a1, sk));

  struct Case {
    const char* what;
    devStore::Account acc;
    std::string sk;
  } rejected[] = {
      {"new password generation", account("abc", 2), sk},
      {"other account", account("abd", 1), sk},
      {"empty key", a1, ""},
      {"truncated key", a1, sk.substr(0, 31)},
      {"upper case", a1,
       [&] {
         std::string s = sk;
         // For yields lowercase hex, so the upper-cased copy differs byte for byte.
         for (auto& c : s) c = static_cast<char>(std::toupper(c));
         return s;
       }()},
  };
  for (const auto& c : rejected) {
    // A case that equals the accepted account and key would be a match, not a rejection, so it is
    // skipped.
    if (c.sk == sk && c.acc.Id == a1.Id && c.acc.SkVersion == a1.SkVersion) continue;
    EXPECT_FALSE(keys.Check(c.acc, c.sk)) << c.what;
  }
  devAuth::Key other;
  other.fill(8);
  EXPECT_NE(SessionKeys(other).For(a1), sk);
}

}  // namespace
}  // namespace devAuth
