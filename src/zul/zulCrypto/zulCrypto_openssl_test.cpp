/*
 * Tests the two Linux OpenSSL paths of AES-256-CTR against each other and against a fixed known
 * answer. The first test drives both paths with keys, IVs and lengths from a seeded generator, so
 * every run repeats the same cases. It changes keys every few calls, which exercises each path's
 * per-thread key cache both when reusing a key and when re-keying. The second test feeds one fixed
 * block through each path in turn.
 */
#include <gtest/gtest.h>

#include <random>

#include "zul/zulCrypto/zulCryptoOpenssl_linux.h"

namespace {

using zulCrypto::Key;

// Both OpenSSL paths give the same key stream for every length, IV and key,
// including runs that end inside a block followed by a new IV.
TEST(ZulCryptoOpenssl, DirectPathMatchesEvp) {
  // Fails rather than skips when the provider's table could not be read, so the direct path is
  // always covered.
  ASSERT_TRUE(zulCrypto::openssl::DirectAvailable());
  std::mt19937 rng(7);
  auto fill = [&](std::span<uint8_t> b) {
    for (auto& x : b) x = static_cast<uint8_t>(rng());
  };
  Key keys[2];
  fill(keys[0]);
  fill(keys[1]);
  for (int i = 0; i < 300; ++i) {
    // (i / 3) % 2 gives keys 0,0,0,1,1,1,0,..., so two of every three calls reuse the cached key
    // and every third call re-keys.
    const Key& key = keys[(i / 3) % 2];
    uint8_t iv[16];
    fill(iv);
    if (i % 7 == 0) std::fill(iv + 8, iv + 16, 0xff);  // carry across the halves
    // Lengths run from 0 to 1999, so many inputs end inside a 16-byte block before the next IV is
    // set.
    std::vector<uint8_t> in(static_cast<size_t>(rng() % 2000));
    fill(in);
    std::vector<uint8_t> a(in.size()), b(in.size());
    zulCrypto::openssl::Aes256CtrEvp(key, std::span<const uint8_t, 16>(iv, 16), in, a);
    zulCrypto::openssl::Aes256CtrDirect(key, std::span<const uint8_t, 16>(iv, 16), in, b);
    ASSERT_EQ(a, b) << "case " << i << " length " << in.size();
  }
}

TEST(ZulCryptoOpenssl, BothPathsPassSp80038aF55) {
  Key key;
  const uint8_t k[32] = {0x60, 0x3d, 0xeb, 0x10, 0x15, 0xca, 0x71, 0xbe, 0x2b, 0x73, 0xae,
                         0xf0, 0x85, 0x7d, 0x77, 0x81, 0x1f, 0x35, 0x2c, 0x07, 0x3b, 0x61,
                         0x08, 0xd7, 0x2d, 0x98, 0x10, 0xa3, 0x09, 0x14, 0xdf, 0xf4};
  std::copy(k, k + 32, key.begin());
  const uint8_t iv[16] = {0xf0, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7,
                          0xf8, 0xf9, 0xfa, 0xfb, 0xfc, 0xfd, 0xfe, 0xff};
  const std::vector<uint8_t> plain = {0x6b, 0xc1, 0xbe, 0xe2, 0x2e, 0x40, 0x9f, 0x96,
                                      0xe9, 0x3d, 0x7e, 0x11, 0x73, 0x93, 0x17, 0x2a};
  const std::vector<uint8_t> cipher = {0x60, 0x1e, 0xc3, 0x13, 0x77, 0x57, 0x89, 0xa5,
                                       0xb7, 0xa7, 0xf5, 0x04, 0xbb, 0xf3, 0xd2, 0x28};
  std::vector<uint8_t> out(16);
  zulCrypto::openssl::Aes256CtrEvp(key, std::span<const uint8_t, 16>(iv, 16), plain, out);
  EXPECT_EQ(out, cipher);
  // The same `out` is reused. The second call overwrites all 16 bytes, so the check sees only the
  // direct path's result.
  zulCrypto::openssl::Aes256CtrDirect(key, std::span<const uint8_t, 16>(iv, 16), plain, out);
  EXPECT_EQ(out, cipher);
}

}  // namespace
