/*
 * Tests the envelope API on the platform's backend. It covers known answers for the raw cipher,
 * SHA-512 and MD5; exact envelope bytes from the shared vector table; the in-place V3 forms; V3
 * and V2 error messages; fresh IVs; and concurrent use under several keys. FixedIvScope replaces
 * the IV source for one scope and restores the random source when the scope ends, so tests that
 * rely on fresh IVs must not run inside one. Expected envelopes go through ExpectedEnvelope, so
 * they hold this build's magicCode4.
 */
#include "zul/zulCrypto/zulCrypto.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>

#include "zul/zulBinary/zulBinary.h"
#include "zul/zulCompress/zulCompress.h"
#include "zul/zulCrypto/zulCrypto_vectors.h"
#include "zul/zulRand/zulRand.h"
#include "zulSettings/Settings.h"

namespace {

using zulCrypto::Bytes;
using zulCrypto::Key;
using zulCryptoVectors::FromHex;

// The text's bytes as they are, with no terminator.
Bytes B(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

std::string Hex(std::span<const uint8_t> b) {
  return zulBinary::HexLower(b);
}

// The IV that the injected source hands out next.
std::array<uint8_t, 16> g_fixedIv;
// Assumes the envelope code asks for at most 16 bytes, the size of g_fixedIv.
void FixedIv(std::span<uint8_t> iv) {
  std::memcpy(iv.data(), g_fixedIv.data(), iv.size());
}

class FixedIvScope {
 public:
  // Expects at least 32 hex digits, so that FromHex gives the 16 bytes copied.
  explicit FixedIvScope(std::string_view ivHex) {
    auto iv = FromHex(ivHex);
    std::memcpy(g_fixedIv.data(), iv.data(), 16);
    zulCrypto::SetIvSourceForTest(FixedIv);
  }
  // Runs on scope exit, so the random source comes back even when an ASSERT ends the test early.
  ~FixedIvScope() { zulCrypto::SetIvSourceForTest(nullptr); }
};

// Expects at least 64 hex digits.
Key KeyOf(std::string_view hex) {
  Key k;
  auto b = FromHex(hex);
  std::memcpy(k.data(), b.data(), 32);
  return k;
}

// NIST SP 800-38A F.5.5 CTR-AES256.Encrypt (and F.5.6: decryption is the same).
TEST(ZulCryptoKat, Sp80038aCtrAes256) {
  const Key key = KeyOf("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  const auto iv = FromHex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  const Bytes plain = FromHex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  const std::string cipher =
      "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
      "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6";
  std::span<const uint8_t, 16> ivs(iv.data(), 16);
  Bytes out(plain.size());
  zulCrypto::Aes256Ctr(key, ivs, plain, out);
  EXPECT_EQ(Hex(out), cipher);
  // In place, and a partial last block.
  Bytes inplace(plain.begin(), plain.begin() + 37);
  zulCrypto::Aes256Ctr(key, ivs, inplace, inplace);
  // 37 bytes is two full blocks plus 5. The output of a CTR prefix is the prefix of the full
  // output, so the expected text is the first 74 hex characters (37 bytes) of the full ciphertext.
  EXPECT_EQ(Hex(inplace), cipher.substr(0, 74));
  Bytes back(out.size());
  // Decryption is the same keystream XOR, so applying it to the ciphertext with the same IV gives
  // back the plaintext.
  zulCrypto::Aes256Ctr(key, ivs, out, back);
  EXPECT_EQ(back, plain);
}

TEST(ZulCryptoKat, Sha512AndKeyFromText) {
  struct {
    std::string_view in;
    const char* digest;
  } cases[] = {
      {"",
       "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877"
       "eec2f63b931bd47417a81a538327af927da3e"},
      {"abc",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3f"
       "eebbd454d4423643ce80e2a9ac94fa54ca49f"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmn"
       "opqrsmnopqrstnopqrstu",
       "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b"
       "5433ac7d329eeb6dd26545e96e55b874be909"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Hex(zulCrypto::Sha512(B(c.in))), c.digest) << c.in;
    // The key is the first 32 bytes of the digest, which are its first 64 hex characters.
    EXPECT_EQ(Hex(zulCrypto::Get32PskFromString(c.in)), std::string(c.digest).substr(0, 64))
        << c.in;
  }
  // One million 'a' bytes, a single large input.
  EXPECT_EQ(Hex(zulCrypto::Sha512(Bytes(1000000, 'a'))),
            "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb043"
            "2ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b");
  // No trimming, UTF-8 bytes as they are.
  EXPECT_NE(zulCrypto::Get32PskFromString("key"), zulCrypto::Get32PskFromString("key "));
  EXPECT_EQ(zulCrypto::Get32PskFromString("加速器"), zulCrypto::Get32PskFromString("加速器"));
}

// RFC 1321 test suite, lowercase.
TEST(ZulCryptoKat, Md5Rfc1321Suite) {
  struct {
    std::string_view in;
    const char* hex;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zulCrypto::Md5HexFromString(c.in), c.hex) << c.in;
    // The text form and the byte-span form must give the same digest.
    EXPECT_EQ(zulCrypto::Md5Hex(B(c.in)), c.hex) << c.in;
  }
}

// The shared table: both backends seal to exactly these bytes and open them.
TEST(ZulCryptoVectors, SealAndOpenExactly) {
  const Key key = zulCrypto::Get32PskFromString(zulCryptoVectors::kKeyText);
  for (const auto& v : zulCryptoVectors::kVectors) {
    SCOPED_TRACE(v.name);
    const Bytes plain = zulCryptoVectors::Plaintext(v);
    // The recorded envelope, with its last four bytes moved from kMagicUsed to this build's check
    // value.
    const Bytes want = zulCryptoVectors::ExpectedEnvelope(v, zulSettings::magicCode4);
    // Every seal in this iteration uses the vector's IV. The scope ends with the iteration.
    FixedIvScope iv(v.ivHex);
    if (v.kind == zulCryptoVectors::Envelope::V3) {
      EXPECT_EQ(Hex(zulCrypto::EncryptV3(key, plain)), Hex(want));
      // Seven spare bytes set to 0xee show any write beyond plaintext + 20.
      Bytes buf(plain.size() + 20 + 7, 0xee);
      ASSERT_EQ(zulCrypto::EncryptV3Into(key, plain, buf), want.size());
      EXPECT_EQ(Hex(std::span(buf).first(want.size())), Hex(want));
      EXPECT_EQ(buf.back(), 0xee);  // nothing written past the envelope
      auto opened = zulCrypto::DecryptV3(key, want);
      ASSERT_TRUE(opened) << opened.error().Message();
      EXPECT_EQ(*opened, plain);
      Bytes copy = want;
      auto view = zulCrypto::DecryptV3InPlace(key, copy);
      ASSERT_TRUE(view);
      EXPECT_EQ(Bytes(view->begin(), view->end()), plain);
      // The view must point into the caller's buffer, 16 bytes in, just past the IV.
      EXPECT_EQ(view->data(), copy.data() + 16);
    } else {
      EXPECT_EQ(Hex(zulCrypto::CompressAndEncryptBytesEncodeV2(key, plain)), Hex(want));
      auto opened = zulCrypto::CompressAndEncryptBytesDecodeV2(key, want);
      ASSERT_TRUE(opened) << opened.error().Message();
      EXPECT_EQ(*opened, plain);
    }
  }
}

TEST(ZulCryptoV3, SealsInPlaceInsideTheOutputBuffer) {
  const Key key = zulCrypto::Get32PskFromString("k");
  // 16 bytes of room for the IV, 300 bytes of plaintext already in place, and 4 for the check: 320
  // in all.
  Bytes buf(16 + 300 + 4);
  for (int i = 0; i < 300; ++i) buf[16 + i] = static_cast<uint8_t>(i);
  Bytes plain(buf.begin() + 16, buf.begin() + 316);
  // The plaintext sits at out[16..], so this seals in place.
  ASSERT_EQ(zulCrypto::EncryptV3Into(key, std::span<const uint8_t>(buf).subspan(16, 300), buf),
            320u);
  EXPECT_EQ(zulCrypto::DecryptV3(key, buf).value(), plain);
  // 319 is one byte short of 300 + 20, so the size precondition must raise instead of writing.
  Bytes small(319);
  EXPECT_THROW(zulCrypto::EncryptV3Into(key, plain, small), zulErr::Raised);
}

TEST(ZulCryptoV3, EdgeCasesAndErrors) {
  const Key key = zulCrypto::Get32PskFromString("right");
  const Key other = zulCrypto::Get32PskFromString("wrong");
  // An empty plaintext still gives IV plus check, 16 + 4 = 20 bytes, which opens to an empty
  // result.
  Bytes empty = zulCrypto::EncryptV3(key, {});
  ASSERT_EQ(empty.size(), 20u);
  auto e = zulCrypto::DecryptV3(key, empty);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->empty());

  struct Case {
    const char* name;
    Bytes in;
    const Key* key;
  } cases[] = {
      {"empty input", {}, &key},
      {"19 bytes", Bytes(19, 1), &key},
  };
  // Anything under 20 bytes is rejected before decryption. Both forms report it under the
  // DecryptV3 label.
  for (auto& c : cases) {
    auto r = zulCrypto::DecryptV3(*c.key, c.in);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), "[zulCrypto.DecryptV3] input data too small") << c.name;
    auto r2 = zulCrypto::DecryptV3InPlace(*c.key, c.in);
    ASSERT_FALSE(r2) << c.name;
    EXPECT_EQ(r2.error().Message(), "[zulCrypto.DecryptV3] input data too small") << c.name;
  }
  // Under another key the check bytes decrypt to different values, so opening reports a mismatch.
  auto wrong = zulCrypto::DecryptV3(other, empty);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "[zulCrypto.DecryptV3] magicCode not match");

  Bytes sealed = zulCrypto::EncryptV3(key, B("some datagram payload"));
  // Flipping a bit at byte 0 or 15 changes the IV, so the whole keystream differs. Flipping one of
  // the last four bytes changes the encrypted check itself. Either way the check no longer
  // matches.
  for (size_t i : {size_t{0}, size_t{15}, sealed.size() - 4, sealed.size() - 1}) {
    Bytes damaged = sealed;
    damaged[i] ^= 0x40;
    auto r = zulCrypto::DecryptV3(key, damaged);
    ASSERT_FALSE(r) << "byte " << i;
    EXPECT_EQ(r.error().Message(), "[zulCrypto.DecryptV3] magicCode not match");
  }
  Bytes truncated(sealed.begin(), sealed.end() - 1);
  // With one byte cut, the last four bytes are no longer the check.
  EXPECT_FALSE(zulCrypto::DecryptV3(key, truncated));
  // Counter mode with a 4-byte check: a changed payload byte is not noticed.
  Bytes flipped = sealed;
  // Byte 16 is the first plaintext byte, 's'. The flipped bit shows up at the same place in the
  // output.
  flipped[16] ^= 1;
  auto passed = zulCrypto::DecryptV3(key, flipped);
  ASSERT_TRUE(passed);
  EXPECT_EQ((*passed)[0], 's' ^ 1);
}

