// Envelope vectors shared by the Linux tests and the Windows tests (wine64): both
// backends must produce these bytes exactly for the same key and IV. Computed
// independently of this code with `openssl enc -aes-256-ctr` and Python's zlib.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zul/zulBinary/zulBinary.h"

namespace zulCryptoVectors {

// The check value these envelopes were sealed with; a build with another
// magicCode4 adjusts the last four bytes (CTR: ciphertext = plaintext XOR stream).
inline constexpr std::array<uint8_t, 4> kMagicUsed = {0x5a, 0x17, 0xc3, 0x9e};

// Every vector's key is Get32PskFromString of this text.
inline constexpr std::string_view kKeyText = "pallowin test key";

// Chooses the API a vector goes through: V3 vectors also go through the in-place forms, and V2
// vectors go through the compressing encode and decode.
enum class Envelope { V3, V2 };
// Text: `text` repeated n times. Counting: bytes start, start+1, ... (n of them).
// Pattern: byte i is (31 * i + 7) mod 256 (n of them).
enum class PlainKind { Text, Counting, Pattern };

// One envelope case. The test rebuilds the plaintext from plainKind, text, n and start, seals it
// under ivHex with the key from kKeyText, and compares the result to envelopeHex.
struct Vector {
  Envelope kind;
  const char* name;
  const char* ivHex;
  PlainKind plainKind;
  const char* text;
  // Repeat count for Text and byte count for Counting and Pattern. Text with an empty string and n
  // 1 gives an empty plaintext.
  int n;
  // Read only for Counting. The uint8_t cast wraps, so start 250 with n 10 gives 250 to 255 and
  // then 0 to 3.
  int start;
  const char* envelopeHex;
};

// For Text, each pass appends the whole string, so "abc" with n 3 gives 9 bytes. The other kinds
// add one byte per pass.
inline std::vector<uint8_t> Plaintext(const Vector& v) {
  std::vector<uint8_t> p;
  for (int i = 0; i < v.n; ++i) {
    switch (v.plainKind) {
      case PlainKind::Text:
        // The length stops at the first NUL, so `text` is read as a C string and can never add a
        // zero byte.
        p.insert(p.end(), v.text, v.text + std::char_traits<char>::length(v.text));
        break;
      case PlainKind::Counting:
        p.push_back(static_cast<uint8_t>(v.start + i));
        break;
      case PlainKind::Pattern:
        // For example, i = 0 gives 7, i = 1 gives 38, and i = 9 gives 286 % 256 = 30.
        p.push_back(static_cast<uint8_t>((31 * i + 7) % 256));
        break;
    }
  }
  return p;
}

inline std::vector<uint8_t> FromHex(std::string_view hex) {
  std::vector<uint8_t> out;
  // Reads two digits per byte with no separators. A trailing odd digit is dropped.
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(zulBinary::HexDigitValue(hex[i]) * 16 +
                                       zulBinary::HexDigitValue(hex[i + 1])));
  return out;
}

// The envelope as this build seals it: the recorded bytes with the check value
// of this build in place of kMagicUsed.
template <class Magic>
std::vector<uint8_t> ExpectedEnvelope(const Vector& v, const Magic& magic) {
  // Needs an envelope of at least four bytes. Every recorded one is at least 20.
  std::vector<uint8_t> e = FromHex(v.envelopeHex);
  // XOR with kMagicUsed[i] removes the recorded check byte and XOR with magic[i] puts in this
  // build's. When the two values are equal, the mask is zero and the bytes stay as recorded.
  for (size_t i = 0; i < 4; ++i) e[e.size() - 4 + i] ^= kMagicUsed[i] ^ magic[i];
  return e;
}

