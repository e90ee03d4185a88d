/*
 * Tests the secret helpers: HMAC-SHA256 against a fixed vector, constant-time comparison over
 * equal, differing and unequal-length inputs, and a key file that is created once with owner-only
 * permissions, read back unchanged and refused when its size is wrong.
 */
#include "devserver/devAuth/secret.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "zul/zulRand/zulRand.h"

namespace devAuth {
namespace {

TEST(Secret, HmacMatchesKnownVector) {
  // Expected value from: printf 'Hi There' | openssl dgst -sha256 -mac HMAC
  //   -macopt hexkey:<0b repeated 32 times>
  Key key;
  key.fill(0x0b);
  EXPECT_EQ(HmacSha256Hex(key, "Hi There"),
            "198a607eb44bfbc69903a0f1cf2bbdc5ba0aa3f3d9ae3c1c7a3b1696a0b68cf7");
}

TEST(Secret, ConstantTimeEqualCases) {
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {{"", "", true},         {"abc", "abc", true}, {"abc", "abd", false},
               {"abc", "abcd", false}, {"", "a", false},     {"x", "", false}};
  // The streamed inputs name the failing case, since the table itself carries no labels.
  for (const auto& c : cases) EXPECT_EQ(ConstantTimeEqual(c.a, c.b), c.equal) << c.a << "|" << c.b;
}

TEST(Secret, KeyFileIsMadeOnceOwnerOnlyAndReadBack) {
  auto dir = std::filesystem::temp_directory_path() /
             ("devAuth_secret_test_" + zulRand::MustCryptoRandHex(6));
  std::filesystem::create_directories(dir);
  auto path = dir / "session.key";
  auto first = LoadOrCreateKeyFile(path);
  ASSERT_TRUE(first) << first.error().Message();
  auto second = LoadOrCreateKeyFile(path);
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Exactly one entry in the fresh directory: making the key leaves no other file behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);

  // A key file cut to five bytes must be refused, not read as a shorter key.
  std::filesystem::resize_file(path, 5);
  EXPECT_FALSE(LoadOrCreateKeyFile(path));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace devAuth