// Two seals of the same text must differ in both IV and body, and 2000 seals must give 2000
// distinct IVs, since CTR under one key and IV always gives the same keystream.
TEST(ZulCryptoV3, EverySealHasAFreshIv) {
  const Key key = zulCrypto::Get32PskFromString("k");
  const Bytes plain = B("same plaintext");
  Bytes a = zulCrypto::EncryptV3(key, plain), b = zulCrypto::EncryptV3(key, plain);
  EXPECT_NE(Bytes(a.begin(), a.begin() + 16), Bytes(b.begin(), b.begin() + 16));
  EXPECT_NE(Bytes(a.begin() + 16, a.end()), Bytes(b.begin() + 16, b.end()));
  std::set<Bytes> ivs;
  for (int i = 0; i < 2000; ++i) {
    Bytes s = zulCrypto::EncryptV3(key, plain);
    ivs.insert(Bytes(s.begin(), s.begin() + 16));
  }
  EXPECT_EQ(ivs.size(), 2000u);
}

TEST(ZulCryptoV2, CompressionChoiceAndSizes) {
  const Key key = zulCrypto::Get32PskFromString("rpc");
  // Empty input gives 21 bytes: IV 16, flag 1, check 4.
  Bytes e = zulCrypto::CompressAndEncryptBytesEncodeV2(key, {});
  EXPECT_EQ(e.size(), 21u);
  EXPECT_TRUE(zulCrypto::CompressAndEncryptBytesDecodeV2(key, e).value().empty());

  std::string rep;
  // Repetitive text, which must compress to under a tenth of its size.
  for (int i = 0; i < 200; ++i) rep += "{\"Email\":\"user@example.com\"},";
  Bytes big = zulCrypto::CompressAndEncryptBytesEncodeV2(key, B(rep));
  EXPECT_LT(big.size(), rep.size() / 10);
  EXPECT_EQ(zulCrypto::CompressAndEncryptBytesDecodeV2(key, big).value(), B(rep));
  // Flag 1 under the key stream: decrypt by hand and look.
  Bytes block(big.size() - 16);
  zulCrypto::Aes256Ctr(key, std::span<const uint8_t, 16>(big.data(), 16),
                       std::span(big).subspan(16), block);
  EXPECT_EQ(block[0], 1);

  // 40 random bytes do not get smaller when compressed, so they are stored as they are and the
  // envelope is exactly 21 bytes longer.
  Bytes random = zulRand::MustCryptoRandBytes(40);
  Bytes small = zulCrypto::CompressAndEncryptBytesEncodeV2(key, random);
  EXPECT_EQ(small.size(), random.size() + 21);
  EXPECT_EQ(zulCrypto::CompressAndEncryptBytesDecodeV2(key, small).value(), random);
}