// clang-format off
inline const Vector kVectors[] = {
    {Envelope::V3, "V3 empty", "000102030405060708090a0b0c0d0e0f", PlainKind::Text, "", 1, 0,
     "000102030405060708090a0b0c0d0e0f5b720d49"},
    {Envelope::V3, "V3 hello", "000102030405060708090a0b0c0d0e0f", PlainKind::Text, "hello", 1, 0,
     "000102030405060708090a0b0c0d0e0f6900a2bbd64e32f004"},
    {Envelope::V3, "V3 counter wraps 128 bits", "ffffffffffffffffffffffffffffffff", PlainKind::Counting, "", 40, 0,
     "ffffffffffffffffffffffffffffffff6ae8b16525cfc598b89fc489dd98185bbc5da90045d42bcd50b23696"
     "a26c597dca62a7fee0d88c615540db53"},
    {Envelope::V3, "V3 carry into high half", "0123456789abcdefffffffffffffffff", PlainKind::Counting, "", 50, 100,
     "0123456789abcdefffffffffffffffff8347d660634671c885e783aed7dc713ed16d22da7b5f803f50ae2b0c"
     "1a3588b53428b0728a5bf772eb9f3a53b176b5c50bfa66bee1f6"},
    {Envelope::V3, "V3 datagram 1420", "8f3a1c55e0d27b9946a0f13c2e77d801", PlainKind::Pattern, "", 1420, 0,
     "8f3a1c55e0d27b9946a0f13c2e77d8012e571da97ae788c93ecf7660b4ec6283601f561a141d0d6bd557a2c4"
     "d0fe589061135ce537a43904ded117d1b19ac865dd5245f7173a524dbdcf6dee96507215411cd9adcaa12020"
     "48b7478a23b9f56ac17a9025f096ee135745a3c958a05e9c75733da51ed5a5e76d9a1f122ff4574360ac8174"
     "259b655ee7e0fe2e9a9a479f563277e988704e85bef6e4d0f1caaae3fcf9b89f26153e0aba687ff99978aad8"
     "f7716094952fe7db83584e9d0786feb4f9d03e1e492a9f2ff9c3241911fd2de7a1919756352c5ae2f8bae4aa"
     "b8945c10e1e37eeab421f2d07e909e01fe85317209ad6468807ac2c401b8bab020a77bc8c0d53bdc19d30a75"
     "e851f63b407af3e306c3323dd84b90d512c4fd9687900bda3e51d3a2dab39876369341126e8e2c16e0c3a01a"
     "36556aed1bf6ac799fbe6dae346926cbcea855d129baedde136a52a49709f11a31efc9d41ca749da7303339c"
     "64c749d89f2a38ccaa7f0840724d502a892bd2c31b243478dc27bc29f5d01e1d8bb9f48f1cb44e6a914d8d47"
     "736c2644a310483cac7371f7309c32a87458dc205dca1e2107afc170c156950a60cfee0d86857eb4b28b7f7d"
     "9930b5ac6f4858a3cbedc35bac4218b91189fc216039d41d8331815749f2eff082683b640b60d78f75a8aed4"
     "ed6bec3f3df3c7a169551d9f7f1b03d72be6e5dc3819c97888cbb7445dd8f0eefd50f7f25e3b05d4e53f7e6c"
     "f0769ce8b2cde151c2813eaf55ee90b1b514978e44f04fbde60699b53b6ce37eefb483d8a41a22e4a554debc"
     "afd8d544c357eb3264756d0869b69565306ce5ef88db4894f1d75a5a949c306807df3e45f23c89149793a95a"
     "0ac9c142034f6f442681bb9dc03750ba1dcfa76d12f7107c863fff76c1ece73c2b0d3b9b3b90cd09aeaba71d"
     "f13b867ce3cdb97ce4b8f56cd4b7555a743795baac8ef18610a0433c30b9a722b433ba97987a0cca1c51f4bc"
     "87d5c422448320d91446537750224f2797627551c5c6a9dcfda885fcdbb69037fbede99439a91dd0c76f77f6"
     "6c663cee882a73cc37391380cac662d7546d01f3a0a019a077ae131a356a1b8526bb19a4d68e3352b6813b85"
     "bc6b0c19f3870887dc39e9f37ab0f31c798779202cd33b8eb78df771a96c8f17c24739e29fa5d359e2bff4d5"
     "70ad877fb4758016f7e1c1fc71c1b1064a819c327a1060b653c7af428d32e0a1dc57024118146112c899be46"
     "b4844e9fe5ab450536f25859db375f9eb116ffb3ea8960780885bae3a5ba4bf354bcb2fcf9ff1f9f865fc835"
     "a17ec060b7812db687c6c982a85fcdf6114f796b7c5c0ba7765566bdcbea032afbc31bbea2737dc390b568de"
     "ab48b0c97691ad93639975d9b23f32e21e31cc8693b0ad27ee464fe3859d7731839a6b6d4b44dab05e255e33"
     "54d52a677e3030ef455595940e87819642acf8ca433b005436e46bf475094a977932aa6dbb9341dfbc74cae8"
     "1cf8a78e0ecdf4816ee64d7710d8e7df901f4f720d3acd8ba6f43361d51f948361d7a0a00630710154e764f2"
     "4523c7c48269de58706537eb6f20a6d05e72d8172babf5ddc8fcf392a23df9dc4fa9ed4aa6da1555835d8405"
     "f00a25ce395e11447938532287d7765f5a451816d495242bc16e2c99746079024f7bc215bfbe9743b12038a8"
     "bd7ad88eeda70551acac080ecf6eeed65a3b2b6d6d96d93b07c99dcefe534c5a91f6ca7d3a1d4404dcf683f4"
     "e9233838eac4f80677ce90043bf34aebbc4b8c1b45978ef0b090c25bdc3d82e5a1c837d6df36f85545095bb0"
     "cc2f4ed8c92f409f1a9f575531d7117152cdf838179c67b698f7242dd1810a500a600498e2fd5dc89bb8febd"
     "2d808d876392e7f5f570483e6ad9e96b08c6d20bbd6cf763be85cdad0be73e55e7c70c1831706ff0754dfb12"
     "8a6cd1f07bc06d138624ff8f039db5d7d39fda499cc2cb72b146288f64c68f840183da8a32b54e1aa6fea212"
     "a2be9097cb59c77715f8614219add5aef46cc4b65823439af77b7e5a221bb368"},
    {Envelope::V2, "V2 empty", "101112131415161718191a1b1c1d1e1f", PlainKind::Text, "", 1, 0,
     "101112131415161718191a1b1c1d1e1f4fbc526251"},
    {Envelope::V2, "V2 short stored", "202122232425262728292a2b2c2d2e2f", PlainKind::Text, "short text", 1, 0,
     "202122232425262728292a2b2c2d2e2f30b2bc3347d9f21143f1ef117339b1"},
    {Envelope::V2, "V2 repetitive compressed", "303132333435363738393a3b3c3d3e3f", PlainKind::Text, "Pallowin ", 333, 0,
     "303132333435363738393a3b3c3d3e3ff254953625469aa1345261ad578ea1f2108b98b995536aefb6fe0472"
     "501ed23a5ef049e6afdb27d2d62877c483f6"},
};
// clang-format on

}  // namespace zulCryptoVectors
