/*
 * Checks hashing at a low cost. Only the exact password verifies, and two hashes of one password
 * differ by their salt. Malformed or other-variant hashes never match, and a hash still verifies
 * under a hasher with another cost.
 */
#include "devserver/devAuth/password.h"

#include <gtest/gtest.h>

namespace devAuth {
namespace {

// A small cost keeps the test quick; the algorithm is the same.
const PasswordCost kQuick{256, 1, 1};

TEST(Password, HashVerifiesOnlyTheSamePassword) {
  PasswordHasher h(kQuick);
  auto encoded = h.Hash("correct horse 密码");
  ASSERT_TRUE(encoded) << encoded.error().Message();
  EXPECT_TRUE(encoded->starts_with("$argon2id$v=19$m=256,t=1,p=1$")) << *encoded;
  EXPECT_TRUE(h.Verify(*encoded, "correct horse 密码"));
  // Near misses: empty, a shortened prefix, a trailing space and a changed letter case.
  struct Case {
    std::string_view password;
  } wrong[] = {{""}, {"correct horse"}, {"correct horse 密码 "}, {"Correct horse 密码"}};
  for (const auto& c : wrong) EXPECT_FALSE(h.Verify(*encoded, c.password)) << c.password;
}

TEST(Password, SaltMakesEveryHashDifferent) {
  PasswordHasher h(kQuick);
  auto a = h.Hash("same");
  auto b = h.Hash("same");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(h.Verify(*a, "same"));
  EXPECT_TRUE(h.Verify(*b, "same"));
}

TEST(Password, MalformedOrForeignHashesNeverMatch) {
  PasswordHasher h(kQuick);
  // The argon2i text is well formed but of another variant, so it must fail too.
  for (std::string_view encoded :
       {"", "same", "$argon2i$v=19$m=256,t=1,p=1$c2FsdHNhbHQ$aGFzaGhhc2g", "$argon2id$garbage"}) {
    EXPECT_FALSE(h.Verify(encoded, "same")) << encoded;
  }
  EXPECT_FALSE(h.VerifyUnknownUser("anything"));
}

TEST(Password, HashKeepsTheCostItWasMadeWith) {
  // A hash made under another cost still verifies: the cost is read from it.
  PasswordHasher cheap(kQuick);
  PasswordHasher other(PasswordCost{512, 2, 1});
  auto encoded = cheap.Hash("pw");
  ASSERT_TRUE(encoded);
  EXPECT_TRUE(other.Verify(*encoded, "pw"));
}

}  // namespace
}  // namespace devAuth