// Seals a compression block by hand (flag byte + body) the way the writer would.
Bytes SealBlock(const Key& key, uint8_t flag, const Bytes& body) {
  // Builds flag | body | check and encrypts it under a random IV that becomes the first 16 bytes.
  // This lets a test seal any flag with any body, including ones the writer would not produce.
  Bytes block{flag};
  block.insert(block.end(), body.begin(), body.end());
  block.insert(block.end(), zulSettings::magicCode4.begin(), zulSettings::magicCode4.end());
  Bytes out = zulRand::MustCryptoRandBytes(16);
  out.resize(16 + block.size());
  zulCrypto::Aes256Ctr(key, std::span<const uint8_t, 16>(out.data(), 16), block,
                       std::span(out).subspan(16));
  return out;
}

TEST(ZulCryptoV2, ReadsAnyNonZeroFlagAsZlibAndReportsErrors) {
  const Key key = zulCrypto::Get32PskFromString("rpc");
  const Bytes body = B("the content of a zlib stream");
  // Flag 2 is read as zlib, the same as flag 1.
  auto two = zulCrypto::CompressAndEncryptBytesDecodeV2(
      key, SealBlock(key, 2, zulCompress::ZlibMustCompress(body)));
  ASSERT_TRUE(two) << two.error().Message();
  EXPECT_EQ(*two, body);
  // Flag 0 keeps the body as it is, even when it looks like zlib.
  Bytes z = zulCompress::ZlibMustCompress(body);
  EXPECT_EQ(zulCrypto::CompressAndEncryptBytesDecodeV2(key, SealBlock(key, 0, z)).value(), z);

  struct Case {
    const char* name;
    Bytes in;
    std::string error;
  } cases[] = {
      {"empty", {}, "[zulCipher.CompressAndEncryptBytesDecode] input data too small"},
      {"a V3 envelope of nothing", zulCrypto::EncryptV3(key, {}),
       "[zulCipher.CompressAndEncryptBytesDecode] input data too small"},
      {"wrong key",
       zulCrypto::CompressAndEncryptBytesEncodeV2(zulCrypto::Get32PskFromString("x"), body),
       "[zulCipher.CompressAndEncryptBytesDecode] magicCode not match"},
      {"flag 1, not zlib", SealBlock(key, 1, body), "zlib: invalid header"},
      {"flag 1, nothing", SealBlock(key, 1, {}), "unexpected EOF"},
      {"flag 1, cut stream", SealBlock(key, 1, Bytes(z.begin(), z.end() - 5)), "unexpected EOF"},
  };
  // A V3 envelope of nothing is 20 bytes, under the 21-byte V2 minimum, so it gets the size error.
  // zlib errors pass through with their own messages, not the V2 label.
  for (const auto& c : cases) {
    auto r = zulCrypto::CompressAndEncryptBytesDecodeV2(key, c.in);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.error) << c.name;
  }
}

// Threads that switch keys between calls must never see another key's stream.
TEST(ZulCryptoThreads, ConcurrentSealAndOpenUnderSeveralKeys) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    // Each of the four threads pairs a private key with the shared key "b" and alternates between
    // them on every call. This makes the per-thread cipher cache re-key on each call while other
    // threads do the same.
    threads.emplace_back([t, &failures] {
      const Key keys[2] = {zulCrypto::Get32PskFromString("a" + std::to_string(t)),
                           zulCrypto::Get32PskFromString("b")};
      for (int i = 0; i < 500; ++i) {
        const Key& k = keys[i % 2];
        // Lengths 0 to 96, starting from an empty plaintext.
        Bytes plain(static_cast<size_t>(i % 97), static_cast<uint8_t>(i));
        Bytes s = zulCrypto::EncryptV3(k, plain);
        auto o = zulCrypto::DecryptV3(k, s);
        if (!o || *o != plain) ++failures;
        if (zulCrypto::DecryptV3(keys[(i + 1) % 2], s)) {
          // A wrong key passes the 4-byte check once in 2^32: treat as a failure here.
          ++failures;
        }
        auto v2 = zulCrypto::CompressAndEncryptBytesDecodeV2(
            k, zulCrypto::CompressAndEncryptBytesEncodeV2(k, plain));
        if (!v2 || *v2 != plain) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
